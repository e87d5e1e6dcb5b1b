// The setup's child roster: the members of the state an add-signer change
// makes, as the CBOR bytes whose SHA-256 the joining device confirms (its
// emoji bind them). The setup builder calls, in this order,
// preserved_participants of the parent state, reviewed_enrollment and
// new_participant for the joining device, then child_participants_cbor over
// the preserved inputs followed by the new one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_admission/recovery.hpp"
#include "pelu_admission/signing.hpp"
#include "pelu_sessions/sessions/reconfigure_group/reviewed_enrollment.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/participants.hpp"

namespace pelu_admission::child_roster {

using pelu_sessions::sessions::reconfigure_group::ReviewedRecoveryEnrollmentV1;
using pelu_types::types::certified_state::MembershipKind;
using recovery::ReconfigureResult;

// One member to be.
struct ChildParticipantInput {
    // The encoded ve-capsule recovery public-data bundle.
    crypto::Bytes recovery_public_data;
    MembershipKind membership = MembershipKind::Preserved;
    // The new member's reviewed enrollment binding; absent for the others.
    std::optional<Bytes32> enrollment_binding_hash;
    Key33 auth_key{};
    std::uint8_t rank = 0;

    bool operator==(const ChildParticipantInput&) const = default;
};

// The product's roles: rank 0 is a signing and administration share, rank 1
// a recovery share. Any other rank is a validation error, context "rank".
pelu_types::error::Result<void> check_role_rank(std::uint8_t rank);

// Reviews the joining device's recovery public data for the named
// construction (the device core passes "ve-capsule-secp256k1-v1"; an unknown
// identifier is refused), bound to the parent state id.
ReconfigureResult<ReviewedRecoveryEnrollmentV1> reviewed_enrollment(
    const Bytes32& parent_state_id, const Key33& auth_key, std::string_view construction_id,
    crypto::Bytes recovery_public_data, std::uint8_t rank);
// reviewed_enrollment for a signing share (rank 0).
ReconfigureResult<ReviewedRecoveryEnrollmentV1> signing_share_enrollment(
    const Bytes32& parent_state_id, const Key33& auth_key, std::string_view construction_id,
    crypto::Bytes recovery_public_data);

// The new member's input: its rank must pass check_role_rank, and it carries
// the enrollment's binding hash.
ReconfigureResult<ChildParticipantInput> new_participant(
    const ReviewedRecoveryEnrollmentV1& enrollment);

// One preserved input per member of the parent state, in its member order.
std::vector<ChildParticipantInput> preserved_participants(
    const pelu_types::types::certified_state::ChildPublicState& parent);

// Checks every input in order (its recovery public data, for its auth key;
// its rank; the participant rules), then writes the participants sorted by
// auth key as a CBOR array of participant maps (7 entries, 8 with an
// enrollment binding). Errors name the input's position:
// "participants[i].…".
ReconfigureResult<crypto::Bytes> child_participants_cbor(
    std::span<const ChildParticipantInput> inputs);

}  // namespace pelu_admission::child_roster
