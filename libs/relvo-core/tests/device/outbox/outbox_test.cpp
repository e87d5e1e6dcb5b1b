/*
 * Follows messages from push to send. A push queues a message whole, or splits it into a manifest
 * and pieces that carry the same pass; next hands frames out at a byte pace and drops expired
 * ones; release checks a frame's pass against the gate and the backing, then sends or discards it.
 * Split messages are also kept, so that those entitled to them can ask for pieces again until the
 * deadline. The outbox is given times in milliseconds, while the backing's clock and a pass's
 * deadline are in seconds. The fakes' defaults let a default pass through, so a test changes just
 * what it is about.
 */
#include "relvo_core/device/outbox/outbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hand_made.hpp"
#include "sealing.hpp"
#include "test_util.hpp"

namespace {

namespace ob = relvo_core::device::outbox;
namespace au = relvo_core::authority;
using relvo_core::Error;
using relvo_core::Result;
using relvo_core::test::error_of;
using relvo_core::test::must;
using relvo_core::test::secret_of;

au::StateId filled_state_id(std::uint8_t v) {
    au::StateId s{};
    s.fill(v);
    return s;
}

// An open gate at state 1, with a change to state 2 attested.
au::Gate open_gate() {
    au::Gate g;
    g.active = filled_state_id(1);
    g.newest = filled_state_id(1);
    // The commitment names state 2, the same state the attesting ticket below asks for.
    g.commitment = au::GateCommitment{filled_state_id(1), filled_state_id(2), 3};
    // These two bytes come back behind the 'A' in the frame the attestation case expects.
    g.attestation = crypto::Bytes{0xa7, 0xa7};
    return g;
}

// Both tickets come from a temporary gate and are later checked against another Gate object with
// equal contents, so they match by value. Changing open_gate changes the tickets and the gates
// under test together.
au::Ticket current() { return open_gate().ticket(filled_state_id(1), au::Rule::current()); }
au::Ticket attesting() { return open_gate().ticket(filled_state_id(1), au::Rule::attestation(filled_state_id(2))); }

struct FakeBacking final : ob::Backing {
    std::uint64_t clock = 100;
    bool holding = true;
    // Unset by default, which the "no change" case relies on: a pass for a change is then
    // discarded.
    std::optional<ob::Hash> change;
    bool permitting = true;
    // None: no change in progress.
    std::optional<bool> can_attest = true;
    std::uint64_t now() const override { return clock; }
    bool holds(const ob::MoveAttempt&, std::uint64_t) const override { return holding; }
    std::optional<ob::Hash> change_id() const override { return change; }
    bool permits(const ob::Hash&, const crypto::ByteArray<33>&, std::uint64_t) const override {
        return permitting;
    }
    // Gives three outcomes: nothing when no change is in progress, an error when the attestation
    // could not be made, and otherwise 'A' followed by the attestation's bytes. Release turns the
    // first two into a discard, not an error.
    std::optional<Result<crypto::Bytes>> attestation_frame(crypto::ByteView attestation) override {
        if (!can_attest) return std::nullopt;
        if (!*can_attest) return Result<crypto::Bytes>(relvo_core::fail(Error::busy()));
        crypto::Bytes out{'A'};
        out.insert(out.end(), attestation.begin(), attestation.end());
        return Result<crypto::Bytes>(std::move(out));
    }
};

struct FakeConnection final : relvo_core::device::runtime::Connection {
    std::vector<crypto::Bytes> sent;
    bool failing = false;
    Result<void> send(crypto::ByteView frame) override {
        // Fails before recording, so sent holds just the frames whose send succeeded.
        if (failing) return relvo_core::fail(Error::busy());
        sent.emplace_back(frame.begin(), frame.end());
        return {};
    }
};

// The default deadline is second 200 and FakeBacking's clock starts at 100, so a default pass is
// live until a test moves the clock or shortens the deadline.
ob::Pass pass_of(ob::Purpose purpose = ob::AnyPurpose{}, au::Ticket ticket = current(),
                 std::uint64_t until = 200) {
    return ob::Pass{purpose, ticket, until};
}

// No recipient is set, which makes this a transfer for the group; tests that need a single reader
// set one on the copy they get.
relvo_core::pieces::Route group_route() {
    relvo_core::pieces::Route r;
    r.kind = 9;
    r.context[0] = 9;
    return r;
}

// Tests both sides of each threshold. With large pieces 196,608 bytes go whole, and one byte more
// becomes three frames: the manifest, a piece of 163,840 bytes and one of 32,769. With small
// pieces 40,961 bytes split into 40,960 and 1.
TEST(Outbox, SplitsOnlyAboveTheThreshold) {
    const auto who = secret_of(1);
    crypto::DeterministicRandom rng(1);
    struct Case {
        bool small;
        std::size_t size;
        std::size_t frames;
        std::size_t last_piece;
    };
    for (const auto& c : std::vector<Case>{{false, 196'608, 1, 0},
                                          {false, 196'609, 3, 196'609 - 163'840},
                                          {true, 40'960, 1, 0},
                                          {true, 40'961, 3, 1}}) {
        ob::Outbox box;
        // Set before the push, since the push does the splitting.
        box.small_pieces = c.small;
        ASSERT_TRUE(box.push(crypto::Bytes(c.size, 5), group_route(), pass_of(), who, 0, rng));
        ASSERT_EQ(box.queue.size(), c.frames) << c.size;
        // A message sent whole leaves nothing to ask for again, so just the split ones are kept.
        EXPECT_EQ(box.kept.size(), c.frames == 1 ? 0u : 1u);
        if (c.frames > 1) {
            // A piece's frame is 52 bytes longer than the data it carries: 52 + 32,769 = 32,821 in
            // the large case, 53 in the small one.
            EXPECT_EQ(box.queue.back().body.size(), 52 + c.last_piece);
            EXPECT_EQ(box.queue.front().body, box.kept[0].sending.frames()[0]);
        }
        // Frames are released one by one, so each piece needs the pass itself, not just the first
        // frame.
        for (const auto& q : box.queue) EXPECT_EQ(q.pass, pass_of());
    }
    ob::Outbox box;
    // One byte more than 4 MiB (4,194,304) is refused before anything is queued or kept, so no
    // part of the message can leave.
    EXPECT_EQ(error_of(box.push(crypto::Bytes(4'194'305, 1), group_route(), pass_of(), who, 0, rng)),
              R"(Malformed("a message too long to send in pieces"))");
    EXPECT_TRUE(box.queue.empty());
    EXPECT_TRUE(box.kept.empty());
}

// The pace works out at 262,144 bytes a second: 163,840 bytes hold the next frame back for 625 ms.
// An empty body marks an attestation, whose bytes are made at release, so it is charged a fixed
// size instead of its length.
TEST(Outbox, PacesAndDropsExpiredFrames) {
    ob::Outbox box;
    box.queue = {{crypto::Bytes(163'840, 1), pass_of()},
                 {{}, pass_of({}, attesting())},
                 {crypto::Bytes{1}, pass_of({}, current(), 10)},  // until: second 10
                 {crypto::Bytes{2}, pass_of()}};
    const std::uint64_t t = 9'000;
    EXPECT_EQ(box.next(t)->body.size(), 163'840u);
    EXPECT_EQ(box.next(t + 624), std::nullopt);
    EXPECT_TRUE(box.next(t + 625)->body.empty());
    // The attestation counts as 5,120 bytes: 20 ms.
    EXPECT_EQ(box.next(t + 644), std::nullopt);
    // At second 10 the frame whose deadline is second 10 is gone.
    EXPECT_EQ(box.next(10'000)->body, crypto::Bytes{2});
    EXPECT_TRUE(box.queue.empty());
}

// Each case changes at most one condition from a passing set-up and says what must reach the
// connection. An empty body asks release to build the attestation frame, and that works only under
// an attestation ticket; ordinary bytes in turn are refused under one.
TEST(Outbox, ReleaseChecksThePassUnderTheGate) {
    ob::MoveAttempt move{};
    ob::ChangeOf change{filled_state_id(9)};
    ob::ApprovalOf approval{};
    struct Case {
        const char* name;
        ob::Queued frame;
        std::function<void(FakeBacking&, au::Gate&)> set;
        // An empty initialiser in the table below means nothing is sent, not that an empty frame
        // is.
        std::optional<crypto::Bytes> sent;  // none: discarded
    };
    const crypto::Bytes body{1, 2, 3};
    const std::vector<Case> cases{
        {"any", {body, pass_of()}, [](auto&, auto&) {}, body},
        {"bytes under an attestation ticket", {body, pass_of({}, attesting())}, [](auto&, auto&) {}, {}},
        {"gate closed", {body, pass_of()}, [](auto&, au::Gate& g) { g.closed = true; }, {}},
        {"until reached", {body, pass_of()}, [](FakeBacking& b, auto&) { b.clock = 200; }, {}},
        {"move held", {body, pass_of(move)}, [](auto&, auto&) {}, body},
        {"move let go", {body, pass_of(move)}, [](FakeBacking& b, auto&) { b.holding = false; }, {}},
        {"same change", {body, pass_of(change)}, [](FakeBacking& b, auto&) { b.change = filled_state_id(9); }, body},
        {"another change", {body, pass_of(change)}, [](FakeBacking& b, auto&) { b.change = filled_state_id(8); }, {}},
        {"no change", {body, pass_of(change)}, [](auto&, auto&) {}, {}},
        {"approval permitted", {body, pass_of(approval)}, [](auto&, auto&) {}, body},
        {"request closed", {body, pass_of(approval)}, [](FakeBacking& b, auto&) { b.permitting = false; }, {}},
        {"attestation", {{}, pass_of({}, attesting())}, [](auto&, auto&) {}, crypto::Bytes{'A', 0xa7, 0xa7}},
        {"attestation under another ticket", {{}, pass_of()}, [](auto&, auto&) {}, {}},
        {"gate holds no attestation", {{}, pass_of({}, attesting())},
         [](auto&, au::Gate& g) { g.attestation.reset(); }, {}},
        {"nothing in progress", {{}, pass_of({}, attesting())},
         [](FakeBacking& b, auto&) { b.can_attest.reset(); }, {}},
        {"attestation not made", {{}, pass_of({}, attesting())},
         [](FakeBacking& b, auto&) { b.can_attest = false; }, {}},
        {"attestation past until", {{}, pass_of({}, attesting())},
         [](FakeBacking& b, auto&) { b.clock = 200; }, {}},
    };
    for (const auto& c : cases) {
        // Backing and gate are made anew for each case, and set runs before the authority is built
        // from the gate, so the authority starts with the changed gate.
        FakeBacking backing;
        au::Gate gate = open_gate();
        c.set(backing, gate);
        au::Authority authority(gate);
        FakeConnection conn;
        // A discard is a successful result, so must passes it through; an error would mean that
        // the send itself failed.
        const auto got = must(ob::release(authority, c.frame, backing, conn));
        EXPECT_EQ(got, c.sent ? ob::Released::Sent : ob::Released::Discarded) << c.name;
        EXPECT_EQ(conn.sent, c.sent ? std::vector<crypto::Bytes>{*c.sent} : std::vector<crypto::Bytes>{})
            << c.name;
    }
}

// A failed send returns the error and leaves the frame with the caller, who must put it back. It
// goes to the front, so frame 1 still leaves before frame 2.
TEST(Outbox, FailedSendGoesBackToTheFront) {
    ob::Outbox box;
    box.queue = {{crypto::Bytes{1}, pass_of()}, {crypto::Bytes{2}, pass_of()}};
    au::Authority authority(open_gate());
    FakeBacking backing;
    FakeConnection conn;
    conn.failing = true;
    auto frame = *box.next(0);
    EXPECT_EQ(error_of(ob::release(authority, frame, backing, conn)), "Busy");
    box.put_back(std::move(frame));
    conn.failing = false;
    // Steps of 100 ms are far longer than the pace asks for one-byte frames, so the loop ends when
    // the queue is empty, not when the pace holds a frame back.
    for (std::uint64_t t = 100; auto f = box.next(t); t += 100) must(ob::release(authority, *f, backing, conn));
    EXPECT_EQ(conn.sent, (std::vector<crypto::Bytes>{{1}, {2}}));
}

TEST(Outbox, AnswersOnlyThoseWhoMayHaveTheTransfer) {
    const auto who = secret_of(1);
    const auto head = relvo_core::test::head_of(3, 2, 1);
    const auto member = head.members()[1];
    const auto other = head.members()[2];
    const auto outsider = secret_of(60).public_();
    crypto::DeterministicRandom rng(4);
    auto to_one = group_route();
    to_one.recipient = member;
    // Pushes a split message, empties the queue, then answers a request for pieces 0 and 1. What
    // is queued afterwards is the answer alone: 2 when the asker may have the transfer, 0 when
    // not.
    const auto pieces_asked = [&](const relvo_core::pieces::Route& route, const auto& asker) -> std::size_t {
        ob::Outbox box;
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void and this
        // lambda returns a count.
        EXPECT_TRUE(box.push(crypto::Bytes(200'000, 3), route, pass_of(), who, 0, rng));
        box.queue.clear();
        box.answer({who.public_(), box.kept[0].sending.transfer_id(), {0, 1}}, asker, head, 0);
        return box.queue.size();
    };
    EXPECT_EQ(pieces_asked(to_one, member), 2u);
    EXPECT_EQ(pieces_asked(to_one, other), 0u);
    EXPECT_EQ(pieces_asked(group_route(), other), 2u);
    EXPECT_EQ(pieces_asked(group_route(), outsider), 0u);
    // Kept transfers go at their deadline.
    ob::Outbox box;
    ASSERT_TRUE(box.push(crypto::Bytes(200'000, 3), group_route(), pass_of(), who, 0, rng));
    box.queue.clear();
    // 200,000 ms is second 200, the pass's deadline, so the kept transfer goes even though this
    // member could have had it a moment earlier.
    box.answer({who.public_(), box.kept[0].sending.transfer_id(), {0}}, member, head, 200'000);
    EXPECT_TRUE(box.kept.empty());
    EXPECT_TRUE(box.queue.empty());
}

// A new answer to a member's sync replaces the long answer to that member
// still waiting: its unsent pieces leave the queue and it is no longer kept.
// Long messages to another member, of another kind or to the group, and
// frames sent whole, stay.
TEST(Outbox, DroppingWhatIsKeptForOneMemberLeavesTheRest) {
    const auto who = secret_of(1);
    crypto::DeterministicRandom rng(5);
    const auto member = secret_of(2).public_();
    const auto other = secret_of(3).public_();
    const auto route_to = [](const relvo_core::member::KeyBytes& recipient, std::uint8_t kind) {
        auto r = group_route();
        r.kind = kind;
        r.recipient = recipient;
        return r;
    };
    ob::Outbox box;
    const auto push = [&](const relvo_core::pieces::Route& route) {
        ASSERT_TRUE(box.push(crypto::Bytes(200'000, 3), route, pass_of(), who, 0, rng));
    };
    push(route_to(member, 13));  // the old answer
    const crypto::Bytes whole{7, 7};
    // Queued directly, with no kept entry behind it, between the old answer and the other
    // transfers: dropping must skip over it.
    box.queue.push_back({whole, pass_of()});
    push(route_to(other, 13));
    push(route_to(member, 9));
    push(group_route());
    ASSERT_EQ(box.kept.size(), 4u);
    // A copy, since the kept entry it comes from is gone after the drop and the frames are
    // compared at the end.
    const auto old_answer = box.kept[0].sending.frames();
    // Its first piece already left.
    box.queue.pop_front();

    box.drop_kept_to(member, 13);
    push(route_to(member, 13));  // the new answer
    ASSERT_EQ(box.kept.size(), 4u);
    // The whole frame was queued before the three surviving transfers, and the new answer comes
    // last, so the kept transfers in order give the queue's exact contents.
    std::vector<crypto::Bytes> expected{whole};
    for (std::size_t k = 0; k < 4; ++k) {
        const auto& frames = box.kept[k].sending.frames();
        expected.insert(expected.end(), frames.begin(), frames.end());
    }
    std::vector<crypto::Bytes> queued;
    for (const auto& q : box.queue) queued.push_back(q.body);
    EXPECT_EQ(queued, expected);
    for (const auto& k : box.kept) EXPECT_NE(k.sending.frames(), old_answer);
    EXPECT_EQ(box.kept.back().sending.route().recipient, member);
    EXPECT_EQ(box.kept.back().sending.route().kind, 13);
}

// A connection that blocks in send until let go.
struct BlockingConnection final : relvo_core::device::runtime::Connection {
    // A promise can be set once, so each instance serves a single send.
    std::promise<void> entered;
    std::shared_future<void> go;
    std::vector<std::string>* log;
    Result<void> send(crypto::ByteView) override {
        entered.set_value();
        go.wait();
        // The log has no lock of its own: the gate, held around this send and around the request's
        // callback, keeps the two writes apart.
        log->push_back("sent");
        return {};
    }
};

TEST(Outbox, ReleaseHoldsTheGateAcrossTheSend) {
    au::Authority authority(open_gate());
    FakeBacking backing;
    std::vector<std::string> log;
    std::promise<void> go;
    BlockingConnection conn;
    conn.go = go.get_future().share();
    conn.log = &log;
    auto entered = conn.entered.get_future();
    const ob::Queued frame{crypto::Bytes{1}, pass_of()};
    std::thread loop([&] { must(ob::release(authority, frame, backing, conn)); });
    // Once send is entered, the loop thread already holds the gate, so the request below starts
    // while it is taken.
    entered.wait();
    std::atomic<bool> started = false;
    std::thread request([&] {
        started = true;
        EXPECT_TRUE(authority.release(current(), [&] { log.push_back("request"); }));
    });
    while (!started) std::this_thread::yield();
    // The flag shows just that the thread runs, not that it has reached the gate. The pause gives
    // a release that let go of the gate early time to log "request" first; with the gate held, the
    // order is the same however long this takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    go.set_value();
    loop.join();
    request.join();
    EXPECT_EQ(log, (std::vector<std::string>{"sent", "request"}));

    // A gate closed before the send: the frame is discarded.
    authority.lock()->closed = true;
    // A recording connection, so that an empty list shows the frame was not handed over.
    FakeConnection plain;
    EXPECT_EQ(must(ob::release(authority, frame, backing, plain)), ob::Released::Discarded);
    EXPECT_TRUE(plain.sent.empty());
}

}  // namespace
