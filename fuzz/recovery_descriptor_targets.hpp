// What the recovery-descriptor fuzzer checks, shared with the admission test
// that replays its corpus, so a crash input found by the fuzzer fails the
// normal test run too. The input is a member's recovery public data as it
// arrives from another device; the member is a fixed P-256 key (the seeds
// were signed with it). Returns a description of the broken property, or
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "crypto/sha256.hpp"
#include "pelu_admission/child_roster.hpp"
#include "pelu_admission/recovery.hpp"
#include "pelu_sessions/sessions/reconfigure_group/child_state_validators.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/types/capsule_bundles.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "pelu_types/types/participants.hpp"

namespace brevant_fuzz::recovery_descriptor {

namespace cs = pelu_types::types::certified_state;
namespace recovery = pelu_admission::recovery;
namespace child_roster = pelu_admission::child_roster;

// The member the seeds belong to: the P-256 key of SHA-256 of this label.
inline constexpr std::string_view kMemberSeed = "brevant fuzz recovery member";

inline const crypto::p256::PrivateKey& member_key() {
    static const auto key = *crypto::p256::PrivateKey::from_bytes(crypto::sha256(kMemberSeed));
    return key;
}
inline const crypto::ByteArray<33>& member_auth_key() {
    static const auto auth = member_key().public_key().compressed();
    return auth;
}

inline std::optional<std::string> check_recovery_public_data(const std::uint8_t* data,
                                                             std::size_t size) {
    const crypto::ByteView input(data, size);
    const auto& auth = member_auth_key();

    auto capability = recovery::validate_recovery_public_data(auth, input);
    // The reconfiguration's enrollment check reads the same bytes by its own
    // path; the two must agree on what a member may publish.
    auto construction =
        pelu_sessions::sessions::reconfigure_group::package_construction_for_recovery_public_data(
            auth, input);
    if (capability.has_value() != construction.has_value())
        return "the admission and the enrollment check disagree: " +
               (capability ? construction.error().to_string() : capability.error().to_string());
    auto roster =
        child_roster::child_participants_cbor(std::vector<child_roster::ChildParticipantInput>{
            {crypto::Bytes(input.begin(), input.end()), cs::MembershipKind::Preserved, std::nullopt,
             auth, 0}});
    if (capability.has_value() != roster.has_value())
        return "the child roster and the public-data check disagree";
    if (!capability) {
        if (capability.error().to_string().empty()) return "a refusal without a text";
        return std::nullopt;
    }

    // What is accepted is exactly the member's own canonical bundle: its
    // capability written again gives the input, names the member and its
    // auth key, and carries a capsule key under the pinned parameters.
    if (*construction != cs::PackageConstructionId::VeCapsuleSecp256k1V1)
        return "accepted data supports another construction";
    auto bundle = cs::VeCapsuleSecp256k1V1RecoveryPublicDataBundle::create(*capability);
    if (!bundle) return "an accepted capability does not make a bundle";
    auto again = bundle->encode();
    if (!again || *again != crypto::Bytes(input.begin(), input.end()))
        return "accepted data is not the canonical bundle";
    if (capability->participant_id() != cs::LogicalIdentityId::derive(auth).bytes())
        return "accepted data names another member";
    if (capability->provenance_key_id() != crypto::Bytes(auth.begin(), auth.end()))
        return "accepted data is vouched for by another key";
    if (capability->params_hash() != recovery::pinned_params_id())
        return "accepted data names other capsule parameters";
    if (!recovery::check_recovery_public_key(capability->params_hash(),
                                             capability->public_key_bytes()))
        return "accepted data carries an unusable capsule key";

    // The roster of this one member reads back with the data unchanged.
    auto members = pelu_types::cbor::cbor_from_slice_canonical<std::vector<cs::ChildParticipant>>(
        "participants", "child roster", *roster);
    if (!members || members->size() != 1 ||
        members->front().recovery_public_key() != crypto::Bytes(input.begin(), input.end()))
        return "the roster of an accepted member does not read back";
    return std::nullopt;
}

}  // namespace brevant_fuzz::recovery_descriptor
