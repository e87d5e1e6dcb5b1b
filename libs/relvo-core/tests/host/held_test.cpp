// The held runtime and the loop around it: what each kind of held machine
// does with a host event, scanned codes and new devices' keys, a member
// handing over to a pairing setup, and retiring what is held.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "loop_fixture.hpp"
#include "relvo_core/device/held/held.hpp"

namespace relvo_core::test::loop {
namespace {

namespace event = host::event;
namespace held = relvo_core::device::held;
namespace ds = relvo_core::device::setup;
using relvo_core::device::codes::Code;
using relvo_core::device::codes::CodeKind;

// The identity and the relay key come from one seeded generator, in that order, so a seed gives
// the same pair on each run and swapping the two draws would change both. Two setups that must not
// share keys need different seeds, as `own_of(3)` and `own_of(4)` below.
ds::Own own_of(std::uint64_t seed) {
    crypto::DeterministicRandom rng(seed);
    auto identity = std::make_shared<member::MemberSecret>(member::MemberSecret::random(rng));
    ds::Own own;
    own.name = "Mac";
    own.device_key = identity->public_key();
    own.identity = identity;
    own.agent_host = true;
    // Only the public half is kept; the private relay key goes away with the temporary.
    own.relay_key = room::fresh_relay_key(rng).key.public_key();
    return own;
}

// Each byte of the room is `fill`, so two calls with equal arguments name the same room and can be
// compared, while `0x11` against the default `0x3C` stands for a code from another room.
Code code_of(CodeKind kind, std::uint8_t fill = 0x3C) {
    Code code{kind, {}};
    code.room.fill(fill);
    return code;
}

// Calls the runtime's entry points while it holds nothing. Commands that need a state are refused
// with an error, whereas events that can arrive for something no longer held are taken quietly and
// leave the kind at `Nothing`.
TEST(HeldRuntime, NothingHeldAnswersItself) {
    held::Runtime r;
    EXPECT_EQ(r.kind(), held::Kind::Nothing);
    EXPECT_EQ(error_of(r.confirm()), state_text("no emoji are shown"));
    auto transport = std::make_shared<device::FakeTransport>();
    const TestClock clock;
    // A deliver code gets a scan outcome even without keys. Pair and join codes would start a new
    // device, so with `std::nullopt` for the keys they fail with an error instead.
    EXPECT_EQ(r.scan(code_of(CodeKind::Deliver), std::nullopt, transport, clock.clock()),
              held::kScanDeliverAlone);
    EXPECT_EQ(r.kind(), held::Kind::Nothing);
    for (auto kind : {CodeKind::Pair, CodeKind::Join})
        EXPECT_EQ(error_of(r.scan(code_of(kind), std::nullopt, transport, clock.clock())),
                  state_text("a new device needs its keys"));
    // The refusals come before a channel is asked for, so the transport has seen no setup.
    EXPECT_TRUE(transport->setups.empty());

    auto connection = std::make_shared<device::FakeConnection>();
    r.setup_connected(0, connection);
    r.connected(0, connection);
    // A count of 1 means the test's pointer is the last owner. Had the runtime kept the connection
    // from either call, the count would be at least 2 and the channel would stay open with nothing
    // reading it.
    EXPECT_EQ(connection.use_count(), 1);
    r.setup_frame(0, crypto::Bytes{1, 2});
    r.sideband(0, crypto::Bytes{3});
    // Completions and secrets that match no request succeed as no-ops, so a late answer doesn't
    // turn into a failure of the loop.
    EXPECT_TRUE(r.done(1));
    EXPECT_TRUE(r.secret(1, crypto::SecretBytes(crypto::Bytes(32, 0x42))));
    EXPECT_TRUE(r.resume());
    EXPECT_EQ(r.open_ask(1), std::nullopt);
    r.retire();
    EXPECT_EQ(r.kind(), held::Kind::Nothing);
}

// The setup takes a connection only under the channel number it asked for, both before and after
// it is connected, and a second code can't replace it.
TEST(HeldRuntime, ASetupKeepsItsOwnChannel) {
    auto transport = std::make_shared<device::FakeTransport>();
    const TestClock clock;
    held::Runtime r;
    ASSERT_EQ(r.scan(code_of(CodeKind::Pair), own_of(3), transport, clock.clock()),
              held::kScanStarted);
    ASSERT_EQ(r.kind(), held::Kind::Setup);
    ASSERT_EQ(transport->setups.size(), 1u);
    EXPECT_EQ(transport->setups[0].second, code_of(CodeKind::Pair).room);
    // The number is read from the setup instead of being assumed, which makes `channel + 1` below
    // a number that can't match.
    const auto channel = r.setup()->channel();

    // Any code while a setup runs: outcome 2, the setup untouched.
    EXPECT_EQ(r.scan(code_of(CodeKind::Join, 0x11), own_of(4), transport, clock.clock()),
              held::kScanSetupRunning);
    EXPECT_EQ(transport->setups.size(), 1u);

    auto other = std::make_shared<device::FakeConnection>();
    r.setup_connected(channel + 1, other);
    // The connection for the wrong channel is let go at once, and the setup still waits for its
    // own.
    EXPECT_EQ(other.use_count(), 1);
    EXPECT_FALSE(r.setup()->connected());
    auto own = std::make_shared<device::FakeConnection>();
    r.setup_connected(channel, own);
    EXPECT_TRUE(r.setup()->connected());
    auto late = std::make_shared<device::FakeConnection>();
    // A stray connection must not displace the one in use: this one is released and the setup
    // stays connected.
    r.setup_connected(channel + 1, late);
    EXPECT_EQ(late.use_count(), 1);
    EXPECT_TRUE(r.setup()->connected());
    r.retire();
    EXPECT_EQ(r.kind(), held::Kind::Nothing);
}

// A member takes codes differently from an empty runtime: a join code gives an outcome and starts
// nothing, while a pair code starts adding a device. Retiring then shuts the authority gate for
// tickets issued earlier.
TEST(HeldRuntime, AMemberDeviceScansAndRetires) {
    device::Loaded l;
    auto d = std::make_unique<runtime::Device>(l.device(0));
    // The gate is taken before the device moves into the runtime, because the test still asks it
    // after `retire()` has let the device go.
    const auto gate = d->authority;
    const auto ticket = gate->ticket(d->head.state_id(), authority::Rule::current());
    held::Runtime r(std::move(d));
    ASSERT_EQ(r.kind(), held::Kind::Device);
    // This reference lives only as long as the runtime holds the device, so it isn't used after
    // `retire()`.
    auto& device = *r.device();
    const TestClock clock;

    // A join code ends a replacement the member had begun.
    ok(device.mark_replaced(false, fixture::group().key(2)));
    // The mark went into a save of the book; it lands.
    ok(device.done(device.ledger.outstanding().value()));
    EXPECT_TRUE(device.member().book.replaced().contains(fixture::group().key(2)));
    EXPECT_EQ(r.scan(code_of(CodeKind::Join), std::nullopt, nullptr, clock.clock()),
              held::kScanJoinOnMember);
    EXPECT_TRUE(device.adding.idle());
    // The entry has to remain, since `at` throws for an absent key; the join code only brings its
    // mark back to 0.
    EXPECT_EQ(device.name_marks.at(fixture::group().key(2)), 0);

    // No keys and no transport are passed: a member adds a device under the identity it already
    // has, so the pair code that failed on the empty runtime starts an attempt here.
    EXPECT_EQ(r.scan(code_of(CodeKind::Pair), std::nullopt, nullptr, clock.clock()),
              held::kScanStarted);
    EXPECT_NE(device.adding.attempt(), nullptr);
    // While an attempt runs, a further code is an error on a member, unlike a new device's setup,
    // which answers with `kScanSetupRunning`.
    EXPECT_EQ(error_of(r.scan(code_of(CodeKind::Deliver), std::nullopt, nullptr, clock.clock())),
              state_text("another setup is running"));
    // The setup channel closing ends the attempt: failed.
    r.setup_closed(*device.setup_id() + 1);
    // The close one number past the attempt's own was ignored, so a late close from another
    // channel can't end it.
    EXPECT_NE(device.adding.attempt(), nullptr);
    r.setup_closed(*device.setup_id());
    EXPECT_TRUE(device.adding.idle());
    EXPECT_EQ(error_of(r.confirm()), state_text("no device is being added"));

    // The same ticket is tried before and after `retire()`. Its success here shows that the later
    // refusal comes from the retiring and not from a bad ticket.
    ASSERT_TRUE(gate->release(ticket, [] {}));
    r.retire();
    EXPECT_EQ(r.kind(), held::Kind::Nothing);
    EXPECT_FALSE(gate->release(ticket, [] {}));
}

// A loop driven by hand over device d's store (or an empty one).
struct Looped {
    // `driven` is built from the clock and the network, and members are destroyed in reverse
    // order, so it is declared last to go first.
    TestClock clock;
    std::shared_ptr<RecordingNetwork> network = std::make_shared<RecordingNetwork>();
    // Not owned. The store moves into `driven`, which leaves the object at its address, so the
    // pointer works for as long as `driven` lives.
    host::InMemoryPlatform* platform = nullptr;
    std::optional<host::Driven> driven;

