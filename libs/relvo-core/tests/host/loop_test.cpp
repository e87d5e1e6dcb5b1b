// The group loop turn by turn, without its thread: the inbox and the waits,
// the approval key, the view and its change count, stale stamps, the
// published context, and the questions put to the person with their signed
// answers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "loop_fixture.hpp"

namespace relvo_core::test::loop {
namespace {

namespace event = host::event;

// Device d's loop, driven by hand, joined to its room once `connect` ran.
struct Member {
    TestClock clock;
    std::shared_ptr<RecordingNetwork> network = std::make_shared<RecordingNetwork>();
    host::InMemoryPlatform* platform = nullptr;
    std::optional<host::Driven> driven;
    std::shared_ptr<device::FakeConnection> connection = std::make_shared<device::FakeConnection>();

    // `read`, when given, is the loop's clock in place of `clock`'s own.
    explicit Member(std::size_t d, std::unique_ptr<host::InMemoryPlatform> store = nullptr,
                    host::Clock read = {}) {
        if (!store) store = platform_of(d);
        platform = store.get();
        crypto::DeterministicRandom rng(d + 1);
        driven.emplace(host::Driven::create(std::move(store), network,
                                            read ? std::move(read) : clock.clock(), config_of(d),
                                            rng));
    }

    host::Loop& loop() { return driven->loop(); }
    runtime::Device& device() { return *loop().device(); }
    host::View view() { return view_of(*loop().view()); }
    void turn(host::Event e) { ok(driven->turn(std::move(e))); }
    void connect() {
        ASSERT_FALSE(network->joins.empty());
        const auto [stamp, number] = network->joins.back();
        turn(event::Connected{stamp, number, connection});
    }
    void request(std::uint64_t seed) { turn(event::Frame{request_frame(clock.now_s(), seed)}); }
};

TEST(LoopInbox, FramesInFlightAndAnEndedLoop) {
    auto [inbox, receiver] = host::inbox();
    for (int i = 0; i < 128; ++i) EXPECT_TRUE(inbox.send(event::Frame{crypto::Bytes{1}}));
    EXPECT_EQ(inbox.in_flight(), 128u);
    EXPECT_FALSE(inbox.send(event::Frame{crypto::Bytes{2}}));
    EXPECT_FALSE(inbox.send(event::SetupFrame{}));
    // The panel's commands are never refused for want of room.
    EXPECT_TRUE(inbox.send(event::Add{}));
    EXPECT_EQ(inbox.in_flight(), 128u);

    auto first = receiver.receive_for(0);
    ASSERT_TRUE(std::holds_alternative<host::Event>(first));
    EXPECT_EQ(host::number(std::get<host::Event>(first)), 2u);
    EXPECT_EQ(inbox.in_flight(), 127u);
    EXPECT_TRUE(inbox.send(event::Frame{crypto::Bytes{3}}));
    EXPECT_FALSE(inbox.send(event::Frame{crypto::Bytes{4}}));

    { auto gone = std::move(receiver); }
    EXPECT_FALSE(inbox.send(event::Close{}));
    EXPECT_FALSE(inbox.send(event::Frame{}));
}

TEST(LoopInbox, NoSenderLeftClosesTheChannel) {
    auto [inbox, receiver] = host::inbox();
    EXPECT_TRUE(std::holds_alternative<host::Receiver::Timeout>(receiver.receive_for(0)));
    { auto gone = std::move(inbox); }
    EXPECT_TRUE(std::holds_alternative<host::Receiver::Closed>(receiver.receive_for(1000)));
}

TEST(LoopWaits, UntilTheDeadlineAtMostASecond) {
    const std::uint64_t now = 1'700'000'000'000;
    EXPECT_EQ(host::wait_for(now + 1500, now), 1000u);
    EXPECT_EQ(host::wait_for(now + 400, now), 400u);
    EXPECT_EQ(host::wait_for(now - 5, now), 0u);
    EXPECT_EQ(host::wait_for(std::nullopt, now), 1000u);

    // Nothing held: no deadline of its own.
    Member empty(0, std::make_unique<host::InMemoryPlatform>());
    ok(empty.driven->start());
    EXPECT_EQ(empty.loop().device(), nullptr);
    EXPECT_EQ(empty.loop().next_tick(), std::nullopt);
    EXPECT_EQ(empty.view().shown, host::Shown::Nothing);
}

TEST(LoopKey, TimerTurnsDontPollIt) {
    ApprovalKey first, second;
    Member m(0, std::make_unique<host::InMemoryPlatform>());
    m.platform->set_approval_key(first.public_key());
    ok(m.driven->start());
    EXPECT_EQ(m.loop().approval_key(), first.public_key());

    m.platform->set_approval_key(second.public_key());
    ok(m.driven->tick());
    ok(m.driven->tick());
    EXPECT_EQ(m.loop().approval_key(), first.public_key());
    m.turn(event::Close{});
    EXPECT_EQ(m.loop().approval_key(), second.public_key());
    m.platform->set_approval_key(std::nullopt);
    m.turn(event::Close{});
    EXPECT_EQ(m.loop().approval_key(), std::nullopt);
}

TEST(LoopView, ACountThatMovesOnlyWithWhatThePanelCompares) {
    Member m(1);
    ok(m.driven->start());
    m.connect();
    const auto shown = m.view();
    EXPECT_EQ(shown.shown, host::Shown::Device);
    ASSERT_TRUE(shown.screen);
    const auto count = shown.count;
    ok(m.driven->tick());
    m.turn(event::Close{});
    EXPECT_EQ(m.view().count, count);

    // A request: its ask and a new screen, in one publication.
    m.request(910);
    auto view = m.view();
    EXPECT_EQ(view.count, count + 1);
    ASSERT_EQ(view.asks.size(), 1u);

    // A bad signature shows the problem.
    m.turn(event::Approve{view.asks[0].reference, crypto::Bytes{0x30, 0x00}});
    EXPECT_EQ(m.view().count, count + 2);

    // A progress alone publishes nothing; it goes out with the next change.
    m.device().outputs.emplace_back(
        runtime::output::Progress{std::make_unique<relvo_core::device::progress::Progress>()});
    ok(m.driven->tick());
    view = m.view();
    EXPECT_EQ(view.count, count + 2);
    EXPECT_FALSE(view.progress);
    m.turn(event::Close{});
    view = m.view();
    EXPECT_EQ(view.count, count + 3);
    EXPECT_FALSE(view.problem);
    EXPECT_TRUE(view.progress);
}

// An error reads the same wherever a person sees it: as the panel's
// problem text and as a failed setup's reason. A text-carrying error by its
// text, any other (or one with an empty text, which would show nothing) by
// its debug form.
TEST(LoopView, AnErrorReadsTheSameAsAProblemAndAsASetupsReason) {
    struct Case {
        std::function<Error()> error;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {[] { return Error::pairing("the other device stopped answering"); },
         "the other device stopped answering"},
        {[] { return Error::state("another setup is running"); }, "another setup is running"},
        {[] { return Error::malformed("truncated"); }, "truncated"},
        {[] { return Error::pairing("message too long", ChannelFault::TooLong); },
         "message too long"},
        {[] { return Error::busy(); }, "Busy"},
        {[] { return Error::chain(ChainFault::Epoch); }, "Chain(Epoch)"},
        {[] { return Error::pairing(""); }, R"(Pairing(""))"},
        {[] { return Error::state(""); }, R"(State(""))"},
    };
    Member m(1);
    ok(m.driven->start());
    m.connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(c.error().shown(), c.shown);
        EXPECT_EQ(relvo_core::device::setup::Reason::of(c.error()).text(), c.shown);
        m.device().setup_error = c.error();
        ok(m.driven->tick());
        EXPECT_EQ(m.view().problem, std::optional<std::string>(c.shown));
        m.turn(event::Close{});
        EXPECT_FALSE(m.view().problem);
    }
}

TEST(LoopView, AWriteOfAPreviousTransportIsIgnored) {
    Member m(1);
    ok(m.driven->start());
    auto& loop = m.loop();
    const auto before = loop.stamp();
    ok(m.device().commit_member(m.device().member(), runtime::next::Plain{}));
    loop.carry_out();
    auto effects = loop.take_effects();
    ASSERT_EQ(effects.size(), 1u);
    const auto* write = std::get_if<host::effect::Write>(&effects[0]);
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(write->stamp, before);

    // The state is loaded again: a new device under a new transport.
    loop.begin_load();
    ok(m.driven->carry(loop.take_effects()));
    EXPECT_EQ(loop.stamp().transport, before.transport + 1);
    // Had it reached the new device, its unknown id would stop the loop.
    m.turn(event::Written{before, write->operation});
    m.turn(event::WriteFailed{before, write->operation});
    EXPECT_FALSE(loop.stopped());
}

TEST(LoopView, AConnectionOfAnotherTransportIsReleased) {
    Member m(1);
    ok(m.driven->start());
    auto [stamp, number] = m.network->joins.back();
    auto stale = stamp;
    stale.transport -= 1;
    auto connection = std::make_shared<device::FakeConnection>();
    m.turn(event::Connected{stale, number, connection});
    EXPECT_EQ(connection.use_count(), 1);
    EXPECT_FALSE(std::holds_alternative<runtime::connection::Joined>(m.device().connection));
    m.turn(event::Connected{stamp, number, connection});
    EXPECT_TRUE(std::holds_alternative<runtime::connection::Joined>(m.device().connection));
}

TEST(LoopLoad, TheRelayKeyOnFileReplacesTheConfiguredOne) {
    Member m(1);
    ok(m.driven->start());
    EXPECT_EQ(m.device().relay_key, config_of(1).relay_key);

    // A device set up since the loop started has its own relay key on file.
    crypto::ByteArray<33> on_file{};
    on_file[0] = 0x03;
    on_file[1] = 0x77;
    auto stored = m.platform->load();
    ASSERT_TRUE(stored) << stored.error().debug_string();
    stored->relay_key = on_file;
    m.loop().loaded(std::move(*stored));
    ASSERT_NE(m.loop().device(), nullptr);
    EXPECT_EQ(m.device().relay_key, on_file);

    // A later load that carries none keeps it.
    m.loop().loaded(m.platform->load().value());
    ASSERT_NE(m.loop().device(), nullptr);
    EXPECT_EQ(m.device().relay_key, on_file);
}

TEST(LoopStop, AStoppedLoopIgnoresEverything) {
    Member m(1);
    ok(m.driven->start());
    m.connect();
    const auto gate = m.device().authority;
    const auto ticket = gate->ticket(m.device().head.state_id(), authority::Rule::unforked());
    ASSERT_TRUE(gate->release(ticket, [] {}));
    const auto count = m.view().count;

    m.turn(event::Stop{});
    EXPECT_TRUE(m.loop().stopped());
    EXPECT_TRUE(std::holds_alternative<host::life::Stopped>(m.loop().life()));
    EXPECT_FALSE(gate->release(ticket, [] {}));
    {
        std::lock_guard lock(m.loop().context()->mutex);
        EXPECT_TRUE(m.loop().context()->closed);
        EXPECT_FALSE(m.loop().context()->context);
    }
    m.request(910);
    m.turn(event::Close{});
    EXPECT_EQ(m.view().count, count);
    EXPECT_TRUE(m.device().requests.empty());
    const auto ticked = m.driven->tick();
    ASSERT_FALSE(ticked);
    EXPECT_EQ(ticked.error().debug_string(), "State(\"the group loop has stopped\")");
}

TEST(LoopFail, AFailedWriteOrAnUnheldSecretEndsTheLoop) {
    {
        Member m(1);
        ok(m.driven->start());
        ok(m.device().commit_member(m.device().member(), runtime::next::Plain{}));
        m.platform->fail_next_run_after(0);
        const auto ran = m.driven->tick();
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().debug_string(), "State(\"a write didn't land\")");
        EXPECT_TRUE(m.loop().stopped());
    }
    {
        Member m(1);
        ok(m.driven->start());
        m.connect();
        ApprovalKey key;
        m.platform->set_approval_key(key.public_key());
        m.request(910);
        const auto asks = m.view().asks;
        ASSERT_EQ(asks.size(), 1u);
        m.platform->set_not_held(true);
        const auto turned =
            m.driven->turn(event::Approve{asks[0].reference, key.sign(asks[0].message)});
        ASSERT_FALSE(turned);
        EXPECT_EQ(turned.error().debug_string(),
                  "State(\"the store doesn't hold a secret it names\")");
    }
}

