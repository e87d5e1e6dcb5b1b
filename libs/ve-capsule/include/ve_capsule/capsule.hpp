// Capsule key pairs and the outer bytes of a capsule.
//
// A capsule key pair is a non-zero secp256k1 scalar and its point. It serves
// as a device's capsule key (the recipient of the sealed password) and as a
// member's recovery key; records carry the 33-byte public key.
//
// Capsule bytes are "ve-capsule.cap.v1", the version byte 0x01, the
// commitment X = x*G (33 bytes) and then the fixed-shape proof bytes. The
// prefix functions below read and write everything up to the proof; the
// capsule value itself is built on them together with the proof format.
#pragma once

#include <cstddef>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "ve_capsule/codec.hpp"
#include "ve_capsule/error.hpp"

namespace ve_capsule::capsule {

class PublicKey {
public:
    // Any point; the identity is refused only where a key is read from bytes
    // and by the screens of whatever uses the key.
    explicit PublicKey(const crypto::secp256k1::Point& point) : point_(point) {}

    // decode_point (its errors pass through); a decoded identity is refused
    // with DegenerateInput "public key is the identity".
    static error::Result<PublicKey> from_canonical_bytes(crypto::ByteView bytes);
    codec::EncodedPoint to_canonical_bytes() const noexcept;

    const crypto::secp256k1::Point& point() const noexcept { return point_; }
    bool operator==(const PublicKey& o) const noexcept { return point_ == o.point_; }

private:
    crypto::secp256k1::Point point_;
};

// A scalar 1 <= x < n. Copied only through clone(); the scalar wipes itself.
class PrivateKey {
public:
    // Exactly 32 bytes, big-endian. DegenerateInput: "private key must be 32
    // bytes", "private key is not a canonical scalar" (n or more), "private
    // key is zero". Every copy of the input made here is wiped.
    static error::Result<PrivateKey> from_secret(crypto::ByteView bytes);

    PrivateKey(PrivateKey&&) noexcept = default;
    PrivateKey& operator=(PrivateKey&&) noexcept = default;
    PrivateKey(const PrivateKey&) = delete;
    PrivateKey& operator=(const PrivateKey&) = delete;

    PrivateKey clone() const { return PrivateKey(x_); }

    crypto::SecretArray<32> to_secret_bytes() const;
    PublicKey public_key() const;
    const crypto::secp256k1::Scalar& scalar() const noexcept { return x_; }

private:
    explicit PrivateKey(const crypto::secp256k1::Scalar& x) : x_(x) {}
    crypto::secp256k1::Scalar x_;
};

inline constexpr std::string_view kCapsuleMagic = "ve-capsule.cap.v1";
inline constexpr std::uint8_t kCapsuleVersion = 0x01;
// Magic, version and commitment.
inline constexpr std::size_t kCapsulePrefixSize = 17 + 1 + 33;

// What precedes the proof in capsule bytes.
struct CapsulePrefix {
    crypto::secp256k1::Point commitment;
    crypto::ByteView proof_bytes;  // the rest of the input, unread
};

// Magic, version and the commitment's encoding (51 bytes).
crypto::Bytes encode_capsule_prefix(const crypto::secp256k1::Point& commitment);

// Reads the prefix, checking in this order (all PointDecode): fewer than 17
// bytes or another magic "capsule: bad magic"; exactly 17 bytes "capsule:
// truncated header"; a version other than 0x01 "capsule: unsupported
// version"; 18 to 50 bytes "capsule: truncated commitment"; then the
// commitment through decode_point (whose error passes through; the identity
// is accepted). The proof reader takes over at proof_bytes, and the capsule
// reader finally re-encodes and refuses other bytes with "capsule:
// non-canonical encoding".
error::Result<CapsulePrefix> decode_capsule_prefix(crypto::ByteView bytes);

}  // namespace ve_capsule::capsule
