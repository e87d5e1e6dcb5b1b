// The member device: loading it from a member's saved state, committing new
// states through the host's acknowledgement, the outputs the host drains,
// the continuation of a new head, sending queued frames, and the device's
// suspension while the app is away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "member_device.hpp"
#include "relvo_core/authority/authority.hpp"
#include "relvo_core/host/memory_platform.hpp"
#include "relvo_core/saved/head_record.hpp"
#include "saved_fixture.hpp"

namespace {

namespace fixture = relvo_core::test::fixture;
namespace runtime = relvo_core::device::runtime;
namespace ledger = relvo_core::device::ledger;
using crypto::Bytes;
using relvo_core::saved::SavedState;
using relvo_core::test::error_of;
using relvo_core::test::must;
using relvo_core::test::state_text;
using relvo_core::test::device::FakeConnection;
using relvo_core::test::device::Loaded;
using relvo_core::test::device::member_state;
using relvo_core::test::device::public_at;
using runtime::Output;
using relvo_core::test::error_of_void;

// An ask of purpose 1 parked the way a request row parks one, and queued.
std::uint64_t park(runtime::Device& device, std::uint8_t subject) {
    // The same byte fills the whole subject, so a test can find its ask again by subject, as 0xb2
    // is looked up later through asks_for.
    ledger::Ask ask;
    ask.subject.fill(subject);
    ask.purpose = ledger::Ask::ItemReadApproval;
    const auto parked = device.ledger.ask(ask, runtime::then::RequestShare{});
    // Parking only enters the ask in the ledger; what the host sees is this queued output. Both
    // steps are needed for an ask to appear in a take, and the output carries the id the ledger
    // gave out, so it has to be built second.
    device.outputs.emplace_back(runtime::output::Ask{parked});
    return parked.id;
}

// The outputs of one take, as short texts: "run 3", "ask 4", "withdraw 4".
std::vector<std::string> drained(runtime::Device& device) {
    // Taking empties the device's queue, so two calls in a row never show the same output twice. A
    // kind with no text of its own becomes "other" and makes a comparison fail instead of going
    // unnoticed.
    std::vector<std::string> out;
    for (const auto& o : device.take()) {
        if (const auto* run = std::get_if<runtime::output::Run>(&o))
            out.push_back("run " + std::to_string(run->operation.id));
        else if (const auto* ask = std::get_if<runtime::output::Ask>(&o))
            out.push_back("ask " + std::to_string(ask->ask.id));
        else if (const auto* w = std::get_if<runtime::output::Withdraw>(&o))
            out.push_back("withdraw " + std::to_string(w->id));
        else
            out.push_back("other");
    }
    return out;
}

// Gives 0 when no operation is outstanding. A freshly loaded ledger starts its ids at 1, so 0
// can't be mistaken for a real one.
std::uint64_t outstanding(const runtime::Device& device) {
    return device.ledger.outstanding().value_or(0);
}

TEST(DeviceLoad, OnlyAMemberAtItsCertifiedHeadLoads) {
    using relvo_core::saved::CertifiedHead;
    using relvo_core::saved::HeadRecord;
    using relvo_core::saved::StagedHead;
    const auto& g = fixture::group();

    // Only the head record is exchanged here; the rest stays as head 0 has it, so the refusal can
    // come from nothing but the record still being staged.
    auto staged = public_at(0);
    staged.head_record =
        must(HeadRecord(StagedHead{g.heads[0].state(), {g.key(0), g.key(1)}}).to_bytes());
    // The record and the packages both come from head 1 and agree with each other. What doesn't
    // fit is the member's own head, which is head 0.
    auto other_head = public_at(0);
    other_head.head_record = relvo_core::test::device::certified_record(1);
    other_head.packages = fixture::stored_packages(1);

    struct Case {
        const char* name;
        std::size_t device;
        SavedState state;
        runtime::Public public_;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"pairing", 1, SavedState{relvo_core::saved::Pairing{}, 3}, public_at(0),
                     state_text("not a member")});
    cases.push_back({"joining", 1,
                     must(SavedState::enrolling(relvo_core::test::fresh_enrolment(), 1000)),
                     public_at(0), state_text("not a member")});
    cases.push_back({"uncertified record", 1, member_state(), std::move(staged),
                     state_text("a certified head's record isn't certified")});
    cases.push_back({"another head's record", 1, member_state(), std::move(other_head),
                     state_text("a record's certificate isn't its head")});
    // Head 0 has three members, devices 0 to 2. Device 3 brings a sound state and a sound record
    // and is still refused, because the head doesn't list it.
    cases.push_back({"not in the head", 3, member_state(), public_at(0),
                     state_text("this device isn't a member of its group")});
    // The cases are taken by non-const reference because the load consumes the state and the
    // public part. The name and the expected error aren't moved from, so they can still be read
    // for the report.
    for (auto& c : cases) {
        Loaded host;
        EXPECT_EQ(error_of(host.load(c.device, std::move(c.state), std::move(c.public_))), c.error)
            << c.name;
    }