TEST(LoopContext, PublishedWhileTheDeviceTakesRequests) {
    Member m(1);
    ok(m.driven->start());
    const auto slot = m.loop().context();
    std::optional<host::Context> context;
    {
        std::lock_guard lock(slot->mutex);
        context = slot->context;
    }
    ASSERT_TRUE(context);
    EXPECT_EQ(context->authority, m.device().authority);
    EXPECT_EQ(context->active, fixture::group().heads[0].id);
    EXPECT_EQ(context->live_room, *m.device().live_room());
    EXPECT_EQ(context->generation, m.device().member().active_generation);

    // A request thread's ticket passes until a new active head is
    // committed.
    const auto ticket = context->authority->ticket(context->active, authority::Rule::current());
    EXPECT_TRUE(context->authority->release(ticket, [] {}));
    auto moved =
        saved::SavedState{saved::Member{fixture::member_at(2)}, m.device().saved.revision + 1};
    ok(m.device().commit(std::move(moved), runtime::next::Plain{}));
    ok(m.driven->tick());
    const auto stale = context->authority->release(ticket, [] {});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind(), Error::Kind::StaleState);
    {
        std::lock_guard lock(slot->mutex);
        EXPECT_FALSE(slot->context);
    }

    // Once closed the slot stays empty, and the old gate refuses
    // everything.
    m.turn(event::Stop{});
    std::lock_guard lock(slot->mutex);
    EXPECT_TRUE(slot->closed);
    EXPECT_FALSE(slot->context);
    const auto any = context->authority->ticket(context->active, authority::Rule::always());
    EXPECT_FALSE(context->authority->release(any, [] {}));
}

