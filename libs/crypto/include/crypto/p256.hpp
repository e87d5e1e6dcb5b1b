// NIST P-256: SEC1 public keys, private keys, ECDH, and ECDSA over SHA-256
// with deterministic nonces (RFC 6979) and low-S signatures.
#pragma once

#include <cstddef>
#include <memory>

#include "crypto/bytes.hpp"
#include "crypto/error.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"

namespace crypto::p256 {

inline constexpr std::size_t kScalarSize = 32;
inline constexpr std::size_t kCompressedSize = 33;
inline constexpr std::size_t kUncompressedSize = 65;

// The group order n, big-endian.
const ByteArray<32>& order() noexcept;

struct Signature;

// A point of P-256 other than the identity.
class PublicKey {
public:
    // SEC1: 33 bytes starting 0x02/0x03, or 65 bytes starting 0x04, whose
    // coordinates are below the field prime and lie on the curve. The
    // identity (0x00), the hybrid forms (0x06/0x07) and anything else are
    // refused.
    static Result<PublicKey> from_sec1(ByteView bytes);
    // The compact form: 33 bytes, 0x05 then x. Of the two points with that
    // x it names the one whose y is the smaller of y and p - y (their ECDH
    // x coordinate is the same). Any other prefix or length is refused.
    static Result<PublicKey> from_compact(ByteView bytes);
    // from_sec1() or from_compact(), by the first byte.
    static Result<PublicKey> from_sec1_or_compact(ByteView bytes);

    ByteArray<kCompressedSize> compressed() const noexcept;
    const ByteArray<kUncompressedSize>& uncompressed() const noexcept { return sec1_; }

    bool operator==(const PublicKey& o) const noexcept { return sec1_ == o.sec1_; }

private:
    explicit PublicKey(const ByteArray<kUncompressedSize>& sec1);
    ByteArray<kUncompressedSize> sec1_;
    // OpenSSL's form of the key for verification, made on the first check
    // and shared by every copy: a key that checks many messages (a member's
    // key through a whole ceremony) is imported once.
    struct Verifier;
    std::shared_ptr<Verifier> verifier_;
    friend class PrivateKey;
    friend bool verify_digest(const PublicKey&, const Digest32&, const Signature&);
};

// An ECDSA signature: r and s as 32-byte big-endian integers.
struct Signature {
    ByteArray<32> r{};
    ByteArray<32> s{};

    // 64 bytes r || s, each of 1 … n−1.
    static Result<Signature> from_raw(ByteView rs);
    ByteArray<64> to_raw() const noexcept;
    // SEQUENCE of two INTEGERs, each in its shortest form (at most 72 bytes).
    Bytes to_der() const;
    // s at most (n−1)/2.
    bool is_low_s() const noexcept;
    // The same signature with s replaced by n − s when s is high.
    Signature low_s() const noexcept;

    bool operator==(const Signature&) const = default;
};

// Strict DER: a SEQUENCE of exactly two INTEGERs with short-form lengths,
// each positive, without a redundant leading zero and of 1 … n−1, and
// nothing after the SEQUENCE. Both high-S and low-S are accepted here; a
// canonical low-S check is `parse_der(b)` followed by `is_low_s()`.
Result<Signature> parse_der(ByteView der);

// A private scalar of 1 … n−1 with its public key. The scalar is wiped when
// the key is dropped; the key is move-only.
class PrivateKey {
public:
    // Exactly 32 big-endian bytes of 1 … n−1.
    static Result<PrivateKey> from_bytes(ByteView scalar);
    // Draws 32 bytes at a time until they are a valid scalar.
    static PrivateKey generate(RandomSource& rng = os_random());

    PrivateKey(PrivateKey&&) noexcept;
    PrivateKey& operator=(PrivateKey&&) noexcept;
    PrivateKey(const PrivateKey&) = delete;
    PrivateKey& operator=(const PrivateKey&) = delete;
    ~PrivateKey();

    const PublicKey& public_key() const noexcept;
    SecretArray<kScalarSize> to_bytes() const;

    // The x coordinate of d·Q.
    Result<SecretArray<32>> ecdh(const PublicKey& peer) const;
    Result<SecretArray<32>> ecdh(ByteView peer_sec1) const;

    // ECDSA over SHA-256(message) with the RFC 6979 nonce, low-S. The same
    // key and message always give the same signature.
    Signature sign(ByteView message) const;
    Signature sign_digest(const Digest32& digest) const;
    // sign() in DER.
    Bytes sign_der(ByteView message) const;

private:
    struct Impl;
    explicit PrivateKey(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
    friend SecretArray<32> rfc6979_nonce_for_test(const PrivateKey&, const Digest32&);
};

// ECDSA verification over SHA-256(message). High-S signatures verify too;
// callers that want only low-S check is_low_s() themselves.
bool verify(const PublicKey& key, ByteView message, const Signature& sig);
bool verify_digest(const PublicKey& key, const Digest32& digest, const Signature& sig);
// parse_der() then verify().
bool verify_der(const PublicKey& key, ByteView message, ByteView der);

// The first RFC 6979 nonce candidate for a key and digest, for known-answer
// tests only.
SecretArray<32> rfc6979_nonce_for_test(const PrivateKey& key, const Digest32& digest);

}  // namespace crypto::p256
