// Public states and certificates made by hand, for the tests that need
// records of the right form but no ceremony behind them: linked chains for
// room lists, memberships over them, sibling certificates for fork proofs,
// states of every shape.
// The members are the library tests' fixed P-256 keys; certificates are
// attested by member secrets of our own, signed over the real statement.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "certified_fixtures.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/successor_certificate.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/saved/membership.hpp"
#include "test_util.hpp"

namespace relvo_core::test {

namespace cs = pelu_types::types::certified_state;
using pelu_types::test::fill32;
using pelu_types::test::must;

// Members 1..n of capsule_member, all at rank 0, each with its entry.
inline std::vector<cs::ChildParticipant> rank0_members(std::uint32_t n) {
    std::vector<cs::ChildParticipant> out;
    for (std::uint32_t i = 1; i <= n; ++i) out.push_back(pelu_types::test::capsule_member(i, 0));
    return out;
}

// A state in the shape every head must have: "ve-capsule-secp256k1-v1",
// a chain code, members 1..n at rank 0 and the threshold.
inline pelu_types::test::StateArgs head_args(std::uint32_t n = 3, std::uint16_t threshold = 2) {
    pelu_types::test::StateArgs args;
    args.threshold = threshold;
    args.group_epoch = 1;
    args.participants = rank0_members(n);
    for (const auto& p : args.participants)
        args.package_entries.push_back(pelu_types::test::entry_for(p));
    return args;
}

inline cs::FoundingContextV1 founding_context() {
    return must(cs::FoundingContextV1::create(
        {pelu_types::test::auth_key(1), pelu_types::test::auth_key(2)}, fill32(0xce)));
}

inline history::HeadId id_of(const cs::ChildPublicState& state) {
    return must(history::state_id(state));
}

// n linked states made from `args`, each the child of the one before,
// epochs from 1; the first carries a founding context. `each`, when given,
// changes the arguments of the k-th state first. Self-held members (the
// default) keep them cheap.
inline std::vector<cs::ChildPublicState> linked_states(
    std::size_t n, pelu_types::test::StateArgs args = pelu_types::test::self_held_state_args(2),
    const std::function<void(pelu_types::test::StateArgs&, std::size_t)>& each = {}) {
    std::vector<cs::ChildPublicState> out;
    args.group_epoch = 1;
    for (std::size_t k = 0; k < n; ++k) {
        if (each) each(args, k);
        auto state = must(args.build());
        if (k == 0) state = std::move(state).with_founding_context_field(founding_context());
        args.parent_state_id = cs::StateId(id_of(state));
        ++args.group_epoch;
        out.push_back(std::move(state));
    }
    return out;
}

// A member secret of our own, from a seed.
inline member::MemberSecret secret_of(std::uint64_t seed) {
    crypto::DeterministicRandom rng(seed);
    return member::MemberSecret::random(rng);
}

// A reconfigure certificate of the child, attested by the given secrets
// over the certificate's own statement.
inline cs::SuccessorCertificate certificate_of(
    cs::ChildPublicState child, const std::vector<const member::MemberSecret*>& attesters = {}) {
    const auto unsigned_ = must(cs::SuccessorCertificate::create(child, {}));
    const auto message = must(unsigned_.attestation_signing_message());
    std::vector<cs::ThresholdAttestation> attestations;
    for (const auto* secret : attesters)
        attestations.push_back({secret->public_(), must(secret->sign(message))});
    return must(cs::SuccessorCertificate::create(std::move(child), std::move(attestations)));
}

// A membership over linked `states` (certs[k] certifying states[k + 1]): the
// room list holds them all, the history runs from `floor` to the newest,
// with the live room and the active head at the given indexes; the active
// generation is 2 and the next one 3, and nothing else is held yet.
inline saved::Membership membership_of(std::vector<cs::ChildPublicState> states,
                                       const std::vector<cs::SuccessorCertificate>& certs,
                                       std::size_t floor, std::size_t live, std::size_t active,
                                       bool live_confirmed = true) {
    std::vector<history::HeadId> ids;
    for (const auto& s : states) ids.push_back(id_of(s));
    const std::vector<cs::SuccessorCertificate> after(
        certs.begin() + static_cast<std::ptrdiff_t>(floor),
        certs.begin() + static_cast<std::ptrdiff_t>(states.size() - 1));
    return saved::Membership{
        .next_generation = 3,
        .active_generation = 2,
        .active = ids[active],
        .newest = ids.back(),
        .commitment = std::nullopt,
        .pending = std::nullopt,
        .live_room = ids[live],
        .live_confirmed = live_confirmed,
        .history = must(history::History::create(ids[floor], std::nullopt, after)),
        .rooms = must(rooms::RoomList::verified(std::move(states), ids.back())),
        .rollback = {},
        .checking = std::nullopt,
        .fork = std::nullopt,
        .fork_proof = std::nullopt,
        .retiring = {},
        .registrations = {},
        .book = {},
    };
}

// A certificate of a child of `parent` that differs by its chain code.
inline cs::SuccessorCertificate child_certificate(const crypto::ByteArray<32>& parent,
                                                  std::uint8_t variant) {
    auto args = head_args();
    args.parent_state_id = cs::StateId(parent);
    args.chain_code = fill32(variant);
    return certificate_of(must(args.build()));
}

}  // namespace relvo_core::test