// Until the loop has published what it holds for the state it loaded, an
// empty slot says nothing about that state: the slot settles only then,
// not as the load is taken. Between the two the loop builds the loaded
// device, reading its clock; every reading looks at the slot, so that a
// flag set too early is seen from inside the turn that takes the load.
TEST(LoopContext, SettledOnceTheLoadedStateIsPublished) {
    for (const bool member : {true, false}) {
        SCOPED_TRACE(member ? "a member's store" : "an empty store");
        struct Look {
            bool settled;
            bool context;
        };
        std::vector<Look> looks;
        std::shared_ptr<host::ContextSlot> slot;
        TestClock time;
        Member m(1, member ? nullptr : std::make_unique<host::InMemoryPlatform>(),
                 [&looks, &slot, read = time.clock()] {
                     if (slot) {
                         std::lock_guard lock(slot->mutex);
                         looks.push_back({slot->settled, slot->context.has_value()});
                     }
                     return read();
                 });
        auto& loop = m.loop();
        slot = loop.context();
        // A turn before the load and one while it is in flight.
        loop.carry_out();
        EXPECT_FALSE(host::settled(*slot));
        loop.begin_load();
        const auto effects = loop.take_effects();
        ASSERT_EQ(effects.size(), 1u);
        const auto load = std::get<host::effect::Load>(effects.front());
        loop.carry_out();
        EXPECT_FALSE(host::settled(*slot));

        auto stored = m.platform->load();
        ASSERT_TRUE(stored);
        looks.clear();
        (void)loop.input(event::Loaded{load.stamp, load.number, std::move(*stored)});
        EXPECT_TRUE(host::settled(*slot));
        std::lock_guard lock(slot->mutex);
        EXPECT_EQ(slot->context.has_value(), member);
        if (!member) continue;
        // The member was looked at while it was built, before anything of
        // it was published; once settled, its context was there.
        ASSERT_FALSE(looks.empty());
        EXPECT_FALSE(looks.front().settled);
        EXPECT_FALSE(looks.front().context);
        for (const auto& look : looks)
            if (look.settled) EXPECT_TRUE(look.context);
    }
}

