// Memberships over the hand-made room chain of rooms_fixture.hpp, for the
// room search and the walks: every head has its own room, and the tests can
// sign moves between them as the group.
#pragma once

#include <cstddef>
#include <vector>

#include "fixture_group.hpp"
#include "relvo_core/saved/saved.hpp"
#include "rooms_fixture.hpp"

namespace relvo_core::test {

struct RoomChain {
    HandGroup group = hand_group();
    std::vector<cs::ChildPublicState> states;
    std::vector<history::HeadId> ids;
    // certs[k] certifies states[k + 1].
    std::vector<cs::SuccessorCertificate> certs;
};

inline const RoomChain& room_chain() {
    static const RoomChain c = [] {
        RoomChain out;
        // The fixture group's newest members, in states a certificate can
        // carry, with a group key the tests can sign moves with.
        out.states =
            room_states(12, out.group, fixture::args_of(fixture::group().heads[2].state()));
        for (const auto& s : out.states) out.ids.push_back(id_of(s));
        for (std::size_t k = 1; k < out.states.size(); ++k)
            out.certs.push_back(certificate_of(out.states[k]));
        return out;
    }();
    return c;
}

// A membership knowing the first `length` heads, its floor, live room and
// active head at the given indexes.
inline saved::Membership room_member(std::size_t length, std::size_t floor, std::size_t live,
                                     std::size_t active, bool confirmed = true) {
    const auto& c = room_chain();
    return membership_of({c.states.begin(), c.states.begin() + static_cast<std::ptrdiff_t>(length)},
                         c.certs, floor, live, active, confirmed);
}

inline saved::SavedState state_of(saved::Membership membership, std::uint64_t revision = 7) {
    saved::SavedState s;
    s.lifecycle = saved::Member{std::move(membership)};
    s.revision = revision;
    return s;
}

// The move from room `from` to room `to` of the chain.
inline moves::Move chain_move(std::size_t from, std::size_t to) {
    const auto& c = room_chain();
    static const auto list = room_list(c.states);
    return move_between(c.group, list, from, to);
}

}  // namespace relvo_core::test
