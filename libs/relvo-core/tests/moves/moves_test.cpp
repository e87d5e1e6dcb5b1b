/*
 * Tests a move as a plain value, apart from the exchange that signs it: the room at a head, the
 * byte forms, the check against a room list, and which of two moves a rollback set keeps. The
 * fixture holds a hand-made group and a list of four heads at positions 0 to 3, and helpers sign
 * moves between them directly. A move is judged against the list as well as by its signature, so
 * several refusals use moves that are properly signed but name the wrong rooms or epoch.
 */
#include "relvo_core/moves/moves.hpp"
#include "relvo_core/room/room.hpp"

#include <gtest/gtest.h>

#include "rooms_fixture.hpp"
#include "test_util.hpp"

namespace {

using relvo_core::moves::Move;
using relvo_core::moves::room_at;
using relvo_core::moves::with_move;
using relvo_core::rooms::RollbackSet;
using relvo_core::test::error_of;
using relvo_core::test::fill32;
using relvo_core::test::hand_group;
using relvo_core::test::move_between;
using relvo_core::test::must;
using relvo_core::test::room_list;
using relvo_core::test::room_states;
using relvo_core::test::sign_move;

// A room key that no head of the list has.
crypto::ByteArray<33> fill32_33() {
    crypto::ByteArray<33> key{0x02};
    key[5] = 7;
    return key;
}

struct MovesTest : ::testing::Test {
    // Has to come before `list`, whose initialiser uses it. GoogleTest builds a new fixture for
    // each test, so no change carries over.
    relvo_core::test::HandGroup group = hand_group();
    relvo_core::rooms::RoomList list = room_list(room_states(4, group));
};

TEST_F(MovesTest, RoomAtAHead) {
    const auto at = must(room_at(list, group.package, list.ids()[2]));
    EXPECT_EQ(at.head, list.ids()[2]);
    EXPECT_EQ(at.position, 2u);
    EXPECT_EQ(at.chain_code, relvo_core::test::chain_code_of(2));
    // Derives the room again from the chain code and the group's package, so the key is compared
    // with a separate calculation.
    const auto room = must(relvo_core::room::Room::derive(at.chain_code, group.package));
    EXPECT_EQ(at.key, room.public_key());

    EXPECT_EQ(error_of(room_at(list, group.package, fill32(0x01))),
              "State(\"that head isn't on the room list\")");
    auto states = room_states(2, group);
    // Builds a third head that properly follows the second, with the next epoch and its id as
    // parent, but without a chain code. The head is then on the list and the refusal can only
    // concern the missing code.
    auto args = pelu_types::test::self_held_state_args(2);
    args.chain_code = std::nullopt;
    args.group_epoch = 3;
    args.parent_state_id = relvo_core::test::cs::StateId(relvo_core::test::id_of(states.back()));
    states.push_back(relvo_core::test::must(args.build()));
    const auto no_code = room_list(std::move(states));
    EXPECT_EQ(error_of(room_at(no_code, group.package, no_code.ids()[2])),
              "State(\"a head with no chain code\")");
}

TEST_F(MovesTest, BytesAndSideband) {
    const Move m = move_between(group, list, 0, 2);
    const auto bytes = m.to_bytes();
    // The epoch leads, four bytes with the highest first, so epoch 2 shows in byte 3. With two
    // 33-byte keys and a 64-byte signature that makes 4 + 66 + 64 = 134 bytes.
    EXPECT_EQ(bytes[3], 2);
    EXPECT_EQ(must(Move::from_bytes(bytes)), m);
    const auto band = m.sideband();
    EXPECT_EQ(band[0], 0xff);
    EXPECT_EQ(band[1], 0x03);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), band.begin() + 2));
    // One byte short, one too many and none at all: the length must be exact.
    for (std::size_t n : {133u, 135u, 0u}) {
        EXPECT_EQ(error_of(Move::from_bytes(crypto::Bytes(n, 0))),
                  "Malformed(\"a move is 134 bytes\")");
    }
}

TEST_F(MovesTest, CheckGivesBothRooms) {
    // Goes from position 1 straight to 3, so a move may skip heads in between.
    const auto checked = must(move_between(group, list, 1, 3).check(list, group.package));
    EXPECT_EQ(checked.from.head, list.ids()[1]);
    EXPECT_EQ(checked.to.head, list.ids()[3]);
    EXPECT_EQ(checked.to.position, 3u);
}

TEST_F(MovesTest, CheckRefuses) {
    const auto a = must(room_at(list, group.package, list.ids()[1]));
    const auto b = must(room_at(list, group.package, list.ids()[2]));
    // A different group, whose signature over the very same rooms and epoch must not pass.
    const auto stranger = hand_group(1000);
    auto flipped = move_between(group, list, 1, 2);
    flipped.signature[10] ^= 1;
    // Room a is at position 1 and b at 2. Moving back to a with epoch 1, or from b to b with epoch
    // 2, names the target's position correctly and is still refused, since the target has to come
    // after the room being left.
    const struct {
        const char* what;
        Move move;
        const char* error;
    } cases[] = {
        {"signed by another key", sign_move(stranger, 2, a.key, b.key),
         "State(\"a move the group didn't sign\")"},
        {"a flipped signature byte", flipped, "State(\"a move the group didn't sign\")"},
        {"an epoch one past the target", sign_move(group, 3, a.key, b.key),
         "State(\"a move's epoch isn't its target's position\")"},
        {"back to an older room", sign_move(group, 1, b.key, a.key),
         "State(\"a move's epoch isn't its target's position\")"},
        {"into the room it leaves", sign_move(group, 2, b.key, b.key),
         "State(\"a move's epoch isn't its target's position\")"},
        {"to an unknown room", sign_move(group, 2, a.key, fill32_33()),
         "State(\"a move between rooms this device doesn't know\")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.move.check(list, group.package)), c.error) << c.what;
}

TEST_F(MovesTest, WithMoveKeepsTheFurtherMove) {
    const auto far = move_between(group, list, 0, 3);
    const auto near = move_between(group, list, 0, 2);
    // Both moves leave head 0, so they compete for that head's single entry.
    const auto head = list.ids()[0];

    const auto one = with_move(list, RollbackSet(), group.package, head, near);
    ASSERT_EQ(one.entries().size(), 1u);
    EXPECT_EQ(one.entries()[0].held, near.to_bytes());
    // A move reaching further replaces it; a nearer one then changes nothing.
    const auto two = with_move(list, one, group.package, head, far);
    EXPECT_EQ(two.entries()[0].held, far.to_bytes());
    // Compares whole sets, so the nearer move may not even add an entry.
    EXPECT_EQ(with_move(list, two, group.package, head, near), two);
    // A held move that no longer checks gives way to any checked one.
    auto bad = far;
    // By distance this move, to position 3, would beat the one to 2. It loses because its
    // signature fails, so a broken entry can't block a good move.
    bad.signature[0] ^= 1;
    const auto broken = RollbackSet().with(head, bad.to_bytes());
    EXPECT_EQ(with_move(list, broken, group.package, head, near).entries()[0].held,
              near.to_bytes());
}

}  // namespace
