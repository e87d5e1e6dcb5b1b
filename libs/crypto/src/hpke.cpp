/*
 * Encrypts to a P-256 public key with HPKE in base mode, where the sender is not authenticated.
 * The sender derives an ephemeral key pair, runs ECDH with the recipient's key and hashes the
 * result into a shared secret; the recipient reaches the same secret from the encapsulated key and
 * its own private key. The key schedule turns that secret and the info into an AEAD key, a base
 * nonce and an exporter secret, held by a sender or recipient context. Each context counts its
 * messages, so they must be opened in the order they were sealed.
 */
#include "crypto/hpke.hpp"

#include <limits>
#include <string_view>

#include "crypto/aead.hpp"
#include "crypto/hkdf.hpp"

namespace crypto::hpke {

namespace {

constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr std::size_t kSecretSize = 32;  // Nsecret, Nsk, Nh

// Used for hashing inside the key encapsulation; the key schedule and exports use hpke_suite_id
// instead. Separate identifiers keep outputs of the two stages apart even under equal labels.
Bytes kem_suite_id() {
    Bytes id;
    append(id, view("KEM"));
    append_u16_be(id, kKemId);
    return id;
}

// Names the KEM, KDF and AEAD together, so the same shared secret gives unrelated keys under a
// different AEAD.
Bytes hpke_suite_id(Aead aead) {
    Bytes id;
    append(id, view("HPKE"));
    append_u16_be(id, kKemId);
    append_u16_be(id, kKdfId);
    append_u16_be(id, static_cast<std::uint16_t>(aead));
    return id;
}

// Any value but Aes128Gcm gives 32, so known_aead has to be checked first.
std::size_t key_size(Aead aead) {
    return aead == Aead::Aes128Gcm ? 16 : 32;
}

bool known_aead(Aead aead) {
    return aead == Aead::Aes128Gcm || aead == Aead::Aes256Gcm;
}

SecretArray<32> labeled_extract(ByteView suite_id, ByteView salt, std::string_view label,
                                ByteView ikm) {
    // The input keying material is often a secret (a DH result, a shared
    // secret), so the labelled copy lives in a wiping buffer.
    SecretBytes labeled;
    // Reserves the exact total, so the appends need not outgrow the buffer and move the secret.
    labeled.reserve(kVersionLabel.size() + suite_id.size() + label.size() + ikm.size());
    labeled.append(view(kVersionLabel));
    labeled.append(suite_id);
    labeled.append(view(label));
    labeled.append(ikm);
    return hkdf_extract(salt, labeled.view());
}

Result<void> labeled_expand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info,
                            std::span<std::uint8_t> out) {
    if (out.size() > kHkdfSha256MaxOutput)
        return fail(Errc::invalid_input, "HPKE output length too large");
    Bytes labeled;
    // The output length is hashed in ahead of the label, so a shorter request is not a prefix of a
    // longer one. The check above keeps it within the two bytes.
    append_u16_be(labeled, static_cast<std::uint16_t>(out.size()));
    append(labeled, view(kVersionLabel));
    append(labeled, suite_id);
    append(labeled, view(label));
    append(labeled, info);
    return hkdf_expand(prk, labeled, out);
}

// The raw ECDH result is not used as a key. It is extracted first and then expanded together with
// both public keys, which ties the secret to this exchange.
Result<SecretArray<32>> extract_and_expand(ByteView dh, ByteView kem_context) {
    const Bytes suite = kem_suite_id();
    SecretArray<32> eae_prk = labeled_extract(suite, {}, "eae_prk", dh);
    SecretArray<32> shared;
    if (auto r = labeled_expand(suite, eae_prk.view(), "shared_secret", kem_context, shared.span());
        !r)
        return std::unexpected(r.error());
    return shared;
}

// Encapsulated key first, recipient key second, both uncompressed. Sender and recipient must build
// identical bytes here or their shared secrets differ.
Bytes kem_context(const Enc& enc, const p256::PublicKey& pkR) {
    Bytes ctx(enc.begin(), enc.end());
    append(ctx, pkR.uncompressed());
    return ctx;
}

// The AEAD nonce of message `seq`: base_nonce XOR I2OSP(seq, 12).
ByteArray<12> message_nonce(const SecretArray<12>& base, std::uint64_t seq) {
    ByteArray<12> nonce = base.array();
    // The counter goes big-endian into the last eight bytes, its lowest byte at nonce[11], while
    // nonce[0] to nonce[3] stay as in the base. For seq 258, which is 0x0102, nonce[11] is XORed
    // with 2 and nonce[10] with 1. Distinct counters therefore give distinct nonces.
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
    return nonce;
}

// Draws on the exporter secret alone and leaves the message counter untouched, so exports can be
// made at any point between messages. Both sides get equal bytes for equal context and length.
Result<SecretBytes> export_from(const detail::KeySchedule& ks, ByteView exporter_context,
                                std::size_t length) {
    if (length > kHkdfSha256MaxOutput)
        return fail(Errc::invalid_input, "HPKE export length too large");
    SecretBytes out(length);
    if (auto r = labeled_expand(hpke_suite_id(ks.aead), ks.exporter_secret.view(), "sec",
                                exporter_context, out.span());
        !r)
        return std::unexpected(r.error());
    return out;
}

constexpr const char* kLimitReached = "HPKE context message limit reached";

}  // namespace

