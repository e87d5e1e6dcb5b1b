/*
 * Builds the CBOR participant list of a child state from two sources: the parent's participants,
 * carried over as preserved, and a reviewed enrollment, turned into a new participant. Both become
 * ChildParticipantInput values, which the caller joins and passes to child_participants_cbor. That
 * last step checks every input again, so it doesn't depend on how an input was made. The first
 * failure ends the call and no partial list is returned.
 */
#include "pelu_admission/child_roster.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "pelu_types/cbor.hpp"
#include "pelu_types/types/capsule_bundles.hpp"

namespace pelu_admission::child_roster {

namespace {

namespace cs = pelu_types::types::certified_state;
using pelu_types::error::CryptoError;
using recovery::ReconfigureError;

// Completes a message that already names the rank, hence the leading space; check_role_rank and
// child_participants_cbor share it.
constexpr std::string_view kRolePolicy =
    " is outside the product role policy (0 = signing/admin share, 1 = recovery share)";

// Taking ReconfigureError by value lets callers pass a CryptoError or a VeError, which converts
// implicitly, and the result fits a ReconfigureResult of any type.
std::unexpected<ReconfigureError> fail(ReconfigureError e) {
    return std::unexpected(std::move(e));
}

bool in_role_policy(std::uint8_t rank) {
    return rank <= 1;
}

}  // namespace

// Rank 2 gives the context "rank" and a message starting "rank 2 is outside". It returns the plain
// CryptoError result, so it builds the error itself and doesn't use fail().
pelu_types::error::Result<void> check_role_rank(std::uint8_t rank) {
    if (in_role_policy(rank)) return {};
    return std::unexpected(
        CryptoError::validation("rank", "rank " + std::to_string(rank) + std::string(kRolePolicy)));
}

// Parses the construction id before creating the enrollment, so an unknown id is reported ahead of
// any problem in the other fields. The role policy is applied later, by new_participant.
ReconfigureResult<ReviewedRecoveryEnrollmentV1> reviewed_enrollment(
    const Bytes32& parent_state_id, const Key33& auth_key, std::string_view construction_id,
    crypto::Bytes recovery_public_data, std::uint8_t rank) {
    auto construction = cs::parse_package_construction_id(construction_id);
    if (!construction) return fail(std::move(construction.error()));
    auto enrollment = ReviewedRecoveryEnrollmentV1::create(parent_state_id, auth_key, *construction,
                                                           std::move(recovery_public_data), rank);
    if (!enrollment) return fail(std::move(enrollment.error()));
    return std::move(*enrollment);
}

ReconfigureResult<ReviewedRecoveryEnrollmentV1> signing_share_enrollment(
    const Bytes32& parent_state_id, const Key33& auth_key, std::string_view construction_id,
    crypto::Bytes recovery_public_data) {
    return reviewed_enrollment(parent_state_id, auth_key, construction_id,
                               std::move(recovery_public_data), 0);
}

// The binding hash ties the new participant to the enrollment it came from; preserved participants
// carry none.
ReconfigureResult<ChildParticipantInput> new_participant(
    const ReviewedRecoveryEnrollmentV1& enrollment) {
    if (auto ok = check_role_rank(enrollment.rank); !ok) return fail(std::move(ok.error()));
    auto binding = enrollment.enrollment_binding_hash();
    if (!binding) return fail(std::move(binding.error()));
    return ChildParticipantInput{enrollment.recovery_public_data, MembershipKind::New, *binding,
                                 enrollment.target_auth_key, enrollment.rank};
}

// Keeps the parent's order and copies ranks unchecked; child_participants_cbor does both the
// sorting and the rank check.
std::vector<ChildParticipantInput> preserved_participants(const cs::ChildPublicState& parent) {
    std::vector<ChildParticipantInput> out;
    out.reserve(parent.participants().size());
    for (const auto& p : parent.participants())
        out.push_back(ChildParticipantInput{p.recovery_public_key(), MembershipKind::Preserved,
                                            std::nullopt, p.auth_key(), p.rank()});
    return out;
}

// An empty span isn't refused here: the loop and the sort do nothing and an empty list is encoded.
ReconfigureResult<crypto::Bytes> child_participants_cbor(
    std::span<const ChildParticipantInput> inputs) {
    std::vector<cs::ChildParticipant> participants;
    participants.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& in = inputs[i];
        // The index is the position in the caller's input, before sorting, so a rank of 2 in the
        // second input reads "participants[1].rank 2 is outside".
        const std::string at = "participants[" + std::to_string(i) + "]";
        // The decoder's own words are dropped: the position is what the
        // setup builder needs to find the bad input.
        if (!cs::VeCapsuleSecp256k1V1RecoveryPublicDataBundle::decode(in.recovery_public_data))
            return fail(CryptoError::validation(
                "participants", at + ".recovery_public_data must be validated "
                                     "ve-capsule-secp256k1-v1 recovery public data"));
        if (auto ok = recovery::validate_recovery_public_data(in.auth_key, in.recovery_public_data);
            !ok)
            return fail(std::move(ok.error()));
        if (!in_role_policy(in.rank))
            return fail(CryptoError::validation(
                "participants",
                at + ".rank " + std::to_string(in.rank) + std::string(kRolePolicy)));
        auto participant = cs::ChildParticipant::create(
            in.auth_key, std::string(cs::kVeCapsuleRecoveryKeyType), in.recovery_public_data,
            in.rank, in.membership, in.enrollment_binding_hash);
        if (!participant) return fail(std::move(participant.error()));
        participants.push_back(std::move(*participant));
    }
    // Key order makes the bytes independent of the order the inputs came
    // in; repeated keys are left for the ceremony's roster checks to refuse.
    std::stable_sort(participants.begin(), participants.end(),
                     [](const auto& a, const auto& b) { return a.auth_key() < b.auth_key(); });
    auto bytes = pelu_types::cbor::cbor_to_vec(participants);
    if (!bytes) return fail(std::move(bytes.error()));
    return std::move(*bytes);
}

}  // namespace pelu_admission::child_roster
