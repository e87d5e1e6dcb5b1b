#include "relvo_core/rooms/finder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pelu_ssh_auth/tags.hpp"
#include "rooms_member.hpp"
#include "test_util.hpp"

namespace {

using relvo_core::history::HeadId;
using relvo_core::rooms::Finder;
using relvo_core::rooms::Found;
using relvo_core::rooms::Op;
using relvo_core::saved::SavedState;
using relvo_core::test::chain_move;
using relvo_core::test::error_of;
using relvo_core::test::must;
using relvo_core::test::room_chain;
using relvo_core::test::room_member;
using relvo_core::test::state_of;

constexpr std::uint64_t kFinderNow = 1'800'000'000;
const std::string kRegistered = "OK:registered";
const std::string kAuthFailed = "ERR:room auth failed: not this room";
const std::string kUnresolved = "ERR:cannot resolve group for 00ff";

crypto::ByteArray<33> relay_key() {
    crypto::ByteArray<33> key{0x02};
    key[1] = 0x5e;
    key[32] = 0x11;
    return key;
}

// What the scripted relay saw of one op.
struct Seen {
    Op op;
    // For a room query, the head whose room key endorsed the relay key.
    std::optional<std::size_t> room;
};

// A relay following a script: it answers each op with the text the script
// gives for it, checks every room query's endorsement and every connection's
// signer authentication, and writes each Save before the next step.
struct ScriptedRelay {
    SavedState state;
    std::function<std::string(const Seen&)> script;
    std::vector<Seen> seen;
    std::vector<SavedState> saves;

    // Runs the search to its end (or to a step limit) and gives its outcome.
    // Each step runs one second after the one before.
    Found run(Finder& finder, std::size_t limit = 64) {
        Found found = must(finder.next(state, kFinderNow));
        for (std::size_t n = 0; n < limit; ++n) {
            if (auto* save = std::get_if<relvo_core::rooms::Save>(&found)) {
                saves.push_back(save->state);
                state = save->state;
                found = must(finder.next(state, kFinderNow + seen.size()));
                continue;
            }
            auto* op = std::get_if<Op>(&found);
            if (!op) return found;
            Seen s{*op, std::nullopt};
            if (op->bytes.size() == relvo_core::rooms::kRoomQuerySize) s.room = endorsed_by(*op);
            seen.push_back(s);
            const auto text = script(s);
            found = must(finder.answer(state, op->number, crypto::view(text), kFinderNow + seen.size()));
        }
        ADD_FAILURE() << "the search didn't end";
        return found;
    }