// Deterministic: the same ikm gives the same key pair. Candidates are expanded with a rising
// counter until one is accepted as a private key.
Result<p256::PrivateKey> derive_key_pair(ByteView ikm) {
    if (ikm.size() < kSecretSize)
        return fail(Errc::invalid_input, "HPKE key derivation input shorter than 32 bytes");
    const Bytes suite = kem_suite_id();
    SecretArray<32> dkp_prk = labeled_extract(suite, {}, "dkp_prk", ikm);
    SecretArray<32> candidate;
    // The counter is wider than the byte that is hashed, because a std::uint8_t would be 255 at
    // most and the loop condition could not turn false.
    for (unsigned counter = 0; counter <= 255; ++counter) {
        const std::uint8_t c = static_cast<std::uint8_t>(counter);
        if (auto r = labeled_expand(suite, dkp_prk.view(), "candidate", ByteView(&c, 1),
                                    candidate.span());
            !r)
            return std::unexpected(r.error());
        // The P-256 bitmask is 0xff: the candidate is used as it is.
        auto key = p256::PrivateKey::from_bytes(candidate.view());
        // A refused candidate moves on to the next counter. The order of P-256 lies so close to
        // 2^256 that a second round is very rare.
        if (key) return key;
    }
    return fail(Errc::internal, "HPKE key derivation found no valid key");
}