TEST(LoopAsks, SignedAnswers) {
    Member m(1);
    ok(m.driven->start());
    m.connect();
    m.request(910);
    auto asks = m.view().asks;
    ASSERT_EQ(asks.size(), 1u);
    const auto& asked = asks[0];
    EXPECT_EQ(asked.reason(), ledger::Ask::ItemReadApproval);
    EXPECT_EQ(asked.message, host::approval_message(asked.reference, asked.ask.subject));

    // No key yet, then a signature by another key: the ask stays held.
    ApprovalKey key, other;
    m.turn(event::Approve{asked.reference, key.sign(asked.message)});
    EXPECT_EQ(m.view().problem, std::string(host::kApprovalProblem));
    m.turn(event::Close{});
    m.platform->set_approval_key(key.public_key());
    m.turn(event::Approve{asked.reference, other.sign(asked.message)});
    auto view = m.view();
    EXPECT_EQ(view.problem,
              "That approval didn't go through. Turn on approvals again in Brevant, then approve "
              "again.");
    EXPECT_EQ(view.asks.size(), 1u);
    m.turn(event::Close{});

    // The good signature releases the share: the device approves.
    m.turn(event::Approve{asked.reference, key.sign(asked.message)});
    view = m.view();
    EXPECT_TRUE(view.asks.empty());
    EXPECT_FALSE(view.problem);
    const auto digest = asked.ask.subject;
    EXPECT_TRUE(std::holds_alternative<runtime::requests::status::Approved>(
        m.device().requests.at(digest).status));

    // Again, for a reference no longer held: dropped without a word.
    m.turn(event::Approve{asked.reference, key.sign(asked.message)});
    EXPECT_FALSE(m.view().problem);
}

