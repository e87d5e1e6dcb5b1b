/*
 * Checks how a move from a device's live room to a later head's room is started, bound to its
 * message and finally recorded. Starts are built by move_start, which signs a StartBody and reads
 * it back through MoveStart::from_bytes, so malformed bodies fail while being read and well-formed
 * but wrong ones fail later in check. The remaining tests tie a start to the context of its sealed
 * message, refuse memberships that can't begin a move, and feed finished moves to take_done, whose
 * result is a refusal, nothing new, or the next saved state.
 */
#include "relvo_core/moves/start.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "move_group.hpp"
#include "rooms/rooms_member.hpp"

namespace relvo_core::test {
namespace {

using moves::MoveStart;
using moves::StartBody;
using namespace moving;

// The shared good case: live room at position 1, target at position 2, as SignedAndReadBack
// asserts. must fails the test at once if the membership is refused, so callers can use the fields
// without checking.
moves::Rooms fixture_rooms() {
    return must(moves::rooms(membership(), two()));
}

// A start by `by` with the signers, ending at `end`, carrying `carried`.
Result<MoveStart> move_start(std::size_t by, const std::vector<std::size_t>& signers,
                           std::uint64_t end, const std::vector<notice::Notice>& carried,
                           std::function<void(StartBody&)> change = {}) {
    const auto r = fixture_rooms();
    StartBody body{r.target.head, r.live.key, r.live.position, r.target.position,
                   crypto::ByteArray<32>{7}, end, {}, carried};
    for (auto d : signers) body.signers.push_back(g().key(d));
    // The change runs after the signers are filled in and before signing. A case can thus spoil
    // any field and still carry a valid signature, which keeps its refusal about the field and not
    // about the signature.
    if (change) change(body);
    // The signing secret comes from `by`, independent of the signers listed in the body. That is
    // what allows a start whose first signer is device 2 but which device 1 signed.
    auto item = signed_::SignedItem::sign(moves::kStartLabel, body.to_bytes(), g().secret(by));
    if (!item) return fail(std::move(item.error()));
    return MoveStart::from_bytes(item->to_bytes());
}

TEST(MoveStart, SignedAndReadBack) {
    const auto r = fixture_rooms();
    EXPECT_EQ(r.live.head, g().heads[1].id);
    EXPECT_EQ(r.live.position, 1u);
    EXPECT_EQ(r.target.head, g().heads[2].id);
    EXPECT_EQ(r.target.position, 2u);

    crypto::ByteArray<32> id{};
    id.fill(0x5a);
    // The starter comes first among the signers and the rest follow in ascending order, so 3
    // before 1 is right here. Device 3 signs, and device 1, the other signer, does the check
    // below, which returns the same rooms it worked out for itself.
    const auto start = must(MoveStart::sign(r.live, r.target, id, kNow + 300,
                                            {g().key(3), g().key(1)}, notices(), g().secret(3)));
    EXPECT_EQ(start.body.attempt, id);
    EXPECT_EQ(start.starter(), g().key(3));
    EXPECT_EQ(start.body.notices.size(), 5u);
    EXPECT_EQ(must(MoveStart::from_bytes(start.to_bytes())), start);
    EXPECT_EQ(must(start.check(membership(), two(), g().key(1), kNow)), r);
    // The ceremony id, computed by hashlib over the item's bytes.
    EXPECT_EQ(hex_of(start.ceremony()), python("ceremony " + hex_of(start.to_bytes())));
}

TEST(MoveStart, Refusals) {
    const auto all = notices();
    auto four = all;
    four.pop_back();
    auto repeated = all;
    // Six notices for five members: a duplicate is accepted as long as each member's notice is
    // present, while `four` lacks one and is refused.
    repeated.push_back(all[1]);
    const auto stranger = must(member::MemberSecret::from_bytes(crypto::ByteArray<32>{0, 9}));
    const auto ok = "ok";
    const auto signers = state_text("a move start's signers aren't t members of the head");
    // Device 2 checks a start by device 2 with device 0 unless a case says
    // otherwise; the live room is head 1's, the target head 2.
    const auto bad_body = [&](std::function<void(StartBody&)> f) {
        return move_start(2, {2, 0}, kNow + 300, all, std::move(f));
    };
    // Limits are tried on both sides. The end must be later than now and at most 360 seconds after
    // it, so kNow and kNow + 361 are refused. The threshold t is 2, so one signer and three are
    // both refused by check. Eleven signers or none fail earlier, on reading, as do eleven notices
    // (one extra plus five more on top of the first five). `own` is the device that checks.
    const struct {
        const char* what;
        Result<MoveStart> start;
        std::size_t own;
        const char* error;
    } cases[] = {
        {"ends at now", move_start(2, {2, 0}, kNow, all), 2, "State(\"an expired move start\")"},
        {"ends six minutes on", move_start(2, {2, 0}, kNow + 360, all), 2, ok},
        {"ends a second later", move_start(2, {2, 0}, kNow + 361, all), 2,
         "State(\"a move start that lasts too long\")"},
        {"the rest not ascending", move_start(2, {2, 4, 1}, kNow + 300, all), 2, signers.c_str()},
        {"the starter twice", move_start(2, {2, 2}, kNow + 300, all), 2, signers.c_str()},
        {"t - 1 signers", move_start(2, {2}, kNow + 300, all), 2, signers.c_str()},
        {"t + 1 signers", move_start(2, {2, 0, 1}, kNow + 300, all), 2, signers.c_str()},
        {"a signer outside the head",
         bad_body([&](StartBody& b) { b.signers[1] = stranger.public_(); }), 2, signers.c_str()},
        {"eleven signers", move_start(2, {2, 0, 1, 3, 4, 0, 1, 3, 4, 0, 1}, kNow + 300, all), 2,
         "Malformed(\"a move start's signers\")"},
        {"no signers", bad_body([](StartBody& b) { b.signers.clear(); }), 2,
         "Malformed(\"a move start's signers\")"},
        {"eleven notices", bad_body([&](StartBody& b) { b.notices.push_back(all[0]); b.notices.insert(b.notices.end(), all.begin(), all.end()); }), 2,
         "Malformed(\"a move start's notices\")"},
        {"one member's notice missing", move_start(2, {2, 0}, kNow + 300, four), 2,
         "State(\"a move start without every member's notice\")"},
        {"a notice repeated", move_start(2, {2, 0}, kNow + 300, repeated), 2, ok},
        {"a notice of head 1",
         bad_body([&](StartBody& b) { b.notices[0] = notice_of(0, g().heads[1].id); }), 2,
         "StaleState"},
        {"a byte after the last notice", [&]() -> Result<MoveStart> {
             const auto r = fixture_rooms();
             StartBody b{r.target.head, r.live.key, 1, 2, {}, kNow + 300, {g().key(2), g().key(0)}, all};
             // The stray byte is added to the written body before signing, which the change hook
             // can't do because it edits fields. The signature therefore holds and the refusal has
             // to come from reading the body to its end.
             auto body = b.to_bytes();
             body.push_back(0);
             return MoveStart::from_bytes(
                 must(signed_::SignedItem::sign(moves::kStartLabel, body, g().secret(2))).to_bytes());
         }(),
         2, "Malformed(\"trailing bytes\")"},
        {"signed by another than its first signer", move_start(1, {2, 0}, kNow + 300, all), 2,
         "State(\"a move start not signed by its starter\")"},
        {"not naming this device", move_start(2, {2, 0}, kNow + 300, all), 3,
         "State(\"a move start that doesn't name this device\")"},
        {"from another live position",
         bad_body([](StartBody& b) { b.live_position = 0; }), 2,
         "State(\"a move start that isn't from this device's live room to its head\")"},
        {"to another head", bad_body([](StartBody& b) { b.target[0] ^= 1; }), 2,
         "State(\"a move start that isn't from this device's live room to its head\")"},
    };
    // Reports the reading error if there is one, otherwise the outcome of check, so one table can
    // hold both sorts of refusal. An accepted start gives "ok".
    const auto verdict = [](const Result<MoveStart>& start, std::size_t own) {
        if (!start) return start.error().debug_string();
        return error_of(start->check(membership(), two(), g().key(own), kNow));
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(c.start, c.own), c.error) << c.what;
    // A start whose end is near the largest time doesn't wrap round.
    const auto late = must(move_start(2, {2, 0}, std::numeric_limits<std::uint64_t>::max(), all));
    // The end is 100 seconds after now, well within 360. Adding 360 to this now would wrap to 259
    // and make the end look far too late, so the limit has to be compared without that overflow.
    EXPECT_EQ(error_of(late.check(membership(), two(), g().key(2),
                                  std::numeric_limits<std::uint64_t>::max() - 100)),
              "ok");
}

TEST(MoveStart, ReadRefusals) {
    const auto start = must(move_start(2, {2, 0}, kNow + 300, notices()));
    const auto bytes = start.to_bytes();
    auto flipped = bytes;
    // The bit is flipped after signing and nothing is signed again, so reading itself fails on the
    // signature, before any check against a membership.
    flipped[33 + 4 + 40] ^= 1;
    const ReadCase cases[] = {
        {"empty", {}, "Malformed(\"truncated\")"},
        {"a body byte changed", flipped, "State(\"a signature doesn't verify\")"},
        {"a byte after the item", [&] { auto b = bytes; b.push_back(0); return b; }(),
         "Malformed(\"trailing bytes\")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(MoveStart::from_bytes(c.bytes)), c.error) << c.name;
    // A body cut anywhere reads as truncated.
    for (std::size_t n : {0u, 31u, 72u, 113u, 114u, 146u, 150u})
        EXPECT_EQ(error_of(StartBody::read(crypto::ByteView(start.item.body).first(n))),
                  "Malformed(\"truncated\")")
            << n;
}

TEST(MoveStart, BoundToItsMessage) {
    const auto start = must(move_start(2, {2, 0}, kNow + 300, notices()));
    const auto context = protocol::make_context(protocol::MessageKind::MoveSeal,
                                                start.body.target, start.body.attempt);
    auto other_head = context;
    // Byte 1 falls in the head's id and byte 64 in the attempt, so each copy disagrees with the
    // start in a single field. Both give the same error as a wrong sender, the first refusal
    // below.
    other_head[1] ^= 1;
    auto other_attempt = context;
    other_attempt[64] ^= 1;
    EXPECT_EQ(must(moves::bound_start(start.to_bytes(), g().key(2), context)), start);
    const auto someone_else = state_text("a move start from someone else");
    EXPECT_EQ(error_of(moves::bound_start(start.to_bytes(), g().key(0), context)), someone_else);
    EXPECT_EQ(error_of(moves::bound_start(start.to_bytes(), g().key(2), other_head)), someone_else);
    EXPECT_EQ(error_of(moves::bound_start(start.to_bytes(), g().key(2), other_attempt)),
              someone_else);

    // start_for hands the runtime the attempt and the end.
    crypto::Bytes plain{0};
    const auto item = start.to_bytes();
    // The plaintext is one zero byte followed by the item, whereas start_for is also handed the
    // item by itself, without that byte.
    plain.insert(plain.end(), item.begin(), item.end());
    const auto message = checked(sealed(2, 0, context, plain));
    const auto started =
        must(moves::start_for(membership(), two(), g().key(0), message, item, kNow));
    EXPECT_EQ(started.attempt, start.body.attempt);
    EXPECT_EQ(started.end, kNow + 300);
}

TEST(MoveStart, RoomsRefusals) {
    // Each copy alters one field of the membership that fixture_rooms accepts, so the refusal can
    // be put down to that field. In the last, live room and target are the same, and the target
    // has to come strictly after.
    auto at_one = membership();
    at_one.active = g().heads[1].id;
    auto unconfirmed = membership();
    unconfirmed.live_confirmed = false;
    auto live_at_two = membership();
    live_at_two.live_room = g().heads[2].id;
    const struct {
        const char* what;
        saved::Membership membership;
        const char* error;
    } cases[] = {
        {"active at another head", at_one, "State(\"this device isn't current at that head\")"},
        {"live room unconfirmed", unconfirmed,
         "State(\"this device hasn't confirmed its live room\")"},
        {"already in the head's room", live_at_two,
         "State(\"the active head's room isn't after the live room\")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(moves::rooms(c.membership, two())), c.error) << c.what;
}

TEST(TakeDone, Table) {
    // Over the hand-made room chain, whose group key the tests sign with:
    // live room 1, active at head 3.
    const auto& chain = room_chain();
    const auto& package = chain.group.package;
    const auto list = room_list(chain.states);
    const auto base = state_of(room_member(4, 0, 1, 3));
    // Looks up the key of the room at head k, so that a case can name rooms by their place in the
    // chain.
    const auto key = [&](std::size_t k) {
        return must(moves::room_at(list, package, chain.ids[k])).key;
    };
    const auto far = chain_move(1, 3);
    const auto near = chain_move(1, 2);
    auto not_member = base;
    not_member.lifecycle = saved::Pairing{};

    const auto bytes = [](const moves::Move& m) {
        const auto b = m.to_bytes();
        return crypto::Bytes(b.begin(), b.end());
    };
    // A move's epoch must equal its target's position: epoch 3 into room 2 is refused. Epoch 2
    // from room 2 into itself matches that number yet is refused with the same text. Lengths one
    // byte either side of 134 fail before any content counts.
    const struct {
        const char* what;
        saved::SavedState state;
        crypto::Bytes move;
        const char* error;
    } refused[] = {
        {"133 bytes", base, crypto::Bytes(133, 0), "Malformed(\"a move is 134 bytes\")"},
        {"135 bytes", base, crypto::Bytes(135, 0), "Malformed(\"a move is 134 bytes\")"},
        {"an epoch one past its target", base, bytes(sign_move(chain.group, 3, key(1), key(2))),
         "State(\"a move's epoch isn't its target's position\")"},
        {"into the room it leaves", base, bytes(sign_move(chain.group, 2, key(2), key(2))),
         "State(\"a move's epoch isn't its target's position\")"},
        {"not a member", not_member, bytes(far), "State(\"not a member\")"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(error_of(moves::take_done(c.state, package, c.move)), c.error) << c.what;

    const auto taken = must(moves::take_done(base, package, bytes(far)));
    // take_done succeeds with an empty optional when there is nothing to record, so this must hold
    // before the state is dereferenced. A recorded move raises the revision by exactly one.
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->revision, base.revision + 1);
    EXPECT_TRUE(moves::usable(*taken->membership(), package));
    // Once more, and a move reaching less far out of the same room: nothing.
    EXPECT_FALSE(must(moves::take_done(*taken, package, bytes(far))));
    // The order matters: the move to head 3 is already held, so the one to head 2 adds nothing.
    // Against the untouched base the same move is recorded, as shown next.
    EXPECT_FALSE(must(moves::take_done(*taken, package, bytes(near))));
    // A move that stops short of the active head isn't usable.
    const auto short_of = must(moves::take_done(base, package, bytes(near)));
    ASSERT_TRUE(short_of);
    EXPECT_FALSE(moves::usable(*short_of->membership(), package));
}

}  // namespace
}  // namespace relvo_core::test