namespace detail {

// Returns the ephemeral public key to send along with the shared secret to keep. The ephemeral
// private key is local to this call, so the sender cannot redo the agreement later without ikmE.
Result<Encapsulation> encap_with_ikm(const p256::PublicKey& pkR, ByteView ikmE) {
    auto skE = derive_key_pair(ikmE);
    if (!skE) return std::unexpected(skE.error());
    auto dh = skE->ecdh(pkR);
    if (!dh) return std::unexpected(dh.error());
    Encapsulation out;
    out.enc = skE->public_key().uncompressed();
    auto shared = extract_and_expand(dh->view(), kem_context(out.enc, pkR));
    if (!shared) return std::unexpected(shared.error());
    out.shared_secret = std::move(*shared);
    return out;
}

// Mirrors encap_with_ikm from the other side: ECDH of the recipient's private key with the
// received point gives the same dh. The size test comes first, so enc[0] is not read from an empty
// input.
Result<SecretArray<32>> decap(ByteView enc, const p256::PrivateKey& skR) {
    // Only the uncompressed form is an encapsulated key of this KEM.
    if (enc.size() != kEncSize || enc[0] != 0x04)
        return fail(Errc::invalid_point, "HPKE encapsulated key is not a valid P-256 point");
    auto pkE = p256::PublicKey::from_sec1(enc);
    if (!pkE) return fail(Errc::invalid_point, "HPKE encapsulated key is not a valid P-256 point");
    auto dh = skR.ecdh(*pkE);
    if (!dh) return std::unexpected(dh.error());
    return extract_and_expand(dh->view(), kem_context(pkE->uncompressed(), skR.public_key()));
}

// Both sides run this with the same AEAD, shared secret and info. If one of them differs, the
// derived keys differ too, and the mismatch shows up only when a message fails to open.
Result<KeySchedule> key_schedule_base(Aead aead, ByteView shared_secret, ByteView info) {
    if (!known_aead(aead)) return fail(Errc::invalid_input, "HPKE AEAD not supported");
    const Bytes suite = hpke_suite_id(aead);
    // mode_base: no PSK, an empty psk_id.
    SecretArray<32> psk_id_hash = labeled_extract(suite, {}, "psk_id_hash", {});
    SecretArray<32> info_hash = labeled_extract(suite, {}, "info_hash", info);
    // The leading 0x00 is the mode byte for base mode. With the two 32-byte hashes after it the
    // context is 65 bytes.
    Bytes context{0x00};
    append(context, psk_id_hash.view());
    append(context, info_hash.view());
    // The shared secret goes in as the salt; the keying material is empty because base mode has no
    // pre-shared key.
    SecretArray<32> secret = labeled_extract(suite, shared_secret, "secret", {});

    KeySchedule ks;
    ks.aead = aead;
    // Sized before expanding, since labeled_expand fills exactly the span it is given: 16 bytes
    // for AES-128-GCM, 32 for AES-256-GCM.
    ks.key = SecretBytes(key_size(aead));
    if (auto r = labeled_expand(suite, secret.view(), "key", context, ks.key.span()); !r)
        return std::unexpected(r.error());
    if (auto r = labeled_expand(suite, secret.view(), "base_nonce", context, ks.base_nonce.span());
        !r)
        return std::unexpected(r.error());
    if (auto r = labeled_expand(suite, secret.view(), "exp", context, ks.exporter_secret.span());
        !r)
        return std::unexpected(r.error());
    return ks;
}

// The reference points into the context and is valid only while that context lives.
const KeySchedule& schedule_of(const SenderContext& context) noexcept {
    return context.ks_;
}
const KeySchedule& schedule_of(const RecipientContext& context) noexcept {
    return context.ks_;
}

}  // namespace detail

SenderContext::SenderContext(detail::KeySchedule schedule) noexcept : ks_(std::move(schedule)) {}

Result<Bytes> SenderContext::seal(ByteView aad, ByteView plaintext) {
    // Refusing at the maximum keeps ++seq_ from wrapping to 0, which would repeat the first nonce
    // under the same key.
    if (seq_ == std::numeric_limits<std::uint64_t>::max())
        return fail(Errc::invalid_input, kLimitReached);
    const ByteArray<12> nonce = message_nonce(ks_.base_nonce, seq_);
    auto ct = ks_.aead == Aead::Aes128Gcm ? aes128gcm_seal(ks_.key.view(), nonce, aad, plaintext)
                                          : aes256gcm_seal(ks_.key.view(), nonce, aad, plaintext);
    // A failed seal hands out no ciphertext, so its number is still unused. Advancing anyway would
    // put the sender ahead of the recipient.
    if (ct) ++seq_;
    return ct;
}

Result<SecretBytes> SenderContext::export_secret(ByteView exporter_context,
                                                 std::size_t length) const {
    return export_from(ks_, exporter_context, length);
}

RecipientContext::RecipientContext(detail::KeySchedule schedule) noexcept
    : ks_(std::move(schedule)) {}