    Loaded host;
    // Revision 7 is passed in so that the saved version 7 read from the gate below can be traced
    // to the saved state.
    auto device = must(host.load(1, member_state(1, 7), public_at(0)));
    EXPECT_EQ(device.head.state_id(), g.heads[0].id);
    EXPECT_EQ(device.record_bytes, fixture::group_record(0));
    {
        // The block ends the hold on the gate before the test goes on using the device.
        auto gate = device.authority->lock();
        EXPECT_EQ(gate->phase, relvo_core::authority::Phase::Open);
        EXPECT_EQ(gate->saved_version, 7u);
        EXPECT_EQ(gate->active, g.heads[0].id);
    }
    ASSERT_TRUE(device.notices);
    EXPECT_EQ(device.notices->head().state_id(), g.heads[0].id);
    EXPECT_TRUE(device.activation.empty());
    EXPECT_TRUE(std::holds_alternative<runtime::connection::NotJoined>(device.connection));
    EXPECT_EQ(device.ledger.next(), 1u);

    // Evidence saved and not yet checked keeps the gate checking; a push
    // state still waiting for its identity makes no notices.
    auto membership = fixture::member_at(1);
    membership.checking = relvo_core::saved::Checking{1, Bytes(8, 0x11), Bytes(4, 0x22)};
    auto holding = must(host.load(1, SavedState{relvo_core::saved::Member{membership}, 9},
                                  public_at(0), runtime::push::Waiting{}));
    EXPECT_EQ(holding.authority->lock()->phase, relvo_core::authority::Phase::Checking);
    EXPECT_FALSE(holding.notices);
}

TEST(DeviceLoad, ReadyPendingMaterialStartsTheActivation) {
    const auto& g = fixture::group();
    // A member that knows two heads has head 1 as its active one. Setting active back to head 0
    // and naming head 1 as pending gives the moment between the two: generation 5 is written and
    // ready, but the member hasn't moved yet.
    auto membership = fixture::member_at(2);
    membership.active = g.heads[0].id;
    membership.pending = relvo_core::saved::Pending{g.heads[1].id, 5, true};
    auto public_ = public_at(0);
    public_.pending = runtime::Form{relvo_core::test::device::certified_record(1),
                                    fixture::stored_packages(1),
                                    crypto::SecretBytes(g.stored(1, 1))};
    Loaded host;
    auto device =
        must(host.load(1, SavedState{relvo_core::saved::Member{membership}, 2}, std::move(public_)));
    // The device still runs at head 0 after such a load. Head 1 only waits in the activation until
    // an Activate continuation takes it up.
    const auto* ready = device.activation.ready();
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->head, g.heads[1].id);
    EXPECT_EQ(ready->public_.head_record, relvo_core::test::device::certified_record(1));
    EXPECT_FALSE(ready->share);
}

