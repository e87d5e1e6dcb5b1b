/*
 * Builds room lists, and signed moves between their rooms, around one hand-made group secret.
 * hand_group makes the secret and its package, room_states puts that package into linked states,
 * and room_list verifies them. move_between reads two room keys from the list and has sign_move
 * sign them, so the same group has to be passed throughout.
 */
#include "rooms_fixture.hpp"

namespace relvo_core::test {

HandGroup hand_group(std::uint64_t seed) {
    namespace k1 = crypto::secp256k1;
    for (;; ++seed) {
        const auto s = k1::Scalar::from_u64(seed);
        const auto p = k1::mul_base(s);
        const auto c = *p.to_compressed();
        // Keeps only a point whose compressed form starts with 0x02, the even-y prefix, so the
        // secret returned may come from a later seed than the one given.
        if (c[0] != 0x02) continue;
        return HandGroup{s.to_bytes(), quorix_core::keys::PublicKeyPackage::create(
                                           {}, quorix_core::keys::VerifyingKey(p), 2)};
    }
}

crypto::ByteArray<32> chain_code_of(std::size_t k) {
    return fill32(static_cast<std::uint8_t>(0x40 + k));
}

std::vector<cs::ChildPublicState> room_states(std::size_t n, const HandGroup& group,
                                              pelu_types::test::StateArgs args) {
    args.public_key_package = *group.package.serialize();
    return linked_states(n, std::move(args), [](pelu_types::test::StateArgs& a, std::size_t k) {
        a.chain_code = chain_code_of(k);
    });
}

rooms::RoomList room_list(std::vector<cs::ChildPublicState> states) {
    // Taken before the states are moved away; back() also needs at least one state.
    const auto head = id_of(states.back());
    return must(rooms::RoomList::verified(std::move(states), head));
}

moves::Move sign_move(const HandGroup& group, std::uint32_t epoch,
                      const crypto::ByteArray<33>& from, const crypto::ByteArray<33>& to) {
    namespace k1 = crypto::secp256k1;
    // The signing key is the group secret tweaked under BIP 341 with no script root, so the
    // signature doesn't verify under the untweaked group key.
    const auto tweaked = *k1::bip341::tweak_secret_key(group.secret, std::nullopt);
    const auto digest = pelu_ssh_auth::tags::TaggedHash::room_rotate(epoch, from, to);
    moves::Move m;
    m.epoch = epoch;
    m.from = from;
    m.to = to;
    m.signature = *k1::bip340::sign(tweaked, digest, crypto::ByteArray<32>{});
    return m;
}

moves::Move move_between(const HandGroup& group, const rooms::RoomList& list, std::size_t from,
                         std::size_t to) {
    const auto a = must(moves::room_at(list, group.package, list.ids()[from]));
    const auto b = must(moves::room_at(list, group.package, list.ids()[to]));
    // The target index doubles as the epoch: a move from room 1 to room 3 is signed for epoch 3.
    return sign_move(group, static_cast<std::uint32_t>(to), a.key, b.key);
}

}  // namespace relvo_core::test
