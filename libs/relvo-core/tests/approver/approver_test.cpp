/*
 * Runs member devices' approvers against the library's requester, with seeded random numbers and a
 * clock the tests set by hand. In a LiveRoom, frames pass between the requester and the Members: a
 * request is asked about, an answer leads to a signing attempt, and a close ends it and lets the
 * requester open the secret. Other tests hand frames straight to one approver to reach its limits,
 * time windows and refusals. An approver must have taken in a request before it can approve or
 * decline it, and must have approved it before a start for it is of use.
 */
#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "read_room.hpp"
#include "relvo_core/approver/approver.hpp"
#include "relvo_core/requester/requester.hpp"

namespace relvo_core::test {
namespace {

using namespace read;
using approver::AttemptTag;
using approver::Events;
using requester::Outcome;

// Keeps the events of one type in their order and drops the rest, so a test can count, say, the
// Asked events whatever else came with them. No match gives an empty vector.
template <class T>
std::vector<T> only(const Events& events) {
    std::vector<T> out;
    for (const auto& e : events)
        if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
    return out;
}

// Success is "ok" even when the event list is empty, so a frame that is ignored reads differently
// from one that is refused.
std::string text_of(const Result<Events>& r) {
    return r ? "ok" : r.error().debug_string();
}

// Needs the public head and the size cap but no device's secret, so it can classify a frame
// whoever its readers are. A frame that fails the check under head 0 gives nullopt.
std::optional<protocol::MessageKind> kind_of(crypto::ByteView frame) {
    static const AtHead h(0, 0);
    const head::PublicHead* heads[] = {&h.head.public_()};
    auto m = protocol::Checked::read_within(frame, heads, requester::kFrameCap);
    if (!m) return std::nullopt;
    return m->kind();
}

// A member device running the approver, in the room of a requester.
struct Member {
    // What this device holds of head 0: the head itself and the record that is passed to the
    // approver with each frame.
    AtHead at;
    std::size_t device;
    approver::Approver approver;
    // Seeded for each member, so a run repeats exactly while two members given different seeds
    // draw different numbers.
    crypto::DeterministicRandom rng;
    // Requests in the order they were asked about. approve and decline answer the last one, so a
    // test picks another by overwriting this list.
    std::vector<request::Request> asked;
    // Frames the approver asked to send on receiving something, including those held back by
    // drop_attempt_frames. Answers returned by approve and decline aren't in it.
    std::vector<approver::Send> sent;
    std::vector<protocol::Outcome> closed;
    // Joins attempts but lets none of its attempt frames leave.
    bool drop_attempt_frames = false;
    // Closes don't reach it.
    bool deaf_to_closes = false;

    // The parameter hides the field of the same name, so `at` is built from the argument although
    // the field is initialized after it.
    Member(std::size_t device, std::uint64_t seed) : at(0, device), device(device), rng(seed) {}

    const member::MemberSecret& identity() const { return fixture::group().secret(device); }

    // Delivers one frame, sorts the resulting events into the lists above and returns the frames
    // that really leave for the room.
    Frames take(crypto::ByteView frame, std::uint64_t now) {
        // Returns before the approver sees the frame, so its state stays as it was before the
        // close.
        if (deaf_to_closes && kind_of(frame) == protocol::MessageKind::Close) return {};
        Frames out;
        // receive gives plain events and hides refusals; tests that need the error text call
        // handle instead.
        for (auto& e : approver.receive(frame, at.head, at.record, identity(), now, rng)) {
            if (auto* a = std::get_if<approver::Asked>(&e)) asked.push_back(a->request);
            if (auto* c = std::get_if<approver::Closed>(&e)) closed.push_back(c->outcome);
            if (auto* s = std::get_if<approver::Send>(&e)) {
                sent.push_back(*s);
                // The first tag byte is 1 for an attempt's frames and 0 for an answer, so holding
                // attempts back still lets a re-sent answer out. The frame was already recorded in
                // sent.
                if (!(drop_attempt_frames && s->tag[0] == 1)) out.push_back(s->frame);
            }
        }
        return out;
    }