TEST(DeviceLoad, FromWhatTheHostStores) {
    const auto& g = fixture::group();
    relvo_core::host::InMemoryPlatform platform;
    auto membership = fixture::member_at(2);
    membership.active = g.heads[0].id;
    // One past generation 5, which the pending entry below already uses.
    membership.next_generation = 6;
    membership.pending = relvo_core::saved::Pending{g.heads[1].id, 5, true};
    const SavedState state{relvo_core::saved::Member{membership}, 4};

    // The state is saved first without its files. It then refers to generations that aren't
    // stored, and the platform has to refuse the load rather than hand out a member without
    // material.
    std::vector<ledger::Write> writes;
    writes.emplace_back(ledger::Save{state});
    ASSERT_TRUE(platform.run(std::move(writes)));
    platform.set_identity(relvo_core::test::device::identity_of(1));
    EXPECT_EQ(error_of(platform.load()), state_text("the state file has no material"));

    // The vector was moved from by the run above, so it is cleared to a known empty state before
    // it is filled again.
    writes.clear();
    // Files are found by generation number. Generation 2 holds head 0's material and comes back as
    // the public part itself; generation 5 is the number named in the pending entry and comes back
    // under public_.pending.
    writes.emplace_back(ledger::File{2, {crypto::SecretBytes(g.stored(0, 1)),
                                          relvo_core::test::device::certified_record(0),
                                          fixture::stored_packages(0)}});
    writes.emplace_back(ledger::File{5, {crypto::SecretBytes(g.stored(1, 1)),
                                          relvo_core::test::device::certified_record(1),
                                          fixture::stored_packages(1)}});
    ASSERT_TRUE(platform.run(std::move(writes)));
    auto stored = must(platform.load());
    ASSERT_TRUE(stored.member);
    EXPECT_EQ(stored.member->state, state);
    EXPECT_EQ(stored.member->public_.head_record, relvo_core::test::device::certified_record(0));
    ASSERT_TRUE(stored.member->public_.pending);
    EXPECT_EQ(stored.member->public_.pending->head_record,
              relvo_core::test::device::certified_record(1));
    EXPECT_FALSE(stored.member->public_.pending->share);
    EXPECT_FALSE(stored.member->public_.next);

    Loaded host;
    // What the platform returned goes to the device unchanged, which shows that the two agree on
    // the form: head 0 becomes the running head and head 1 the one ready to activate.
    auto device = must(runtime::Device::load(
        std::move(stored.member->state), std::move(stored.member->public_),
        stored.member->identity, host.clock.clock(), {}, host.transport));
    EXPECT_EQ(device.head.state_id(), g.heads[0].id);
    ASSERT_NE(device.activation.ready(), nullptr);
    EXPECT_EQ(device.activation.ready()->head, g.heads[1].id);
}

TEST(DeviceCommit, OneWriteAtATimeAndTheStateOnlyOnceItLanded) {
    Loaded host;
    auto device = host.device(1);
    // The membership is the unchanged one, yet it is written as a new state: the revision goes
    // from 7 to 8 once the write lands, whether or not anything in it differs.
    ASSERT_TRUE(device.commit_member(device.member(), runtime::next::Found{}));
    const auto first = outstanding(device);
    // The refused commit must leave no trace. The revision stays 7 and the take below shows a
    // single run, the first one.
    EXPECT_EQ(error_of_void(device.commit_member(device.member(), runtime::next::Plain{})),
              state_text("another operation is outstanding"));
    EXPECT_EQ(device.saved.revision, 7u);
    EXPECT_EQ(drained(device), std::vector<std::string>{"run " + std::to_string(first)});

    // An acknowledgement has to name the outstanding operation exactly. A wrong id is an error and
    // doesn't end the wait for the right one.
    EXPECT_EQ(error_of_void(device.done(first + 5)),
              state_text("an acknowledgement for no outstanding operation"));
    EXPECT_EQ(outstanding(device), first);

    // Time passes between the commit and its acknowledgement, so push_at can show that the
    // continuation ran when the write landed and not when it was asked for.
    host.clock.advance_s(30);
    ASSERT_TRUE(device.done(first));
    EXPECT_EQ(device.saved.revision, 8u);
    EXPECT_EQ(device.authority->lock()->saved_version, 8u);
    EXPECT_EQ(device.push_at, host.clock.now_s());  // the Next ran
    EXPECT_FALSE(device.writing());
    EXPECT_EQ(error_of_void(device.done(first)),
              state_text("an acknowledgement for no outstanding operation"));
}

