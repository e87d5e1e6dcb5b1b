/*
 * Turns a group change's durability checkpoint into its saved form and decides whether a child
 * state, a key share, an authorization set and a barrier belong together. from_pelu takes the
 * share, the public child state, the packages and the authorization keys apart; staged() then
 * builds a head record from the child and the keys alone, without the share. The check functions
 * keep no state and stop at the first broken rule. contributors_are ties both the authorization
 * set and the barrier's signers to the child's package entries.
 */
#include "relvo_core/saved/checkpoint.hpp"

#include <algorithm>
#include <utility>

#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_types/types/stored_keyshare.hpp"
#include "quorix_core/keys.hpp"

namespace relvo_core::saved {

namespace {

namespace cs = pelu_types::types::certified_state;

Error not_this_share() noexcept {
    return Error::state("a checkpoint's share isn't this device's share of the child");
}
Error authorization_mismatch() noexcept {
    return Error::state("a checkpoint's authorization set doesn't match");
}

// Compares position by position, so [A, B] and [B, A] differ: callers must pass the keys in the
// order the contributor sets use.
bool contributors_are(const ChildPublicState& child, std::span<const member::KeyBytes> keys) {
    return std::ranges::all_of(child.package_entries(), [&](const cs::ChildSharePackageEntry& e) {
        return std::ranges::equal(e.contributor_set(), keys);
    });
}

}  // namespace

Checkpoint Checkpoint::from_pelu(
    const pelu_sessions::sessions::reconfigure_group::ReconfigureGroupDurabilityCheckpoint& taken) {
    return Checkpoint(crypto::SecretBytes(taken.pending_key_share.bytes()),
                      taken.child_public_state, taken.forward_share_packages,
                      std::vector<member::KeyBytes>(taken.attester_auth_keys.begin(),
                                                    taken.attester_auth_keys.end()));
}

HeadRecord Checkpoint::staged() const {
    return HeadRecord(StagedHead{child_, authorization_});
}

Result<history::HeadId> Checkpoint::child_id() const {
    return history::state_id(child_);
}

// The error tells two outcomes apart: a payload that can't be loaded or validated, and one that
// loads but carries another member's key, identifier, public key package or chain code.
Result<void> check_key_share(crypto::ByteView share, const ChildPublicState& child,
                             const member::KeyBytes& own) {
    // The payload, the loaded share and the FROST key package all wipe
    // their secrets when they go out of scope, on every path below.
    const pelu_types::types::stored_keyshare::StoredKeySharePayload payload{
        crypto::SecretBytes(share)};
    auto loaded = payload.load_key_share();
    if (!loaded) return fail(Error::state("a checkpoint's share doesn't load"));
    auto frost = pelu_sessions::validate_frost_payload(*loaded);
    if (!frost) return fail(Error::state("a checkpoint's share doesn't load"));
    auto package = quorix_core::keys::PublicKeyPackage::deserialize(child.public_key_package());
    if (!package) return fail(Error::state("a child's key package is malformed"));
    if (loaded->own_auth_key != own) return fail(not_this_share());
    // The identifier is derived again from the device's own key, so a share that names the right
    // key but has its FROST package under another identifier is refused too.
    auto id = head::identifier(own);
    if (!id) return fail(std::move(id.error()));
    if (frost->key_package.identifier() != *id || !(frost->public_key_package == *package) ||
        loaded->chain_code != child.chain_code())
        return fail(not_this_share());
    return {};
}

Result<void> check_authorization(const ChildPublicState& child,
                                 std::span<const member::KeyBytes> authorization,
                                 const head::PublicHead& parent) {
    // Looking for neighbours with left >= right catches disorder and duplicates at once: A, B, C
    // passes, while A, B, B stops at the second pair. Without duplicates, the size compared with
    // the threshold below counts distinct members.
    const bool ascending = std::ranges::adjacent_find(
                               authorization, std::ranges::greater_equal{}) == authorization.end();
    if (!ascending) return fail(authorization_mismatch());
    for (const auto& key : authorization)
        if (!parent.is_member(key)) return fail(authorization_mismatch());
    if (!contributors_are(child, authorization)) return fail(authorization_mismatch());

    // From here the rules concern the shape of the change, hence the chain fault. With a parent
    // threshold of 2, exactly two members authorize, both must be Preserved in the child, and the
    // child must have exactly one New participant.
    if (authorization.size() != parent.threshold()) return fail(Error::chain(ChainFault::Change));
    const auto& participants = child.participants();
    for (const auto& key : authorization) {
        const auto p = std::ranges::find(participants, key, &cs::ChildParticipant::auth_key);
        if (p == participants.end() || p->membership_kind() != cs::MembershipKind::Preserved)
            return fail(Error::chain(ChainFault::Change));
    }
    const auto added = std::ranges::count(participants, cs::MembershipKind::New,
                                          &cs::ChildParticipant::membership_kind);
    if (added != 1) return fail(Error::chain(ChainFault::Change));
    return {};
}

Result<void> check_barrier(const head::SealProof& barrier, const ChildPublicState& child,
                           std::span<const head::SealEntry> parent_entries,
                           std::span<const ForwardSharePackage> packages) {
    if (auto ok = barrier.verify_at(child); !ok) return fail(std::move(ok.error()));
    if (auto ok = head::GroupRecord::check_successor(parent_entries, barrier.statement, child); !ok)
        return fail(std::move(ok.error()));
    if (auto ok = check_packages(child, packages); !ok) return fail(std::move(ok.error()));
    // The signers keep the order in which the barrier holds them, because contributors_are
    // compares in order.
    std::vector<member::KeyBytes> signers;
    signers.reserve(barrier.signatures.size());
    for (const auto& [signer, signature] : barrier.signatures) signers.push_back(signer);
    if (!contributors_are(child, signers))
        return fail(Error::state("the barrier isn't signed by the change's contributors"));
    return {};
}

}  // namespace relvo_core::saved