    // Needs at least one entry in asked, since back() on an empty vector is undefined. The frame
    // is only returned: the test has to carry it into the room, and may do so late.
    Result<crypto::Bytes> approve(std::uint64_t now) {
        return approver.approve(asked.back().digest(),
                                must(head::Head::load(fixture::group().stored(0, device))),
                                at.record, identity(), now, rng);
    }
    Result<crypto::Bytes> decline(std::uint64_t now) {
        return approver.decline(asked.back().digest(), at.head, identity(), now, rng);
    }
};

// The requester (device 0 of head 0) and its member devices in one room.
struct LiveRoom : BasicRoom<Member> {
    LiveRoom() : BasicRoom(0, 900) {}

    // Gives the opened text or the error's text, so one string comparison covers both. The buffer
    // holds 64 bytes and n says how many were written; the rest is cut off.
    std::string opened() {
        std::vector<std::uint8_t> out(64);
        auto n = requester->open(own.context(), records().devices[0], now, out, rng);
        if (!n) return n.error().debug_string();
        return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
    }
};

// The approval digest built here from its published layout, not through
// the library's own function.
crypto::ByteArray<32> approval_digest_by_hand(const crypto::ByteArray<32>& group_key,
                                              const request::Request& r,
                                              const protocol::Start& start) {
    const std::string_view label = "pelu/signing-intent/approval/v1";
    const std::string_view domain = "relvo.v1.approval-intent";
    // The label goes in without a length, unlike the domain below.
    crypto::Bytes m(label.begin(), label.end());
    m.insert(m.end(), group_key.begin(), group_key.end());
    // The domain's length as two bytes, high byte first. The domain has 24 characters, so these
    // are 00 18; the constant zero holds for lengths under 256.
    m.push_back(0);
    m.push_back(static_cast<std::uint8_t>(domain.size()));
    m.insert(m.end(), domain.begin(), domain.end());
    const auto digest = r.digest();
    m.insert(m.end(), digest.begin(), digest.end());
    m.insert(m.end(), r.head.begin(), r.head.end());
    // Eight bytes, most significant first: the shift runs from 56 down to 0. An expiry of
    // 1700000060 becomes 00 00 00 00 65 53 f1 3c.
    for (int i = 7; i >= 0; --i) m.push_back(static_cast<std::uint8_t>(r.expires >> (8 * i)));
    m.insert(m.end(), start.attempt.begin(), start.attempt.end());
    const auto start_digest = start.digest();
    m.insert(m.end(), start_digest.begin(), start_digest.end());
    return crypto::sha256(m);
}

bool libsecp256k1_verifies(const crypto::ByteArray<32>& xonly, const crypto::ByteArray<32>& msg,
                           const crypto::ByteArray<64>& sig) {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    secp256k1_xonly_pubkey pk;
    // The `&&` keeps verification from using a key that didn't parse. The result is stored first
    // so that the context is destroyed on both outcomes.
    const bool ok = secp256k1_xonly_pubkey_parse(ctx, &pk, xonly.data()) == 1 &&
                    secp256k1_schnorrsig_verify(ctx, sig.data(), msg.data(), msg.size(), &pk) == 1;
    secp256k1_context_destroy(ctx);
    return ok;
}

// The whole path without trouble. Two signatures are needed and the requester, device 0, supplies
// one itself, so a single approval is enough and device 2 never has to answer.
TEST(Approver, TwoOfThreeReadIsApprovedSignedAndOpened) {
    LiveRoom room;
    Member one(1, 11), two(2, 12);
    room.approvers = {&one, &two};
    room.open_request();
    ASSERT_EQ(one.asked.size(), 1u);
    ASSERT_EQ(two.asked.size(), 1u);
    EXPECT_EQ(one.asked[0].digest(), room.requester->digest());
    EXPECT_EQ(two.asked[0], one.asked[0]);

    // One answer sets off the rest within this call: the start, both rounds, the piece and the
    // close.
    room.carry({must(one.approve(room.now))});

    const auto& r = *room.requester;
    ASSERT_EQ(r.outcome().kind, Outcome::Kind::Approved);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.done()->start.signers, room.signers_of({0, 1}));
    // Device 1 sent its round one, its round two and its piece, all under
    // the attempt's tag; device 2 took no part.
    ASSERT_EQ(one.sent.size(), 3u);
    for (const auto& s : one.sent) {
        EXPECT_EQ(s.tag, approver::attempt_tag(r.done()->start.attempt));
        // An attempt's frames have ten seconds, far less than the sixty of the request itself. The
        // clock hasn't moved here, so room.now is still the time of the start.
        EXPECT_EQ(s.deadline, room.now + 10);
    }
    EXPECT_EQ(kind_of(one.sent.back().frame), protocol::MessageKind::Piece);
    EXPECT_TRUE(two.sent.empty());
    // Device 2 didn't sign, but the close reaches it too, so it drops the pending request and
    // remembers it as closed.
    for (auto* m : {&one, &two}) {
        ASSERT_EQ(m->closed.size(), 1u);
        EXPECT_EQ(m->closed[0].kind, protocol::Outcome::Kind::Approved);
        EXPECT_EQ(m->closed[0].request, r.digest());
        EXPECT_EQ(m->closed[0].members, room.signers_of({0, 1}));
        EXPECT_TRUE(m->approver.pending().empty());
        EXPECT_TRUE(m->approver.approvals().empty());
        EXPECT_TRUE(m->approver.closed().contains(r.digest()));
    }