    explicit Looped(std::unique_ptr<host::InMemoryPlatform> store) {
        platform = store.get();
        crypto::DeterministicRandom rng(9);
        driven.emplace(host::Driven::create(std::move(store), network, clock.clock(), config_of(0), rng));
        ok(driven->start());
    }
    host::Loop& loop() { return driven->loop(); }
    host::View view() { return view_of(*loop().view()); }
    // `ok` covers the turn itself. A command the loop refuses still makes a successful turn, and
    // the refusal is read from `view().problem`.
    void turn(host::Event e) { ok(driven->turn(std::move(e))); }
};

// Goes from an empty loop to a running setup by scanned links, which the loop has to parse itself,
// unlike the ready-made codes given to the runtime above.
TEST(HeldLoop, CodesScannedWithNothingHeld) {
    Looped m(std::make_unique<host::InMemoryPlatform>());
    m.turn(event::Scan{code_of(CodeKind::Deliver).link(), "Mac"});
    EXPECT_EQ(m.view().scan_outcome, held::kScanDeliverAlone);
    // The deliver code is answered before new keys are made, so no newcomer is left behind in the
    // store.
    EXPECT_TRUE(m.platform->newcomers().empty());
    EXPECT_EQ(m.loop().held().kind(), held::Kind::Nothing);

    m.turn(event::Scan{"brevant://pair?room=00", "Mac"});
    EXPECT_EQ(m.view().problem, "not a Brevant code");

    // New keys are made, and a setup starts with them under a new stamp.
    m.turn(event::Close{});
    m.turn(event::Scan{code_of(CodeKind::Pair).link(), "Mac"});
    ASSERT_EQ(m.platform->newcomers().size(), 1u);
    ASSERT_NE(m.loop().setup(), nullptr);
    EXPECT_EQ(m.view().shown, host::Shown::Setup);
    ASSERT_EQ(m.network->setups.size(), 1u);
    // The request carries the stamp the loop holds now. Connection events have to repeat that
    // stamp and the channel number to reach this setup.
    EXPECT_EQ(m.network->setups[0].stamp, m.loop().stamp());
    EXPECT_EQ(m.network->setups[0].room, code_of(CodeKind::Pair).room);

    // A setup connection under the current stamp reaches the setup; one
    // for another channel is released.
    const auto channel = m.network->setups[0].number;
    auto other = std::make_shared<device::FakeConnection>();
    m.turn(event::SetupConnected{m.loop().stamp(), channel + 1, other});
    EXPECT_EQ(other.use_count(), 1);
    auto own = std::make_shared<device::FakeConnection>();
    m.turn(event::SetupConnected{m.loop().stamp(), channel, own});
    EXPECT_TRUE(m.loop().setup()->connected());

    // With a setup running but no group joined, each of these commands is refused with its own
    // problem: one for the setup in the way, one for the absent group, one for the absent attempt.
    m.turn(event::Pair{"Mac"});
    EXPECT_EQ(m.view().problem, "a setup is running");
    m.turn(event::Add{});
    EXPECT_EQ(m.view().problem, "not in a group");
    m.turn(event::Choose{});
    EXPECT_EQ(m.view().problem, "no device is being added");
}

TEST(HeldLoop, KeysThatDontCome) {
    auto store = std::make_unique<host::InMemoryPlatform>();
    // Set before the store moves into the loop, so the first request for keys already fails.
    store->set_newcomer_fails(true);
    Looped m(std::move(store));
    m.turn(event::Pair{"Mac"});
    EXPECT_EQ(m.view().problem, "no keys for a new device");
    // The failure also ends the request: nothing stays pending and no half-made setup is held.
    EXPECT_FALSE(m.loop().key_request_pending());
    EXPECT_EQ(m.loop().held().kind(), held::Kind::Nothing);
}

// Starting a pairing on a member replaces the device with a setup, but its old gate is kept in the
// loop's life until the loop stops. In between the gate is unchecked, not closed, and refuses
// tickets either way.
TEST(HeldLoop, PairingOnAMemberHandsItsGateOver) {
    Looped m(platform_of(1));
    ASSERT_NE(m.loop().device(), nullptr);
    const auto gate = m.loop().device()->authority;
    const auto ticket = gate->ticket(m.loop().device()->head.state_id(), authority::Rule::unforked());
    // Shows that the ticket is good while the member is still held; the same ticket is refused
    // after the handover.
    ASSERT_TRUE(gate->release(ticket, [] {}));

    m.turn(event::Pair{"Mac"});
    ASSERT_NE(m.loop().setup(), nullptr);
    const auto* handover = std::get_if<host::life::Handover>(&m.loop().life());
    ASSERT_NE(handover, nullptr);
    EXPECT_EQ(handover->old_gate, gate);
    // Unchecked: every ticket is refused, for good.
    EXPECT_FALSE(gate->release(ticket, [] {}));
    EXPECT_TRUE(gate->lock()->unchecked);
    // Unchecked and closed are separate flags. The handover sets only the first, and `Stop` below
    // sets the second.
    EXPECT_FALSE(gate->lock()->closed);
    EXPECT_EQ(m.view().shown, host::Shown::Setup);
    {
        // The block frees the mutex before the next turn runs, so the loop is never driven while
        // the test holds it.
        std::lock_guard lock(m.loop().context()->mutex);
        EXPECT_FALSE(m.loop().context()->context);
    }
    // A second pair while the setup runs leaves it alone.
    const auto* before = m.loop().setup();
    m.turn(event::Pair{"Mac"});
    EXPECT_EQ(m.view().problem, "a setup is running");
    // The pointer is compared, not just the kind, so a setup swapped for a fresh one would be
    // caught.
    EXPECT_EQ(m.loop().setup(), before);

    // Stopping closes the gate kept beside the setup.
    m.turn(event::Stop{});
    EXPECT_TRUE(gate->lock()->closed);
}

TEST(HeldLoop, AMemberTakesItsCommands) {
    Looped m(platform_of(1));
    m.turn(event::Add{});
    // The same device object stays in place while an attempt starts and is cancelled, which is why
    // the pointer can be used again after `Cancel`.
    auto* d = m.loop().device();
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->adding.attempt(), nullptr);
    EXPECT_EQ(m.network->setups.size(), 1u);
    // No connection is ever delivered in this test, so the attempt stays at this stage and the
    // choice below comes too early.
    EXPECT_TRUE(std::holds_alternative<relvo_core::device::setup::stage::Connecting>(*m.view().stage));
    m.turn(event::Choose{{crypto::Bytes{1, 2, 3}}});
    EXPECT_EQ(m.view().problem, "nothing to choose yet");
    m.turn(event::Cancel{});
    EXPECT_TRUE(d->adding.idle());

