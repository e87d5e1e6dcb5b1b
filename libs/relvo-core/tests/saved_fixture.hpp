// Memberships and enrolments made by hand for the saved-state tests: a chain
// of linked states whose certificates the history carries unverified (the
// membership checks how its records fit together, not the certificates), and
// admission records with every field set.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "hand_made.hpp"
#include "pelu_admission/enrollee.hpp"
#include "pelu_admission/reconfigure_setup.hpp"
#include "relvo_core/saved/saved.hpp"
#include "relvo_core/saved/membership.hpp"
#include "test_util.hpp"

namespace relvo_core::test {

using saved::Membership;

// n linked states, their ids, and certs[k] certifying states[k + 1].
struct Chain {
    std::vector<cs::ChildPublicState> states;
    std::vector<history::HeadId> ids;
    std::vector<cs::SuccessorCertificate> certs;
};

Chain chain_of(std::size_t n);

// One chain for every test of a binary: making states costs.
const Chain& chain();

history::History history_over(const Chain& c, std::size_t floor, std::size_t length);

// A membership that knows the first `length` heads of the chain, with its
// floor and live room at `floor` and its active head at `active`; the active
// generation is 2 and the next one 3.
Membership member_of(const Chain& c, std::size_t length, std::size_t floor, std::size_t active);

// Four heads known, the floor at 1 and the device active at the newest.
Membership plain_member();

crypto::ByteArray<33> key33(std::uint8_t v);

pelu_admission::reconfigure_setup::ReconfigureSetup sample_setup(std::size_t roster_size = 40);

pelu_admission::enrollee::EnrolleeAdmission sample_admission(
    const pelu_admission::reconfigure_setup::ReconfigureSetup& setup);

saved::Enrolment fresh_enrolment();

crypto::Bytes sample_binding();

saved::Enrolment full_enrolment();

}  // namespace relvo_core::test