    // The group signature the close carries, checked by the library and,
    // independently, by libsecp256k1 under the taproot output key.
    const auto& package = room.own.head.public_().package();
    // Two keys are in play. The group key goes into the signed digest and into the library's own
    // check, while libsecp256k1 must be given the output key derived further down, under which the
    // signature verifies.
    const auto group_key = must(head::x_only(package));
    const auto signature = *r.done()->attempt.signature()->serialize();
    const auto fields = protocol::intent_fields(r.request().request, r.done()->start);
    EXPECT_TRUE(
        pelu_sessions::sessions::signing::verify_approval_signature(group_key, fields, signature));
    const auto message = approval_digest_by_hand(group_key, r.request().request, r.done()->start);
    const auto output_key = must(request::record_key(package)).x_only();
    EXPECT_TRUE(libsecp256k1_verifies(output_key, message, signature));
    // One flipped bit must make the check fail, which shows that the success above depends on the
    // message.
    auto wrong = message;
    wrong[0] ^= 1;
    EXPECT_FALSE(libsecp256k1_verifies(output_key, wrong, signature));

    EXPECT_EQ(room.opened(), records().password);
}

// Device 0 needs one other signer. After one decline there is still a candidate left, so the read
// stays open; after two there is none, and it ends as declined.
TEST(Approver, DeclinesEndTheReadOrLeaveItToTheApprover) {
    {  // both decline: the second decline ends the request
        LiveRoom room;
        Member one(1, 21), two(2, 22);
        room.approvers = {&one, &two};
        room.open_request();
        room.carry({must(one.decline(room.now))});
        EXPECT_EQ(room.requester->outcome().kind, Outcome::Kind::Open);
        room.carry({must(two.decline(room.now))});
        EXPECT_EQ(room.requester->outcome().kind, Outcome::Kind::Declined);
        for (auto* m : {&one, &two}) {
            ASSERT_EQ(m->closed.size(), 1u);
            EXPECT_EQ(m->closed[0].kind, protocol::Outcome::Kind::Declined);
            // In a declined outcome the members are those who declined; in an approved one they
            // are the signers.
            EXPECT_EQ(m->closed[0].members, room.signers_of({1, 2}));
            EXPECT_TRUE(m->approver.approvals().empty());
        }
        // Without an approval, opening gives an error and no part of the secret.
        EXPECT_EQ(room.opened(), state_text("nothing approved to open"));
    }
    {  // one declines, one approves; the decline arrives after the close
        LiveRoom room;
        Member one(1, 31), two(2, 32);
        room.approvers = {&one, &two};
        room.open_request();
        // Made while the request is still open, but carried only after the close, like an answer
        // that was slow on its way.
        const auto late = must(one.decline(room.now));
        room.carry({must(two.approve(room.now))});
        ASSERT_EQ(room.requester->outcome().kind, Outcome::Kind::Approved);
        EXPECT_EQ(room.requester->done()->start.signers, room.signers_of({0, 2}));
        // The count is taken before the late decline goes in; an unchanged count afterwards shows
        // that nobody replied to it.
        const auto sent = room.sent.size();
        room.carry({late});
        EXPECT_EQ(room.sent.size(), sent);
        EXPECT_EQ(room.requester->outcome().kind, Outcome::Kind::Approved);
        // Device 1 wanted to decline, yet it hears the same approved outcome as the others.
        EXPECT_EQ(one.closed.at(0).kind, protocol::Outcome::Kind::Approved);
        EXPECT_EQ(room.opened(), records().password);
    }
}

// At t0 device 1 approves and attempt one starts with devices 0 and 1, but its frames never leave.
// At t0+2 device 2 approves and has to wait. At t0+10 the attempt runs out, device 1 is excluded,
// and attempt two with devices 0 and 2 succeeds.
TEST(Approver, ASilentSignerIsPassedOverForTheNextAttempt) {
    LiveRoom room;
    Member one(1, 41), two(2, 42);
    one.drop_attempt_frames = true;
    room.approvers = {&one, &two};
    const auto t0 = room.now;
    room.open_request();
    room.carry({must(one.approve(room.now))});
    room.now += 2;
    room.carry({must(two.approve(room.now))});
    ASSERT_TRUE(room.requester->live());
    // The second approval doesn't disturb the running attempt, whose signers stay the same.
    EXPECT_EQ(room.requester->live()->start.signers, room.signers_of({0, 1}));
    // From device 1's own side the attempt is in progress: it has joined and produced frames, and
    // can't tell that they were lost.
    EXPECT_TRUE(one.approver.approvals().begin()->second.active);
    EXPECT_EQ(room.requester->outcome().kind, Outcome::Kind::Open);

    // Exactly the deadline, not a second later: an attempt is over as soon as the clock reaches
    // it.
    room.now = t0 + 10;
    room.tick();
    EXPECT_TRUE(room.requester->excluded().contains(fixture::device_key(1)));
    ASSERT_EQ(room.requester->outcome().kind, Outcome::Kind::Approved);
    EXPECT_EQ(room.requester->done()->start.signers, room.signers_of({0, 2}));
    EXPECT_EQ(room.requester->attempts(), 2);
    // The second attempt still fell within the request's own sixty seconds.
    EXPECT_LT(room.now, t0 + 60);
    for (auto* m : {&one, &two}) EXPECT_EQ(m->closed.at(0).members, room.signers_of({0, 2}));
    EXPECT_EQ(room.opened(), records().password);
}

// Requests of device 0 at head 0, and the frames that carry them.
struct Made {
    // Kept beside the frame so that a test can ask for the digest or withdraw the request later.
    requester::Requester requester;
    crypto::Bytes frame;
};

// Each call draws fresh values from rng, so requests made with the same arguments at the same
// second still count as different ones. The parse result is dereferenced unchecked, which holds
// because this command is an accepted one.
Made make_request(std::uint64_t now, crypto::RandomSource& rng) {
    const AtHead own(0, 0);
    const std::vector<std::string> args = {"read", "op://Private/Login/password"};
    auto made = must(requester::Requester::create(
        own.context(), *action::parse(args), {"/usr/local/bin/agent", "/home/agent", {"launchd"}},
        fixture::group().secret(0), now, rng));
    return {std::move(made.first), std::move(made.second)};
}

// Withdraws the request at its requester, which changes `made`, and returns the close frame that
// tells the approvers.
crypto::Bytes withdrawn(Made& made, crypto::RandomSource& rng) {
    const AtHead own(0, 0);
    return *must(made.requester.withdraw(own.context(), fixture::group().secret(0), rng));
}

// A start of device 0 for itself and device 1, sealed to device 1.
crypto::Bytes start_frame(const protocol::Digest& digest, const approver::AttemptId& attempt,
                          crypto::RandomSource& rng) {
    const AtHead own(0, 0);
    const auto& id = own.head.public_().state_id();
    // The caller chooses the attempt id, so a test can build several starts for one request or
    // look for a given attempt afterwards.
    auto start =
        must(protocol::Start::sign(digest, id, attempt, {fixture::device_key(0), fixture::device_key(1)}, fixture::group().secret(0)));
    const member::KeyBytes readers[] = {fixture::device_key(1)};
    // The envelope names the same head and request digest as the signed start inside it.
    return must(protocol::seal_within(
        protocol::make_context(protocol::MessageKind::Start, id, digest), readers,
        start.to_bytes(), fixture::group().secret(0), requester::kFrameCap, rng));
}

// Two limits are reached here: sixteen pending requests on a device, and three starts for one
// request.
TEST(Approver, RequestsAndStartsStayWithinTheirBounds) {
    crypto::DeterministicRandom rng(60);
    std::uint64_t now = 1'700'000'000;
    Member one(1, 61);
    // Uses handle, so that a refusal's text can be compared; Member::take isn't involved and asked
    // stays empty.
    const auto handle = [&](const crypto::Bytes& frame) {
        return one.approver.handle(frame, one.at.head, one.at.record, one.identity(), now, one.rng);
    };

    std::vector<Made> made;
    for (int i = 0; i < 17; ++i) made.push_back(make_request(now, rng));
    for (int i = 0; i < 16; ++i) ASSERT_EQ(only<approver::Asked>(*handle(made[i].frame)).size(), 1u);
    EXPECT_EQ(text_of(handle(made[16].frame)), "Busy");
    EXPECT_EQ(one.approver.pending().size(), 16u);
    // receive turns the same Busy refusal into an empty event list.
    EXPECT_TRUE(one.approver.receive(made[16].frame, one.at.head, one.at.record, one.identity(),
                                     now, one.rng)
                    .empty());
    // The same request again while pending asks again.
    const auto again = *handle(made[3].frame);
    ASSERT_EQ(only<approver::Asked>(again).size(), 1u);
    EXPECT_EQ(only<approver::Asked>(again)[0].request, made[3].requester.request().request);

    // Answered: the request again re-sends the kept answer, byte for byte.
    one.asked = {made[0].requester.request().request};
    // Answers made[0], because asked was just set by hand to hold that request alone.
    const auto answer = must(one.approve(now));
    EXPECT_EQ(must(one.approve(now)), answer);
    // The first answer stands: a decline after an approval returns the approval's frame.
    EXPECT_EQ(must(one.decline(now)), answer);
    const auto resent = *handle(made[0].frame);
    ASSERT_EQ(resent.size(), 1u);
    const auto send = std::get<approver::Send>(resent[0]);
    EXPECT_EQ(send.frame, answer);
    EXPECT_EQ(send.digest, made[0].requester.digest());
    // An answer may be sent until the request expires, sixty seconds after it was made.
    EXPECT_EQ(send.deadline, now + 60);
    EXPECT_EQ(send.tag[0], 0);

    // Starts: three accepted, a repeat ignored, a fourth refused.
    const auto digest = made[0].requester.digest();
    std::vector<approver::AttemptId> ids;
    std::vector<crypto::Bytes> starts;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(rng.array<32>());
        starts.push_back(start_frame(digest, ids.back(), rng));
    }
    for (int i = 0; i < 3; ++i) {
        const auto events = *handle(starts[i]);
        ASSERT_EQ(events.size(), 1u) << i;
        EXPECT_EQ(std::get<approver::Send>(events[0]).deadline, now + 10);
    }
    // A repeated start is recognized before the limit is applied. Three are already held, yet this
    // gives no events and no error, while a new fourth one is refused.
    EXPECT_EQ(handle(starts[2])->size(), 0u);
    EXPECT_EQ(text_of(handle(starts[3])), state_text("too many attempts"));
    // The newest start replaced the active attempt.
    const auto& approval = one.approver.approvals().at(digest);
    // Replaced starts stay counted, and that is how the fourth is noticed although one attempt at
    // most is active.
    EXPECT_EQ(approval.starts.size(), 3u);
    ASSERT_TRUE(approval.active);
    EXPECT_EQ(approval.active->start.attempt, ids[2]);

