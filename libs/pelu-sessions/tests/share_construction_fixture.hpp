// A share construction in process: a parent group made by the key
// generation, some of its members as helpers, and a child roster whose
// members hold real capsule recovery keys. One share-construction context per
// helper, filled as a reconfiguration fills it, and a driver for the round-one
// deltas.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/sha256.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_sessions/sessions/reconfigure_group/context.hpp"
#include "pelu_sessions/sessions/reconfigure_group/share_construction.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/participants.hpp"
#include "quorix_core/keys.hpp"
#include "reconfigure_fixture.hpp"
#include "recovery_fixture.hpp"
#include "signing_fixture.hpp"
#include "test_util.hpp"

namespace pelu_sessions::test::share {

namespace cs = pelu_types::types::certified_state;
namespace rg = sessions::reconfigure_group;
using quorix_core::keys::PublicKeyPackage;
using signing::Group;

using reconfigure::must;

inline constexpr std::uint32_t kChildEpoch = 5;

inline cs::StateId parent_state_id() {
    return cs::StateId(crypto::sha256("share construction parent state"));
}

// The recovery secret of roster position i, hashed: the capsule refuses
// recovery keys that are small multiples of G.
inline crypto::secp256k1::Scalar recovery_scalar(std::size_t i) {
    return crypto::secp256k1::Scalar::from_bytes_reduce(
        crypto::sha256("share construction recovery key " + std::to_string(i)));
}
inline crypto::ByteArray<32> recovery_secret(std::size_t i) {
    return recovery_scalar(i).to_bytes();
}
inline crypto::ByteArray<33> recovery_public_key(std::size_t i) {
    return *crypto::secp256k1::mul_base(recovery_scalar(i)).to_compressed();
}

inline Member member_of(const signing::Signer& s) {
    const auto bytes = s.key->to_bytes();
    return Member{must(crypto::p256::PrivateKey::from_bytes(bytes.view())), s.auth_key};
}

// A member with a ve-capsule recovery key, as a reconfiguration keeps it.
inline cs::ChildParticipant ve_member(const Member& m, const crypto::ByteArray<33>& key,
                                      std::uint8_t rank) {
    RecoveryData data(m, 1);
    data.inputs.public_key_bytes.assign(key.begin(), key.end());
    return must(cs::ChildParticipant::create(m.auth_key, std::string(cs::kVeCapsuleRecoveryKeyType),
                                             data.encode(), rank, cs::MembershipKind::Preserved,
                                             std::nullopt));
}

struct Construction {
    const Group* parent = nullptr;
    std::vector<Member> members;  // the parent's members, in key order
    std::vector<AuthKey> contributors;
    std::vector<cs::ChildParticipant> children;                    // in roster (key) order
    std::optional<PublicKeyPackage> parent_package;                // the refreshed parent's
    std::vector<rg::ReconfigureGroupPreparationContext> contexts;  // one per helper

    const rg::ReconfigureGroupPreparationContext& context_of(const AuthKey& helper) const {
        for (const auto& c : contexts)
            if (c.own_auth_key() == helper) return c;
        throw std::runtime_error("not a helper");
    }

    // The child state of the construction with these package entries (one
    // per member; zero hashes when none are given).
    cs::ChildPublicState child_state(
        std::optional<std::vector<cs::ChildSharePackageEntry>> entries = std::nullopt) const {
        const auto& c = contexts.front();
        if (!entries) {
            entries.emplace();
            for (const auto& p : children)
                entries->push_back(must(cs::ChildSharePackageEntry::create(
                    p.logical_identity_id(), p.recovery_key_fingerprint(), contributors, {})));
        }
        return must(cs::ChildPublicState::create(
            c.parent_state_id, c.threshold, c.chain_code, c.group_epoch,
            std::string(cs::wire_name(c.package_construction)), "reconfigure_roster_v1",
            {"reconfigure-group-prepare-flat-v1"}, children, {}, {}, c.child_public_key_package,
            std::move(*entries)));
    }
};

// Members `helpers` of `g` deal to the child roster of all of g's members
// at `child_ranks` (key order), each with a ve-capsule recovery key.
inline Construction make_construction(const Group& g, const std::vector<std::size_t>& helpers,
                                      const std::vector<std::uint8_t>& child_ranks) {
    Construction out;
    out.parent = &g;
    for (const auto& s : g.members) out.members.push_back(member_of(s));
    for (auto i : helpers) out.contributors.push_back(g.members.at(i).auth_key);
    for (std::size_t i = 0; i < out.members.size(); ++i)
        out.children.push_back(
            ve_member(out.members[i], recovery_public_key(i), child_ranks.at(i)));
    out.parent_package =
        must(protocol::frost::validate_frost_payload(g.shares.front())).public_key_package;
    for (auto i : helpers) {
        rg::ReconfigureGroupPreparationContext c;
        c.key_share = g.share(i);
        c.key_share.group_epoch = kChildEpoch;
        c.parent_state_id = parent_state_id();
        c.ceremony_value = crypto::sha256("share construction ceremony");
        c.contributor_auth_keys = out.contributors;
        c.ranked_roster = {};
        for (const auto& entry : c.key_share.ranked_roster())
            c.ranked_roster.emplace_back(entry.auth_key, entry.rank.value);
        c.child_participants = out.children;
        c.child_verifying_shares = must(rg::derive_child_verifying_shares(
            out.contributors, *out.parent_package, c.key_share, out.children));
        c.child_public_key_package =
            must(PublicKeyPackage::create(c.child_verifying_shares,
                                          out.parent_package->verifying_key(), g.threshold)
                     .serialize());
        c.package_construction = cs::PackageConstructionId::VeCapsuleSecp256k1V1;
        c.threshold = g.threshold;
        c.group_epoch = kChildEpoch;
        c.chain_code = c.key_share.chain_code;
        out.contexts.push_back(std::move(c));
    }
    return out;
}

// A package for `target` whose fragments carry these hints (the capsules are
// not read here).
inline cs::ForwardSharePackage package_with_hints(const Construction& c,
                                                  const cs::ChildParticipant& target,
                                                  const std::vector<crypto::Bytes>& hints) {
    std::vector<cs::ForwardShareFragment> fragments;
    for (std::size_t i = 0; i < hints.size(); ++i)
        fragments.push_back(must(cs::ForwardShareFragment::new_with_recovery_hint(
            c.contributors.at(i), crypto::Bytes(40, 1), {}, hints[i])));
    return must(cs::ForwardSharePackage::create(
        target.logical_identity_id(), target.recovery_key_fingerprint(), parent_state_id(),
        cs::StateId(crypto::sha256("child")), std::move(fragments), {}));
}

// Every helper's round-one messages and own deltas.
struct Round1 {
    std::map<AuthKey, rg::Round1DeltaMessages> by_helper;

    // The messages addressed to `helper`, in contributor order of the senders.
    std::vector<pelu_types::message::ProtocolMessage> inbox(const AuthKey& helper) const {
        std::vector<pelu_types::message::ProtocolMessage> in;
        for (const auto& [sender, out] : by_helper)
            for (const auto& m : out.messages)
                if (m.recipient == helper) in.push_back(m);
        return in;
    }
};

inline Round1 run_round1(const Construction& c, crypto::RandomSource& rng) {
    Round1 out;
    for (const auto& helper : c.contributors)
        out.by_helper.emplace(
            helper, must(rg::build_round1_delta_messages(helper, c.context_of(helper), rng)));
    return out;
}

}  // namespace pelu_sessions::test::share
