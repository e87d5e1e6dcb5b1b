// The founding's records: the construction fragment batch of round 5 and the
// attestation of round 6, exchanged between founders, and the sealed recovery
// envelope that a founder keeps in its prepared state and its journal.
//
// The records are CBOR maps keyed by field name in the order below, written
// with the same conventions and read under the same rules as the
// reconfiguration's records (see reconfigure_group/records.hpp); the fixed
// "statement_hash" and "nonce" are written as arrays of exactly 32 and 12
// integers.
//
// The recovery envelope seals the key generation's recovery data with
// AES-256-GCM under the founding recovery encryption key, with additional data
// "pelu/founding-recovery-aad/v1" ‖ the founder's 65-byte journal key: it
// opens only under the same key for the same (ceremony id, founder) pair.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_sessions/sessions/reconfigure_group/records.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_sessions/wallet_seed_payload.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/error.hpp"

namespace pelu_sessions::sessions::founding {

using pelu_types::error::Result;
using reconfigure_group::ReconfigurePreparationFragmentEntry;
using wallet_seed_payload::WalletEpochMaterialWire;

// Payload labels and the largest encodings their readers accept.
inline constexpr std::string_view kAttestationLabel = "founding-attestation";
inline constexpr std::size_t kAttestationPayloadMax = 1'024;
inline constexpr std::string_view kConstructionFragmentsLabel = "founding-construction-fragments";
inline constexpr std::size_t kConstructionFragmentsPayloadMax = 4'194'304;
inline constexpr std::string_view kRecoveryEnvelopeLabel = "founding-recovery-envelope";
inline constexpr std::size_t kRecoveryEnvelopePayloadMax = 4'194'304;

inline constexpr std::string_view kRecoveryAadLabel = "pelu/founding-recovery-aad/v1";
inline constexpr std::uint8_t kRecoveryEnvelopeVersion = 1;

// Round 6: one live founder's signature over the founding certificate statement.
struct FoundingAttestationMessage {
    crypto::ByteArray<32> statement_hash{};
    crypto::Bytes signature;  // low-S DER P-256

    bool operator==(const FoundingAttestationMessage&) const = default;

    static constexpr auto cbor_record() {
        using pelu_types::cbor::field;
        using A = FoundingAttestationMessage;
        return pelu_types::cbor::record(
            "FoundingAttestationMessage",
            field("statement_hash", &A::statement_hash, pelu_types::cbor::FixedByteListCodec<32>{}),
            field("signature", &A::signature, pelu_types::cbor::byte_list));
    }
};

// Round 5: a contributor's fragment entries; only the rank-zero founder's
// batch carries wallet material, and without it the map has one entry.
struct FoundingConstructionFragmentBatch {
    std::vector<ReconfigurePreparationFragmentEntry> entries;
    std::optional<WalletEpochMaterialWire> wallet_material;

    bool operator==(const FoundingConstructionFragmentBatch&) const = default;

    static constexpr auto cbor_record() {
        using pelu_types::cbor::field;
        using B = FoundingConstructionFragmentBatch;
        return pelu_types::cbor::record("FoundingConstructionFragmentBatch",
                                        field("entries", &B::entries),
                                        field("wallet_material", &B::wallet_material));
    }
};

// The sealed recovery data: version 1, the nonce and the ciphertext with its
// 16-byte tag appended.
struct FoundingRecoveryEnvelopeV1 {
    std::uint8_t version = kRecoveryEnvelopeVersion;
    crypto::ByteArray<12> nonce{};
    crypto::Bytes ciphertext;

    bool operator==(const FoundingRecoveryEnvelopeV1&) const = default;

    static constexpr auto cbor_record() {
        using pelu_types::cbor::field;
        using V = FoundingRecoveryEnvelopeV1;
        return pelu_types::cbor::record(
            "FoundingRecoveryEnvelopeV1", field("version", &V::version),
            field("nonce", &V::nonce, pelu_types::cbor::FixedByteListCodec<12>{}),
            field("ciphertext", &V::ciphertext, pelu_types::cbor::byte_list));
    }
};

// The key of one founder's record in the founding journal: the 32-byte
// ceremony id followed by the founder's 33-byte auth key, ordered bytewise.
class FoundingJournalKey {
public:
    static constexpr std::size_t kSize = 65;

    FoundingJournalKey(const crypto::ByteArray<32>& ceremony_id, const AuthKey& own_auth_key);
    explicit FoundingJournalKey(const crypto::ByteArray<kSize>& bytes) noexcept : bytes_(bytes) {}

    const crypto::ByteArray<kSize>& bytes() const noexcept { return bytes_; }
    auto operator<=>(const FoundingJournalKey&) const = default;

private:
    crypto::ByteArray<kSize> bytes_{};
};

// The 32-byte key that seals the recovery payload; drawn by the founding
// driver, kept by the session, wiped when dropped.
class FoundingRecoveryEncryptionKey {
public:
    explicit FoundingRecoveryEncryptionKey(crypto::SecretArray<32> bytes) noexcept
        : bytes_(std::move(bytes)) {}

    const crypto::SecretArray<32>& bytes() const noexcept { return bytes_; }

private:
    crypto::SecretArray<32> bytes_;
};

// The CBOR encoding of a FoundingRecoveryEnvelopeV1. It wraps the recovery
// data, so it is held like a secret: its buffer, spare capacity included, is
// zeroed by wipe() and when the payload is dropped or moved from, and it is
// copied only through clone().
class FoundingRecoveryPayload {
public:
    // Seals `plaintext` under the key, bound to the journal key; the 12-byte
    // nonce is drawn from `rng`, so two seals of one plaintext differ.
    static Result<FoundingRecoveryPayload> seal(crypto::ByteView plaintext,
                                                const FoundingRecoveryEncryptionKey& key,
                                                const FoundingJournalKey& journal_key,
                                                crypto::RandomSource& rng = crypto::os_random());

    // Wipes the payload and drops it; for the holder that took the payload
    // from the founding output and no longer needs it.
    static void delete_(FoundingRecoveryPayload payload) noexcept;

    // Zeroes the whole buffer and leaves the payload empty.
    void wipe() noexcept { bytes_.clear(); }

    FoundingRecoveryPayload clone() const { return FoundingRecoveryPayload(bytes_.clone()); }
    crypto::ByteView bytes() const noexcept { return bytes_.view(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }

private:
    explicit FoundingRecoveryPayload(crypto::SecretBytes bytes) noexcept
        : bytes_(std::move(bytes)) {}
    crypto::SecretBytes bytes_;
};

// The readers, one per payload label. Writers are cbor_to_vec of the record.
Result<FoundingAttestationMessage> read_attestation_message(crypto::ByteView data);
Result<FoundingConstructionFragmentBatch> read_construction_fragment_batch(crypto::ByteView data);
Result<FoundingRecoveryEnvelopeV1> read_recovery_envelope(crypto::ByteView data);

}  // namespace pelu_sessions::sessions::founding