    // Closed: the request is then ignored, even while it would be pending.
    auto close = withdrawn(made[5], rng);
    // made[5] is still pending and unanswered, so the close has to remove it from there.
    const auto closed = *handle(close);
    ASSERT_EQ(only<approver::Closed>(closed).size(), 1u);
    EXPECT_EQ(only<approver::Closed>(closed)[0].outcome.kind, protocol::Outcome::Kind::Withdrawn);
    EXPECT_FALSE(one.approver.pending().contains(made[5].requester.digest()));
    // Taken without an error but with no events: the user isn't asked again about a closed
    // request.
    EXPECT_EQ(text_of(handle(made[5].frame)), "ok");
    EXPECT_TRUE(handle(made[5].frame)->empty());
    EXPECT_FALSE(one.approver.pending().contains(made[5].requester.digest()));
}

// Whether a frame may still leave, through a request's life at device 1.
TEST(Approver, PermitsFramesOnlyWhileTheirRequestOrAttemptLasts) {
    struct Row {
        const char* tag;  // "answer", "attempt" (the first), "new" (a later one)
        std::uint64_t at;  // seconds after the request was made
        bool permitted;
    };
    // Asks permits about each row at t0 plus its offset. A tag other than "answer" or "attempt"
    // means the later attempt, so "new" selects that id.
    const auto check = [](const char* state, const Member& m, const protocol::Digest& digest,
                          std::uint64_t t0, const approver::AttemptId& first,
                          const approver::AttemptId& later, std::vector<Row> rows) {
        for (const auto& row : rows) {
            const std::string tag = row.tag;
            const AttemptTag t = tag == "answer"    ? approver::answer_tag()
                                 : tag == "attempt" ? approver::attempt_tag(first)
                                                    : approver::attempt_tag(later);
            EXPECT_EQ(m.approver.permits(digest, t, t0 + row.at), row.permitted)
                << state << ": " << row.tag << " at +" << row.at;
        }
    };

    {  // an attempt whose frames don't leave stays active until its deadline
        LiveRoom room;
        Member one(1, 81);
        one.drop_attempt_frames = true;
        room.approvers = {&one};
        const auto t0 = room.now;
        room.open_request();
        const auto digest = room.requester->digest();
        // Made but not yet carried, so the next check sees the device after its answer and before
        // a start has come.
        const auto answer = must(one.approve(room.now));
        const approver::AttemptId none{};
        // The answer may leave at second 59 and no longer at 60. No start has arrived, so an
        // attempt's frames are refused.
        check("answered", one, digest, t0, none, none,
              {{"answer", 0, true}, {"answer", 59, true}, {"answer", 60, false},
               {"attempt", 0, false}});
        room.carry({answer});
        ASSERT_TRUE(room.requester->live());
        // The dropped frames keep the requester's attempt unfinished, so its id can still be read
        // from live().
        const auto first = room.requester->live()->start.attempt;
        ASSERT_TRUE(one.approver.approvals().at(digest).active);
        check("active", one, digest, t0, first, none,
              {{"answer", 0, true}, {"attempt", 0, true}, {"attempt", 9, true},
               {"attempt", 10, false}, {"new", 0, false}});
    }
    {  // after the piece, the attempt's frames may leave until its deadline
        LiveRoom room;
        Member one(1, 82);
        // Without this the close would arrive within carry and erase the approval that the next
        // checks look at.
        one.deaf_to_closes = true;
        room.approvers = {&one};
        const auto t0 = room.now;
        room.open_request();
        const auto digest = room.requester->digest();
        room.carry({must(one.approve(room.now))});
        ASSERT_EQ(room.requester->outcome().kind, Outcome::Kind::Approved);
        const auto first = room.requester->done()->start.attempt;
        const auto& approval = one.approver.approvals().at(digest);
        // Sending the piece ends the active attempt, but piece_sent remains, and the frames
        // already made may go out until the same deadline.
        EXPECT_FALSE(approval.active);
        ASSERT_TRUE(approval.piece_sent);
        const approver::AttemptId later{7};
        check("piece sent", one, digest, t0, first, later,
              {{"answer", 0, true}, {"attempt", 0, true}, {"attempt", 9, true},
               {"attempt", 10, false}, {"new", 0, false}});

        // A new start clears the sent piece: only the new attempt may leave.
        crypto::DeterministicRandom rng(83);
        // The device hasn't heard the close, so it still accepts a start for this request and
        // replies with one frame.
        EXPECT_EQ(one.take(start_frame(digest, later, rng), room.now).size(), 1u);
        EXPECT_FALSE(one.approver.approvals().at(digest).piece_sent);
        check("restarted", one, digest, t0, first, later,
              {{"attempt", 0, false}, {"new", 0, true}, {"new", 10, false}});

        // Closed: nothing of the request leaves.
        one.deaf_to_closes = false;
        // The last frame in the room is the close that this device missed; it is delivered again
        // now that it listens.
        one.take(room.sent.back(), room.now);
        ASSERT_EQ(one.closed.size(), 1u);
        check("closed", one, digest, t0, first, later,
              {{"answer", 0, false}, {"attempt", 0, false}, {"new", 0, false}});
    }
}

