// Capsule key pairs and the outer bytes of a capsule.
//
// A capsule key pair is a non-zero secp256k1 scalar and its point. It serves
// as a device's capsule key (the recipient of the sealed password) and as a
// member's recovery key; records carry the 33-byte public key.
//
// Capsule bytes are "ve-capsule.cap.v1", the version byte 0x01, the
// commitment X = x*G (33 bytes) and then the 5,363 proof bytes: 5,414 bytes.
//
// A capsule is sealed by a CapsuleBuilder for one of the three contexts of
// the system (the item-read path's sealed password, reconfiguration shares
// and split partials) to a recipient key and at most five access keys, and
// checked by Capsule::verify, which gives a VerifiedCapsule: the handle
// through which key holders contribute partial openings and the recipient
// checks them and unseals the secret.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "ve_capsule/codec.hpp"
#include "ve_capsule/sealing/composite.hpp"
#include "ve_capsule/sealing/context.hpp"
#include "ve_capsule/sealing/elgamal.hpp"
#include "ve_capsule/error.hpp"
#include "ve_capsule/opening/opening.hpp"
#include "ve_capsule/sealing/proof.hpp"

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

inline constexpr std::size_t kCapsuleSize = kCapsulePrefixSize + assembly::kProofSize;

// The contexts a capsule is sealed under, one builder instance each.
struct PasswordContext {  // the item-read path's sealed password
    static constexpr std::string_view kDomain = "relvo.v1.password";
    using Binding = crypto::ByteArray<33>;
};
struct ReconfigureShareContext {  // shares sealed by a reconfiguration
    static constexpr std::string_view kDomain = "pelu.session.reconfigure.ve-capsule.v1";
    using Binding = crypto::ByteView;  // at most 65,536 bytes
};
struct SplitPartialContext {  // a split partial of a reconfiguration
    static constexpr std::string_view kDomain = "pelu.session.reconfigure.split-partial.v1";
    using Binding = crypto::ByteView;  // at most 65,536 bytes
};

class VerifiedCapsule;

struct Capsule {
    crypto::secp256k1::Point commitment;  // X = x*G
    assembly::Proof proof;

    // The 5,414 capsule bytes.
    crypto::Bytes to_canonical_bytes() const;

    // The prefix's errors (decode_capsule_prefix), then the proof reader's,
    // which pass through; bytes that do not re-encode to the input give
    // PointDecode "capsule: non-canonical encoding".
    static error::Result<Capsule> from_canonical_bytes(crypto::ByteView bytes);

    // Checks a password capsule (domain "relvo.v1.password"), in this order:
    // Verification "capsule commitment does not match expected public key"
    // (before any proof work); DegenerateInput "too many access keys" (six
    // or more); then the opening binding of the recipient and access keys
    // (in any order) and the proof, whose errors pass through.
    error::Result<VerifiedCapsule> verify(const PublicKey& expected, const PublicKey& recipient,
                                          std::span<const PublicKey> access_keys,
                                          const crypto::ByteArray<33>& binding) const;
};

// A capsule that passed verification for one recipient key, gate list and
// context. It keeps its own copies of the opening binding, the context and
// the limb ciphertexts, so it does not depend on the capsule afterwards.
class VerifiedCapsule {
public:
    const composite::OpeningBinding& opening_binding() const noexcept { return binding_; }
    const context::OwnedContext& context() const noexcept { return context_; }
    std::span<const elgamal::LimbCiphertext> ciphertexts() const noexcept { return ciphertexts_; }
    const crypto::secp256k1::Point& commitment() const noexcept { return commitment_; }

    // Checks one authorizer partial against this capsule (opening::Partial::verify).
    error::Result<void> verify_partial(const opening::Partial& partial) const;

    // The partial of the holder of `secret`, a piece of the private key of
    // `gate` (opening::contribute); draws the DLEQ nonce's bytes from rng.
    error::Result<opening::Partial> contribute_for_gate(const PrivateKey& secret,
                                                        const PublicKey& gate,
                                                        crypto::RandomSource& rng) const;

    // The sealed secret from the recipient's private key and at most 64
    // partials (opening::unseal): bad partials are dropped, the rest must
    // make up every gate.
    error::Result<crypto::secp256k1::Scalar> unseal(
        const PrivateKey& recipient_secret, std::span<const opening::Partial> partials) const;

private:
    friend struct Capsule;
    VerifiedCapsule(composite::OpeningBinding binding, context::OwnedContext context,
                    std::vector<elgamal::LimbCiphertext> ciphertexts,
                    const crypto::secp256k1::Point& commitment)
        : binding_(std::move(binding)),
          context_(std::move(context)),
          ciphertexts_(std::move(ciphertexts)),
          commitment_(commitment) {}
    opening::CapsuleView view() const;

    composite::OpeningBinding binding_;
    context::OwnedContext context_;
    std::vector<elgamal::LimbCiphertext> ciphertexts_;
    crypto::secp256k1::Point commitment_;
};

// Seals a secret scalar to a recipient key and access keys under one of the
// contexts above. Holds references to the secret and the recipient key (and,
// for the byte-string contexts, to the binding bytes): they must outlive it.
template <class Ctx>
class CapsuleBuilder {
public:
    CapsuleBuilder(const crypto::secp256k1::Scalar& secret, const PublicKey& recipient,
                   std::vector<PublicKey> access_keys, typename Ctx::Binding binding)
        : access_keys_(std::move(access_keys)),
          secret_(&secret),
          recipient_(&recipient),
          binding_(binding),
          over_full_(access_keys_.size() > composite::kMaxAccessKeys) {}

    // DegenerateInput "too many access keys" for six or more keys; for the
    // byte-string contexts "context binding is too large" for a binding over
    // 65,536 bytes, before any other work; then composite::seal with rng.
    error::Result<Capsule> seal(crypto::RandomSource& rng) &&;

private:
    std::vector<PublicKey> access_keys_;
    const crypto::secp256k1::Scalar* secret_;
    const PublicKey* recipient_;
    typename Ctx::Binding binding_;
    bool over_full_;
};

extern template class CapsuleBuilder<PasswordContext>;
extern template class CapsuleBuilder<ReconfigureShareContext>;
extern template class CapsuleBuilder<SplitPartialContext>;

}  // namespace ve_capsule::capsule