TEST(LoopAsks, ADeclineGoesToTheDevice) {
    Member m(1);
    ok(m.driven->start());
    m.connect();
    m.request(910);
    const auto asks = m.view().asks;
    ASSERT_EQ(asks.size(), 1u);
    m.turn(event::Decline{asks[0].reference});
    EXPECT_TRUE(m.view().asks.empty());
    EXPECT_TRUE(std::holds_alternative<runtime::requests::status::Declined>(
        m.device().requests.at(asks[0].ask.subject).status));
}

TEST(LoopAsks, TwoAsksOfOneTurnOverOneDigest) {
    Member m(1);
    ok(m.driven->start());
    auto& device = m.device();
    ledger::Ask ask;
    ask.subject.fill(0x5A);
    ask.about = device.head.state_id();
    ask.purpose = ledger::Ask::ChangeApproval;
    for (int i = 0; i < 2; ++i)
        device.outputs.emplace_back(
            runtime::output::Ask{device.ledger.ask(ask, runtime::then::ChangeShare{})});
    ok(m.driven->tick());
    const auto asks = m.view().asks;
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_EQ(asks[1].reference.ask, asks[0].reference.ask + 1);
    EXPECT_EQ(asks[0].reference.stamp, asks[1].reference.stamp);
    EXPECT_NE(asks[0].message, asks[1].message);
    EXPECT_EQ(asks[0].reason(), 0);
}

TEST(LoopAsks, ARequestAskWithoutItsRowIsDeclined) {
    Member m(1);
    ok(m.driven->start());
    auto& device = m.device();
    ledger::Ask ask;
    ask.subject.fill(0x77);
    ask.about = device.head.state_id();
    ask.purpose = ledger::Ask::ItemReadApproval;
    device.outputs.emplace_back(
        runtime::output::Ask{device.ledger.ask(ask, runtime::then::RequestShare{})});
    ok(m.driven->tick());
    EXPECT_TRUE(m.view().asks.empty());
    EXPECT_TRUE(device.ledger.asks().empty());
}