// A request of device 0 sealed to device 1, made from a changed copy.
crypto::Bytes request_frame(request::Request r, crypto::RandomSource& rng) {
    const AtHead own(0, 0);
    const auto& id = own.head.public_().state_id();
    // Signed anew by device 0 after the change, so the signature and digest fit the altered
    // request and a refusal must come from its content.
    auto signed_request = must(protocol::SignedRequest::sign(r, fixture::group().secret(0)));
    const member::KeyBytes readers[] = {fixture::device_key(1)};
    return must(protocol::seal_within(
        protocol::make_context(protocol::MessageKind::Request, id, r.digest()), readers,
        signed_request.to_bytes(), fixture::group().secret(0), requester::kFrameCap, rng));
}

TEST(Approver, ApprovingRefusesWhatItCannotStandBehind) {
    crypto::DeterministicRandom rng(90);
    const std::uint64_t now = 1'700'000'000;
    Member one(1, 91);
    const auto take = [&](const crypto::Bytes& frame) { return one.take(frame, now); };
    // The head is always device 1's while the secret is the caller's choice, so passing device 2
    // pairs a share with the wrong identity.
    const auto approve_as = [&](const protocol::Digest& digest, std::size_t device,
                                std::uint64_t at) -> std::string {
        auto r = one.approver.approve(digest, must(head::Head::load(fixture::group().stored(0, 1))),
                                      one.at.record, fixture::group().secret(device), at, one.rng);
        return r ? "frame" : r.error().debug_string();
    };

    auto made = make_request(now, rng);
    const auto digest = made.requester.digest();
    auto wrong = made.requester.request().request;
    // One changed bit in the sealed opening gives the request another digest. It is taken in as a
    // second pending request, and the damage shows only on approval.
    wrong.opening->sealed[0] ^= 1;
    take(made.frame);
    take(request_frame(wrong, rng));
    ASSERT_EQ(one.approver.pending().size(), 2u);

    // A digest that isn't pending gets the same "Expired" as one whose time has passed.
    EXPECT_EQ(approve_as(protocol::Digest{}, 1, now), "Expired");
    EXPECT_EQ(approve_as(digest, 2, now), state_text("this share isn't this identity's"));
    EXPECT_EQ(approve_as(wrong.digest(), 1, now), "WrongSealed");
    EXPECT_EQ(approve_as(digest, 1, now + 60), "Expired");  // expired meanwhile
    // Both requests were made at `now`, so the attempt to approve at +60 clears the altered one
    // too.
    EXPECT_TRUE(one.approver.pending().empty());
    // The clock is back at `now`, but the request is gone and stays unanswerable.
    EXPECT_EQ(one.approver.decline(digest, one.at.head, one.identity(), now, one.rng)
                  .error()
                  .debug_string(),
              "Expired");

    // Forgetting a request doesn't let it be answered twice.
    auto again = make_request(now, rng);
    take(again.frame);
    EXPECT_EQ(approve_as(again.requester.digest(), 1, now), "frame");
    // Drops the approval, so the request is asked about again. Approving it still fails as
    // replayed: the memory of the answer isn't kept in approvals().
    one.approver.forget(again.requester.digest());
    EXPECT_TRUE(one.approver.approvals().empty());
    ASSERT_EQ(only<approver::Asked>(one.approver.receive(again.frame, one.at.head, one.at.record,
                                                         one.identity(), now, one.rng))
                  .size(),
              1u);
    EXPECT_EQ(approve_as(again.requester.digest(), 1, now), "Replayed");
}

