// HPKE (RFC 9180) in base mode with DHKEM(P-256, HKDF-SHA256) and
// HKDF-SHA256; AEAD AES-256-GCM (the system's suite) or AES-128-GCM.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bytes.hpp"
#include "crypto/error.hpp"
#include "crypto/p256.hpp"
#include "crypto/random.hpp"

namespace crypto::hpke {

enum class Aead : std::uint16_t { Aes128Gcm = 0x0001, Aes256Gcm = 0x0002 };

inline constexpr std::uint16_t kKemId = 0x0010;  // DHKEM(P-256, HKDF-SHA256)
inline constexpr std::uint16_t kKdfId = 0x0001;  // HKDF-SHA256
// The encapsulated key: the sender's ephemeral public key, uncompressed.
inline constexpr std::size_t kEncSize = 65;
using Enc = ByteArray<kEncSize>;

// DeriveKeyPair of the KEM. `ikm` must hold at least 32 bytes.
Result<p256::PrivateKey> derive_key_pair(ByteView ikm);

class SenderContext;
class RecipientContext;

namespace detail {
// What the key schedule derives for one context.
struct KeySchedule {
    Aead aead = Aead::Aes256Gcm;
    SecretBytes key;
    SecretArray<12> base_nonce;
    SecretArray<32> exporter_secret;
};

struct Encapsulation {
    Enc enc{};
    SecretArray<32> shared_secret;
};

// Encap with the ephemeral key derived from ikmE (Encap itself draws ikmE
// from the random source).
Result<Encapsulation> encap_with_ikm(const p256::PublicKey& pkR, ByteView ikmE);
Result<SecretArray<32>> decap(ByteView enc, const p256::PrivateKey& skR);
Result<KeySchedule> key_schedule_base(Aead aead, ByteView shared_secret, ByteView info);
// The derived values of a context, for known-answer tests.
const KeySchedule& schedule_of(const SenderContext& context) noexcept;
const KeySchedule& schedule_of(const RecipientContext& context) noexcept;
}  // namespace detail

// The sender's side of a context: seals messages in order.
class SenderContext {
public:
    explicit SenderContext(detail::KeySchedule schedule) noexcept;
    // Fails only when the context's message count is used up.
    Result<Bytes> seal(ByteView aad, ByteView plaintext);
    Result<SecretBytes> export_secret(ByteView exporter_context, std::size_t length) const;

private:
    detail::KeySchedule ks_;
    std::uint64_t seq_ = 0;
    friend const detail::KeySchedule& detail::schedule_of(const SenderContext&) noexcept;
};

// The recipient's side: opens messages in the order they were sealed.
class RecipientContext {
public:
    explicit RecipientContext(detail::KeySchedule schedule) noexcept;
    // A failed open returns Errc::auth_failed and does not advance the context.
    Result<SecretBytes> open(ByteView aad, ByteView ciphertext);
    Result<SecretBytes> export_secret(ByteView exporter_context, std::size_t length) const;

private:
    detail::KeySchedule ks_;
    std::uint64_t seq_ = 0;
    friend const detail::KeySchedule& detail::schedule_of(const RecipientContext&) noexcept;
};

struct Sender {
    Enc enc{};
    SenderContext context;
};

// SetupBaseS: a fresh ephemeral key from `rng`.
Result<Sender> setup_base_sender(const p256::PublicKey& pkR, ByteView info,
                                 Aead aead = Aead::Aes256Gcm, RandomSource& rng = os_random());
// The same with the ephemeral key derived from a given ikmE, for replaying
// known answers.
Result<Sender> setup_base_sender_with_ikm(const p256::PublicKey& pkR, ByteView info, Aead aead,
                                          ByteView ikmE);
// SetupBaseR. Refuses an `enc` that is not a 65-byte uncompressed point of
// the curve.
Result<RecipientContext> setup_base_recipient(ByteView enc, const p256::PrivateKey& skR,
                                              ByteView info, Aead aead = Aead::Aes256Gcm);

// Single-shot: one context, one message.
struct Sealed {
    Enc enc{};
    Bytes ciphertext;  // AEAD ciphertext || tag
};
Result<Sealed> seal_base(const p256::PublicKey& pkR, ByteView info, ByteView aad,
                         ByteView plaintext, Aead aead = Aead::Aes256Gcm,
                         RandomSource& rng = os_random());
Result<SecretBytes> open_base(ByteView enc, const p256::PrivateKey& skR, ByteView info,
                              ByteView aad, ByteView ciphertext, Aead aead = Aead::Aes256Gcm);

}  // namespace crypto::hpke
