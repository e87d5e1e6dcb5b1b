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
std::vector<cs::ChildParticipant> rank0_members(std::uint32_t n);

// A state in the shape every head must have: "ve-capsule-secp256k1-v1",
// a chain code, members 1..n at rank 0 and the threshold.
pelu_types::test::StateArgs head_args(std::uint32_t n = 3, std::uint16_t threshold = 2);

cs::FoundingContextV1 founding_context();

history::HeadId id_of(const cs::ChildPublicState& state);

// n linked states made from `args`, each the child of the one before,
// epochs from 1; the first carries a founding context. `each`, when given,
// changes the arguments of the k-th state first. Self-held members (the
// default) keep them cheap.
std::vector<cs::ChildPublicState> linked_states(
    std::size_t n, pelu_types::test::StateArgs args = pelu_types::test::self_held_state_args(2),
    const std::function<void(pelu_types::test::StateArgs&, std::size_t)>& each = {});

// A member secret of our own, from a seed.
member::MemberSecret secret_of(std::uint64_t seed);

// A reconfigure certificate of the child, attested by the given secrets
// over the certificate's own statement.
cs::SuccessorCertificate certificate_of(
    cs::ChildPublicState child, const std::vector<const member::MemberSecret*>& attesters = {});

// A membership over linked `states` (certs[k] certifying states[k + 1]): the
// room list holds them all, the history runs from `floor` to the newest,
// with the live room and the active head at the given indexes; the active
// generation is 2 and the next one 3, and nothing else is held yet.
saved::Membership membership_of(std::vector<cs::ChildPublicState> states,
                                const std::vector<cs::SuccessorCertificate>& certs,
                                std::size_t floor, std::size_t live, std::size_t active,
                                bool live_confirmed = true);

// A certificate of a child of `parent` that differs by its chain code.
cs::SuccessorCertificate child_certificate(const crypto::ByteArray<32>& parent,
                                           std::uint8_t variant);

}  // namespace relvo_core::test