// A request, a start or a close comes from the requester that signed it;
// the same message relayed by another member is refused.
TEST(Approver, RefusesWhatAnotherMemberRelays) {
    crypto::DeterministicRandom rng(100);
    const std::uint64_t now = 1'700'000'000;
    Member one(1, 101);
    const auto handle = [&](const crypto::Bytes& frame) {
        return one.approver.handle(frame, one.at.head, one.at.record, one.identity(), now, one.rng);
    };
    auto made = make_request(now, rng);
    const auto digest = made.requester.digest();
    EXPECT_EQ(text_of(handle(resealed(made.frame, 1, 2))),
              state_text("a request that doesn't match its envelope"));
    // A refused copy leaves nothing behind, so the genuine request can still be asked about below.
    EXPECT_TRUE(one.approver.pending().empty());

    ASSERT_EQ(only<approver::Asked>(*handle(made.frame)).size(), 1u);
    one.asked = {made.requester.request().request};
    must(one.approve(now));
    const auto start = start_frame(digest, rng.array<32>(), rng);
    EXPECT_EQ(text_of(handle(resealed(start, 1, 2))),
              state_text("a start from someone else, or without this device"));
    EXPECT_TRUE(one.approver.approvals().at(digest).starts.empty());
    // The relayed start wasn't counted or taken for a repeat: the original with the same attempt
    // id is still accepted.
    EXPECT_EQ(handle(start)->size(), 1u);

    const auto close = withdrawn(made, rng);
    EXPECT_EQ(text_of(handle(resealed(close, 1, 2))),
              state_text("a close from someone else, or for something else"));
    EXPECT_FALSE(one.approver.closed().contains(digest));
    // The genuine close still works after its relayed copy was refused.
    EXPECT_EQ(only<approver::Closed>(*handle(close)).size(), 1u);
}

