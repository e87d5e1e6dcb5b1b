// Certified states of a group that the key generation made (ranked 2-of-3,
// ranks 0, 0, 1 in key order), and its members' shares at the state's epoch:
// the parent and head that the share and reconfiguration checks run on.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/sha256.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/participants.hpp"
#include "pelu_types/wallet_chain_code.hpp"
#include "signing_fixture.hpp"
#include "test_util.hpp"

namespace pelu_sessions::test::reconfigure {

namespace cs = pelu_types::types::certified_state;
using pelu_types::types::keyshare::KeyShare;
using signing::Group;

// Its own must(), not crypto-testing's: tools/relvo-fixture compiles this
// header too, and has no testdata folder for crypto/testing.hpp.
template <class T, class E>
T must(std::expected<T, E> r) {
    if (!r) throw std::runtime_error("fixture failed: " + r.error().to_string());
    return std::move(*r);
}

inline const Group& keygen_group() {
    return signing::ranked_2_of_3();
}

inline constexpr std::uint32_t kEpoch = 4;

inline cs::StateId grandparent_id() {
    return cs::StateId(crypto::sha256("grandparent state"));
}

// A member whose recovery key is its own auth key: package-free in a
// founding state, preserved in a split-partial one.
inline cs::ChildParticipant own_key_member(const AuthKey& key, std::uint8_t rank,
                                           std::string_view recovery_key_type) {
    return must(cs::ChildParticipant::create(key, std::string(recovery_key_type),
                                             crypto::Bytes(key.begin(), key.end()), rank,
                                             cs::MembershipKind::Preserved, std::nullopt));
}

// What may differ between the states of one group.
struct StateOptions {
    cs::PackageConstructionId construction = cs::PackageConstructionId::NoneAllLiveV1;
    std::uint32_t epoch = kEpoch;
    std::vector<cs::LogicalIdentityId> tombstones;
    std::optional<pelu_types::wallet_chain_code::WalletCommitments> wallet;
    // In place of the group's own.
    std::optional<std::uint16_t> threshold;
    std::optional<std::vector<std::uint8_t>> ranks;  // in key order
    bool without_chain_code = false;
    std::optional<crypto::Bytes> public_key_package;
};

// Options with one change: options([](StateOptions& o) { o.epoch = 5; }).
template <class F>
StateOptions options(F&& change) {
    StateOptions o;
    change(o);
    return o;
}

// The group's state: its roster and ranks, threshold, chain code and key
// package; a split-partial state commits one package entry per member.
inline cs::ChildPublicState group_state(const Group& g, const StateOptions& o = {}) {
    const auto& first = g.shares.front();
    const auto type = cs::required_recovery_key_type(o.construction);
    std::vector<cs::ChildParticipant> members;
    std::vector<cs::ChildSharePackageEntry> entries;
    for (std::size_t i = 0; i < first.auth_keys.size(); ++i) {
        const auto& key = first.auth_keys[i];
        const auto rank = o.ranks ? o.ranks->at(i) : first.rank_for_auth_key(key)->value;
        members.push_back(own_key_member(key, rank, type));
        if (o.construction == cs::PackageConstructionId::NoneAllLiveV1) continue;
        const auto& m = members.back();
        entries.push_back(must(cs::ChildSharePackageEntry::create(
            m.logical_identity_id(), m.recovery_key_fingerprint(),
            {first.auth_keys[0], first.auth_keys[1]}, crypto::sha256(m.auth_key()))));
    }
    auto state = must(cs::ChildPublicState::create(
        grandparent_id(), o.threshold.value_or(g.threshold),
        o.without_chain_code ? std::nullopt : first.chain_code, o.epoch,
        std::string(cs::wire_name(o.construction)), "frost-secp256k1-tr", {}, std::move(members),
        {}, o.tombstones,
        o.public_key_package ? *o.public_key_package
                             : must(protocol::frost::extract_public_key_package_bytes(first)),
        std::move(entries)));
    return std::move(state).with_wallet_commitments(o.wallet);
}

// Member i's share, held at `epoch`.
inline KeyShare share_of(const Group& g, std::size_t i, std::uint32_t epoch = kEpoch) {
    auto share = g.share(i);
    share.group_epoch = epoch;
    return share;
}

// The five fields of a validation error, or a note that there was none.
template <class T>
pelu_types::error::ValidationContext fields_of(const pelu_types::error::Result<T>& r) {
    if (r) return {"<ok>", "", std::nullopt, std::nullopt, std::nullopt};
    const auto* context = r.error().validation_context();
    if (context == nullptr)
        return {"<not a validation error>", r.error().to_string(), std::nullopt, std::nullopt,
                std::nullopt};
    return *context;
}

// "[2, 17, 255]".
inline std::string decimal(crypto::ByteView bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i)
        out += (i ? ", " : "") + std::to_string(bytes[i]);
    return out + "]";
}

}  // namespace pelu_sessions::test::reconfigure

namespace pelu_types::error {
// All five fields when a comparison of them fails.
inline void PrintTo(const ValidationContext& c, std::ostream* os) {
    auto opt = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "none"; };
    *os << "(" << c.field << "; " << c.message << "; party " << opt(c.party) << "; expected "
        << opt(c.expected) << "; got " << opt(c.got) << ")";
}
}  // namespace pelu_types::error
