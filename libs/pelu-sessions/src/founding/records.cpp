/*
 * Builds journal keys, seals founding recovery payloads and decodes founding messages. Sealing
 * encrypts the plaintext with AES-256-GCM, binds it to its journal key through the associated data
 * and encodes the resulting envelope as CBOR. The readers each pass their own label and size limit
 * to one bounded decoder.
 */
#include "pelu_sessions/sessions/founding/records.hpp"

#include <algorithm>
#include <utility>

#include "crypto/aead.hpp"

namespace pelu_sessions::sessions::founding {

using pelu_types::cbor::cbor_from_slice_with_max;
using pelu_types::error::CryptoError;
using pelu_types::error::Operation;

// The ceremony id fills bytes 0 to 31 and the auth key starts at byte 32. These bytes enter the
// associated data, so a changed layout would stop existing envelopes from opening.
FoundingJournalKey::FoundingJournalKey(const crypto::ByteArray<32>& ceremony_id,
                                       const AuthKey& own_auth_key) {
    std::copy(ceremony_id.begin(), ceremony_id.end(), bytes_.begin());
    std::copy(own_auth_key.begin(), own_auth_key.end(), bytes_.begin() + 32);
}

Result<FoundingRecoveryPayload> FoundingRecoveryPayload::seal(
    crypto::ByteView plaintext, const FoundingRecoveryEncryptionKey& key,
    const FoundingJournalKey& journal_key, crypto::RandomSource& rng) {
    FoundingRecoveryEnvelopeV1 envelope;
    envelope.version = kRecoveryEnvelopeVersion;
    // GCM needs a fresh nonce for every seal under the same key, so the random source must not
    // repeat its output.
    rng.fill(envelope.nonce);

    // Whoever opens the envelope must rebuild the label and journal key in this order. An envelope
    // moved to another journal key then fails authentication.
    crypto::Bytes aad;
    aad.reserve(kRecoveryAadLabel.size() + FoundingJournalKey::kSize);
    crypto::append(aad, crypto::view(kRecoveryAadLabel));
    crypto::append(aad, journal_key.bytes());

    // The cipher context holds the expanded key and clears it when freed.
    auto sealed = crypto::aes256gcm_seal(key.bytes().view(), envelope.nonce, aad, plaintext);
    if (!sealed) {
        return std::unexpected(CryptoError(CryptoError::OperationFailed{
            Operation::Keygen, "failed to seal founding recovery payload", std::nullopt,
            std::nullopt}));
    }
    envelope.ciphertext = std::move(*sealed);
    auto encoded = pelu_types::cbor::cbor_to_secret(envelope);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    return FoundingRecoveryPayload(std::move(*encoded));
}

void FoundingRecoveryPayload::delete_(FoundingRecoveryPayload payload) noexcept {
    payload.wipe();
}

Result<FoundingAttestationMessage> read_attestation_message(crypto::ByteView data) {
    return cbor_from_slice_with_max<FoundingAttestationMessage>(data, kAttestationLabel,
                                                                kAttestationPayloadMax);
}

Result<FoundingConstructionFragmentBatch> read_construction_fragment_batch(crypto::ByteView data) {
    return cbor_from_slice_with_max<FoundingConstructionFragmentBatch>(
        data, kConstructionFragmentsLabel, kConstructionFragmentsPayloadMax);
}

// Version, ciphertext length and canonical form are checked by the journal's validator after this
// call.
Result<FoundingRecoveryEnvelopeV1> read_recovery_envelope(crypto::ByteView data) {
    return cbor_from_slice_with_max<FoundingRecoveryEnvelopeV1>(data, kRecoveryEnvelopeLabel,
                                                                kRecoveryEnvelopePayloadMax);
}

}  // namespace pelu_sessions::sessions::founding
