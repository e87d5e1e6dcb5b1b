/*
 * Builds this device's share of the child group and holds the small helpers of the split-partial
 * construction: hashing a self-held entry, reading a commitment point in one strict encoding, and
 * turning a failure kind into an error. The helpers share no state and can be called in any order;
 * the share is built from a preparation context that is only read.
 */
#include "pelu_sessions/sessions/reconfigure_group/child_share.hpp"

#include <string>
#include <utility>
#include <vector>

#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/ve_capsule_transcript.hpp"
#include "reconfigure_group/errors.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

using pelu_types::error::CryptoError;
using pelu_types::error::Result;

// Hashes the identity and the recovery key fingerprint as a two-item CBOR array under a fixed
// label. The item order, the writer call used for each item and the label all enter the hash, so
// changing any of them gives a different hash for the same entry.
Result<crypto::ByteArray<32>> self_held_entry_hash(
    const pelu_types::types::certified_state::LogicalIdentityId& logical_identity_id,
    const crypto::ByteArray<32>& recovery_key_fingerprint) {
    crypto::WipingVector body;
    pelu_types::cbor::Writer w(body);
    // CBOR states the array length up front, so this 2 must match the number of items written
    // below.
    w.put_array_head(2);
    w.put_bytes(logical_identity_id.bytes());
    w.put_byte_list(recovery_key_fingerprint);
    // The writer keeps its failure, so one test after the last item covers all the writes. It has
    // to come before the hash, which would otherwise be taken over an incomplete body.
    if (w.failure()) return std::unexpected(CryptoError::from_cbor_writer(*w.failure()));
    return pelu_types::ve_capsule_transcript::tagged_len_prefixed_hash(
        kSelfHeldEntryLabel, {crypto::ByteView(body.data(), body.size())});
}

Result<crypto::ByteArray<32>> split_partial_self_held_entry_hash(
    const pelu_types::types::certified_state::ChildParticipant& participant) {
    return self_held_entry_hash(participant.logical_identity_id(),
                                participant.recovery_key_fingerprint());
}

// A compressed SEC1 point is one prefix byte and 32 bytes of x, hence 33. The length is tested
// first, so the prefix is never read from an empty view.
Result<crypto::secp256k1::Point> read_split_partial_commitment_point(std::string_view name,
                                                                     crypto::ByteView bytes) {
    // Only the two compressed prefixes: a reader that took y's parity from
    // the prefix's low bit would also take 0x05 (or 0x01) for a point, and
    // another decoder 0x05 for the compact form, so one point would have
    // several accepted encodings.
    if (bytes.size() != 33 || (bytes[0] != 0x02 && bytes[0] != 0x03))
        return std::unexpected(
            internal::reconfigure_error(std::string(name) + " is not a valid SEC1 point"));
    // A correct length and prefix do not yet make a point: many x values have no matching y on the
    // curve, so decoding can still fail.
    auto point = crypto::secp256k1::Point::from_sec1(bytes);
    if (!point || point->is_identity())
        return std::unexpected(
            internal::reconfigure_error(std::string(name) + " is not a valid non-identity point"));
    return *point;
}

// frost_error_text appears only in the message for VsRecSerializationFailed; the other kinds
// ignore it. The return after the switch covers a value outside the enum.
CryptoError split_partial_failure(SplitPartialFailure failure, std::string_view frost_error_text) {
    switch (failure) {
        case SplitPartialFailure::NoSealerContributor:
            return internal::reconfigure_error("split-partial requires a rank >= 1 contributor");
        case SplitPartialFailure::SealerDigestMissing:
            return internal::reconfigure_error(
                "the sealer contributor must publish the sealed-partial digest");
        case SplitPartialFailure::RecoveryTargetNotInRoster:
            return internal::reconfigure_error("recovery target missing from the child roster");
        case SplitPartialFailure::RecoveryTargetNotInPackage:
            return internal::reconfigure_error(
                "recovery target missing from the derived public key package");
        case SplitPartialFailure::VsRecSerializationFailed:
            return internal::reconfigure_error("failed to serialize VS_rec: " +
                                               std::string(frost_error_text));
        case SplitPartialFailure::VsRecNotCompressed:
            return internal::reconfigure_error("VS_rec must serialize to 33 bytes");
    }
    return internal::reconfigure_error("split-partial finalisation failed");
}

// Decodes the key share in the context, joins it with the child's public key package and ranks,
// then adds the optional wallet chain code and the group epoch. Any step that fails returns its
// error, and no partly built share leaves the function.
Result<pelu_types::types::stored_keyshare::PendingKeyShare> build_local_child_pending_key_share(
    const ReconfigureGroupPreparationContext& context,
    std::span<const pelu_types::types::certified_state::ChildParticipant> participants,
    std::optional<crypto::SecretArray<32>> wallet_chain_code) {
    std::vector<AuthKey> roster;
    std::vector<pelu_types::types::keyshare::PartyRank> topology;
    roster.reserve(participants.size());
    topology.reserve(participants.size());
    // Both lists are filled in one pass, so position i is the same participant in each.
    for (const auto& p : participants) {
        roster.push_back(p.auth_key());
        topology.push_back({p.auth_key(), pelu_types::types::share_rank::ShareRank(p.rank())});
    }
    // The decoded key package's signing share wipes itself when it goes.
    auto frost = protocol::frost::validate_frost_payload(context.key_share);
    if (!frost) return std::unexpected(std::move(frost.error()));
    auto child_package =
        quorix_core::keys::PublicKeyPackage::deserialize(context.child_public_key_package);
    if (!child_package) {
        return std::unexpected(CryptoError::serialization(
            pelu_types::error::SerializationDirection::Deserialize, "frost-public-key-package",
            "failed to deserialize child PublicKeyPackage: " + child_package.error().to_string()));
    }
    auto share = protocol::frost::FrostAdapter::key_package_to_key_share_with_topology(
        frost->key_package, *child_package, context.own_auth_key(), roster, context.chain_code,
        topology);
    if (!share) return std::unexpected(std::move(share.error()));
    if (wallet_chain_code) {
        // with_wallet_chain_code consumes the share and returns a new one, so the result has to be
        // assigned back. Without a code the share stays as built.
        auto with_code = std::move(*share).with_wallet_chain_code(std::move(*wallet_chain_code));
        if (!with_code) return std::unexpected(std::move(with_code.error()));
        share = std::move(with_code);
    }
    // Set after the chain code step, which replaces `share`, and before from_key_share, which
    // consumes it.
    share->group_epoch = context.group_epoch;
    return pelu_types::types::stored_keyshare::PendingKeyShare::from_key_share(std::move(*share));
}

}  // namespace pelu_sessions::sessions::reconfigure_group
