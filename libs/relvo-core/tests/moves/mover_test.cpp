/*
 * Drives movers by hand through the exchange in which two of the five members sign the group's
 * move from head 1's room to head 2's. Step 0 carries the signed start and steps 1 and 2 the
 * signing rounds, and the step is also the first byte of each plaintext. Tests take frames out of
 * a Send and deliver them themselves, or let Net run the queue dry, so order, repeats and time are
 * under their control. A mover that has finished asks for a save and takes no other step until
 * saved() names that save's revision. Refusals are compared by their exact text, so rewording an
 * error breaks tests here.
 */
#include "relvo_core/moves/mover.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "crypto/sha256.hpp"
#include "move_group.hpp"
#include "relvo_core/room/room.hpp"
#include "relvo_core/rooms/walk.hpp"

namespace relvo_core::test {
namespace {

using moves::Mover;
using moves::MoveOut;
using moves::MoveStart;
using moves::Step;
using namespace moving;

// The result points into `send`, so the Send has to outlive it; passing a temporary would leave a
// dangling reference. A step that isn't there throws, which fails the test at once instead of
// comparing against the wrong frame.
const MoveOut& step_of(const moves::Send& send, std::uint8_t step) {
    for (const auto& f : send.frames)
        if (f.step == step) return f;
    throw std::runtime_error("no frame of that step");
}

TEST(Mover, TwoSignersMoveTheGroup) {
    // Device 2 starts with device 0: the starter first, then the rest.
    Net net({2, 0});
    // The starter doesn't wait for an answer to its start: one Send carries both the start and its
    // own round one.
    const auto first = net.begin(2, {2, 0});
    ASSERT_EQ(first.frames.size(), 2u);
    EXPECT_EQ(first.frames[0].step, 0);
    EXPECT_EQ(first.frames[1].step, 1);
    for (const auto& f : first.frames) {
        EXPECT_EQ(f.live, g().heads[1].id);
        EXPECT_EQ(f.target, g().heads[2].id);
        // The frame's expiry is the attempt's deadline, 60 seconds on, and not the start's own
        // end, which lies later.
        EXPECT_EQ(f.expiry, kNow + 60);
        EXPECT_TRUE(net.of(2).mover.holds(f.attempt, f.live, f.target, f.expiry, kNow));
    }
    // The first round goes only to the other signer.
    EXPECT_EQ(must(protocol::Unchecked::read(first.frames[1].message)).readers(),
              std::vector<member::KeyBytes>{g().key(0)});
    net.post(first);
    net.run();

    // The two rooms worked out from the membership alone, to compare with what the signers put
    // into the signed move.
    const auto rooms = must(moves::rooms(membership(), two()));
    std::optional<moves::Move> move;
    for (auto& s : net.signers) {
        ASSERT_TRUE(s.save) << s.device;
        // The states were made at revision 7, and the save has to be the next one, 8.
        EXPECT_EQ(s.save->revision, 8u);
        const auto& entries = s.save->membership()->rollback.entries();
        // The rollback entry belongs to head 1, whose room is being left, not to head 2, where the
        // move goes.
        const auto entry = std::ranges::find(entries, g().heads[1].id, &rooms::RollbackEntry::head);
        ASSERT_NE(entry, entries.end());
        ASSERT_TRUE(entry->held);
        // The first signer's bytes are parsed and become the reference. For that signer the
        // comparison below is a round trip through from_bytes and to_bytes; for the second it
        // shows that both ended with one and the same signature.
        if (!move) move = must(moves::Move::from_bytes(*entry->held));
        EXPECT_EQ(*entry->held, move->to_bytes()) << "both signers save the same move";
        // A move being saved holds back every other step.
        EXPECT_EQ(error_of(s.mover.begin(s.state, two(), at_two(s.device).key_share(),
                                         held(s.device), {}, g().secret(s.device), kNow)),
                  state_text("a move is still being saved"));
    }
    // A move's epoch is its target's position on the room list, so moving to head 2 gives 2.
    EXPECT_EQ(move->epoch, 2u);
    EXPECT_EQ(move->from, rooms.live.key);
    EXPECT_EQ(move->to, rooms.target.key);

    // The group signed it: a BIP-340 signature under the room output key
    // over the "pelu-rotate-v1" hash, checked by the Python verifier.
    const auto output = must(room::output_key(two().package()));
    // Both Python runs share these arguments and differ in the signature alone, so "bad" can't
    // come from a wrong key or epoch.
    const auto args = hex_of(output) + " 2 " + hex_of(move->from) + " " + hex_of(move->to) + " ";
    EXPECT_EQ(python("rotate " + args + hex_of(move->signature)), "ok");
    auto spoiled = move->signature;
    // A BIP-340 signature is 64 bytes, the nonce point's x in bytes 0 to 31 and the scalar in 32
    // to 63, so byte 40 spoils the scalar and leaves the nonce point as it was.
    spoiled[40] ^= 1;
    EXPECT_EQ(python("rotate " + args + hex_of(spoiled)), "bad");

    // After the save: the side band and the message to the other members.
    auto& starter = net.of(2);
    // The revision passed must be the one the mover asked for. This call gives out the messages
    // and ends the saving state, so nothing announces the move before the save is reported done; a
    // second call finds nothing to finish.
    const auto steps = must(starter.mover.saved(8, two(), g().secret(2)));
    ASSERT_EQ(steps.size(), 1u);
    const auto& done = std::get<moves::Done>(steps[0]);
    EXPECT_EQ(done.sideband[0], 0xff);
    EXPECT_EQ(done.sideband[1], 0x03);
    const auto bytes = move->to_bytes();
    // The band is a two-byte prefix followed by the move's own bytes, hence the offset of 2.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), done.sideband.begin() + 2));
    EXPECT_FALSE(starter.mover.saving());
    EXPECT_EQ(error_of(starter.mover.saved(8, two(), g().secret(2))),
              state_text("no move is being saved"));

    const auto message = must(protocol::Unchecked::read(done.message));
    EXPECT_EQ(message.kind(), protocol::MessageKind::MoveDone);
    EXPECT_EQ(message.head(), g().heads[2].id);
    // The rounds carry the attempt id as their tail, but this message carries the hash of the old
    // room's key, so a member that never saw the attempt can still tell which room is being left.
    EXPECT_EQ(message.tail(), crypto::sha256(rooms.live.key));
    auto readers = message.readers();
    // The order of readers isn't promised, so both lists are sorted before comparing. Device 2,
    // the sender, is absent, while device 0 is among them although it signed too.
    std::ranges::sort(readers);
    const std::vector<member::KeyBytes> others = {g().key(0), g().key(1), g().key(3), g().key(4)};
    auto sorted_others = others;
    std::ranges::sort(sorted_others);
    EXPECT_EQ(readers, sorted_others);

    // Every member's copy checks the move; one that didn't sign takes it.
    for (std::size_t d = 0; d < 5; ++d)
        EXPECT_TRUE(move->check(membership().rooms, at_two(d).public_().package())) << d;
    const auto before = state();
    // Before the move is held, head 2's room can't be used, even though the device is already a
    // member at head 2. Taking the move below is what turns this to true.
    EXPECT_FALSE(moves::usable(membership(), two().package()));
    const auto plain = opened(done.message, 1);
    auto taken = must(moves::take_done(before, two().package(), plain.view()));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->revision, before.revision + 1);
    EXPECT_EQ(rooms::held_move(*taken->membership(), two().package(), g().heads[1].id)->move,
              *move);
    EXPECT_TRUE(moves::usable(*taken->membership(), two().package()));
    // Taking the same move twice is no error: the result succeeds but holds no state, so the
    // caller has nothing to save and the revision doesn't climb.
    EXPECT_FALSE(must(moves::take_done(*taken, two().package(), plain.view())));

