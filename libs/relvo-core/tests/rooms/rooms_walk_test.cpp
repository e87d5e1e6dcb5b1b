/*
 * Tests following signed moves from room to room of a six-head chain. A walk starts at a room and
 * takes the held move out of each one until it reaches the floor or a room with no usable move.
 * The other operations build on that: a mark records a room whose onward move is missing, an
 * answer's moves replace marks, and confirming a live room walks from the old one and marks the
 * gap. The helpers below name rooms by their index in the shared chain.
 */
#include "relvo_core/rooms/walk.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "rooms_member.hpp"
#include "test_util.hpp"

namespace {

using relvo_core::rooms::RollbackEntry;
using relvo_core::rooms::RollbackSet;
using relvo_core::saved::Membership;
using relvo_core::test::chain_move;
using relvo_core::test::error_of;
using relvo_core::test::must;
using relvo_core::test::room_chain;
using relvo_core::test::room_member;
using relvo_core::test::state_of;

const auto& ids() {
    return room_chain().ids;
}

// Entries are keyed by the room a move leaves, so the destination is found only inside the
// serialized move.
RollbackEntry held(std::size_t from, std::size_t to) {
    return {ids()[from], chain_move(from, to).to_bytes()};
}
// An entry without move bytes is a mark: the move out of this room is still wanted.
RollbackEntry marked(std::size_t at) {
    return {ids()[at], std::nullopt};
}

// Each with() gives back a new set, so the result has to be assigned or the entry is lost.
RollbackSet rollback_set(const std::vector<RollbackEntry>& entries) {
    RollbackSet set;
    for (const auto& e : entries) set = set.with(e.head, e.held);
    return set;
}

// Six heads, the floor and the active head at 5, the live room at 0.
Membership member_with(const std::vector<RollbackEntry>& entries, std::size_t floor = 5) {
    auto m = room_member(6, floor, 0, 5);
    return must(m.with_rollback(rollback_set(entries)));
}

const auto& package() {
    static const auto p = room_chain().group.package;
    return p;
}

TEST(RoomWalk, StopsWhereAMoveIsMissingBeforeTheFloor) {
    const struct {
        const char* what;
        std::vector<RollbackEntry> entries;
        std::size_t start;
        std::optional<std::size_t> stop;
    } cases[] = {
        {"no move out of the start", {}, 0, 0},
        {"moves to room 2 only", {held(0, 1), held(1, 2)}, 0, 2},
        {"moves all the way", {held(0, 1), held(1, 2), held(2, 5)}, 0, std::nullopt},
        {"a move past the floor", {held(0, 4), held(4, 5)}, 0, std::nullopt},
        {"starting at the floor", {}, 5, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto m = member_with(c.entries);
        const auto walked = relvo_core::rooms::walk(m, package(), ids()[c.start]);
        // An empty stop means the walk got to the floor. With moves 0 to 1 and 1 to 2 and the
        // floor at 5, it stops at room 2 instead.
        const std::optional<relvo_core::history::HeadId> stop =
            c.stop ? std::optional(ids()[*c.stop]) : std::nullopt;
        EXPECT_EQ(walked.stopped, stop) << c.what;
        // Stopping at a gap leaves no mark in the membership; marking is a separate step.
        EXPECT_EQ(walked.membership, m) << c.what;
    }
    // A floor at 3: a walk reaching it doesn't stop.
    const auto m = member_with({held(0, 3)}, 3);
    EXPECT_EQ(relvo_core::rooms::walk(m, package(), ids()[0]).stopped, std::nullopt);
}

TEST(RoomWalk, MarkKeepsAMarkAndClearsAHeldMove) {
    const auto m = member_with({held(0, 1), marked(2)});
    EXPECT_EQ(must(relvo_core::rooms::mark(m, ids()[2])), m);
    // Marking room 0 drops its held move to room 1, since a room has either a move or a mark here.
    const auto cleared = must(relvo_core::rooms::mark(m, ids()[0]));
    EXPECT_EQ(cleared.rollback.entries(), (std::vector<RollbackEntry>{marked(0), marked(2)}));
    const auto added = must(relvo_core::rooms::mark(m, ids()[3]));
    EXPECT_EQ(added.rollback.entries().back(), marked(3));
}

TEST(RoomWalk, HeldMoveSkipsAMoveTheGroupDidntSign) {
    // Between the group's rooms, signed by a key that isn't the group's.
    const auto good = chain_move(0, 1);
    // The rooms and the epoch are those of the good move, so only the signature can rule this one
    // out.
    const auto forged =
        relvo_core::test::sign_move(relvo_core::test::hand_group(1000), 1, good.from, good.to);

    const std::vector<RollbackEntry> bad_only{{ids()[0], forged.to_bytes()}};
    auto m = member_with(bad_only);
    EXPECT_EQ(relvo_core::rooms::held_move(m, package(), ids()[0]), std::nullopt);

    // Given entries may repeat a head; the first move that checks counts.
    const std::vector<RollbackEntry> both{{ids()[0], forged.to_bytes()}, held(0, 2)};
    const auto found = relvo_core::rooms::move_in(m, package(), both, ids()[0]);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->move, chain_move(0, 2));
    EXPECT_EQ(found->to, ids()[2]);
    // The position counts rooms in the chain, not entries: the match is the second entry, yet it
    // leads to room 2.
    EXPECT_EQ(found->position, 2u);
}

TEST(RoomWalk, FillMissingFixesTwoMarkedRoomsInOneCall) {
    const auto m = member_with({held(0, 1), marked(1), marked(3)});
    const std::vector<RollbackEntry> answer{held(1, 3), held(3, 5)};
    // Room 1's mark gives way to the move to 3, and room 3's to the move to 5. That is the floor,
    // so no new mark is needed.
    const auto filled = must(relvo_core::rooms::fill_missing(m, package(), answer));
    EXPECT_EQ(filled.rollback.entries(),
              (std::vector<RollbackEntry>{held(0, 1), held(1, 3), held(3, 5)}));

    // Nothing marked on the room list: unchanged.
    const auto clean = member_with({held(0, 1)});
    // Room 1 lacks a move here too, but without a mark the answer's move out of it isn't taken.
    EXPECT_EQ(must(relvo_core::rooms::fill_missing(clean, package(), answer)), clean);

    // An answer that only gets as far as room 2 moves the mark there.
    const auto part = must(relvo_core::rooms::fill_missing(member_with({held(0, 1), marked(1)}),
                                                           package(), std::vector{held(1, 2)}));
    EXPECT_EQ(part.rollback.entries(),
              (std::vector<RollbackEntry>{held(0, 1), held(1, 2), marked(2)}));
}

TEST(RoomWalk, ConfirmedSavesTheLiveRoom) {
    // Confirmed at a newer head: the held moves from the old live room are
    // walked, and the room where they end is marked.
    const auto state = state_of(member_with({held(0, 1)}));
    // The old live room 0 leads to room 1, which has no move and lies before the floor at 5, so
    // room 1 gets the mark even though the confirmed room is 4.
    const auto saved = must(relvo_core::rooms::confirmed(state, ids()[4]));
    const auto& m = *saved.membership();
    EXPECT_EQ(saved.revision, state.revision + 1);
    EXPECT_EQ(m.live_room, ids()[4]);
    EXPECT_TRUE(m.live_confirmed);
    EXPECT_EQ(m.rollback.entries(), (std::vector<RollbackEntry>{held(0, 1), marked(1)}));

    // At the live room itself: saved, nothing walked.
    const auto same = must(relvo_core::rooms::confirmed(state, ids()[0]));
    // A walk from room 0 would have marked room 1, so an equal set shows that none took place.
    EXPECT_EQ(same.membership()->rollback, state.membership()->rollback);
    EXPECT_EQ(error_of(relvo_core::rooms::confirmed(state, relvo_core::test::fill32(1))),
              "State(\"that room isn't the group's\")");
}

}  // namespace
