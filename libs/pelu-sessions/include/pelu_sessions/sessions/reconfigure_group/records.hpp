// The records that the helpers of a reconfiguration's preparation exchange
// inside protocol messages: round-one delta batches (also the split-partial
// delta round), round-two fragment batches, split-partial commitment
// broadcasts and attestation messages.
//
// Each is a CBOR map keyed by field name, written in the field order below
// with a definite length that counts only the fields written: an absent
// optional field is left out, never written as null. Variable-length bytes are
// written as arrays of one integer per byte; logical identity ids as 32-byte
// byte strings; the fixed 32-byte "sealed_partial_digest" and
// "statement_hash" as arrays of exactly 32 integers.
//
// Readers go through cbor_from_slice_with_max under the label that names the
// payload: input over the label's cap is refused before it is read, and so are
// trailing bytes. Keys may be text or byte strings; unknown, repeated and
// missing fields are refused; null or undefined reads as an absent optional
// field. Reading checks form only: counts, ids and contents are checked by
// the session that asked for the record.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_sessions/wallet_seed_payload.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/id_codecs.hpp"
#include "pelu_types/types/identifiers.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

using pelu_types::error::Result;
using pelu_types::types::certified_state::LogicalIdentityId;
using wallet_seed_payload::WalletEpochMaterialWire;

// Payload labels and the largest encodings their readers accept.
inline constexpr std::string_view kPreparationDeltaBatchLabel =
    "reconfigure-preparation-delta-batch";
inline constexpr std::string_view kSplitPartialDeltaBatchLabel = "split-partial-delta-batch";
inline constexpr std::string_view kSplitPartialCommitmentBroadcastLabel =
    "split-partial-commitment-broadcast";
inline constexpr std::string_view kPreparationFragmentBatchLabel =
    "reconfigure-preparation-fragment-batch";
inline constexpr std::size_t kPreparationPayloadMax = 2'662'400;  // 2600 KiB
inline constexpr std::string_view kAttestationLabel = "reconfigure-group-attestation";
inline constexpr std::size_t kAttestationPayloadMax = 262'144;  // 256 KiB

// One child member's RTS delta from one helper: a secret, wiped when dropped.
struct ReconfigurePreparationDeltaEntry {
    LogicalIdentityId logical_identity_id;
    crypto::SecretBytes delta;  // 32 bytes, a big-endian scalar

    bool operator==(const ReconfigurePreparationDeltaEntry& o) const {
        return logical_identity_id == o.logical_identity_id && delta.size() == o.delta.size() &&
               delta.equals(o.delta.view());
    }

    static constexpr auto cbor_record() {
        using pelu_types::cbor::field;
        using E = ReconfigurePreparationDeltaEntry;
        return pelu_types::cbor::record("ReconfigurePreparationDeltaEntry",
                                        field("logical_identity_id", &E::logical_identity_id),
                                        field("delta", &E::delta, pelu_types::cbor::byte_list));
    }
};

// The deltas one helper sends to another, one per child member.
struct ReconfigurePreparationDeltaBatch {
    std::vector<ReconfigurePreparationDeltaEntry> entries;

    bool operator==(const ReconfigurePreparationDeltaBatch&) const = default;

    static constexpr auto cbor_record() {
        using pelu_types::cbor::field;
        return pelu_types::cbor::record(
            "ReconfigurePreparationDeltaBatch",
            field("entries", &ReconfigurePreparationDeltaBatch::entries));
    }
};

// One helper's encrypted fragment for one child member. The founding's
// construction batch carries the same entries.
struct ReconfigurePreparationFragmentEntry {
    LogicalIdentityId logical_identity_id;
    crypto::Bytes ciphertext;
    crypto::Bytes proof_bundle;
    crypto::Bytes recovery_hint;

    bool operator==(const ReconfigurePreparationFragmentEntry&) const = default;

    static constexpr auto cbor_record() {
        using pelu_types::cbor::byte_list;
        using pelu_types::cbor::field;
        using E = ReconfigurePreparationFragmentEntry;
        return pelu_types::cbor::record("ReconfigurePreparationFragmentEntry",
                                        field("logical_identity_id", &E::logical_identity_id),
                                        field("ciphertext", &E::ciphertext, byte_list),
                                        field("proof_bundle", &E::proof_bundle, byte_list),
                                        field("recovery_hint", &E::recovery_hint, byte_list));
    }
};

// One helper's fragments for every child member; the rank-zero member's
// wallet material rides along when the reconfiguration keeps a wallet.
struct ReconfigurePreparationFragmentBatch {
    std::vector<ReconfigurePreparationFragmentEntry> entries;
    std::optional<WalletEpochMaterialWire> wallet_material;

    bool operator==(const ReconfigurePreparationFragmentBatch&) const = default;

    static constexpr auto cbor_record() {
        using pelu_types::cbor::field;
        using B = ReconfigurePreparationFragmentBatch;
        return pelu_types::cbor::record("ReconfigurePreparationFragmentBatch",
                                        field("entries", &B::entries),
                                        field("wallet_material", &B::wallet_material));
    }
};

// A split-partial commitment, with the digest of the sealed partial when the
// sender holds one.
struct SplitPartialCommitmentBroadcast {
    crypto::Bytes commitment;
    std::optional<crypto::ByteArray<32>> sealed_partial_digest;

    bool operator==(const SplitPartialCommitmentBroadcast&) const = default;

    static constexpr auto cbor_record() {
        using pelu_types::cbor::field;
        using S = SplitPartialCommitmentBroadcast;
        return pelu_types::cbor::record(
            "SplitPartialCommitmentBroadcast",
            field("commitment", &S::commitment, pelu_types::cbor::byte_list),
            field("sealed_partial_digest", &S::sealed_partial_digest,
                  pelu_types::cbor::FixedByteListCodec<32>{}));
    }
};

// One contributor's signature over the reconfiguration certificate statement.
struct ReconfigureGroupAttestationMessage {
    crypto::ByteArray<32> statement_hash{};
    crypto::Bytes signature;  // low-S DER P-256

    bool operator==(const ReconfigureGroupAttestationMessage&) const = default;

    static constexpr auto cbor_record() {
        using pelu_types::cbor::field;
        using A = ReconfigureGroupAttestationMessage;
        return pelu_types::cbor::record(
            "ReconfigureGroupAttestationMessage",
            field("statement_hash", &A::statement_hash, pelu_types::cbor::FixedByteListCodec<32>{}),
            field("signature", &A::signature, pelu_types::cbor::byte_list));
    }
};

// The readers, one per payload label. Writers are cbor_to_vec of the record.
Result<ReconfigurePreparationDeltaBatch> read_preparation_delta_batch(crypto::ByteView data);
Result<ReconfigurePreparationDeltaBatch> read_split_partial_delta_batch(crypto::ByteView data);
Result<SplitPartialCommitmentBroadcast> read_split_partial_commitment_broadcast(
    crypto::ByteView data);
Result<ReconfigurePreparationFragmentBatch> read_preparation_fragment_batch(crypto::ByteView data);
Result<ReconfigureGroupAttestationMessage> read_attestation_message(crypto::ByteView data);

}  // namespace pelu_sessions::sessions::reconfigure_group