    // The head whose room key signed the endorsement in a room query.
    static std::optional<std::size_t> endorsed_by(const Op& op) {
        if (op.bytes[0] != 0xff || op.bytes[1] != 0x02) return std::nullopt;
        const auto& c = room_chain();
        const auto output = must(relvo_core::room::output_key(c.group.package));
        crypto::ByteArray<64> sig;
        std::copy_n(op.bytes.begin() + 35, 64, sig.begin());
        for (std::size_t k = 0; k < c.ids.size(); ++k) {
            const auto room =
                must(relvo_core::room::Room::derive(*c.states[k].chain_code(), c.group.package));
            crypto::Bytes message(output.begin(), output.end());
            message.insert(message.end(), room.public_key().begin(), room.public_key().end());
            message.insert(message.end(), op.bytes.begin() + 2, op.bytes.begin() + 35);
            crypto::ByteArray<32> x;
            std::copy_n(room.public_key().begin() + 1, 32, x.begin());
            if (pelu_ssh_auth::cc_key::CcKey::verify_with_xonly(
                    x, pelu_ssh_auth::tags::tagged_hash("pelu-relay-endorse-v1", message), sig))
                return k;
        }
        return std::nullopt;
    }
};

// Whether a connect signs in to the room of head `via` at the time the n-th
// op of a scripted run was made.
void expect_signs_in(const Op& op, std::size_t via, std::size_t n) {
    const std::uint64_t time = kFinderNow + n;
    ASSERT_TRUE(op.connect);
    const auto& c = room_chain();
    EXPECT_EQ(op.connect->room.head, c.ids[via]);
    EXPECT_EQ(op.connect->output_key, must(relvo_core::room::output_key(c.group.package)));
    const auto room =
        must(relvo_core::room::Room::derive(*c.states[via].chain_code(), c.group.package));
    EXPECT_EQ(op.connect->auth, relvo_core::room::signer_auth(room.key(), room, time));
}

std::string name(const Found& f) {
    static const char* names[] = {"Op", "Save", "Settled", "GaveUp", "Unreachable"};
    return names[f.index()];
}

// Twelve heads, the device active at the newest (also its floor), the live
// room the founding one.
struct FinderTest : ::testing::Test {
    ScriptedRelay relay{state_of(room_member(12, 11, 0, 11)), {}, {}, {}};
    Finder finder = must(Finder::create(*relay.state.membership(), relay_key()));
};

TEST_F(FinderTest, EveryRoomRefusedThenGivesUp) {
    relay.script = [](const Seen&) { return kAuthFailed; };
    EXPECT_EQ(name(relay.run(finder)), "GaveUp");
    ASSERT_EQ(relay.seen.size(), 12u);
    for (std::size_t n = 0; n < relay.seen.size(); ++n) {
        const auto& s = relay.seen[n];
        SCOPED_TRACE(n);
        // The active head down to the live room, each query endorsed by the
        // room it asks about.
        EXPECT_EQ(s.op.bytes.size(), 99u);
        EXPECT_EQ(s.room, 11 - n);
        const auto key = relay_key();
        EXPECT_TRUE(std::equal(key.begin(), key.end(), s.op.bytes.begin() + 2));
        // Eight queries a connection, only the first signing in.
        EXPECT_EQ(s.op.number, n < 8 ? 1u : 2u);
        EXPECT_EQ(s.op.connect.has_value(), n == 0 || n == 8);
    }
    expect_signs_in(relay.seen[0].op, 0, 0);
    expect_signs_in(relay.seen[8].op, 0, 8);
    // The second connection signs in afresh, at its own time.
    EXPECT_NE(relay.seen[8].op.connect->auth, relay.seen[0].op.connect->auth);
}

TEST(Finder, OlderRoomsAreTriedOnceAfterTheNewerOnes) {
    ScriptedRelay relay{state_of(room_member(12, 11, 5, 11)), {}, {}, {}};
    auto finder = must(Finder::create(*relay.state.membership(), relay_key()));
    relay.script = [](const Seen&) { return kAuthFailed; };
    EXPECT_EQ(name(relay.run(finder)), "GaveUp");
    std::vector<std::size_t> asked;
    for (const auto& s : relay.seen) asked.push_back(*s.room);
    EXPECT_EQ(asked, (std::vector<std::size_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
}

TEST_F(FinderTest, UnresolvedViaMovesToTheNewestThenOlder) {
    // The founding via can't be resolved: the same query goes again on a
    // new connection signed in to the newest room.
    relay.script = [&](const Seen&) { return relay.seen.size() == 1 ? kUnresolved : kAuthFailed; };
    EXPECT_EQ(name(relay.run(finder)), "GaveUp");
    ASSERT_EQ(relay.seen.size(), 13u);
    EXPECT_EQ(relay.seen[1].op.bytes, relay.seen[0].op.bytes);
    EXPECT_EQ(relay.seen[1].op.number, 2u);
    expect_signs_in(relay.seen[1].op, 11, 1);
}

TEST_F(FinderTest, NoRoomResolvesTheGroup) {
    relay.script = [](const Seen&) { return kUnresolved; };
    EXPECT_EQ(name(relay.run(finder)), "Unreachable");
    // Every room served once as via: the founding one, then newest first.
    ASSERT_EQ(relay.seen.size(), 12u);
    expect_signs_in(relay.seen[0].op, 0, 0);
    for (std::size_t n = 1; n < 12; ++n) expect_signs_in(relay.seen[n].op, 12 - n, n);
}

TEST_F(FinderTest, AnswersOnlyForTheWaitingOp) {
    const auto& state = relay.state;
    EXPECT_EQ(error_of(finder.answer(state, 0, crypto::view(kAuthFailed), kFinderNow)),
              "State(\"no op is waiting for an answer there\")");
    Found f = must(finder.next(state, kFinderNow));
    EXPECT_EQ(error_of(finder.next(state, kFinderNow)), "State(\"an op is waiting for its answer\")");
    for (int n = 0; n < 8; ++n)
        f = must(finder.answer(state, std::get<Op>(f).number, crypto::view(kAuthFailed), kFinderNow));
    ASSERT_EQ(std::get<Op>(f).number, 2u);
    // An answer quoting the first connection is refused and changes nothing.
    EXPECT_EQ(error_of(finder.answer(state, 1, crypto::view(kAuthFailed), kFinderNow)),
              "State(\"no op is waiting for an answer there\")");
    f = must(finder.answer(state, 2, crypto::view(kAuthFailed), kFinderNow));
    EXPECT_EQ(std::get<Op>(f).number, 2u);
    // Unreadable or unexpected answers end the search.
    EXPECT_EQ(name(must(finder.answer(state, 2, std::nullopt, kFinderNow))), "GaveUp");
}

// An answer the search doesn't expect to a room query ends it; to a move
// replay it only drops that move (HeldMovesReplayInOrder).
TEST_F(FinderTest, AnUnexpectedAnswerToARoomQueryGivesUp) {
    relay.script = [](const Seen&) { return std::string("OK:something else"); };
    EXPECT_EQ(name(relay.run(finder)), "GaveUp");
    EXPECT_EQ(relay.seen.size(), 1u);
}

TEST_F(FinderTest, TheActiveHeadRegisteredSettles) {
    relay.script = [](const Seen&) { return kRegistered; };
    must(finder.next(relay.state, kFinderNow));
    Found f = must(finder.answer(relay.state, 1, crypto::view(kRegistered), kFinderNow));
    ASSERT_EQ(name(f), "Save");
    const auto& saved = std::get<relvo_core::rooms::Save>(f).state;
    EXPECT_EQ(saved.revision, relay.state.revision + 1);
    EXPECT_EQ(saved.membership()->live_room, room_chain().ids[11]);
    EXPECT_TRUE(saved.membership()->live_confirmed);
    // Not yet saved: the search waits for it.
    EXPECT_EQ(error_of(finder.next(relay.state, kFinderNow)), "State(\"save the confirmed room first\")");
    EXPECT_EQ(name(must(finder.next(saved, kFinderNow))), "Settled");
}

// Nine moves out of rooms 0 to 8: the rollback set keeps the eight newest,
// and the live room confirmed at head 1 replays them in order before the
// search looks again from the active head.
TEST_F(FinderTest, HeldMovesReplayInOrder) {
    auto m = room_member(12, 11, 1, 11);
    const auto& c = room_chain();
    auto package = must(m.group());
    for (std::size_t k = 0; k < 9; ++k)
        m = must(m.with_rollback(relvo_core::moves::with_move(m.rooms, m.rollback, package,
                                                              c.ids[k], chain_move(k, k + 1))));
    ASSERT_EQ(m.rollback.entries().size(), 8u);
    EXPECT_EQ(m.rollback.entries().front().head, c.ids[1]);
    relay.state = state_of(m);
    finder = must(Finder::create(m, relay_key()));

    relay.script = [&](const Seen& s) {
        if (s.room == 1u || (s.room == 11u && !relay.saves.empty())) return kRegistered;
        return s.room ? kAuthFailed : std::string("OK:noted");
    };
    EXPECT_EQ(name(relay.run(finder)), "Settled");
    ASSERT_EQ(relay.saves.size(), 2u);
    // 11 down to 1, eight replays, then 11 again.
    ASSERT_EQ(relay.seen.size(), 11u + 8u + 1u);
    for (std::size_t k = 0; k < 8; ++k) {
        const auto band = chain_move(k + 1, k + 2).sideband();
        EXPECT_EQ(relay.seen[11 + k].op.bytes, crypto::Bytes(band.begin(), band.end())) << k;
    }
    EXPECT_EQ(relay.seen.back().room, 11u);
    // Confirming the active room walked the held moves from room 1 and
    // marked room 9, where they end.
    const auto& last = *relay.saves.back().membership();
    EXPECT_EQ(last.live_room, c.ids[11]);
    EXPECT_TRUE(std::ranges::any_of(last.rollback.entries(),
                                    [&](const auto& e) { return e.head == c.ids[9] && !e.held; }));
}

}  // namespace
