// The group password in its sealed form. A sealed password is the password
// encrypted (AES-256-GCM) under a one-time key k, with k itself locked in a
// verifiable-encryption capsule to one recipient device's capsule key and to
// the group's gate key. Opening needs both the recipient's private key and
// pieces from enough members to stand for the group's FROST secret, so the
// recipient reads the password only for a read the group approved, and the
// pieces alone open nothing.
//
// The gate key is GK = P + t·G, P the group verifying key and t the unlock
// tweak (the tagged hash "relvo.v1.unlock" of P's compressed encoding). Its
// private key s + t is never assembled anywhere.
//
// Byte form of a sealed password (integers big-endian):
//   version 1          u8
//   key K = k·G        fixed 33, a canonical capsule public key
//   capsule            u32 length (at most 65,536), the capsule's bytes
//   nonce              fixed 12
//   ciphertext         u32 length (at most 65,536), ciphertext ‖ 16-byte tag
// Nothing may follow. The capsule bytes are kept as they came and parsed
// only where they are used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "quorix_core/keys.hpp"
#include "relvo_core/error.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace relvo_core {

inline constexpr std::uint8_t kSealedPasswordVersion = 1;
// The longest password the group seals.
inline constexpr std::size_t kMaxPasswordSize = 4'096;
inline constexpr std::size_t kMaxSealedCapsuleSize = 65'536;
inline constexpr std::size_t kMaxSealedCiphertextSize = 65'536;
inline constexpr std::size_t kPasswordNonceSize = 12;

inline constexpr std::string_view kUnlockTag = "relvo.v1.unlock";
inline constexpr std::string_view kSealedTag = "relvo.v1.sealed";
inline constexpr std::string_view kAeadInfo = "relvo.v1.password.aead";

class SealedPassword {
public:
    SealedPassword(const ve_capsule::capsule::PublicKey& key, crypto::Bytes capsule,
                   const crypto::ByteArray<kPasswordNonceSize>& nonce, crypto::Bytes ciphertext)
        : key_(key),
          capsule_(std::move(capsule)),
          nonce_(nonce),
          ciphertext_(std::move(ciphertext)) {}

    // The byte form above, whole. Malformed "truncated", "unknown sealed
    // password version", "field too long", "trailing bytes"; a key that is
    // not a canonical capsule public key gives the capsule's error.
    static Result<SealedPassword> from_bytes(crypto::ByteView bytes);
    crypto::Bytes to_bytes() const;
    // tagged("relvo.v1.sealed", to_bytes()): how requests and group records
    // name this copy.
    crypto::ByteArray<32> digest() const;

    // K, the capsule's committed key.
    const ve_capsule::capsule::PublicKey& key() const noexcept { return key_; }
    const crypto::Bytes& capsule() const noexcept { return capsule_; }
    const crypto::ByteArray<kPasswordNonceSize>& nonce() const noexcept { return nonce_; }
    const crypto::Bytes& ciphertext() const noexcept { return ciphertext_; }

    bool operator==(const SealedPassword&) const = default;

private:
    ve_capsule::capsule::PublicKey key_;
    crypto::Bytes capsule_;
    crypto::ByteArray<kPasswordNonceSize> nonce_{};
    crypto::Bytes ciphertext_;
};

// A fresh device capsule key: 32 random bytes, drawn again (the refused draw
// wiped) until they are a valid capsule private key. The key wipes itself.
ve_capsule::capsule::PrivateKey new_device_key(crypto::RandomSource& rng);

// The group's gate: its capsule public key GK and the unlock tweak t. Both
// are public: they follow from the group key alone.
struct Gate {
    ve_capsule::capsule::PublicKey key;
    crypto::secp256k1::Scalar tweak;

    // GK's 33-byte compressed encoding: the capsule's context binding and
    // the salt of the password's AEAD key.
    crypto::ByteArray<33> encoding() const noexcept { return key.to_canonical_bytes(); }
};

// The gate of a group key package. A group key or gate key that is the
// point at infinity gives the capsule error "public key is the identity".
Result<Gate> unlock(const quorix_core::keys::PublicKeyPackage& group);

// The AES-256-GCM cipher of a sealed password: its key is HKDF-SHA256 with
// salt GK's encoding, input k as 32 big-endian bytes and info
// "relvo.v1.password.aead", 32 bytes. Nonces are 12 bytes, tags 16. The key
// is wiped when the cipher goes.
class Aead {
public:
    Aead(Aead&&) noexcept = default;
    Aead& operator=(Aead&&) noexcept = default;

    // Ciphertext ‖ tag. Decrypt on a nonce of the wrong length.
    Result<crypto::Bytes> seal(crypto::ByteView nonce, crypto::ByteView aad,
                               crypto::ByteView plaintext) const;
    // The plaintext, in a buffer that wipes itself; Decrypt when the tag
    // doesn't verify (no plaintext comes out then).
    Result<crypto::SecretBytes> open(crypto::ByteView nonce, crypto::ByteView aad,
                                     crypto::ByteView sealed) const;

private:
    friend Aead aead(const crypto::secp256k1::Scalar& k, const crypto::ByteArray<33>& gate);
    explicit Aead(crypto::SecretArray<32> key) noexcept : key_(std::move(key)) {}

    crypto::SecretArray<32> key_;
};

// The cipher of the one-time secret k under the gate's encoding.
Aead aead(const crypto::secp256k1::Scalar& k, const crypto::ByteArray<33>& gate);

// Seals the password for the recipient device D under the group's gate. In
// order: a password over 4,096 bytes is Malformed "That password is too
// long." (an empty one seals like any other); the gate (unlock's error); k
// drawn as a device key, K = k·G; k sealed in a capsule to D with the gate
// as its one access key, under the domain "relvo.v1.password" bound to GK's
// encoding (the capsule's error); a 12-byte nonce drawn; the password
// encrypted with K's encoding as associated data (Decrypt on failure). k and
// the AEAD key are wiped on every path.
Result<SealedPassword> seal(crypto::ByteView password,
                            const ve_capsule::capsule::PublicKey& recipient,
                            const quorix_core::keys::PublicKeyPackage& group,
                            crypto::RandomSource& rng);

}  // namespace relvo_core