// The nonce comes from the local counter and not from the message, so a lost, repeated or
// reordered ciphertext fails to authenticate.
Result<SecretBytes> RecipientContext::open(ByteView aad, ByteView ciphertext) {
    if (seq_ == std::numeric_limits<std::uint64_t>::max())
        return fail(Errc::invalid_input, kLimitReached);
    const ByteArray<12> nonce = message_nonce(ks_.base_nonce, seq_);
    auto pt = ks_.aead == Aead::Aes128Gcm ? aes128gcm_open(ks_.key.view(), nonce, aad, ciphertext)
                                          : aes256gcm_open(ks_.key.view(), nonce, aad, ciphertext);
    // Every AEAD failure is reported as the same error, so the caller learns nothing about its
    // cause.
    if (!pt) return fail(Errc::auth_failed, "HPKE open failed");
    // Reached only on success. A rejected ciphertext leaves the counter where it was, and the
    // genuine message with that number can still be opened.
    ++seq_;
    return pt;
}

Result<SecretBytes> RecipientContext::export_secret(ByteView exporter_context,
                                                    std::size_t length) const {
    return export_from(ks_, exporter_context, length);
}

// The setup is fully determined by its arguments. Repeating ikmE with the same recipient, info and
// AEAD repeats the key and nonces, so ikmE must be secret and fresh for each setup.
Result<Sender> setup_base_sender_with_ikm(const p256::PublicKey& pkR, ByteView info, Aead aead,
                                          ByteView ikmE) {
    // The key schedule would refuse this as well, but checking here avoids a key agreement for
    // nothing.
    if (!known_aead(aead)) return fail(Errc::invalid_input, "HPKE AEAD not supported");
    auto encap = detail::encap_with_ikm(pkR, ikmE);
    if (!encap) return std::unexpected(encap.error());
    auto ks = detail::key_schedule_base(aead, encap->shared_secret.view(), info);
    if (!ks) return std::unexpected(ks.error());
    return Sender{encap->enc, SenderContext(std::move(*ks))};
}

Result<Sender> setup_base_sender(const p256::PublicKey& pkR, ByteView info, Aead aead,
                                 RandomSource& rng) {
    // GenerateKeyPair as DeriveKeyPair of fresh random bytes.
    SecretArray<32> ikmE;
    // 32 bytes is the least that derive_key_pair accepts.
    rng.fill(ikmE.span());
    return setup_base_sender_with_ikm(pkR, info, aead, ikmE.view());
}

// The recipient must already know the info and AEAD the sender used; enc carries neither.
Result<RecipientContext> setup_base_recipient(ByteView enc, const p256::PrivateKey& skR,
                                              ByteView info, Aead aead) {
    if (!known_aead(aead)) return fail(Errc::invalid_input, "HPKE AEAD not supported");
    auto shared = detail::decap(enc, skR);
    if (!shared) return std::unexpected(shared.error());
    auto ks = detail::key_schedule_base(aead, shared->view(), info);
    if (!ks) return std::unexpected(ks.error());
    return RecipientContext(std::move(*ks));
}

// One message per setup: the context is dropped on return, so its counter is only ever used at 0.
// The new encapsulated key is returned with the ciphertext because the recipient needs it to open.
Result<Sealed> seal_base(const p256::PublicKey& pkR, ByteView info, ByteView aad,
                         ByteView plaintext, Aead aead, RandomSource& rng) {
    auto sender = setup_base_sender(pkR, info, aead, rng);
    if (!sender) return std::unexpected(sender.error());
    auto ct = sender->context.seal(aad, plaintext);
    if (!ct) return std::unexpected(ct.error());
    return Sealed{sender->enc, std::move(*ct)};
}

// Opens the first message of a context, which is what seal_base produces; later messages need a
// RecipientContext that is kept.
Result<SecretBytes> open_base(ByteView enc, const p256::PrivateKey& skR, ByteView info,
                              ByteView aad, ByteView ciphertext, Aead aead) {
    auto recipient = setup_base_recipient(enc, skR, info, aead);
    if (!recipient) return std::unexpected(recipient.error());
    return recipient->open(aad, ciphertext);
}

}  // namespace crypto::hpke
