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
inline HandGroup hand_group(std::uint64_t seed = 7) {
    namespace k1 = crypto::secp256k1;
    for (;; ++seed) {
        const auto s = k1::Scalar::from_u64(seed);
        const auto p = k1::mul_base(s);
        const auto c = *p.to_compressed();
        if (c[0] != 0x02) continue;
        return HandGroup{s.to_bytes(), quorix_core::keys::PublicKeyPackage::create(
                                           {}, quorix_core::keys::VerifyingKey(p), 2)};
    }
}

// The chain code of the k-th state of a hand-made chain.
inline crypto::ByteArray<32> chain_code_of(std::size_t k) {
    return fill32(static_cast<std::uint8_t>(0x40 + k));
}

// n linked states from a founding state, each with its own chain code and
// the group's package bytes; the members are `args`'s (by default, members
// that hold their own shares).
inline std::vector<cs::ChildPublicState> room_states(
    std::size_t n, const HandGroup& group,
    pelu_types::test::StateArgs args = pelu_types::test::self_held_state_args(2)) {
    args.public_key_package = *group.package.serialize();
    return linked_states(n, std::move(args), [](pelu_types::test::StateArgs& a, std::size_t k) {
        a.chain_code = chain_code_of(k);
    });
}

inline rooms::RoomList room_list(std::vector<cs::ChildPublicState> states) {
    const auto head = id_of(states.back());
    return must(rooms::RoomList::verified(std::move(states), head));
}

// A move signed with the group's tweaked secret, the way the group's
// threshold signature comes out.
inline moves::Move sign_move(const HandGroup& group, std::uint32_t epoch,
                             const crypto::ByteArray<33>& from, const crypto::ByteArray<33>& to) {
    namespace k1 = crypto::secp256k1;
    const auto tweaked = *k1::bip341::tweak_secret_key(group.secret, std::nullopt);
    const auto digest = pelu_ssh_auth::tags::TaggedHash::room_rotate(epoch, from, to);
    moves::Move m;
    m.epoch = epoch;
    m.from = from;
    m.to = to;
    m.signature = *k1::bip340::sign(tweaked, digest, crypto::ByteArray<32>{});
    return m;
}

// The move from room `from` to room `to` of the list, epoch = to.
inline moves::Move move_between(const HandGroup& group, const rooms::RoomList& list,
                                std::size_t from, std::size_t to) {
    const auto a = must(moves::room_at(list, group.package, list.ids()[from]));
    const auto b = must(moves::room_at(list, group.package, list.ids()[to]));
    return sign_move(group, static_cast<std::uint32_t>(to), a.key, b.key);
}

}  // namespace relvo_core::test