    m.turn(event::Rename{member::KeyBytes{}, "Kitchen"});
    EXPECT_EQ(m.view().problem, "a device this one doesn't list");
    m.turn(event::Scan{code_of(CodeKind::Join).link(), "Mac"});
    EXPECT_EQ(m.view().scan_outcome, held::kScanJoinOnMember);
}

// Two loops that pair through a relay kept here: the setup channels of one
// room are joined and carry their frames, a side that lets go of its
// connection has the other's closed, and the agent host's side-band
// queries are answered as by a relay that made the room and registered it.
// Each person confirms the emoji its panel shows.
struct PairingNetwork final : host::Network {
    Result<void> join(const host::Stamp&, const rooms::Connect&, std::uint64_t) override { return {}; }
    // Only the stamp and the query number are kept. The operation is dropped, because `pair`
    // answers by the order of the queries and not by their content.
    Result<void> sideband(const host::Stamp& stamp, std::uint64_t query, const rooms::Op&) override {
        queries.emplace_back(stamp, query);
        return {};
    }
    Result<void> push(const host::Stamp&, std::uint64_t, const runtime::PushRequest&) override {
        return fail(Error::state("an agent host stays connected"));
    }
    Result<void> setup(const host::Stamp& stamp, std::uint64_t number, const crypto::ByteArray<16>&) override {
        setups.emplace_back(stamp, number);
        return {};
    }
    // Both lists only grow. `pair` reads `queries` from the front with a counter and takes the
    // last entry of `setups` as the current channel.
    std::vector<std::pair<host::Stamp, std::uint64_t>> queries, setups;
};

struct Pairer {
    TestClock clock;
    std::shared_ptr<PairingNetwork> network = std::make_shared<PairingNetwork>();
    host::InMemoryPlatform* platform = nullptr;
    std::optional<host::Driven> driven;
    ApprovalKey key;
    std::shared_ptr<device::FakeConnection> connection;
    // Index of the next frame in `connection->room` to carry to the other side; the frames stay in
    // the list after delivery.
    std::size_t delivered = 0;
    std::size_t answered = 0;
    // Set once the other side has been told of the close, so it is told a single time.
    bool left = false;