// A request is taken only within its window: made at most 30 s ahead of
// this device's clock, and before it expires, 60 s after it was made.
TEST(Approver, TakesARequestOnlyWhileItIsFresh) {
    const std::uint64_t made_at = 1'700'000'000;
    const struct {
        // Signed, because two cases lie before the time of making. The early bound is inclusive
        // and the late one exclusive: -30 and 59 pass, -31 and 60 don't.
        std::int64_t at;  // seconds after the request was made
        const char* result;
    } cases[] = {{-31, "Expired"}, {-30, "ok"}, {59, "ok"}, {60, "Expired"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        crypto::DeterministicRandom rng(110);
        // A new device for each case, so that no request from an earlier one is already known.
        Member one(1, 111);
        const auto made = make_request(made_at, rng);
        // The sum is done on signed numbers and then converted back: the first case gives
        // 1699999969.
        const auto now = static_cast<std::uint64_t>(static_cast<std::int64_t>(made_at) + c.at);
        EXPECT_EQ(text_of(one.approver.handle(made.frame, one.at.head, one.at.record, one.identity(),
                                              now, one.rng)),
                  c.result);
        // An expired request isn't kept, so pending grows only with "ok".
        EXPECT_EQ(one.approver.pending().size(), std::string(c.result) == "ok" ? 1u : 0u);
    }
}

TEST(Approver, AHelloReachesTheOtherMembersFreshAndAsksNothing) {
    const std::uint64_t now = 1'700'000'000;
    crypto::DeterministicRandom rng(95);
    Member one(1, 96), two(2, 97);
    const auto frame = must(approver::Approver::hello(one.at.head, one.identity(), now, rng));
    // The two devices other than the sender, each with its own Hellos, so neither result depends
    // on the other.
    for (std::size_t device : {0u, 2u}) {
        protocol::Hellos hellos;
        EXPECT_TRUE(hellos.answer(frame, one.at.head.public_(), fixture::device_key(device), now)) << device;
    }
    protocol::Hellos own;
    // The sender itself doesn't answer its own hello.
    EXPECT_FALSE(own.answer(frame, one.at.head.public_(), fixture::device_key(1), now));
    // To an approver a hello is no event: it asks nothing, sends nothing and sets no deadline.
    EXPECT_TRUE(two.take(frame, now).empty());
    EXPECT_FALSE(two.approver.next_deadline());
}

// The closed list holds 64 entries. When it is full, a further close is ignored and no unexpired
// entry gives way to it.
TEST(Approver, AFullClosedListTakesNoCloseUntilTickPrunes) {
    crypto::DeterministicRandom rng(70);
    std::uint64_t now = 1'700'000'000;
    const auto t0 = now;
    Member one(1, 71);
    const auto receive = [&](const crypto::Bytes& frame) {
        return one.approver.receive(frame, one.at.head, one.at.record, one.identity(), now, one.rng);
    };
    // The device never saw these requests; a close for an unknown one is still reported and takes
    // up a place.
    for (int i = 0; i < 64; ++i) {
        auto m = make_request(now, rng);
        ASSERT_EQ(receive(withdrawn(m, rng)).size(), 1u);
    }
    // The late request is made thirty seconds after the others, so it expires at t0+90 while they
    // expire at t0+60.
    now = t0 + 30;
    auto late = make_request(now, rng);
    const auto close = withdrawn(late, rng);
    EXPECT_TRUE(receive(close).empty());
    EXPECT_EQ(one.approver.closed().size(), 64u);
    EXPECT_FALSE(one.approver.closed().contains(late.requester.digest()));
    // The next deadline is the earliest expiry in the list, when its first 64 places come free.
    EXPECT_EQ(one.approver.next_deadline(), t0 + 60);

    now = t0 + 60;  // the first 64 have expired; receive ticks first
    // The same frame that was ignored before is accepted once there is room, so sending a close
    // again is worthwhile.
    ASSERT_EQ(receive(close).size(), 1u);
    EXPECT_EQ(one.approver.closed().size(), 1u);
    // Only the late entry is left: made at t0+30, plus sixty seconds.
    EXPECT_EQ(one.approver.next_deadline(), t0 + 90);
}

}  // namespace
}  // namespace relvo_core::test
