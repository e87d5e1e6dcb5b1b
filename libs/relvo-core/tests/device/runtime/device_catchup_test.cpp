// A member device that must find its group and catch up: catch-up answers
// saved as evidence and verified once the save landed, the room search over
// a scripted relay, notices of another head, the timers and when the loop
// next wakes, the fork notice, and the wake registration calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "member_device.hpp"
#include "pelu_push_core/push.hpp"
#include "pelu_ssh_auth/cc_key.hpp"
#include "pelu_ssh_auth/tags.hpp"
#include "relvo_core/device/runtime/push.hpp"
#include "read_room.hpp"
#include "relvo_core/catchup/catchup.hpp"
#include "relvo_core/evidence/evidence.hpp"
#include "relvo_core/forks/forks.hpp"
#include "relvo_core/notice/notice.hpp"
#include "relvo_core/pieces/pieces.hpp"
#include "relvo_core/protocol/frame.hpp"

namespace relvo_core::test {
namespace {

namespace runtime = relvo_core::device::runtime;
using device::FakeConnection;
using device::FakeTransport;
using device::Loaded;

// The continuation parked with the outstanding write.
const runtime::Next& parked(const runtime::Device& device) {
    const auto* then = device.ledger.outstanding_then();
    if (then == nullptr) throw std::runtime_error("no write is outstanding");
    return std::get<runtime::then::Commit>(*then).next;
}
const saved::Membership& parked_member(const runtime::Device& device) {
    return *std::get<runtime::then::Commit>(*device.ledger.outstanding_then()).state->membership();
}
void land(runtime::Device& device) { ASSERT_TRUE(device.done(device.ledger.outstanding().value())); }

using read::request_frame;

// The device's sync, as it queued it.
catchup::Sync sent_sync(runtime::Device& device) {
    EXPECT_TRUE(device.sync_now());
    return must(catchup::Sync::read(device.outbox.queue.back().body));
}

// Device `answerer`, a member knowing the fixture's first `length` heads,
// answers the sync with the landed answerer.
crypto::Bytes answer_to(const catchup::Sync& sync, std::size_t length, std::size_t answerer,
                        std::uint64_t now) {
    const std::size_t h = length - 1;
    const auto head = must(head::PublicHead::certified(fixture::group().heads[h].certificate));
    const auto record = fixture::group_record(h);
    const auto packages = fixture::stored_packages(static_cast<int>(h));
    crypto::DeterministicRandom rng(70 + length);
    catchup::Answerer a;
    auto sealed = must(a.answer(sync, fixture::member_at(length), {head, record, packages},
                                fixture::group().secret(answerer), now, rng));
    if (!sealed) throw std::runtime_error("set-up failed: no answer");
    return *sealed;
}

TEST(DeviceCatchUp, AnAnswerOfANewerHeadIsSavedThenVerifiedThenTaken) {
    Loaded host;
    auto device = host.device(2);  // at head 0
    device.frame(request_frame(host.clock.now_s(), 61));
    ASSERT_EQ(device.requests.size(), 1u);
    const auto sync = sent_sync(device);
    const auto sent = host.clock.now_s();
    host.clock.advance_s(5);
    const auto answer = answer_to(sync, 2, 0, host.clock.now_s());
    const auto key = must(protocol::Unchecked::read(answer)).context();
    (void)device.take();

    // Saved as evidence first, in one commit, before anything is believed.
    device.frame(answer);
    const auto outputs = device.take();
    EXPECT_EQ(std::ranges::count_if(outputs, [](const auto& o) {
                  return std::holds_alternative<runtime::output::Run>(o);
              }),
              1);
    const auto& verify = std::get<runtime::next::Verify>(parked(device));
    EXPECT_EQ(verify.answer, (runtime::next::Answer{key, sent + 600, true}));
    EXPECT_TRUE(parked_member(device).checking);
    EXPECT_EQ(device.member().newest, fixture::group().heads[0].id);

    // Verified once the save landed: the newer head is committed.
    land(device);
    EXPECT_TRUE(std::holds_alternative<runtime::next::Reconcile>(parked(device)));
    EXPECT_EQ(parked_member(device).newest, fixture::group().heads[1].id);
    EXPECT_FALSE(parked_member(device).checking);
    EXPECT_TRUE(device.requests.empty());
    EXPECT_TRUE(device.approver.approvals().empty());
    EXPECT_TRUE(device.ledger.asks().empty());
    ASSERT_NE(device.bundle, nullptr);
    EXPECT_EQ(must(history::state_id(*device.bundle->newest())), fixture::group().heads[1].id);
    // A newer head doesn't fence the answer: its sync stays answerable.
    EXPECT_TRUE(device.fenced_answers.empty());
    land(device);
    EXPECT_EQ(device.member().newest, fixture::group().heads[1].id);
    EXPECT_EQ(device.member().active, fixture::group().heads[0].id);
    EXPECT_FALSE(device.ledger.outstanding());
    device.frame(answer);
    EXPECT_TRUE(device.ledger.outstanding());
}

// What a device behind shows: asking the group, the answer's pieces as
// they come, asking again once that transfer is gone, and a first attempt
// again once it was no longer behind.
TEST(DeviceCatchUp, TheProgressFollowsTheAnswerAndItsPieces) {
    namespace p = relvo_core::device::progress;
    Loaded host;
    auto device = host.device(2);  // at head 0
    const auto caught_up = device.member();
    // An answer tells it of head 1; while it holds that answer's bundle it
    // opens it.
    device.frame(answer_to(sent_sync(device), 2, 0, host.clock.now_s()));
    land(device);
    land(device);
    ASSERT_NE(device.member().newest, device.member().active);
    ASSERT_TRUE(device.progress);
    const p::Work asking{p::Work::Kind::CatchingUp, {}};
    EXPECT_EQ(device.progress->work, asking);
    EXPECT_EQ(device.progress->now, 2u);
    device.bundle.reset();
    device.refresh();
    EXPECT_EQ(*device.progress, p::Progress::at(asking, 1, {p::step::AskingGroup{}, p::step::Receiving{}, p::step::Opening{}}, 0));

    // An answer to its next sync comes in pieces (what they carry is read
    // only once all are in): its manifest, then its first piece.
    const auto sync = sent_sync(device);
    pieces::TransferId id{};
    id.fill(0x3c);
    const pieces::Route route{
        13, protocol::make_context(protocol::MessageKind::CatchUpAnswer, sync.path.back(), sync.nonce),
        {}, fixture::group().key(2)};
    const auto sending = must(pieces::Sending::create(false, route, crypto::Bytes(200'000, 7), id,
                                                      host.clock.now_s(), fixture::group().secret(0)));
    const auto& frames = sending.frames();
    ASSERT_EQ(frames.size(), 3u);  // the manifest and two pieces
    const std::uint32_t parts = 2;
    device.frame(frames[0]);
    const p::Work receiving{p::Work::Kind::CatchingUp, crypto::Bytes(id.begin(), id.end())};
    EXPECT_EQ(device.progress->work, receiving);
    EXPECT_EQ(device.progress->now, 0u);
    EXPECT_FALSE(device.progress->steps[0].retrying);
    EXPECT_EQ(device.progress->attempt, 1u);
    device.frame(frames[1]);
    EXPECT_EQ(device.progress->work, receiving);
    EXPECT_EQ(device.progress->now, 1u);
    EXPECT_EQ(device.progress->steps[1].count, (p::Count{1, parts, p::Count::Unit::Parts}));

    // Its time runs out: asking again, a second attempt.
    host.clock.advance_s(600);
    device.tick();
    EXPECT_EQ(device.progress->work, asking);
    EXPECT_EQ(device.progress->now, 0u);
    EXPECT_EQ(device.progress->attempt, 2u);
    EXPECT_TRUE(device.progress->steps[0].retrying);

    // Caught up, then behind again: the first attempt.
    const auto behind = device.member();
    ASSERT_TRUE(device.commit_member(caught_up, runtime::next::Plain{}));
    land(device);
    EXPECT_FALSE(device.progress);
    EXPECT_EQ(device.answer_tries, 1u);
    ASSERT_TRUE(device.commit_member(behind, runtime::next::Plain{}));
    land(device);
    ASSERT_TRUE(device.progress);
    EXPECT_EQ(device.progress->attempt, 1u);
    EXPECT_FALSE(device.progress->steps[0].retrying);
}

// An answer that comes in pieces: the asker shows it opening while its
// save is out, and takes the same answer once: sent again in a new
// transfer it is refused at its manifest.
TEST(DeviceCatchUp, AnAnswerInPiecesOpensWhileItsSaveIsOutAndIsTakenOnce) {
    namespace p = relvo_core::device::progress;
    Loaded host;
    auto device = host.device(2);  // at head 0
    // It learnt of head 1, and asks the group for what it lacks.
    device.frame(answer_to(sent_sync(device), 2, 0, host.clock.now_s()));
    land(device);
    land(device);
    ASSERT_NE(device.member().newest, device.member().active);
    device.bundle.reset();
    device.transfers = pieces::Transfers(true);
    const auto sync = sent_sync(device);
    const auto answer = answer_to(sync, 3, 0, host.clock.now_s());  // of head 2
    const pieces::Route route{13, must(protocol::Unchecked::read(answer)).context(), {}, fixture::group().key(2)};
    std::uint8_t transfer = 0;
    const auto send_answer = [&] {
        pieces::TransferId id{};
        id.fill(++transfer);
        const auto sending = must(pieces::Sending::create(true, route, answer, id,
                                                          host.clock.now_s(), fixture::group().secret(0)));
        EXPECT_GT(sending.count(), 1u);
        for (const auto& frame : sending.frames()) device.frame(frame);
    };
    send_answer();
    // Saved as evidence: opening while the save is out, and remembered.
    ASSERT_TRUE(device.ledger.outstanding());
    EXPECT_TRUE(std::holds_alternative<runtime::next::Verify>(parked(device)));
    ASSERT_TRUE(device.progress);
    EXPECT_EQ(device.progress->work.kind, p::Work::Kind::CatchingUp);
    EXPECT_EQ(device.progress->now, 2u);
    EXPECT_EQ(device.progress->attempt, 1u);
    EXPECT_EQ(device.answer_marks.size(), 1u);
    EXPECT_TRUE(device.transfer_marks.empty());
    for (int i = 0; i < 4 && device.ledger.outstanding(); ++i) land(device);
    ASSERT_EQ(device.member().newest, fixture::group().heads[2].id);
    ASSERT_FALSE(device.ledger.outstanding());

    // The same answer again, in a new transfer: nothing opens, nothing is
    // saved.
    host.clock.advance_s(31);
    send_answer();
    EXPECT_TRUE(device.transfers.open().empty());
    EXPECT_FALSE(device.ledger.outstanding());
}

// A loop being stopped closes the gate from another thread, possibly after
// the evidence's save landed and before it is verified: the verification is
// then no fault, and the evidence waits saved for the next load.
TEST(DeviceCatchUp, EvidenceLandingAfterTheGateClosedWaitsForTheNextLoad) {
    Loaded host;
    auto device = host.device(2);  // at head 0
    device.frame(request_frame(host.clock.now_s(), 61));
    const auto sync = sent_sync(device);
    host.clock.advance_s(5);
    const auto answer = answer_to(sync, 2, 0, host.clock.now_s());
    (void)device.take();
    device.frame(answer);
    (void)device.take();
    ASSERT_TRUE(std::holds_alternative<runtime::next::Verify>(parked(device)));

    device.authority->close();
    land(device);
    EXPECT_TRUE(device.member().checking);
    EXPECT_EQ(device.member().newest, fixture::group().heads[0].id);
    EXPECT_FALSE(device.ledger.outstanding());
}

TEST(DeviceCatchUp, AnAnswerThatSettlesToNothingIsFenced) {
    // At head 1, answered from head 1: nothing newer.
    Loaded host;
    auto device = must(host.load(1, device::member_state(2), device::public_at(1)));
    const auto sync = sent_sync(device);
    const auto answer = answer_to(sync, 2, 0, host.clock.now_s());
    const auto key = must(protocol::Unchecked::read(answer)).context();
    device.frame(answer);
    land(device);
    EXPECT_TRUE(std::holds_alternative<runtime::next::Plain>(parked(device)));
    EXPECT_EQ(device.fenced_answers.at(key), host.clock.now_s() + 600);
    land(device);
    EXPECT_FALSE(device.member().checking);
    device.frame(answer);
    EXPECT_FALSE(device.ledger.outstanding());
    // Fenced answers go when their time is up.
    host.clock.advance_s(600);
    device.tick();
    EXPECT_TRUE(device.fenced_answers.empty());
}

TEST(DeviceCatchUp, AnAnswerWhoseSignatureFailsIsSavedUnchecked) {
    Loaded host;
    auto device = host.device(2);
    const auto sync = sent_sync(device);
    auto answer = answer_to(sync, 2, 0, host.clock.now_s());
    answer.back() ^= 1;  // the signature's last byte
    const auto key = must(protocol::Unchecked::read(answer)).context();
    device.frame(answer);
    const auto& verify = std::get<runtime::next::Verify>(parked(device));
    ASSERT_TRUE(verify.answer);
    EXPECT_FALSE(verify.answer->checked);
    EXPECT_TRUE(parked_member(device).checking);
    // The verifier drops it: its key is fenced, the evidence slot emptied.
    land(device);
    EXPECT_TRUE(device.fenced_answers.contains(key));
    EXPECT_FALSE(parked_member(device).checking);
    EXPECT_EQ(parked_member(device).newest, fixture::group().heads[0].id);
}

TEST(DeviceCatchUp, EvidenceSavedBeforeARestartIsVerifiedAtLoad) {
    Loaded host;
    auto before = host.device(2);
    const auto sync = sent_sync(before);
    const auto answer = answer_to(sync, 2, 0, host.clock.now_s());
    auto fenced = must(evidence::fence_answer(fixture::member_at(1), answer, sync, fixture::group().secret(2)));
    auto device = must(host.load(2, saved::SavedState{saved::Member{fenced}, 9}, device::public_at(0)));
    EXPECT_TRUE(std::holds_alternative<runtime::next::Reconcile>(parked(device)));
    EXPECT_EQ(parked_member(device).newest, fixture::group().heads[1].id);
    EXPECT_EQ(parked_member(device).checking, std::nullopt);
}

TEST(DeviceCatchUp, AnswersNobodyAskedForAreIgnored) {
    Loaded host;
    auto device = host.device(2);
    auto other = host.device(2);
    const auto answer = answer_to(sent_sync(other), 2, 0, host.clock.now_s());
    device.frame(answer);
    EXPECT_FALSE(device.ledger.outstanding());
}

// The first held frame commits: the two after it stay held until that
// commit lands.
TEST(DeviceCatchUp, HeldFramesWaitBehindACommitOfTheFirst) {
    Loaded host;
    auto device = host.device(2);
    const auto answer = answer_to(sent_sync(device), 2, 0, host.clock.now_s());
    ASSERT_TRUE(device.commit_member(device.member(), runtime::next::Plain{}));
    device.frame(answer);
    device.frame(request_frame(host.clock.now_s(), 62));
    device.frame(request_frame(host.clock.now_s(), 63));
    ASSERT_EQ(device.inputs.size(), 3u);
    land(device);
    EXPECT_EQ(device.inputs.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<runtime::next::Verify>(parked(device)));
    EXPECT_TRUE(device.requests.empty());
}

// A scripted relay: the device's side-band queries are answered by the
// test.
struct Searching {
    Loaded host;
    runtime::Device device;
    explicit Searching(std::size_t d)
        : device(must(host.load(d, device::member_state(3), device::public_at(2)))) {}

    const FakeTransport::Query& last() const { return host.transport->queries.back(); }
    bool asking() const { return std::holds_alternative<runtime::search::Asking>(device.search); }
    void answer(std::string_view text) { device.sideband(device.search_at, text_bytes(text)); }
};

TEST(DeviceSearch, TheNewestRoomConfirmedThenSettled) {
    Searching s(0);
    s.device.tick();
    ASSERT_TRUE(s.asking());
    ASSERT_EQ(s.host.transport->queries.size(), 1u);
    const auto& query = s.last();
    EXPECT_EQ(query.id, s.device.search_at);
    EXPECT_EQ(query.op.bytes.size(), 99u);
    EXPECT_EQ(query.op.bytes[1], 0x02);
    ASSERT_TRUE(query.op.connect);

    // An answer to another query is dropped.
    s.device.sideband(query.id + 1, text_bytes("OK:registered"));
    EXPECT_TRUE(s.asking());
    EXPECT_FALSE(s.device.ledger.outstanding());

    // Held while a write is out: one answer, a second dropped.
    ASSERT_TRUE(s.device.commit_member(s.device.member(), runtime::next::Plain{}));
    s.answer("OK:registered");
    s.answer("ERR:cannot resolve group for x");
    ASSERT_EQ(s.device.inputs.size(), 1u);
    land(s.device);
    // The held answer confirmed the newest room: its commit goes on with the
    // search.
    EXPECT_TRUE(std::holds_alternative<runtime::next::Found>(parked(s.device)));
    EXPECT_TRUE(parked_member(s.device).live_confirmed);
    EXPECT_EQ(parked_member(s.device).live_room, fixture::group().heads[2].id);
    land(s.device);
    EXPECT_TRUE(std::holds_alternative<runtime::search::Idle>(s.device.search));
    EXPECT_FALSE(s.device.search_warning);
    EXPECT_EQ(s.device.search_at, s.host.clock.now_s() + 60);
}

TEST(DeviceSearch, NoRoomKnownToTheRelaySetsTheWarningUntilASettledSearch) {
    Searching s(1);
    s.device.tick();
    for (int i = 0; i < 16 && s.asking(); ++i) s.answer("ERR:cannot resolve group for 0123");
    EXPECT_TRUE(std::holds_alternative<runtime::search::Idle>(s.device.search));
    EXPECT_TRUE(s.device.search_warning);
    const auto ended = s.host.clock.now_s();
    EXPECT_EQ(s.device.search_at, ended + 60);
    // Every head of the list was asked through.
    EXPECT_EQ(s.host.transport->queries.size(), 3u);

    s.host.clock.advance_s(59);
    s.device.tick();
    EXPECT_EQ(s.host.transport->queries.size(), 3u);
    s.host.clock.advance_s(1);
    s.device.tick();
    ASSERT_TRUE(s.asking());
    s.answer("OK:registered");
    land(s.device);
    EXPECT_FALSE(s.device.search_warning);
}

// A joined device, with the frames it sent read back.
struct Joined {
    Loaded host;
    runtime::Device device;
    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
    std::size_t seen = 0;

    Joined(std::size_t d, std::size_t length, runtime::PushState push = runtime::push::AtOnce{})
        : device(must(host.load(d, device::member_state(length), device::public_at(length - 1),
                                std::move(push)))) {
        device.tick();
        device.connected(host.transport->joins.back().join_number, connection);
        (void)sent();
    }

    // What left since the last call; the clock moves only as the pace asks,
    // within the second.
    std::vector<crypto::Bytes> sent() {
        for (int guard = 0; guard < 64 && !device.outbox.queue.empty(); ++guard) {
            *host.clock.ms = std::max(*host.clock.ms, device.outbox.next_send);
            device.flush();
        }
        std::vector<crypto::Bytes> out(connection->room->begin() + static_cast<std::ptrdiff_t>(seen),
                                       connection->room->end());
        seen = connection->room->size();
        return out;
    }
    void at(std::uint64_t s) {
        *host.clock.ms = s * 1000;
        device.tick();
    }
};

// 'S', 'Q', or the group message's kind.
int class_of(const crypto::Bytes& frame) {
    if (frame[0] == 'S' || frame[0] == 'Q' || frame[0] == 'P') return frame[0];
    return static_cast<int>(must(protocol::Unchecked::read(frame)).kind());
}
std::vector<int> classes(const std::vector<crypto::Bytes>& frames) {
    std::vector<int> out;
    for (const auto& f : frames) out.push_back(class_of(f));
    return out;
}
constexpr int kNotice = 12;
constexpr int kFork = 17;

// The sync the device queued, as the room carries it.
crypto::Bytes sync_frame(runtime::Device& device) {
    EXPECT_TRUE(device.sync_now());
    return device.outbox.queue.back().body;
}

// A member answering a device behind, with small pieces: its long answer
// leaves in pieces, and a newer sync from the same device replaces what is
// left of the last answer. The piece size is set once joined: a connection
// that opens starts the outbox afresh, with large pieces.
TEST(DeviceCatchUp, ANewerSyncReplacesWhatIsLeftOfTheLastLongAnswer) {
    Joined j(0, 3);  // at head 2
    j.device.outbox.small_pieces = true;
    Loaded other;
    *other.clock.ms = *j.host.clock.ms;
    auto asker = other.device(2);  // at head 0
    const auto pieces_of = [](const std::vector<crypto::Bytes>& frames) {
        std::vector<crypto::Bytes> out;
        for (const auto& f : frames)
            if (f[0] == pieces::kPieceTag) out.push_back(f);
        return out;
    };

    // What left since the last look, without moving the clock.
    const auto went = [&] {
        const auto& room = *j.connection->room;
        std::vector<crypto::Bytes> out(room.begin() + static_cast<std::ptrdiff_t>(j.seen),
                                       room.end());
        j.seen = room.size();
        return pieces_of(out);
    };

    // The answer is split; the pace lets only its manifest leave now (once
    // the pace of what the device sent before allows).
    *j.host.clock.ms = std::max(*j.host.clock.ms, j.device.outbox.next_send);
    j.device.frame(sync_frame(asker));
    ASSERT_EQ(j.device.outbox.kept.size(), 1u);
    const auto first = j.device.outbox.kept[0].sending.frames();
    ASSERT_GT(first.size(), 2u);
    for (const auto& f : first) EXPECT_LE(f.size(), pieces::kHeaderSize + pieces::kSmallPieceSize);
    EXPECT_EQ(went(), std::vector<crypto::Bytes>{first[0]});

    // A newer sync half a minute later: what is left of the first answer
    // goes no further, and the new answer leaves whole, in its pieces.
    j.host.clock.advance_s(31);
    other.clock.advance_s(31);
    j.device.frame(sync_frame(asker));
    ASSERT_EQ(j.device.outbox.kept.size(), 1u);
    const auto second = j.device.outbox.kept[0].sending.frames();
    EXPECT_NE(second[0], first[0]);
    auto rest = went();
    for (auto& f : pieces_of(j.sent())) rest.push_back(std::move(f));
    EXPECT_EQ(rest, second);
}

TEST(DeviceTimers, NextTick) {
    const std::uint64_t t = 1'700'000'000;
    struct Case {
        std::string name;
        std::function<std::optional<std::uint64_t>(Joined&)> arrange;
    };
    const std::vector<Case> cases = {
        {"away with nothing waiting",
         [](Joined& j) {
             j.device.suspend();
             return std::nullopt;
         }},
        {"joined and never synced",
         [](Joined& j) {
             j.device.syncer = catchup::Syncer();
             return std::optional<std::uint64_t>(0);
         }},
        {"a member heard",
         [&](Joined& j) {
             j.device.suspend();
             j.device.last_heard[fixture::group().key(0)] = t - 10;
             return std::optional<std::uint64_t>((t + 110) * 1000);
         }},
        {"a mark to ask again",
         [&](Joined& j) {
             j.device.transfer_marks.push_back({fixture::group().key(0), {}, t, t + 100, 11, false});
             return std::optional<std::uint64_t>((t + 50) * 1000);
         }},
        {"a mark asked again",
         [&](Joined& j) {
             j.device.transfer_marks.push_back({fixture::group().key(0), {}, t, t + 100, 11, true});
             return std::optional<std::uint64_t>((t + 100) * 1000);
         }},
        {"a catch-up under way, away",
         [&](Joined& j) {
             j.device.suspend();
             j.device.catching_up_since = t - 20;
             return std::optional<std::uint64_t>((t + 100) * 1000);
         }},
    };
    for (const auto& c : cases) {
        Joined j(1, 1);
        ASSERT_EQ(j.host.clock.now_s(), t);
        const auto expected = c.arrange(j);
        EXPECT_EQ(j.device.next_tick(), expected) << c.name;
    }

    // Its notices sent at t while the room is behind: again a minute later.
    Joined behind(1, 2);
    EXPECT_EQ(behind.device.notices->sent(), t);
    EXPECT_EQ(behind.device.next_tick(), (t + 60) * 1000);
}

TEST(DeviceTimers, AwayNothingIsSentButExpiriesGoOn) {
    Joined j(1, 2);  // its room is behind: notices every minute
    const auto t = j.host.clock.now_s();
    j.device.fenced_answers[protocol::Context{}] = t + 30;
    j.device.suspend();
    j.at(t + 200);
    EXPECT_TRUE(j.sent().empty());
    EXPECT_TRUE(j.device.fenced_answers.empty());
    ASSERT_TRUE(j.device.resume());
    EXPECT_EQ(classes(j.sent()), std::vector<int>{kNotice});
}

TEST(DeviceTimers, AMarkAsksOnceHalfWayThenTheTransferGoesAtItsDeadline) {
    Joined j(1, 1);
    const auto t = j.host.clock.now_s();
    crypto::DeterministicRandom rng(9);
    const auto context = protocol::make_context(protocol::MessageKind::Reconcile, fixture::group().heads[0].id,
                                                crypto::ByteArray<32>{});
    const auto message = must(protocol::seal_within(
        context, std::vector<member::KeyBytes>{fixture::group().key(1), fixture::group().key(2)}, crypto::Bytes(200'000, 7),
        fixture::group().secret(0), 262'144, rng));
    pieces::TransferId id{};
    id.fill(0x5a);
    const auto sending = must(
        pieces::Sending::create(false, pieces::Route{11, context, {}, {}}, message, id, t, fixture::group().secret(0)));
    j.device.frame(sending.frames()[0]);
    j.device.frame(sending.frames()[1]);
    ASSERT_EQ(j.device.transfer_marks.size(), 1u);
    EXPECT_EQ(j.device.next_tick(), (t + 60) * 1000);

    j.at(t + 59);
    EXPECT_TRUE(j.sent().empty());
    j.at(t + 60);
    const auto asked = j.sent();
    ASSERT_EQ(classes(asked), std::vector<int>{'Q'});
    const auto request = must(pieces::read_request(asked[0]));
    EXPECT_EQ(request.request.indexes, std::vector<std::uint16_t>{1});
    EXPECT_EQ(request.signer, fixture::group().key(1));
    j.at(t + 61);
    EXPECT_TRUE(j.sent().empty());
    EXPECT_EQ(j.device.next_tick(), (t + 120) * 1000);

    j.at(t + 120);
    EXPECT_TRUE(j.device.transfer_marks.empty());
    EXPECT_TRUE(j.device.transfers.open().empty());
}

TEST(DeviceTimers, NoticesOfAnotherHeadAskForOneSyncThenWantAnother) {
    Loaded host;
    auto device = host.device(1);  // at head 0
    crypto::DeterministicRandom rng(3);
    auto theirs = must(notice::Notices::create(
        must(head::PublicHead::certified(fixture::group().heads[1].certificate)), fixture::group().secret(0)));
    const auto outgoing = must(theirs.outgoing(fixture::group().secret(0), host.clock.now_s(), rng));
    ASSERT_EQ(outgoing.size(), 1u);
    device.frame(outgoing[0].message);
    EXPECT_EQ(device.syncer.outstanding().size(), 1u);
    EXPECT_FALSE(device.sync_wanted);
    host.clock.advance_s(119);
    device.frame(outgoing[0].message);
    EXPECT_EQ(device.syncer.outstanding().size(), 1u);
    EXPECT_TRUE(device.sync_wanted);

    // Without notices of its own the device reads only the sender's head.
    Loaded waiting;
    auto bare = must(waiting.load(1, device::member_state(1), device::public_at(0),
                                  runtime::push::Waiting{}));
    ASSERT_FALSE(bare.notices);
    bare.frame(outgoing[0].message);
    EXPECT_EQ(bare.syncer.outstanding().size(), 1u);
}

// A fork proof of head 1's two children, from device 1 to device 0.
crypto::Bytes fork_proof_frame(std::uint8_t last_tail_byte = 0) {
    crypto::DeterministicRandom rng(17);
    forks::Proof proof(fixture::sibling());
    crypto::ByteArray<32> tail{};
    tail[31] = last_tail_byte;
    return must(protocol::seal_within(
        protocol::make_context(protocol::MessageKind::ForkProof, fixture::group().heads[1].id, tail),
        std::vector<member::KeyBytes>{fixture::group().key(0)}, must(proof.to_bytes()), fixture::group().secret(1), 262'144,
        rng));
}

TEST(DeviceFork, AProofIsWitnessedAndOnlyTheForkNoticeGoesOut) {
    Joined j(0, 3);  // at head 2
    const auto t = j.host.clock.now_s();
    const auto frame = fork_proof_frame();

    j.device.frame(fork_proof_frame(1));
    EXPECT_FALSE(j.device.ledger.outstanding());  // a fork notice's context

    j.device.frame(frame);
    ASSERT_TRUE(j.device.ledger.outstanding());
    EXPECT_FALSE(std::get<runtime::next::Verify>(parked(j.device)).answer);
    land(j.device);
    EXPECT_TRUE(std::holds_alternative<runtime::next::Reconcile>(parked(j.device)));
    EXPECT_TRUE(parked_member(j.device).fork);
    // The fork notice waits behind the pace, under a fork-only ticket.
    j.device.outbox.next_send = std::numeric_limits<std::uint64_t>::max();
    land(j.device);
    ASSERT_TRUE(j.device.member().fork_proof);
    ASSERT_EQ(j.device.outbox.queue.size(), 1u);
    EXPECT_EQ(j.device.outbox.queue[0].pass.ticket.kind(), authority::Kind::ForkOnly);
    j.device.outbox.next_send = 0;
    const auto notice = j.sent();
    ASSERT_EQ(classes(notice), std::vector<int>{kFork});
    const auto read = must(protocol::Unchecked::read(notice[0]));
    EXPECT_EQ(read.head(), fixture::group().heads[1].id);
    EXPECT_EQ(read.tail(), crypto::ByteArray<32>{});
    auto readers = read.readers();
    std::ranges::sort(readers);
    std::vector<member::KeyBytes> expected{fixture::group().key(1), fixture::group().key(2), fixture::group().key(3), fixture::group().key(4)};
    std::ranges::sort(expected);
    EXPECT_EQ(readers, expected);

    // Once a minute, and nothing else: no sync, notice or piece request.
    j.at(t + 59);
    EXPECT_TRUE(j.sent().empty());
    j.at(t + 60);
    EXPECT_EQ(j.sent(), notice);
    j.device.syncer = catchup::Syncer();
    j.at(t + 200);
    EXPECT_EQ(classes(j.sent()), std::vector<int>{kFork});

    // A proof once the fork is recorded is ignored.
    j.device.frame(frame);
    EXPECT_FALSE(j.device.ledger.outstanding());
}

TEST(DeviceFork, ANoticeWithNoReaderIsNotSealedAndTriedAMinuteLater) {
    Joined j(1, 1);  // at head 0: devices 0, 1 and 2
    const auto t = j.host.clock.now_s();
    // A fork of head 0 whose proven child keeps none of its members.
    auto m = j.device.member();
    const auto child = child_certificate(fixture::group().heads[0].id, 9);
    m.fork = forks::Fork{fixture::group().heads[0].id, child.child_state_id().bytes(), fill32(8)};
    m.fork_proof = forks::Proof(child);
    j.device.saved = saved::SavedState{saved::Member{m}, j.device.saved.revision};
    j.at(t + 1);
    EXPECT_FALSE(j.device.fork_message);
    EXPECT_TRUE(j.sent().empty());
    EXPECT_EQ(j.device.fork_at, t + 61);
    EXPECT_EQ(j.device.next_tick(), (t + 61) * 1000);
}

// A push identity: the device's push key and its token.
runtime::PushId push_id(std::uint8_t token) {
    crypto::Bytes key(33, 0x11);
    key[0] = 0x02;
    return {key, crypto::Bytes{token, 1, 2, 3}};
}

TEST(DeviceWakes, RegistrationsOneCallAtATime) {
    Loaded host;
    // At head 1, living in head 0's room: a registration for each.
    auto device = must(host.load(1, device::member_state(2), device::public_at(1),
                                 runtime::push::Waiting{}));
    const auto& calls = host.transport->pushes;
    ASSERT_TRUE(device.set_push_id(push_id(1)));
    EXPECT_FALSE(device.notices);
    // Planned at once: the registrations are saved before any call.
    ASSERT_TRUE(device.ledger.outstanding());
    EXPECT_EQ(parked_member(device).registrations.size(), 2u);
    EXPECT_TRUE(calls.empty());
    land(device);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(device.pushes.size(), 1u);
    EXPECT_EQ(device.push_queue.size(), 1u);
    const auto first = calls[0].second;
    const auto now = host.clock.now_s();
    crypto::ByteArray<33> key{};
    std::ranges::copy(push_id(1).first, key.begin());
    EXPECT_EQ(first.call, runtime::PushRequest::Call::Register);
    EXPECT_EQ(first.device_key, key);
    EXPECT_EQ(first.payload, push_id(1).second);
    EXPECT_EQ(first.message, pelu_push_core::identity_message(key, push_id(1).second, now));
    EXPECT_TRUE(first.room_signature);

    // A failed call empties the queue; nothing goes for a minute.
    device.pushed(calls[0].first, false);
    EXPECT_TRUE(device.push_queue.empty());
    EXPECT_TRUE(device.pushes.empty());
    EXPECT_EQ(device.next_tick(), (now + 60) * 1000);
    host.clock.advance_s(59);
    device.tick();
    EXPECT_EQ(calls.size(), 1u);
    host.clock.advance_s(1);
    device.tick();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].second.call, runtime::PushRequest::Call::Register);

    // Confirmed: saved as a plain commit, then the next call goes.
    device.pushed(calls[1].first, true);
    EXPECT_TRUE(std::holds_alternative<runtime::next::Plain>(parked(device)));
    EXPECT_EQ(calls.size(), 2u);
    land(device);
    EXPECT_EQ(std::ranges::count_if(device.member().registrations, [](const auto& r) {
                  return r.status == saved::Registration::kConfirmed;
              }),
              1);
    ASSERT_EQ(calls.size(), 3u);
    // Its room confirmed too, the active head's notices can be made.
    device.pushed(calls[2].first, true);
    land(device);
    EXPECT_TRUE(device.notices);

    // The same identity changes nothing; a new one remakes the notices and
    // plans at once.
    ASSERT_TRUE(device.set_push_id(push_id(1)));
    EXPECT_FALSE(device.ledger.outstanding());
    ASSERT_TRUE(device.set_push_id(push_id(2)));
    EXPECT_FALSE(device.notices);
    ASSERT_TRUE(device.ledger.outstanding());
    EXPECT_TRUE(std::holds_alternative<runtime::next::Wakes>(parked(device)));

    // An answer for no call in flight is ignored.
    const auto before = device.inputs.size();
    device.pushed(999, true);
    EXPECT_EQ(device.inputs.size(), before);
}

TEST(DeviceWakes, PushRequests) {
    const auto m = fixture::member_at(2);
    const auto package = must(m.group());
    const auto room = must(moves::room_at(m.rooms, package, fixture::group().heads[1].id));
    const auto id = push_id(5);
    crypto::ByteArray<33> key{};
    std::ranges::copy(id.first, key.begin());
    saved::Registration r{{}, room.key, id.first, id.second, saved::Registration::kAsked};
    constexpr std::uint64_t now = 1'700'000'123;

    const auto signed_ = must(runtime::prepare(m.rooms, package, {wakes::Call::Op::Register, r}, now));
    EXPECT_EQ(signed_.call, runtime::PushRequest::Call::Register);
    EXPECT_EQ(signed_.message, pelu_push_core::identity_message(key, id.second, now));
    crypto::ByteArray<32> xonly{};
    std::copy(room.key.begin() + 1, room.key.end(), xonly.begin());
    const auto output = must(room::output_key(package));
    ASSERT_TRUE(signed_.room_signature);
    EXPECT_TRUE(pelu_ssh_auth::cc_key::CcKey::verify_with_xonly(
        xonly, pelu_ssh_auth::tags::TaggedHash::push_register(output, room.key, key, id.second, now),
        *signed_.room_signature));

    r.status = saved::Registration::kDeleting;
    const auto withdrawn = must(runtime::prepare(m.rooms, package, {wakes::Call::Op::Delete, r}, now));
    EXPECT_EQ(withdrawn.call, runtime::PushRequest::Call::Deregister);
    EXPECT_EQ(withdrawn.message, pelu_push_core::deregister_message(key, key, id.second, now));
    EXPECT_FALSE(withdrawn.room_signature);

    auto off_list = r;
    off_list.room_key[5] ^= 1;
    EXPECT_EQ(error_of(runtime::prepare(m.rooms, package, {wakes::Call::Op::Register, off_list}, now)),
              state_text("a wake for a room off the room list"));
    auto short_key = r;
    short_key.push_first.pop_back();
    EXPECT_EQ(error_of(runtime::prepare(m.rooms, package, {wakes::Call::Op::Delete, short_key}, now)),
              "Malformed(\"a push identity\")");
}

}  // namespace
}  // namespace relvo_core::test
