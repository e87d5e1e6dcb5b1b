// A group made by hand for the room tests: one group secret whose key has
// even y (so the tests can sign moves as the group would), and chains of
// linked states, each with its own chain code and so its own room.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "crypto/secp256k1/schnorr.hpp"
#include "hand_made.hpp"
#include "pelu_ssh_auth/tags.hpp"
#include "quorix_core/keys.hpp"
#include "relvo_core/moves/moves.hpp"
#include "relvo_core/rooms/list.hpp"

namespace relvo_core::test {

struct HandGroup {
    crypto::ByteArray<32> secret{};
    quorix_core::keys::PublicKeyPackage package;
};

// The secret seed, seed + 1, … until its point has even y.
HandGroup hand_group(std::uint64_t seed = 7);

// The chain code of the k-th state of a hand-made chain.
crypto::ByteArray<32> chain_code_of(std::size_t k);

// n linked states from a founding state, each with its own chain code and
// the group's package bytes; the members are `args`'s (by default, members
// that hold their own shares).
std::vector<cs::ChildPublicState> room_states(
    std::size_t n, const HandGroup& group,
    pelu_types::test::StateArgs args = pelu_types::test::self_held_state_args(2));

rooms::RoomList room_list(std::vector<cs::ChildPublicState> states);

// A move signed with the group's tweaked secret, the way the group's
// threshold signature comes out.
moves::Move sign_move(const HandGroup& group, std::uint32_t epoch,
                      const crypto::ByteArray<33>& from, const crypto::ByteArray<33>& to);

// The move from room `from` to room `to` of the list, epoch = to.
moves::Move move_between(const HandGroup& group, const rooms::RoomList& list, std::size_t from,
                         std::size_t to);

}  // namespace relvo_core::test
