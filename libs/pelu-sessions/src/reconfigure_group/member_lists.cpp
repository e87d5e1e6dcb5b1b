/*
 * Builds the lists that go with a set of members or packages, each in the order of its input. A
 * failed conversion or hash gives up the whole list, so a caller never receives a shorter one.
 */
#include "pelu_sessions/sessions/reconfigure_group/member_lists.hpp"

#include <utility>

#include "pelu_dkg/identifier.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

std::vector<PartyRank> ranked_roster(std::span<const AuthKey> auth_keys, const KeyShare& share) {
    std::vector<PartyRank> out;
    out.reserve(auth_keys.size());
    for (const auto& key : auth_keys)
        out.push_back(PartyRank{key, share.rank_for_auth_key(key).value_or(
                                         pelu_types::types::share_rank::ShareRank(0))});
    return out;
}

Result<std::vector<quorix_core::identifier::Identifier>> frost_identifiers(
    std::span<const AuthKey> auth_keys) {
    std::vector<quorix_core::identifier::Identifier> out;
    out.reserve(auth_keys.size());
    for (const auto& key : auth_keys) {
        auto id = pelu_dkg::auth_key_to_identifier(key);
        if (!id) return std::unexpected(std::move(id.error()));
        out.push_back(std::move(*id));
    }
    return out;
}

Result<std::vector<PackagePublicationRecord>> package_publication_records(
    std::span<const ForwardSharePackage> packages, const StateId& child_state_id) {
    std::vector<PackagePublicationRecord> out;
    out.reserve(packages.size());
    for (const auto& package : packages) {
        auto hash = package.package_hash();
        if (!hash) return std::unexpected(std::move(hash.error()));
        // The key pairs the child's state id with the target identity, so packages for one member
        // under two different children get separate records.
        out.push_back(
            PackagePublicationRecord{{child_state_id, package.target_identity_id()}, *hash, false});
    }
    return out;
}

}  // namespace pelu_sessions::sessions::reconfigure_group
