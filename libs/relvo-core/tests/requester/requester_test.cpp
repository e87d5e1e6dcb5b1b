/*
 * Plays a requester against scripted approvers, with frames carried by hand and a clock that the
 * tests move themselves. A test usually puts its approvers in the room, opens the request so that
 * they receive it, then carries their answers back; the exchange that follows, up to the close,
 * runs inside that carry. Time matters only when a test adds to the room's now and then ticks or
 * opens the password. Results are read from the requester's counters and outcome, from what each
 * approver recorded, and from the number of frames sent. The last two tests need no room: they
 * check what creation refuses and how an attempt payload is read.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "read_room.hpp"
#include "relvo_core/requester/requester.hpp"

namespace relvo_core::test {
namespace {

using namespace read;
using requester::AttemptPayload;
using requester::Counted;
using requester::Outcome;
using KeySet = std::set<member::KeyBytes>;

// Gives back either the opened password or the error's text, so that one string comparison covers
// success and refusal alike. The index picks which recorded device key tries to open it.
std::string password_opened(Room& room, std::size_t device_key = 0) {
    std::vector<std::uint8_t> out(64);
    auto n = room.requester->open(room.own.context(), records().devices[device_key], room.now, out,
                                  room.rng);
    if (!n) return n.error().debug_string();
    // The buffer is larger than the password, and open reports how many bytes it wrote; only those
    // become the string.
    return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
}

// Follows one request from opening to expiry. The threshold is two and the requester signs too, so
// a single approval is enough.
TEST(Requester, ReadsThePasswordOnceOneApproverSigns) {
    Room room(0);
    Approver a(0, 1, Script::Sign, 1), b(0, 2, Script::Sign, 2);
    room.approvers = {&a, &b};
    room.open_request();
    ASSERT_TRUE(a.request && b.request);
    // The approver's copy must hash to the requester's own digest, and it expires 60 seconds after
    // the request was made.
    EXPECT_EQ(a.request->request.digest(), room.requester->digest());
    EXPECT_EQ(a.request->request.expires, room.now + 60);
    // Needed is 1 and not 2 because the requester's own signature isn't counted as an approval.
    EXPECT_EQ(room.requester->counted(room.own.context()),
              (Counted{.approved = 0, .needed = 1, .declined = 0, .attempt = 1, .signing = false}));
    EXPECT_EQ(password_opened(room), state_text("nothing approved to open"));

    // This one carry takes the attempt through to the close: the signers are member 0, the
    // requester, and member 1, who approved.
    room.carry({a.answer(true)});
    const auto& r = *room.requester;
    EXPECT_EQ(r.outcome().kind, Outcome::Kind::Approved);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.done()->start.signers, room.signers_of({0, 1}));
    EXPECT_EQ(r.attempts(), 1);
    // Both approvers hold the close and find it approved for the signers.
    for (auto* p : {&a, &b}) {
        ASSERT_TRUE(p->outcome);
        EXPECT_EQ(p->outcome->kind, protocol::Outcome::Kind::Approved);
        EXPECT_EQ(p->outcome->members, room.signers_of({0, 1}));
    }
    EXPECT_EQ(password_opened(room), records().password);
    EXPECT_EQ(password_opened(room, 1),
              state_text("this device key isn't the sealed password's recipient"));

    // A later approval changes nothing, and the request stays readable
    // until it expires.
    const auto before = room.sent.size();
    room.carry({b.answer(true)});
    EXPECT_EQ(room.sent.size(), before);
    EXPECT_EQ(r.outcome().kind, Outcome::Kind::Approved);
    // At 59 seconds the password still opens; one second later now equals the expiry time and
    // opening fails. The expiry second itself is therefore already too late, and open notices this
    // without a tick.
    room.now += 59;
    EXPECT_EQ(password_opened(room), records().password);
    room.now += 1;
    EXPECT_EQ(password_opened(room), "Expired");
}

// The first approver spoils the first attempt in one of the ways a signer
// can; the second approver's attempt then reads the password.
TEST(Requester, AnAttemptThatFailsExcludesItsCulpritAndTheNextStarts) {
    // One way to spoil an attempt, with the two facts that differ between the ways: when the
    // attempt ends and whether its signer set is remembered as tried.
    struct Case {
        const char* name;
        Script script;
        bool deadline;  // whether the attempt ends only at its deadline
        bool tried;     // whether its signer set counts as tried
    };
    // Only the bad signature share leaves the set marked as tried. In each of the four cases the
    // culprit is known, so it is excluded either way.
    const std::vector<Case> cases = {
        {"a signature share that doesn't hold", Script::BadShare, false, true},
        {"a piece for another signer set", Script::BadPiece, false, false},
        {"silent in round one", Script::Silent, true, false},
        {"no piece by the deadline", Script::KeepPiece, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new room for each case, because exclusions, tried sets and the attempt count stay with
        // a requester.
        Room room(0);
        Approver a(0, 1, c.script, 1), b(0, 2, Script::Sign, 2);
        room.approvers = {&a, &b};
        room.open_request();
        // A's approval arrives first, so the first attempt is {A}; B's is
        // held while it runs.
        room.carry({a.answer(true), b.answer(true)});
        const auto& r = *room.requester;
        ASSERT_EQ(a.starts.size(), 1u);
        EXPECT_EQ(a.starts[0].signers, room.signers_of({0, 1}));
        // A silent signer can't be told from a slow one before the deadline. At 9 seconds the tick
        // must leave attempt 1 running; at 10 seconds it ends the attempt and blames the signer
        // who sent nothing.
        if (c.deadline) {
            EXPECT_EQ(r.outcome().kind, Outcome::Kind::Open);
            EXPECT_TRUE(r.counted(room.own.context()).signing);
            room.now += 9;
            room.tick();
            EXPECT_EQ(r.attempts(), 1);
            room.now += 1;
            room.tick();
        }
        EXPECT_EQ(r.excluded(), KeySet{fixture::device_key(1)});
        // Tried sets list the approvers' device keys without the requester's own: signers {0, 1}
        // are recorded as just the key of member 1.
        EXPECT_EQ(r.tried(), c.tried ? std::vector<KeySet>{{fixture::device_key(1)}} : std::vector<KeySet>{});
        // The second attempt starts from B's held approval, with no new answer from B.
        EXPECT_EQ(r.attempts(), 2);
        ASSERT_EQ(b.starts.size(), 1u);
        EXPECT_EQ(b.starts[0].signers, room.signers_of({0, 2}));
        EXPECT_EQ(r.outcome().kind, Outcome::Kind::Approved);
        EXPECT_EQ(r.done()->start.signers, room.signers_of({0, 2}));
        // A's approval no longer counts.
        EXPECT_EQ(
            r.counted(room.own.context()),
            (Counted{.approved = 1, .needed = 1, .declined = 0, .attempt = 2, .signing = false}));
        // The password opens just as after a clean first attempt; the failed one leaves nothing
        // behind that gets in the way.
        EXPECT_EQ(password_opened(room), records().password);
    }
}

// Covers a failure without a culprit. Nobody is excluded, yet the same approvers may not be used
// again, so the request waits for another approval or for its expiry.
TEST(Requester, NoUntriedSubsetStartsNothingAndTheRequestExpires) {
    Room room(0);
    // Its round two can't be blamed on anyone: its subset is tried, and it
    // stays usable.
    Approver a(0, 1, Script::Forged, 1), b(0, 2, Script::Sign, 2);
    room.approvers = {&a, &b};
    room.open_request();
    // Only A has approved, so {A} is the one subset there is. Once it has been tried, nothing is
    // left to start.
    room.carry({a.answer(true)});
    const auto& r = *room.requester;
    EXPECT_TRUE(r.excluded().empty());
    EXPECT_EQ(r.tried(), std::vector<KeySet>{{fixture::device_key(1)}});
    EXPECT_FALSE(r.live());
    EXPECT_EQ(r.attempts(), 1);
    // Half the request's life passes and a tick still doesn't retry the tried set.
    room.now += 30;
    room.tick();
    EXPECT_EQ(r.attempts(), 1);
    // A still counts as approved because it wasn't excluded. Approved reaching needed therefore
    // doesn't mean that an attempt is running or will start.
    EXPECT_EQ(r.counted(room.own.context()),
              (Counted{.approved = 1, .needed = 1, .declined = 0, .attempt = 1, .signing = false}));

    const auto before = room.sent.size();
    // Set from the time the request was made, so the checks fall exactly on either side of the
    // expiry: open at 59 seconds, expired at 60.
    room.now = a.request->request.made + 59;
    room.tick();
    EXPECT_EQ(r.outcome().kind, Outcome::Kind::Open);
    room.now += 1;
    room.tick();
    EXPECT_EQ(r.outcome().kind, Outcome::Kind::Expired);
    // No close goes out for an expired request, not even to a fresh hello,
    // and an approval now starts nothing.
    room.carry({b.hello(room.now), b.answer(true)});
    EXPECT_EQ(room.sent.size(), before);
    EXPECT_FALSE(b.close);
    EXPECT_EQ(password_opened(room), state_text("nothing approved to open"));
    // Withdrawing a request that has already ended gives back no frame.
    EXPECT_FALSE(must(room.requester->withdraw(room.own.context(), room.identity(), room.rng)));
}

// Checks the cap on attempts with one approver more than the cap, so that running out of approvers
// can't be what stops the fourth.
TEST(Requester, StartsAtMostThreeAttempts) {
    Room room(2);
    Approver a1(2, 1, Script::Silent, 1), a2(2, 2, Script::Silent, 2), a3(2, 3, Script::Silent, 3),
        a4(2, 4, Script::Sign, 4);
    room.approvers = {&a1, &a2, &a3, &a4};
    room.open_request();
    room.carry({a1.answer(true), a2.answer(true), a3.answer(true), a4.answer(true)});
    // At the top of pass k, attempt k is running with a silent signer. Ten seconds later the tick
    // ends it and starts the next, except in the third pass, where the cap is reached.
    for (std::size_t k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(room.requester->attempts(), k);
        room.now += 10;
        room.tick();
    }
    EXPECT_EQ(room.requester->attempts(), 3);
    EXPECT_FALSE(room.requester->live());
    EXPECT_EQ(room.requester->excluded(), (KeySet{fixture::device_key(1), fixture::device_key(2), fixture::device_key(3)}));
    // The fourth member approved and would sign, but it is never asked to.
    EXPECT_TRUE(a4.starts.empty());
    // Three attempts of 10 seconds and these 30 make 60, the request's whole life, so this tick
    // expires it.
    room.now += 30;
    room.tick();
    EXPECT_EQ(room.requester->outcome().kind, Outcome::Kind::Expired);
}

// A request closes as declined once too few members are left to reach the threshold; the test then
// checks that a closed request stays closed.
TEST(Requester, EnoughDeclinesCloseTheRequest) {
    Room room(0);
    Approver a(0, 1, Script::Sign, 1), b(0, 2, Script::Sign, 2);
    room.approvers = {&a, &b};
    room.open_request();
    const auto& r = *room.requester;

    // One decline leaves two members of three: the threshold of two can
    // still be met.
    room.carry({b.answer(false)});
    EXPECT_EQ(r.outcome().kind, Outcome::Kind::Open);
    EXPECT_EQ(r.counted(room.own.context()).declined, 1u);
    // No change of mind.
    room.carry({b.answer(true)});
    // A member's first answer stands. B declined, so its later approval starts no attempt.
    EXPECT_FALSE(r.live());
    EXPECT_EQ(r.attempts(), 0);

    const auto before = room.sent.size();
    // The second decline leaves only the requester, one member where two are needed. The close
    // goes out as a single frame and names both members who declined.
    room.carry({a.answer(false)});
    ASSERT_EQ(room.sent.size(), before + 1);
    const auto close = room.sent.back();
    EXPECT_EQ(r.outcome(), (Outcome{Outcome::Kind::Declined, room.signers_of({1, 2})}));
    for (auto* p : {&a, &b}) {
        ASSERT_TRUE(p->outcome);
        EXPECT_EQ(p->outcome->kind, protocol::Outcome::Kind::Declined);
        EXPECT_EQ(p->outcome->members, room.signers_of({1, 2}));
    }
    // An approval after the close neither reopens the request nor sends anything.
    room.carry({a.answer(true)});
    EXPECT_EQ(room.sent.size(), before + 1);

    // A fresh hello gets the close again; the same hello again, or one from
    // over a minute ago, gets nothing.
    const auto hello = a.hello(room.now);
    auto resent = must(
        room.requester->receive(hello, room.own.context(), room.identity(), room.now, room.rng));
    // The resent close is the same frame byte for byte, not a newly sealed one.
    EXPECT_EQ(resent, Frames{close});
    EXPECT_TRUE(must(room.requester->receive(hello, room.own.context(), room.identity(), room.now,
                                             room.rng))
                    .empty());
    EXPECT_TRUE(must(room.requester->receive(b.hello(room.now - 61), room.own.context(),
                                             room.identity(), room.now, room.rng))
                    .empty());
    // Withdrawing gives no frame here either, and the outcome stays Declined instead of turning
    // into Withdrawn.
    EXPECT_FALSE(must(room.requester->withdraw(room.own.context(), room.identity(), room.rng)));
    EXPECT_EQ(r.outcome().kind, Outcome::Kind::Declined);
    EXPECT_EQ(password_opened(room), state_text("nothing approved to open"));
}

// An answer sealed by someone other than its signer, or under the other
// kind, counts for nothing: no approval, no decline, no attempt, and the
// member's real answer still counts afterwards.
TEST(Requester, AnAnswerThatDoesntMatchItsEnvelopeCountsForNothing) {
    using Kind = protocol::MessageKind;
    struct Case {
        const char* name;
        // A function and not a ready frame, because the answer has to come from the approver that
        // each case creates in its own room.
        std::function<crypto::Bytes(Approver&)> frame;
    };
    // The first case changes the sealing member, from 1 to 2. The other two keep the right member
    // and change only the kind, one in each direction.
    const Case cases[] = {
        {"an approval sealed by another member",
         [](Approver& a) { return resealed(a.answer(true), 0, 2); }},
        {"an approval sent as a decline",
         [](Approver& a) { return resealed(a.answer(true), 0, 1, Kind::Decline); }},
        {"a decline sent as an approval",
         [](Approver& a) { return resealed(a.answer(false), 0, 1, Kind::Approval); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Room room(0);
        Approver a(0, 1, Script::Sign, 1), b(0, 2, Script::Sign, 2);
        room.approvers = {&a, &b};
        room.open_request();
        const auto& r = *room.requester;
        // Taken before the bad frame, so the comparison covers every counter at once.
        const auto counted = r.counted(room.own.context());
        const auto before = room.sent.size();

        room.carry({c.frame(a)});
        EXPECT_EQ(r.counted(room.own.context()), counted);
        EXPECT_EQ(room.sent.size(), before);
        EXPECT_FALSE(r.live());
        EXPECT_EQ(r.outcome().kind, Outcome::Kind::Open);

        // The real answer must go all the way to Approved. If the bad frame had been noted as A's
        // answer, this one would be ignored, since a member can't change its mind.
        room.carry({a.answer(true)});
        EXPECT_EQ(r.outcome().kind, Outcome::Kind::Approved);
        ASSERT_TRUE(r.done());
        EXPECT_EQ(r.done()->start.signers, room.signers_of({0, 1}));
    }
}

// The approver isn't in the room when the request goes out, so it has missed it, and its hello is
// the only way it gets a copy.
TEST(Requester, AHelloWhileOpenGetsTheRequestAgain) {
    Room room(0);
    Approver a(0, 1, Script::Sign, 1);
    room.open_request();
    // receive returns the frames to send and leaves the sending to its caller, so the approver has
    // no request until the frame is carried below.
    auto again = must(room.requester->receive(a.hello(room.now), room.own.context(),
                                              room.identity(), room.now, room.rng));
    ASSERT_EQ(again.size(), 1u);
    room.approvers = {&a};
    room.carry(again);
    ASSERT_TRUE(a.request);
    EXPECT_EQ(a.request->request.digest(), room.requester->digest());

    // Withdrawn: the close goes to every other member, once.
    auto withdrawn = must(room.requester->withdraw(room.own.context(), room.identity(), room.rng));
    // withdraw also hands its close to the caller; the other members learn of it only once that
    // frame is carried.
    ASSERT_TRUE(withdrawn);
    room.carry({*withdrawn});
    EXPECT_EQ(room.requester->outcome().kind, Outcome::Kind::Withdrawn);
    ASSERT_TRUE(a.outcome);
    EXPECT_EQ(a.outcome->kind, protocol::Outcome::Kind::Withdrawn);
    EXPECT_FALSE(must(room.requester->withdraw(room.own.context(), room.identity(), room.rng)));
}

// Checks that bad input is refused when a request is created, before anything is sent.
TEST(Requester, CreateRefusesWhatNoDeviceWouldAnswer) {
    const AtHead own(0, 0);
    const AtHead other(0, 2);
    crypto::DeterministicRandom rng(1);
    // One byte over the limit of 4,096 for a field.
    const std::string long_field(4'097, 'f');
    // Each half fits the limit alone, but joined with the comma they make 2,100 + 1 + 2,100 =
    // 4,201 bytes, so a different check refuses them.
    const std::string first(2'100, 'f');
    const std::string second(2'100, 's');
    // The byte 0xff can't occur in UTF-8. The escape ends before the i, which isn't a hex digit.
    const std::string not_utf8 = "Log\xffin";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const AtHead* at;
        std::size_t device;
        std::string error;
    };
    // The last two cases differ in how far they get: secret 1 doesn't belong to the member at own,
    // while secret 2 does match the member at other, which then fails for having no sealed copy.
    const std::vector<Case> cases = {
        {"a field name of 4,097 bytes",
         {"item", "get", "Login", "--fields", long_field},
         &own,
         0,
         "Malformed(\"field too long\")"},
        {"two fields that join to over 4,096 bytes",
         {"item", "get", "Login", "--fields", first + "," + second},
         &own,
         0,
         "Malformed(\"a read our op would refuse\")"},
        {"an item that isn't UTF-8",
         {"item", "get", not_utf8, "--fields", "password"},
         &own,
         0,
         "Malformed(\"text is not UTF-8\")"},
        {"another device's identity",
         {"read", "op://Private/Login/password"},
         &own,
         1,
         state_text("this identity isn't this head's member")},
        {"a device without a sealed copy",
         {"read", "op://Private/Login/password"},
         &other,
         2,
         state_text("this device isn't a recipient")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing has to succeed, so that the error compared below comes from create and not from
        // the parser.
        auto action = action::parse(c.args);
        ASSERT_TRUE(action) << action.error().text();
        EXPECT_EQ(error_of(Requester::create(c.at->context(), *action, {"agent", "/", {}},
                                             fixture::group().secret(c.device), 1'000, rng)),
                  c.error);
    }
}

// Checks the payload's layout: a 32-byte id, a 4-byte length, then that many bytes and nothing
// after them.
TEST(Requester, AttemptPayloadReader) {
    const crypto::ByteArray<32> id{};
    const auto payload = requester::piece_payload(id, crypto::Bytes{1, 2, 3});
    // 32 bytes of id, 4 of length and 3 of data.
    EXPECT_EQ(payload.size(), 39u);
    const auto read = must(AttemptPayload::read(payload));
    EXPECT_EQ(read.bytes, (crypto::Bytes{1, 2, 3}));

    auto over = requester::piece_payload(id, {});
    // Sets the length field to 0x00010001, or 65,537, one over the cap. No data follows, so the
    // expected error also shows that the cap is checked before the bytes left.
    over[32] = 0x00, over[33] = 0x01, over[34] = 0x00, over[35] = 0x01;
    // 35 bytes end one short of a whole length field. The second case says 3 bytes but holds 2.
    const std::vector<ReadCase> cases = {
        {"35 bytes", crypto::Bytes(35, 0), "Malformed(\"truncated\")"},
        {"fewer bytes than the length", crypto::Bytes(payload.begin(), payload.end() - 1),
         "Malformed(\"truncated\")"},
        {"a length over 65,536", over, "Malformed(\"field too long\")"},
        {"a byte after",
         [&] {
             auto b = payload;
             b.push_back(0);
             return b;
         }(),
         "Malformed(\"trailing bytes\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(AttemptPayload::read(c.bytes)), c.error);
    }
}

}  // namespace
}  // namespace relvo_core::test