    Pairer(bool agent_host, std::uint64_t seed) {
        auto store = std::make_unique<host::InMemoryPlatform>();
        platform = store.get();
        store->set_newcomer_agent_host(agent_host);
        // The store gets the public half, while `key` stays here to sign the confirmations that
        // `pair` sends.
        store->set_approval_key(key.public_key());
        crypto::DeterministicRandom rng(seed);
        driven.emplace(host::Driven::create(std::move(store), network, clock.clock(), config_of(0), rng));
        ok(driven->start());
    }
    host::Loop& loop() { return driven->loop(); }
    host::View view() { return view_of(*loop().view()); }
    void turn(host::Event e) { ok(driven->turn(std::move(e))); }
};

// The Mac shows its code and the phone scans it; the two pair until both
// setups are over. The phone's platform holds the group password.
void pair(Pairer& mac, Pairer& phone) {
    const crypto::Bytes password{'h', 'u', 'n', 't', 'e', 'r', '2'};
    // Filed for generation 1 before the pairing starts. Whether the phone gives it out is up to
    // its loop, so the password is present in the failing case too.
    phone.platform->set_secret(ledger::Ask::GroupPassword, 1, password);
    // The Mac has to go first, since the phone scans the link made from the Mac's code.
    mac.turn(event::Pair{"Mac"});
    ASSERT_NE(mac.loop().setup(), nullptr);
    ASSERT_TRUE(mac.loop().setup()->code());
    phone.turn(event::Scan{mac.loop().setup()->code()->link(), "iPhone"});
    // Each pass carries whatever is waiting, and time moves only when nothing was. The bound stops
    // a stuck pairing: 20,000 passes of at most 50 ms each are no more than 1,000 seconds of test
    // time.
    for (int guard = 0; guard < 20'000; ++guard) {
        bool moved = false;
        // Both ends of the channel open: each gets its connection.
        if (!mac.connection && !mac.network->setups.empty() && !phone.network->setups.empty()) {
            for (Pairer* p : {&mac, &phone}) {
                p->connection = std::make_shared<device::FakeConnection>();
                const auto [stamp, number] = p->network->setups.back();
                p->turn(event::SetupConnected{stamp, number, p->connection});
            }
            moved = true;
        }
        for (auto [from, to] : {std::pair{&mac, &phone}, std::pair{&phone, &mac}}) {
            if (!from->connection) continue;
            // The index advances before the turn, and `bytes` is a copy, so moving it into the
            // event leaves the recorded frame whole.
            while (from->delivered < from->connection->room->size()) {
                auto bytes = (*from->connection->room)[from->delivered++];
                // `back()` needs a non-empty list. That holds here because connections are handed
                // out only once both sides have asked for a channel.
                const auto [stamp, number] = to->network->setups.back();
                to->turn(event::SetupFrame{stamp, number, std::move(bytes)});
                moved = true;
            }
        }
        while (mac.answered < mac.network->queries.size()) {
            // The pair is copied out, not referenced: the turn below may add a query, and a
            // growing vector would leave a reference dangling.
            const auto [stamp, query] = mac.network->queries[mac.answered];
            // The first query is answered as the making of the room and those after it as
            // registrations. The counter moves inside the condition, before the turn runs.
            const std::string answer = mac.answered++ == 0 ? "OK:room made" : "OK:registered";
            mac.turn(event::Sideband{stamp, query, crypto::Bytes(answer.begin(), answer.end())});
            moved = true;
        }
        for (Pairer* p : {&mac, &phone}) {
            const auto v = p->view();
            if (v.confirm && v.stage && std::holds_alternative<ds::stage::Emoji>(*v.stage)) {
                // Each side signs its own message with its own key, and only at the emoji stage.
                p->turn(event::Confirm{v.confirm->reference, p->key.sign(v.confirm->message)});
                moved = true;
            }
        }
        for (auto [from, to] : {std::pair{&mac, &phone}, std::pair{&phone, &mac}}) {
            // A count of 1 means the loop has let go and only the `Pairer` still holds the
            // connection, which is how a side's leaving is noticed.
            if (!from->connection || from->left || from->connection.use_count() != 1) continue;
            from->left = true;
            const auto [stamp, number] = to->network->setups.back();
            to->turn(event::SetupClosed{stamp, number});
            moved = true;
        }
        // A failed pairing counts as over too, so the caller has to check which of the two stages
        // was reached.
        const auto over = [](const host::View& v) {
            return v.stage && (std::holds_alternative<ds::stage::Paired>(*v.stage) ||
                               std::holds_alternative<ds::stage::Ended>(*v.stage));
        };
        if (over(phone.view()) && over(mac.view())) return;
        if (!moved)
            for (Pairer* p : {&mac, &phone}) {
                // Both clocks advance together, and only after an idle pass, so timeouts don't run
                // while frames are still being carried.
                p->clock.advance_ms(50);
                ok(p->driven->tick());
            }
    }
    // `FAIL` leaves only this function, so callers wrap the call in `ASSERT_NO_FATAL_FAILURE` to
    // stop as well.
    FAIL() << "the pairing didn't end";
}

TEST(HeldLoop, OnlyAPhoneSealsTheGroupPasswordForTheMacItPairsWith) {
    // A phone whose loop gives out the group password: both devices pair.
    {
        Pairer mac(true, 11), phone(false, 12);
        // Has to be set before the pairing, because the default is to decline the ask.
        phone.loop().set_seals_group_password(true);
        ASSERT_NO_FATAL_FAILURE(pair(mac, phone));
        EXPECT_TRUE(std::holds_alternative<ds::stage::Paired>(*phone.view().stage));
        ASSERT_NE(phone.loop().device(), nullptr);
        ASSERT_NE(mac.loop().device(), nullptr);
        // Each is loaded with the relay key its setup registered, not the
        // one its loop started with.
        EXPECT_NE(phone.loop().device()->relay_key, config_of(0).relay_key);
        EXPECT_NE(mac.loop().device()->relay_key, config_of(0).relay_key);
    }
    // By default, as on a Mac, the ask is declined at once: the phone's
    // pairing fails and the Mac gets no sealed password.
    {
        // Besides the seeds, only the sealing switch differs from the case above, so the failure
        // comes from the declined ask and not from an absent password.
        Pairer mac(true, 13), phone(false, 14);
        EXPECT_FALSE(phone.loop().seals_group_password());
        ASSERT_NO_FATAL_FAILURE(pair(mac, phone));
        const auto stage = phone.view().stage;
        ASSERT_TRUE(std::holds_alternative<ds::stage::Ended>(*stage));
        EXPECT_TRUE(std::holds_alternative<ds::end::Failed>(std::get<ds::stage::Ended>(*stage).end));
        EXPECT_EQ(mac.loop().device(), nullptr);
    }
}

}  // namespace
}  // namespace relvo_core::test::loop