TEST(LoopAsks, TenRequestAsksAMinute) {
    Member m(1);
    ok(m.driven->start());
    m.connect();
    const auto start = m.clock.now_s();
    for (std::uint64_t seed = 1; seed <= 11; ++seed) {
        m.request(seed);
        m.clock.advance_ms(1000);
    }
    auto view = m.view();
    EXPECT_EQ(view.asks.size(), 10u);
    ASSERT_EQ(m.device().requests.size(), 11u);
    std::size_t declined = 0;
    for (const auto& [digest, row] : m.device().requests)
        declined += std::holds_alternative<runtime::requests::status::Declined>(row.status);
    EXPECT_EQ(declined, 1u);

    // A disarm makes the device ask again under new ids: the same ten
    // questions, none of them declined.
    const auto count = view.count;
    m.turn(event::Disarmed{});
    view = m.view();
    EXPECT_EQ(view.asks.size(), 10u);
    EXPECT_GT(view.count, count);
    declined = 0;
    for (const auto& [digest, row] : m.device().requests)
        declined += std::holds_alternative<runtime::requests::status::Declined>(row.status);
    EXPECT_EQ(declined, 1u);

    // 60 s after the first, a request is held again.
    *m.clock.ms = (start + 60) * 1000;
    m.request(12);
    view = m.view();
    std::size_t held = 0;
    for (const auto& ask : view.asks) held += m.device().requests.contains(ask.ask.subject);
    EXPECT_EQ(held, view.asks.size());
    bool latest = false;
    for (const auto& ask : view.asks)
        if (m.device().requests.at(ask.ask.subject).made == start + 60) latest = true;
    EXPECT_TRUE(latest);
}

// A checkpoint ask, which goes to the Platform without the person. (A
// room-move ask would be withdrawn at the next tick: this device needs no
// move.)
std::uint64_t ask_without_person(runtime::Device& device) {
    ledger::Ask ask;
    ask.about = device.head.state_id();
    ask.subject = ask.about;
    ask.purpose = ledger::Ask::Checkpoint;
    ask.generation = device.member().active_generation;
    const auto parked = device.ledger.ask(ask, runtime::then::ChangeCheckpoint{});
    device.outputs.emplace_back(runtime::output::Ask{parked});
    return parked.id;
}

TEST(LoopSecrets, AsksThatWaitForArmingAndTheEventsNobodySendsHere) {
    Member m(1);
    ok(m.driven->start());
    auto& device = m.device();

    // Not armed: the ask waits, and goes again once the secrets are armed.
    m.platform->set_armed(false);
    const auto id = ask_without_person(device);
    ok(m.driven->tick());
    EXPECT_TRUE(device.ledger.asks().contains(id));
    m.turn(event::Close{});
    EXPECT_TRUE(device.ledger.asks().contains(id));
    m.platform->set_armed(true);
    m.turn(event::Armed{});
    EXPECT_FALSE(device.ledger.asks().contains(id));

    // Released again by number (29): the first load took number 1, the two
    // asks so far 2 and 3.
    m.platform->set_armed(false);
    const auto again = ask_without_person(device);
    ok(m.driven->tick());
    m.platform->set_armed(true);
    m.turn(event::SecretOpen{m.loop().stamp(), 5});
    EXPECT_TRUE(device.ledger.asks().contains(again));
    m.turn(event::SecretOpen{m.loop().stamp(), 4});
    EXPECT_FALSE(device.ledger.asks().contains(again));

    // Declined by the host (27): the device learns it.
    m.platform->set_armed(false);
    const auto declined = ask_without_person(device);
    ok(m.driven->tick());
    m.turn(event::SecretDeclined{m.loop().stamp(), 6});
    EXPECT_FALSE(device.ledger.asks().contains(declined));

    // An unsigned confirm (9) is ignored.
    m.turn(event::ConfirmUnsigned{m.loop().stamp(), 1});
    EXPECT_FALSE(m.loop().stopped());

    // Suspend and resume (38, 39); a disarm wipes and resumes at once.
    m.turn(event::Suspend{});
    EXPECT_FALSE(device.running());
    m.turn(event::Resume{});
    EXPECT_TRUE(device.running());
    const auto wipes = m.platform->wipes();
    m.turn(event::Disarmed{});
    EXPECT_EQ(m.platform->wipes(), wipes + 1);
    EXPECT_TRUE(device.running());
    // While the loop is suspended a disarm leaves the device suspended.
    m.turn(event::Suspend{});
    m.turn(event::Disarmed{});
    EXPECT_FALSE(device.running());
}

}  // namespace
}  // namespace relvo_core::test::loop
