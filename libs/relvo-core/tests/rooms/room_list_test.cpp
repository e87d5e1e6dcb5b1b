/*
 * Checks the list of a room's states and the set of moves held for rollback, each in memory and as
 * bytes. A list runs from the founding state to a given head, and the same chain rules apply
 * whether it is verified from states, read from bytes or grown by push. A rollback set is a value:
 * adding an entry returns a new set, and matching it against a list picks out the entries whose
 * heads the list holds. Refusals are compared by their exact text, which tells a broken chain from
 * malformed bytes.
 */
#include "relvo_core/rooms/list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_group.hpp"
#include "hand_made.hpp"
#include "relvo_core/wire/wire.hpp"
#include "test_util.hpp"

namespace {

using relvo_core::history::HeadId;
using relvo_core::rooms::MoveBytes;
using relvo_core::rooms::RollbackEntry;
using relvo_core::rooms::RollbackSet;
using relvo_core::rooms::RoomList;
using relvo_core::test::error_of;
using relvo_core::test::fill32;
using relvo_core::test::hex;
using relvo_core::test::id_of;
using relvo_core::test::linked_states;
using relvo_core::test::must;

// The one error for every broken chain rule, a wrong head or a full list. Bytes that can't be read
// give a Malformed error instead.
constexpr const char* kRoomListFault = "Chain(RoomList)";

// The states a list may hold and one more, made once for every test.
const std::vector<relvo_core::test::cs::ChildPublicState>& chain65() {
    static const auto states = linked_states(66);
    return states;
}

// The first n states, which form a valid list of their own for n from 1 to 65. The caller keeps n
// at 66 or below, as nothing here checks it.
std::vector<relvo_core::test::cs::ChildPublicState> first(std::size_t n) {
    return {chain65().begin(), chain65().begin() + static_cast<std::ptrdiff_t>(n)};
}

// Writes the list's byte form without going through RoomList: a count byte, then each state's CBOR
// with its length in front. This way a test can also encode chains that RoomList would refuse to
// hold.
crypto::Bytes states_bytes(const std::vector<relvo_core::test::cs::ChildPublicState>& states) {
    relvo_core::wire::Writer w;
    w.u8(static_cast<std::uint8_t>(states.size()));
    for (const auto& s : states) w.bytes(must(relvo_core::history::write_cbor(s)));
    return std::move(w).take();
}

// Takes the list to its limit of 65 and one past it.
TEST(RoomList, SixtyFiveLinkedStatesReadAndASixtySixthIsRefused) {
    auto states = first(65);
    // A list's head is the id of its last state.
    const HeadId head = id_of(states.back());
    const auto bytes = states_bytes(states);
    auto list = RoomList::from_bytes(bytes, head);
    ASSERT_TRUE(list) << error_of(list);
    EXPECT_EQ(list->states(), states);
    ASSERT_EQ(list->ids().size(), 65u);
    for (std::size_t k = 0; k < 65; ++k) EXPECT_EQ(list->ids()[k], id_of(states[k]));
    // Positions count from 0, the founding state, and an id that isn't in the list has none.
    EXPECT_EQ(list->position(id_of(states[7])), 7u);
    EXPECT_EQ(list->position(fill32(0x01)), std::nullopt);
    EXPECT_EQ(*list->to_bytes(), bytes);

    // A 66th state, although it links, has no room.
    const auto before = *list;
    // Index 65 is the 66th state and the true successor of the last one, so only the limit can
    // refuse it. A refused push must leave the list as it was.
    EXPECT_EQ(error_of(list->push(chain65()[65])), kRoomListFault);
    EXPECT_EQ(*list, before);

    // The same bytes against any other head.
    EXPECT_EQ(error_of(RoomList::from_bytes(bytes, id_of(states[63]))), kRoomListFault);
}

// A push must give the same list as verifying the longer chain from the start, and a refused one
// must change nothing.
TEST(RoomList, PushAppendsTheNextHeadOnly) {
    auto list = must(RoomList::verified(first(1), id_of(chain65()[0])));
    ASSERT_EQ(error_of(list.push(chain65()[1])), "ok");
    EXPECT_EQ(list.ids().back(), id_of(chain65()[1]));
    EXPECT_EQ(list, must(RoomList::verified(first(2), id_of(chain65()[1]))));

    const auto before = list;
    // A gap, a state of another parent, a second founding state.
    EXPECT_EQ(error_of(list.push(chain65()[3])), kRoomListFault);
    EXPECT_EQ(error_of(list.push(chain65()[0])), kRoomListFault);
    // State 2 would be the right next one, so the founding context added to it is the only reason
    // for the refusal.
    auto founding_again = chain65()[2];
    founding_again =
        std::move(founding_again).with_founding_context_field(relvo_core::test::founding_context());
    EXPECT_EQ(error_of(list.push(founding_again)), kRoomListFault);
    EXPECT_EQ(list, before);
}

TEST(RoomList, BrokenChainsAreRefused) {
    using relvo_core::test::cs::ChildPublicState;
    // Each case changes one rule of a three-state chain.
    auto gap = pelu_types::test::self_held_state_args(2);
    // The parent is right, so only the epoch is wrong: it goes from 2 to 4.
    gap.parent_state_id = relvo_core::test::cs::StateId(id_of(chain65()[1]));
    gap.group_epoch = 4;  // the third state has epoch 3
    auto wrong_parent = pelu_types::test::self_held_state_args(2);
    // Here the epoch is right and the parent is the first state where it should be the second.
    wrong_parent.parent_state_id = relvo_core::test::cs::StateId(id_of(chain65()[0]));
    wrong_parent.group_epoch = 3;
    auto second_founding = chain65()[1];
    second_founding = std::move(second_founding)
                          .with_founding_context_field(relvo_core::test::founding_context());
    auto no_founding = chain65()[0];
    // A list of one state, whose only flaw is that it lacks a founding context.
    no_founding = std::move(no_founding).with_founding_context_field(std::nullopt);

    struct Case {
        const char* name;
        std::vector<ChildPublicState> states;
    };
    const std::vector<Case> cases = {
        {"epochs differ by two", {chain65()[0], chain65()[1], must(gap.build())}},
        {"link names the wrong parent", {chain65()[0], chain65()[1], must(wrong_parent.build())}},
        {"a second founding state", {chain65()[0], second_founding}},
        {"no founding state", {no_founding}},
    };
    for (const auto& c : cases) {
        // The head is taken from the broken chain itself, so a mismatched head can't be what
        // causes the refusal.
        const HeadId head = id_of(c.states.back());
        // Both ways in must refuse the chain with the same error, so reading from bytes can't skip
        // a chain rule.
        EXPECT_EQ(error_of(RoomList::verified(c.states, head)), kRoomListFault) << c.name;
        EXPECT_EQ(error_of(RoomList::from_bytes(states_bytes(c.states), head)), kRoomListFault)
            << c.name;
    }
    // An empty list has no founding state and no head. The 66 states after it link correctly but
    // are one too many.
    EXPECT_EQ(error_of(RoomList::verified({}, fill32(0))), kRoomListFault);
    EXPECT_EQ(error_of(RoomList::verified(first(66), id_of(chain65()[65]))), kRoomListFault);
}

// Each case breaks the bytes at one point: the count, which must be from 1 to 65, a state's 4-byte
// length, the state itself, or the end.
TEST(RoomList, ReadingRefusals) {
    const HeadId head = id_of(chain65()[0]);
    const auto one = states_bytes(first(1));
    // Takes its bytes by value, so the valid encoding stays unchanged for the other cases.
    auto with = [](crypto::Bytes b, std::initializer_list<std::uint8_t> more) {
        b.insert(b.end(), more);
        return b;
    };
    const std::vector<relvo_core::test::ReadCase> cases = {
        {"empty", {}, R"(Malformed("truncated"))"},
        {"count 0", hex("00"), R"(Malformed("a room list's count"))"},
        {"count 66, whatever follows", hex("42"), R"(Malformed("a room list's count"))"},
        {"a length cut short", hex("010000"), R"(Malformed("truncated"))"},
        // The cap is checked before what is left.
        {"length 32,769 then nothing", hex("0100008001"), R"(Malformed("field too long"))"},
        {"fewer bytes than the length", hex("010000000301"), R"(Malformed("truncated"))"},
        {"not a state", hex("0100000001a0"), R"(Malformed("a room list's public state"))"},
        {"a second state missing",
         [&] {
             // The count now promises two states while the bytes still hold one.
             auto b = one;
             b[0] = 2;
             return b;
         }(),
         R"(Malformed("truncated"))"},
        {"a byte left over", with(one, {0}), R"(Malformed("trailing bytes"))"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(RoomList::from_bytes(c.bytes, head)), c.error) << c.name;
}

// A move filled with one repeated byte, so that a test can tell which move an entry holds.
MoveBytes move_bytes(std::uint8_t fill) {
    MoveBytes m;
    m.fill(fill);
    return m;
}

// Checks the byte form: a count, then for each entry a 32-byte head, a flag, and 134 bytes of move
// only if the flag is 1.
TEST(RollbackSet, BytesRoundTripAndRefusals) {
    EXPECT_TRUE(must(RollbackSet::from_bytes(hex("00"))).entries().empty());
    EXPECT_EQ(RollbackSet().to_bytes(), hex("00"));

    const auto set = RollbackSet()
                         .with(fill32(1), move_bytes(0xa1))
                         .with(fill32(2), std::nullopt)
                         .with(fill32(3), move_bytes(0xa3));
    const auto bytes = set.to_bytes();
    // The count byte, three entries of 33 bytes for head and flag, and two moves of 134: 368 bytes
    // in all.
    ASSERT_EQ(bytes.size(), 1u + 3 * 33 + 2 * 134);
    // The first entry's flag follows the count and its head, 1 + 32. The second entry starts at 34
    // + 134 = 168, and its flag, 32 bytes on, is 0 because it holds no move.
    EXPECT_EQ(bytes[33], 1);
    EXPECT_EQ(bytes[34 + 134 + 32], 0);
    auto back = RollbackSet::from_bytes(bytes);
    ASSERT_TRUE(back) << error_of(back);
    EXPECT_EQ(*back, set);
    EXPECT_EQ(back->entries()[0].held, move_bytes(0xa1));

    // A held move is kept as it came, unchecked: any 134 bytes read back.
    crypto::Bytes one(1, 1);
    // Built by hand to 168 bytes: count 1, a head of zeros, flag 1 and a move of 0xff bytes.
    one.resize(1 + 32 + 1, 0);
    one.back() = 1;
    one.resize(one.size() + 134, 0xff);
    EXPECT_EQ(must(RollbackSet::from_bytes(one)).entries()[0].held, move_bytes(0xff));

    // Count, head and flag only, with the flag set to a value that is neither 0 nor 1.
    crypto::Bytes flag2(one.begin(), one.begin() + 34);
    flag2.back() = 2;
    crypto::Bytes short_move(one.begin(), one.end() - 1);
    // Count 9 is refused although no entry follows, so the cap of eight is checked before the
    // entries are read.
    const std::vector<relvo_core::test::ReadCase> cases = {
        {"empty", {}, R"(Malformed("truncated"))"},
        {"00 00", hex("0000"), R"(Malformed("trailing bytes"))"},
        {"count 9", hex("09"), R"(Malformed("a rollback set holds too many moves"))"},
        {"count 255", hex("ff"), R"(Malformed("a rollback set holds too many moves"))"},
        {"head without flag", crypto::Bytes(one.begin(), one.begin() + 33),
         R"(Malformed("truncated"))"},
        {"flag 2", flag2, R"(Malformed("a rollback entry's flag"))"},
        {"133 move bytes", short_move, R"(Malformed("truncated"))"},
        {"a byte after the last entry",
         [&] {
             auto b = one;
             b.push_back(0);
             return b;
         }(),
         R"(Malformed("trailing bytes"))"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(RollbackSet::from_bytes(c.bytes)), c.error) << c.name;
}

// Entries stay in the order in which their heads were first added, oldest first. That order
// decides which one is dropped when a ninth head comes.
TEST(RollbackSet, WithKeepsTheEightNewestAndReplacesInPlace) {
    RollbackSet set;
    for (std::uint8_t h = 1; h <= 8; ++h) set = set.with(fill32(h), move_bytes(h));
    ASSERT_EQ(set.entries().size(), 8u);
    // A full set of eight must still read back, as eight is the largest count allowed.
    EXPECT_EQ(must(RollbackSet::from_bytes(set.to_bytes())), set);

    // A ninth head pushes the oldest out; the set it came from is unchanged.
    const auto nine = set.with(fill32(9), std::nullopt);
    // Head 1 is dropped, which leaves heads 2 to 9.
    ASSERT_EQ(nine.entries().size(), 8u);
    EXPECT_EQ(nine.entries().front().head, fill32(2));
    EXPECT_EQ(nine.entries().back(), (RollbackEntry{fill32(9), std::nullopt}));
    EXPECT_EQ(set.entries().front().head, fill32(1));

    // A head already present keeps its place; only its move changes.
    const auto replaced = set.with(fill32(4), std::nullopt);
    // Replacing adds no head, so a full set drops nothing.
    ASSERT_EQ(replaced.entries().size(), 8u);
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(replaced.entries()[k].head, set.entries()[k].head);
        // Head 4 sits at index 3; the other seven entries must be untouched.
        if (k != 3) {
            EXPECT_EQ(replaced.entries()[k], set.entries()[k]);
        }
    }
    EXPECT_EQ(replaced.entries()[3].held, std::nullopt);
    // Replacing works the other way too: an entry without a move can be given one and still keeps
    // its place.
    EXPECT_EQ(replaced.with(fill32(4), move_bytes(0x44)).entries()[3].held, move_bytes(0x44));
}

TEST(RollbackSet, OnKeepsTheEntriesOfTheRoomList) {
    const auto states = first(3);
    const auto list = must(RoomList::verified(states, id_of(states.back())));
    // The heads go in out of list order, with one that the list doesn't hold between them.
    const auto set = RollbackSet()
                         .with(id_of(states[2]), move_bytes(2))
                         .with(fill32(0x77), move_bytes(7))
                         .with(id_of(states[0]), std::nullopt);
    const auto on = set.on(list);
    ASSERT_EQ(on.size(), 2u);
    // The result follows the set's order, not the list's: state 2 comes before state 0, and the
    // unknown head is left out.
    EXPECT_EQ(on[0], set.entries()[0]);
    EXPECT_EQ(on[1], set.entries()[2]);
}

// Repeats the main checks on the fixture group's heads, which other tests use, in place of the
// states linked for this one.
TEST(RoomList, TheFixtureGroupsHeads) {
    namespace fx = relvo_core::test::fixture;
    const auto& g = fx::group();
    const auto list = RoomList::verified(g.states(), g.heads[2].id);
    ASSERT_TRUE(list) << error_of(list);
    EXPECT_EQ(list->ids(), (std::vector{g.heads[0].id, g.heads[1].id, g.heads[2].id}));
    EXPECT_EQ(list->position(g.heads[1].id), 1u);
    const auto bytes = must(list->to_bytes());
    EXPECT_EQ(must(RoomList::from_bytes(bytes, g.heads[2].id)), *list);
    // The middle head is in the list but doesn't end it, so it is refused.
    EXPECT_EQ(error_of(RoomList::from_bytes(bytes, g.heads[1].id)), kRoomListFault);

    // Grown one head at a time from the founding, it is the same list; a
    // head pushed out of turn changes nothing.
    auto grown = must(RoomList::verified({g.heads[0].state()}, g.heads[0].id));
    // Skipping a head and repeating the founding one both fail and leave one id. The right order
    // then still works from there.
    EXPECT_EQ(error_of(grown.push(g.heads[2].state())), kRoomListFault);
    EXPECT_EQ(error_of(grown.push(g.heads[0].state())), kRoomListFault);
    EXPECT_EQ(grown.ids().size(), 1u);
    EXPECT_EQ(error_of(grown.push(g.heads[1].state())), "ok");
    EXPECT_EQ(error_of(grown.push(g.heads[2].state())), "ok");
    EXPECT_EQ(grown, *list);

    // Only the entry for the second head is on the list, and it is returned even though it holds
    // no move.
    const auto rollback =
        RollbackSet().with(fill32(0x77), std::nullopt).with(g.heads[1].id, std::nullopt);
    EXPECT_EQ(rollback.on(*list), (std::vector{RollbackEntry{g.heads[1].id, std::nullopt}}));
}

}  // namespace