    // A signer's step 0 arriving after the move is held is refused.
    EXPECT_EQ(error_of(moves::start_for(*taken->membership(), two(), g().key(0),
                                        checked(first.frames[0].message),
                                        opened(first.frames[0].message, 0).view().subspan(1),
                                        kNow)),
              state_text("a move to this head is already held"));
}

// A signer's view of one start from device 2 to device 0, before any round
// has come back.
struct Pair {
    // The order of these members matters: they are initialised from top to bottom, and
    // from_starter needs a finished net. The braces list the devices, 2 and 0.
    Net net{{2, 0}};
    moves::Send from_starter = net.begin(2, {2, 0});
    moves::Send from_other;

    // Device 0 gets step 0 alone and answers with its round one. The starter's step 1 stays
    // undelivered and the answer stays out of the queue, so each test picks what arrives next.
    Pair() {
        auto steps = must(net.deliver(net.of(0), step_of(from_starter, 0).message));
        from_other = std::get<moves::Send>(steps.at(0));
    }
    Mover& other() { return net.of(0).mover; }
    // Opens step 0 as device 0 and skips the leading step byte. The view looks into a temporary
    // secret that lives to the end of the full expression, so the parse has to stay within the
    // same statement.
    MoveStart start() const {
        return must(MoveStart::from_bytes(opened(step_of(from_starter, 0).message, 0).view().subspan(1)));
    }
};

// A repeated start must not produce a second, different round one for the same attempt, so the
// answer has to equal the first one frame for frame. The repeat also helps a starter that missed
// the answer.
TEST(Mover, TheSameStartAgainResendsTheFirstRound) {
    Pair p;
    ASSERT_EQ(p.from_other.frames.size(), 1u);
    EXPECT_EQ(p.from_other.frames[0].step, 1);
    auto again = must(p.net.deliver(p.net.of(0), step_of(p.from_starter, 0).message));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(std::get<moves::Send>(again[0]).frames, p.from_other.frames);
}

TEST(Mover, RepeatedAndConflictingRounds) {
    Pair p;
    auto& other = p.net.of(0);
    const auto& round = step_of(p.from_starter, 1).message;
    const auto first = must(p.net.deliver(other, round));
    ASSERT_EQ(first.size(), 1u);
    // With its own round one and the starter's in hand, device 0 has all it needs from two signers
    // and goes on to round two.
    const auto& two_out = std::get<moves::Send>(first[0]);
    ASSERT_EQ(two_out.frames.size(), 1u);
    EXPECT_EQ(two_out.frames[0].step, 2);

    // The same round again gets this device's round one, once.
    const auto second = must(p.net.deliver(other, round));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(std::get<moves::Send>(second[0]).frames, p.from_other.frames);
    // The third delivery gets no reply. If every repeat were answered, two signers could go on
    // echoing each other without end.
    EXPECT_TRUE(must(p.net.deliver(other, round)).empty());

    // Another plaintext for step 1 from the same signer: a byte after the
    // first field still reads as round one.
    auto plain = opened(round, 0);
    crypto::Bytes changed(plain.view().begin(), plain.view().end());
    changed.push_back(0);
    const auto context = checked(round);
    // Sealed under the context of the real round, so the added byte is the only difference and the
    // refusal must come from comparing plaintexts.
    const auto spoiled =
        sealed(2, 0, protocol::make_context(context.kind(), context.head(), context.tail()), changed);
    const auto conflict = p.net.deliver(other, spoiled);
    ASSERT_FALSE(conflict);
    // The error carries the key of the signer whose two versions disagree, here device 2, so the
    // caller knows whom the conflict concerns.
    ASSERT_NE(conflict.error().conflict_key(), nullptr);
    EXPECT_EQ(*conflict.error().conflict_key(), g().key(2));
}

TEST(Mover, RoundsOutsideTheAttemptAreIgnored) {
    Pair p;
    auto& other = p.net.of(0);
    const auto start = p.start();
    auto plain = opened(step_of(p.from_starter, 1).message, 0);
    // The context of a genuine round: kind, target head and attempt id. Each case below changes
    // the sender or one part of it and keeps a plaintext that would otherwise be accepted.
    const auto context = protocol::make_context(protocol::MessageKind::MoveSeal, start.body.target,
                                                start.body.attempt);
    crypto::ByteArray<32> another = start.body.attempt;
    another[0] ^= 1;
    const struct {
        const char* what;
        crypto::Bytes message;
    } cases[] = {
        {"from a device that isn't a signer", sealed(3, 0, context, plain.view())},
        {"under another attempt id",
         sealed(2, 0,
                protocol::make_context(protocol::MessageKind::MoveSeal, start.body.target, another),
                plain.view())},
        {"of another kind",
         sealed(2, 0,
                protocol::make_context(protocol::MessageKind::Notice, start.body.target,
                                       start.body.attempt),
                plain.view())},
    };
    // Being ignored means success with no steps, not an error, and the attempt stays where it was
    // at round 1.
    for (const auto& c : cases) {
        const auto got = p.net.deliver(other, c.message);
        ASSERT_TRUE(got) << c.what << ": " << got.error().debug_string();
        EXPECT_TRUE(got->empty()) << c.what;
    }
    ASSERT_TRUE(other.mover.active());
    EXPECT_EQ(other.mover.active()->round, 1);
    // Once sender and context match, bad contents are errors and no longer ignored. The empty
    // plaintext lacks even a step byte; {2, 0, 0} names step 2 but ends before its message does.
    EXPECT_EQ(error_of(p.net.deliver(other, sealed(2, 0, context, crypto::Bytes{}))),
              "Malformed(\"a move round\")");
    EXPECT_EQ(error_of(p.net.deliver(other, sealed(2, 0, context, crypto::Bytes{2, 0, 0}))),
              "Malformed(\"truncated\")");
    // Round one's message under the step of round two.
    crypto::Bytes relabelled(plain.view().begin(), plain.view().end());
    relabelled[0] = 2;
    EXPECT_EQ(error_of(p.net.deliver(other, sealed(2, 0, context, relabelled))),
              state_text("a move round labelled as another"));
    // None of the refused messages ended or advanced the attempt, so a good round can still
    // follow.
    EXPECT_EQ(other.mover.active()->round, 1);
}

// The rooms an attempt moves between are fixed when it starts: a round that
// finds this device's live room changed ends the attempt.
TEST(Mover, TheLiveRoomChangingEndsTheAttempt) {
    Pair p;
    auto& other = p.net.of(0);
    auto moved = fixture::member_at(3);
    // The attempt began with head 1's room live; head 0's takes its place here.
    moved.live_room = g().heads[0].id;
    moved.live_confirmed = true;
    // Only the signer's saved state is replaced. The mover isn't told, and finds the difference
    // when the next round arrives.
    other.state = state(must(saved::Membership::checked(std::move(moved))));
    EXPECT_EQ(error_of(p.net.deliver(other, step_of(p.from_starter, 1).message)),
              state_text("this device's rooms changed during the move"));
    EXPECT_FALSE(other.mover.active());
}

// One attempt id names one start: another start under it is refused,
// whether its attempt is the active one or one held behind a lower.
TEST(Mover, ADifferentStartUnderOneAttemptIdIsRefused) {
    const auto rooms = must(moves::rooms(membership(), two()));
    Mover mover;
    // Repeating one byte through the whole id makes the order of ids plain: 0x10 is lower than
    // 0x20. A changed `end` gives a different signed body under the same id.
    const auto start = [&](std::uint8_t id_byte, std::uint64_t end) {
        crypto::ByteArray<32> id{};
        id.fill(id_byte);
        return must(MoveStart::sign(rooms.live, rooms.target, id, end, {g().key(2), g().key(0)},
                                    notices(), g().secret(2)));
    };
    const auto accept = [&](const MoveStart& s) {
        return mover.accept(membership(), two(), at_two(0).key_share(), s, g().secret(0), kNow);
    };
    ASSERT_TRUE(accept(start(0x10, kNow + 300)));
    EXPECT_EQ(error_of(accept(start(0x10, kNow + 299))),
              state_text("a different start under one attempt id"));
    EXPECT_EQ(error_of(accept(start(0x20, kNow + 300))),
              state_text("a lower move attempt is under way"));
    // The 0x20 start was refused just above, yet it is remembered: a variant ending one second
    // earlier is reported as a different start and not as one behind a lower attempt.
    EXPECT_EQ(error_of(accept(start(0x20, kNow + 299))),
              state_text("a different start under one attempt id"));
    EXPECT_EQ(mover.active()->start.body.attempt[0], 0x10);
}

TEST(Mover, ARoundAtTheDeadlineFailsTheAttempt) {
    Pair p;
    auto& other = p.net.of(0);
    const auto start = p.start();
    const auto& mine = p.from_other.frames.at(0);
    EXPECT_EQ(mine.expiry, kNow + 60);
    // The deadline itself is already too late: a frame may leave at 59 seconds but not at 60.
    EXPECT_TRUE(other.mover.holds(mine.attempt, mine.live, mine.target, mine.expiry, kNow + 59));
    EXPECT_FALSE(other.mover.holds(mine.attempt, mine.live, mine.target, mine.expiry, kNow + 60));
    // Past the start's end nothing leaves, whatever expiry a frame claims.
    const auto never = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(other.mover.holds(mine.attempt, mine.live, mine.target, never, start.body.end));
    // The live and target heads are swapped, so a frame must match the attempt in each role and
    // not just name the same two heads.
    EXPECT_FALSE(other.mover.holds(mine.attempt, mine.target, mine.live, mine.expiry, kNow));

    p.net.now = kNow + 60;
    // The late round is dropped without an error or a reply, and noticing it is what clears the
    // attempt.
    EXPECT_TRUE(must(p.net.deliver(other, step_of(p.from_starter, 1).message)).empty());
    EXPECT_FALSE(other.mover.active());
    // The start is remembered as failed until its end; after it, it has
    // simply expired.
    EXPECT_EQ(error_of(other.mover.accept(membership(), two(), at_two(0).key_share(), start,
                                          g().secret(0), kNow + 61)),
              state_text("that move attempt failed; a new one can follow"));
    EXPECT_EQ(error_of(other.mover.accept(membership(), two(), at_two(0).key_share(), start,
                                          g().secret(0), start.body.end)),
              state_text("an expired move start"));
}

TEST(Mover, SilentSignersAndStaleSaves) {
    Net net({2, 0});
    const auto first = net.begin(2, {2, 0});
    auto& starter = net.of(2);
    // Nothing came from device 0 once device 2 sent its first round.
    EXPECT_EQ(starter.mover.silent(g().key(2)), std::vector<member::KeyBytes>{g().key(0)});
    // With no attempt under way there is nobody to wait for.
    EXPECT_TRUE(Mover().silent(g().key(2)).empty());

    net.post(first);
    net.run();
    // The attempt is over as soon as the save is asked for, though saving() stays true until the
    // save is reported.
    EXPECT_FALSE(starter.mover.active());
    EXPECT_TRUE(starter.mover.silent(g().key(2)).empty());
    ASSERT_TRUE(starter.save);
    // 7 is the revision the state had before the move, while the save asked for is 8. The refusal
    // leaves the mover waiting, so the right revision still works afterwards.
    EXPECT_EQ(error_of(starter.mover.saved(7, two(), g().secret(2))),
              state_text("a save this move didn't ask for"));
    EXPECT_TRUE(starter.mover.saving());
    EXPECT_EQ(error_of(net.deliver(starter, first.frames[1].message)),
              state_text("a move is still being saved"));
    EXPECT_TRUE(starter.mover.saved(8, two(), g().secret(2)));
}

TEST(Mover, CompetingStartsFollowTheLowerAttempt) {
    Net net({0, 2});
    // Both devices begin before either hears of the other, so each has its own attempt active when
    // the starts cross.
    const auto a = net.begin(0, {0, 2});
    const auto b = net.begin(2, {2, 0});
    const auto id_a = a.frames[0].attempt;
    const auto id_b = b.frames[0].attempt;
    ASSERT_NE(id_a, id_b);
    // The test doesn't fix which id comes out lower, so the roles are assigned from the comparison
    // and not from the device numbers.
    const bool a_lower = id_a < id_b;
    const auto& low = a_lower ? a : b;
    const auto& high = a_lower ? b : a;
    auto& low_starter = net.of(a_lower ? 0 : 2);
    auto& high_starter = net.of(a_lower ? 2 : 0);

    // The lower start's starter refuses the higher one, and holds it.
    EXPECT_EQ(error_of(net.deliver(low_starter, step_of(high, 0).message)),
              state_text("a lower move attempt is under way"));
    // The higher start's starter gives its own attempt up for the lower.
    const auto replaced = must(net.deliver(high_starter, step_of(low, 0).message));
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(high_starter.mover.active()->start.body.attempt, low.frames[0].attempt);
    // The higher start is opened as the lower starter, the device it was sealed for, and then
    // handed straight to accept on the device that made it.
    const auto high_start = must(MoveStart::from_bytes(
        opened(step_of(high, 0).message, low_starter.device).view().subspan(1)));
    // One second on is well before the 60-second deadline, so the start counts as failed because
    // it was replaced, not because time ran out.
    EXPECT_EQ(error_of(high_starter.mover.accept(membership(), two(),
                                                 at_two(high_starter.device).key_share(),
                                                 high_start, g().secret(high_starter.device),
                                                 kNow + 1)),
              state_text("that move attempt failed; a new one can follow"));
    // Rounds of the replaced attempt are none of the lower one's business.
    EXPECT_TRUE(must(net.deliver(low_starter, step_of(high, 1).message)).empty());

    // Both then finish the lower attempt.
    net.post(std::get<moves::Send>(replaced[0]));
    // The lower start's step 0 was delivered above, so only its round one has to join the answer
    // already posted.
    net.queue.push_back(step_of(low, 1));
    net.run();
    EXPECT_TRUE(low_starter.save);
    EXPECT_TRUE(high_starter.save);
}

TEST(Mover, AtMostFourStartsAreHeldForAHead) {
    const auto rooms = must(moves::rooms(membership(), two()));
    Mover mover;
    std::vector<Result<moves::Send>> results;
    for (std::uint8_t k = 0; k < 5; ++k) {
        crypto::ByteArray<32> id{};
        // The ids fall from 0x50 to 0x4c, so each start is lower than the active one and would
        // replace it if the limit allowed.
        id.fill(static_cast<std::uint8_t>(0x50 - k));
        const auto start = must(MoveStart::sign(rooms.live, rooms.target, id, kNow + 300,
                                                {g().key(2), g().key(0)}, notices(),
                                                g().secret(2)));
        results.push_back(mover.accept(membership(), two(), at_two(0).key_share(), start,
                                       g().secret(0), kNow));
    }
    for (std::size_t k = 0; k < 4; ++k) EXPECT_TRUE(results[k]) << k;
    // The fifth, 0x4c, is the lowest and would win, but replaced starts still count towards the
    // four.
    EXPECT_EQ(error_of(results[4]), state_text("too many move starts for this head"));
    // Each lower start replaced the one before, which now counts as failed.
    EXPECT_EQ(mover.active()->start.body.attempt[0], 0x4d);
}

TEST(Mover, BeginRefuses) {
    auto not_member = state();
    // The pairing state takes the place of the membership, so begin has no rooms to work from.
    not_member.lifecycle = saved::Pairing{};
    const struct {
        const char* what;
        saved::SavedState state;
        // A null share stands for the one of head 1, picked in the loop. The others point into the
        // head that at_two loads once per process, so they stay valid.
        const pelu_types::types::keyshare::KeyShare* share;
        bool all_notices;
        const char* error;
    } cases[] = {
        {"not a member", not_member, &at_two(2).key_share(), true, "State(\"not a member\")"},
        {"a share of another head", state(), nullptr, true,
         "State(\"the share isn't one of the active head's\")"},
        {"only its own notice", state(), &at_two(2).key_share(), false,
         "State(\"not every member's notice is held\")"},
    };
    const auto head_one = must(head::Head::load(g().stored(1, 2)));
    for (const auto& c : cases) {
        // A new mover for each case keeps one refusal from influencing the next.
        Mover mover;
        const auto& share = c.share ? *c.share : head_one.key_share();
        EXPECT_EQ(error_of(mover.begin(c.state, two(), share, held(2, c.all_notices),
                                       {g().key(2), g().key(0)}, g().secret(2), kNow)),
                  c.error)
            << c.what;
    }
}

}  // namespace
}  // namespace relvo_core::test