TEST(DeviceCommit, TheWriteCarriesTheStateItCommits) {
    Loaded host;
    auto device = host.device(1);
    // A copy, so the change reaches the device only through the commit.
    auto changed = device.member();
    changed.live_confirmed = false;
    ASSERT_TRUE(device.commit_member(changed, runtime::next::Plain{}));
    auto outputs = device.take();
    ASSERT_EQ(outputs.size(), 1u);
    const auto& run = std::get<runtime::output::Run>(outputs[0]);
    ASSERT_EQ(run.operation.writes.size(), 1u);
    const auto& save = std::get<ledger::Save>(run.operation.writes[0]);
    EXPECT_EQ(save.state.revision, 8u);
    EXPECT_EQ(*save.state.membership(), changed);
    // Until the acknowledgement the device goes on answering from the old state; the new one
    // exists only inside the queued write. If the write failed, nothing in memory would have to be
    // undone.
    EXPECT_TRUE(device.member().live_confirmed);
    ASSERT_TRUE(device.done(run.operation.id));
    EXPECT_FALSE(device.member().live_confirmed);
}

TEST(DeviceTake, WithdrawalsFirstAndOnlyForAsksTheHostSaw) {
    Loaded host;
    auto device = host.device(1);
    const auto a = park(device, 0xa1);
    const auto b = park(device, 0xb2);
    const auto c = park(device, 0xc3);
    EXPECT_EQ(drained(device), (std::vector<std::string>{"ask " + std::to_string(a),
                                                         "ask " + std::to_string(b),
                                                         "ask " + std::to_string(c)}));
    // Unparked after the host saw them: withdrawn, in ascending order, before
    // anything queued since. One the host never saw goes quietly.
    const auto unseen = park(device, 0xd4);
    // Queued before the asks are unparked, so that the take below can show the withdrawals
    // overtaking an output that was already waiting.
    ASSERT_TRUE(device.commit_member(device.member(), runtime::next::Plain{}));
    // Listed out of order on purpose: c stands before a here, but a is withdrawn first. The last
    // id has been queued and not yet taken, so its ask output has to disappear without a
    // withdrawal.
    const std::vector<std::uint64_t> gone{c, a, unseen};
    device.unpark(gone);
    EXPECT_EQ(device.asks_for(crypto::ByteArray<32>{}), std::vector<std::uint64_t>{});
    EXPECT_EQ(drained(device), (std::vector<std::string>{"withdraw " + std::to_string(a),
                                                         "withdraw " + std::to_string(c),
                                                         "run " + std::to_string(outstanding(device))}));
    // Each withdrawal is handed out once.
    EXPECT_EQ(drained(device), std::vector<std::string>{});
    crypto::ByteArray<32> subject;
    subject.fill(0xb2);
    EXPECT_EQ(device.asks_for(subject), std::vector<std::uint64_t>{b});
}

TEST(DeviceSuspension, AsksGoOutAgainUnderNewIdsOnResume) {
    Loaded host;
    auto device = host.device(1);
    // This ask has to be drained before the suspension. Only an ask the host has taken needs a
    // withdrawal; one still in the queue would leave nothing to withdraw.
    const auto shown = park(device, 0xa1);
    EXPECT_EQ(drained(device).size(), 1u);
    device.suspend();
    // Queued while away: dropped by take; the old id answers nothing.
    const auto away = park(device, 0xb2);
    EXPECT_EQ(drained(device), std::vector<std::string>{"withdraw " + std::to_string(shown)});
    EXPECT_EQ(error_of(device.ledger.answered(shown, crypto::SecretBytes(Bytes{1}))),
              state_text("a secret for a request that's no longer open"));

    ASSERT_TRUE(device.resume());
    const auto& asks = device.ledger.asks();
    ASSERT_EQ(asks.size(), 2u);
    std::vector<std::string> expected;
    // Expected texts follow the ledger's own order, and the take after the resume has to match it.
    // Neither ask may still use the id that was withdrawn.
    for (const auto& [id, entry] : asks) {
        EXPECT_NE(id, shown);
        expected.push_back("ask " + std::to_string(id));
    }
    // The one parked while away was never shown: it goes out now.
    EXPECT_TRUE(asks.contains(away));
    EXPECT_EQ(drained(device), expected);
    // The ask shown before keeps its subject under its new id and stands ahead of the one parked
    // while away.
    EXPECT_EQ(asks.begin()->second.first.subject[0], 0xa1);
    // Resuming a running device does nothing.
    ASSERT_TRUE(device.resume());
    EXPECT_EQ(drained(device), std::vector<std::string>{});
}

TEST(DeviceSuspension, ALandedWriteWaitsForTheAppToComeBack) {
    Loaded host;
    auto device = host.device(1);
    // Found is used because its effect can be seen: when it runs it sets push_at to the current
    // time.
    ASSERT_TRUE(device.commit_member(device.member(), runtime::next::Found{}));
    const auto first = outstanding(device);
    device.suspend();
    host.clock.advance_s(10);
    ASSERT_TRUE(device.done(first));
    // The gate and the state moved; the continuation waits.
    EXPECT_EQ(device.saved.revision, 8u);
    EXPECT_EQ(device.authority->lock()->saved_version, 8u);
    // Still at zero: the acknowledgement was taken and its id is used up, but Found hasn't run.
    EXPECT_EQ(device.push_at, 0u);
    EXPECT_EQ(error_of_void(device.done(first)),
              state_text("an acknowledgement for no outstanding operation"));

    // A second landed commit while the first continuation waits.
    ASSERT_TRUE(device.commit_member(device.member(), runtime::next::Plain{}));
    // No write is outstanding, so the second commit itself is accepted. There is room for one
    // waiting continuation only, so its acknowledgement reports an error, but only after the state
    // has moved to revision 9. A caller can't read this error as a write that didn't land.
    EXPECT_EQ(error_of_void(device.done(outstanding(device))),
              state_text("a second continuation parked"));
    EXPECT_EQ(device.saved.revision, 9u);

    // A further 10 s separate the resume from the acknowledgement, so push_at has to carry the
    // time of the resume. It also shows that the first continuation outlived the error of the
    // second.
    host.clock.advance_s(10);
    ASSERT_TRUE(device.resume());
    EXPECT_EQ(device.push_at, host.clock.now_s());
}

TEST(DeviceFlush, SendsInOrderAndStopsAtARefusal) {
    Loaded host;
    auto device = host.device(1);
    crypto::DeterministicRandom rng(7);
    const auto ticket = device.authority->ticket(
        device.head.state_id(), relvo_core::authority::Rule::unforked());
    // The 60 s lie far beyond the 1001 ms by which this test moves the clock.
    const relvo_core::device::outbox::Pass pass{relvo_core::device::outbox::AnyPurpose{}, ticket,
                                                 host.clock.now_s() + 60};
    // The bodies are ten bytes of 1, 2 and 3, so each frame can be told apart by its content in
    // the room and in the queue.
    for (std::uint8_t i = 1; i <= 3; ++i)
        ASSERT_TRUE(device.outbox.push(Bytes(10, i), {}, pass, *device.identity,
                                       device.now_ms(), rng));

    device.flush();
    EXPECT_EQ(device.outbox.queue.size(), 3u);  // not joined: nothing leaves

    auto connection = std::make_shared<FakeConnection>();
    // Sends are counted from 0: the first frame is accepted and the second refused, as the room
    // and the queue show below.
    connection->refuse = {1};
    device.connection = runtime::connection::Joined{{}, 0, connection};
    device.flush();
    *host.clock.ms += 1;  // the pace lets the next frame go
    device.flush();
    ASSERT_EQ(connection->room->size(), 1u);
    EXPECT_EQ(connection->room->front(), Bytes(10, 1));
    // The refused frame stays at the front and the third doesn't overtake it, so the order holds
    // for a later attempt.
    ASSERT_EQ(device.outbox.queue.size(), 2u);
    EXPECT_EQ(device.outbox.queue[0].body, Bytes(10, 2));
    EXPECT_EQ(device.outbox.queue[1].body, Bytes(10, 3));

    // Suspended, nothing leaves either.
    device.suspend();
    *host.clock.ms += 1000;
    // A whole second has passed, far more than the 1 ms the pace needed above. It is the
    // suspension that keeps the frames back.
    device.flush();
    EXPECT_EQ(connection->room->size(), 1u);
}

TEST(DeviceActivate, TheNewHeadTakesOverWithItsShare) {
    const auto& g = fixture::group();
    Loaded host;
    auto device = host.device(1);
    // These two are set beforehand so that the checks below can see the activation clear them.
    device.held_back = true;
    device.retiring[g.key(2)] = 1;
    // Put in place by hand, in the form a finished change leaves behind: the public part of head
    // 1, this device's stored share of it and the head's id. The Activate continuation needs all
    // of it when the commit lands.
    device.activation.value = runtime::changes::activation::Ready{
        public_at(1), crypto::SecretBytes(g.stored(1, 1)), g.heads[1].id};
    ASSERT_TRUE(device.commit_member(fixture::member_at(2), runtime::next::Activate{}));
    host.clock.advance_s(5);
    ASSERT_TRUE(device.done(outstanding(device)));

    EXPECT_EQ(device.head.state_id(), g.heads[1].id);
    EXPECT_EQ(device.record_bytes, fixture::group_record(1));
    EXPECT_EQ(device.public_.head_record, relvo_core::test::device::certified_record(1));
    EXPECT_EQ(device.public_.packages, fixture::stored_packages(1));
    ASSERT_TRUE(device.notices);
    EXPECT_EQ(device.notices->head().state_id(), g.heads[1].id);
    ASSERT_TRUE(device.share);
    EXPECT_EQ(device.share->own_auth_key, g.key(1));
    // The 900 s count from the acknowledgement. Counted from the commit, the value would be 5 s
    // lower.
    EXPECT_EQ(device.share_until, host.clock.now_s() + 900);
    EXPECT_FALSE(device.held_back);
    EXPECT_TRUE(device.retiring.empty());
    EXPECT_TRUE(device.activation.empty());
    EXPECT_EQ(device.push_at, host.clock.now_s());

    // Nothing waits in the activation now.
    ASSERT_TRUE(device.commit_member(device.member(), runtime::next::Activate{}));
    EXPECT_EQ(error_of_void(device.done(outstanding(device))),
              state_text("no material for the new head"));
}

TEST(DeviceShares, OwnHeadTakesOnlyThisDevicesShareOfTheActiveHead) {
    const auto& g = fixture::group();
    Loaded host;
    auto device = host.device(1);
    // The stored shares are indexed by head and then by device, so this one is head 0's share for
    // device 1. Of the two that are refused, the first has the right head and another device, the
    // second the right device and another head.
    const auto own = must(device.own_head(g.stored(0, 1)));
    EXPECT_EQ(own.member_key(), g.key(1));
    EXPECT_EQ(error_of(device.own_head(g.stored(0, 2))), state_text("another device's share"));
    EXPECT_EQ(error_of(device.share_of(g.stored(1, 1))),
              state_text("a share isn't for its head"));
    EXPECT_EQ(must(device.share_of(g.stored(0, 1))).own_auth_key, g.key(1));
}

}  // namespace
