// A joining device's group loop restarted mid-join: device 4 of the fixture
// group, its store holding its saved join and its keys, takes up its setup
// when the loop loads it. Waiting for its delivery, it shows a deliver code
// that device 2 (a bare end of the relay kept in memory) scans and delivers
// through; restarted again while that delivery was being checked, it asks at
// once for the secret that unlocks it and becomes a member. A join whose
// binding was saved waits for its delivery even without the change's setup
// (the binding may have left); one confirmed but not yet bound is undone; a
// joining store without the device's keys, or an undo that doesn't land,
// stops the loop.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "device/setup/setup_join_fixture.hpp"
#include "loop_fixture.hpp"
#include "loop_relay.hpp"

namespace relvo_core::test::loop {
namespace {

namespace event = host::event;
namespace ds = relvo_core::device::setup;
namespace saved = relvo_core::saved;
namespace join = relvo_core::join;
using relvo_core::device::codes::Code;

const crypto::SecretArray<32>& recovery_4() {
    return fixture::group().devices[4].recovery;
}

// Device 4's keys as its host holds them: an approver, so no capsule key.
ds::Own own_4() {
    ds::Own own;
    own.name = "Laptop";
    own.identity = device::identity_of(4);
    own.agent_host = false;
    own.device_key = fixture::group().key(4);
    own.relay_key = config_of(4).relay_key;
    return own;
}

// Device 4 bound to its admission, the setup of the group's change not yet
// saved: its binding may have left, and the group took it in.
saved::SavedState device_4_bound() {
    auto state = setup::device_4_waiting();
    std::get<saved::Joining>(state.lifecycle).enrolment.setup.reset();
    return state;
}

// Device 4 confirmed, its binding not yet saved: a join a restart gives up.
saved::SavedState device_4_confirmed() {
    auto state = device_4_bound();
    std::get<saved::Joining>(state.lifecycle).enrolment.binding.reset();
    return state;
}

// Device 4's loop over a store that holds `state`, with its keys unless
// `keys` is off, and its recovery secret (armed unless said otherwise).
struct Restarted {
    TestClock clock;
    MemoryRelay relay{clock.clock()};
    std::shared_ptr<RelayEnd> end = relay.end();
    std::shared_ptr<RelayEnd> member_end = relay.end();
    host::InMemoryPlatform* platform = nullptr;
    std::optional<host::Driven> driven;
    crypto::DeterministicRandom member_rng{63};
    std::optional<join::Request> request;
    std::uint64_t member_channel = 1;

    explicit Restarted(const saved::SavedState& state, bool keys = true) {
        auto store = std::make_unique<host::InMemoryPlatform>();
        std::vector<ledger::Write> writes;
        writes.emplace_back(ledger::Save{state});
        if (auto ran = store->run(std::move(writes)); !ran)
            throw std::runtime_error(ran.error().debug_string());
        if (keys) store->set_own(own_4(), std::nullopt);
        store->set_secret(ledger::Ask::RecoverySecret, 1, recovery_4().view());
        platform = store.get();
        crypto::DeterministicRandom rng(24);
        driven.emplace(host::Driven::create(std::move(store), end, clock.clock(),
                                            runtime::Config{runtime::push::AtOnce{}, {}}, rng));
    }
    host::Loop& loop() { return driven->loop(); }
    host::View view() { return view_of(*loop().view()); }
    std::string stage() { return stage_name(view().stage); }

    // Hands the loop its events and moves the clock over pacing's short
    // waits until nothing is left for it.
    void settle() {
        for (int guard = 0; guard < 100'000; ++guard) {
            if (!end->events.empty()) {
                auto e = std::move(end->events.front());
                end->events.pop_front();
                ASSERT_TRUE(driven->turn(std::move(e)));
                continue;
            }
            const auto next = loop().next_tick();
            if (!next || *next > clock.ms->load() + 5'000) return;
            if (*next > clock.ms->load()) clock.ms->store(*next);
            ASSERT_TRUE(driven->tick());
            // A timer turn that leaves its deadline where it was, now in the
            // past, would have the loop turn again at once, forever.
            if (end->events.empty() && loop().next_tick() == next)
                FAIL() << "a timer turn left its past deadline " << *next << " unchanged";
        }
        FAIL() << "never settled";
    }

    MemoryRelay::SetupEnd member_at() const {
        return {member_end.get(), host::Stamp{}, member_channel};
    }
    std::vector<crypto::Bytes> member_inbox() {
        std::vector<crypto::Bytes> out;
        for (auto& e : member_end->events)
            if (auto* f = std::get_if<event::SetupFrame>(&e)) out.push_back(std::move(f->bytes));
        member_end->events.clear();
        return out;
    }
    void member_sends(const std::vector<crypto::Bytes>& frames) {
        for (const auto& f : frames) relay.setup_send(member_at(), f);
        settle();
    }

    // The person asks for a deliver code; device 2 scans it, greets the
    // device and takes its delivery request.
    void redeliver() {
        ASSERT_TRUE(driven->turn(event::ShowAgain{}));
        settle();
        ASSERT_NE(loop().setup(), nullptr);
        ASSERT_TRUE(loop().setup()->code());
        const auto code = must(Code::parse(loop().setup()->code()->link()));
        relay.setup(member_at(), code.room);
        settle();
        auto deliverer = must(join::Deliverer::create(code, fixture::group().key(2), member_rng));
        member_sends({deliverer.hello()});
        for (const auto& f : member_inbox())
            if (auto got = must(deliverer.receive(f))) request.emplace(std::move(*got));
        ASSERT_TRUE(request);
    }
    // Device 2 hands head 2's state over.
    void deliver() {
        member_sends(must(request->deliver(setup::head_2_bundle(), clock.now_s(),
                                           fixture::group().secret(2), member_rng)));
    }

    // Device 4 became the member of head 2 that its store now holds.
    void expect_member() {
        EXPECT_EQ(loop().setup(), nullptr);
        ASSERT_NE(loop().device(), nullptr) << "held: " << static_cast<int>(loop().held().kind());
        EXPECT_EQ(view().shown, host::Shown::Device);
        EXPECT_EQ(loop().device()->saved.membership()->newest, fixture::group().heads[2].id);
        EXPECT_EQ(loop().device()->relay_key, own_4().relay_key);
    }
};

// A restart while device 4 waited: it takes up its setup and waits; a
// redelivery's check waits for the secrets, which the arming brings. The
// store it leaves behind, before the arming, is the fenced delivery.
crypto::Bytes fenced_store() {
    Restarted r(setup::device_4_waiting());
    EXPECT_TRUE(r.driven->start());
    r.settle();
    r.platform->set_armed(false);
    r.redeliver();
    r.deliver();
    EXPECT_EQ(r.stage(), "Working");
    return *r.platform->state_bytes();
}

// A delivery that stops coming: once its transfer passes its 120 s the
// timer turn drops it, and the loop waits for its next real deadline
// instead of turning again at once.
TEST(LoopJoining, AnExpiredTransferLeavesNoPastDeadline) {
    Restarted r(setup::device_4_waiting());
    ASSERT_TRUE(r.driven->start());
    r.settle();
    r.redeliver();
    const std::uint64_t t = r.clock.now_s();
    r.member_sends(setup::partial_delivery(*r.request, t, r.member_rng));
    const std::uint64_t expires = (t + 120) * 1000 + 1000;
    ASSERT_EQ(r.loop().next_tick(), expires);

    r.clock.ms->store(expires);
    ASSERT_TRUE(r.driven->tick());
    ASSERT_TRUE(r.loop().next_tick());
    EXPECT_GT(*r.loop().next_tick(), expires);
    int zero_waits = 0;
    for (int turn = 0; turn < 1'000; ++turn) {
        const auto next = r.loop().next_tick();
        if (!next) break;
        if (*next <= r.clock.ms->load())
            ++zero_waits;
        else
            r.clock.ms->store(*next);
        ASSERT_TRUE(r.driven->tick());
    }
    EXPECT_EQ(zero_waits, 0);
    EXPECT_EQ(r.stage(), "Waiting");
}

TEST(LoopJoining, ARestartedJoinWaitsForItsDeliveryAndFinishes) {
    Restarted r(setup::device_4_waiting());
    ASSERT_TRUE(r.driven->start());
    r.settle();
    ASSERT_NE(r.loop().setup(), nullptr);
    EXPECT_TRUE(std::holds_alternative<host::life::Bare>(r.loop().life()));
    EXPECT_EQ(r.view().shown, host::Shown::Setup);
    EXPECT_EQ(r.stage(), "Waiting");
    EXPECT_TRUE(r.end->setups.empty()) << "a waiting device connects only for a deliver code";

    // The secrets aren't armed: the delivery is saved, then its check waits.
    r.platform->set_armed(false);
    r.redeliver();
    EXPECT_EQ(r.request->device_key, fixture::group().key(4));
    r.deliver();
    EXPECT_EQ(r.stage(), "Working");
    const auto fenced = must(saved::SavedState::from_bytes(*r.platform->state_bytes()));
    EXPECT_TRUE(std::get<saved::Joining>(fenced.lifecycle).checking);
    EXPECT_EQ(r.loop().device(), nullptr);

    r.platform->set_armed(true);
    ASSERT_TRUE(r.driven->turn(event::Armed{}));
    r.settle();
    EXPECT_EQ(r.stage(), "Joined");
    r.expect_member();
}

TEST(LoopJoining, ARestartWhileADeliveryWasCheckedAsksAtOnce) {
    const auto bytes = fenced_store();
    Restarted r(must(saved::SavedState::from_bytes(bytes)));
    ASSERT_TRUE(r.driven->start());
    r.settle();
    EXPECT_EQ(r.stage(), "Joined");
    EXPECT_TRUE(r.end->setups.empty()) << "nothing was delivered again";
    r.expect_member();
}

// Restarted after its binding left but before the change's setup arrived:
// the group certified the device meanwhile. It waits with its keys, and a
// member delivers the state that holds it.
TEST(LoopJoining, ARestartAfterTheBindingLeftWaitsAndFinishes) {
    Restarted r(device_4_bound());
    ASSERT_TRUE(r.driven->start());
    r.settle();
    EXPECT_EQ(r.stage(), "Waiting");
    r.redeliver();
    r.deliver();
    r.settle();
    EXPECT_EQ(r.stage(), "Joined");
    r.expect_member();
}

TEST(LoopJoining, ARestartUndoesAJoinWhoseBindingWasntSaved) {
    const auto bound = device_4_confirmed();
    Restarted r(bound);
    ASSERT_TRUE(r.driven->start());
    r.settle();
    // The join is forgotten: an unfinished pairing a revision on, which a
    // loaded store doesn't take up.
    EXPECT_EQ(must(saved::SavedState::from_bytes(*r.platform->state_bytes())),
              (saved::SavedState{saved::Pairing{1}, bound.revision + 1}));
    EXPECT_EQ(r.stage(), "Ended(Cancelled)");
    EXPECT_EQ(r.loop().held().kind(), relvo_core::device::held::Kind::Nothing);
    EXPECT_EQ(r.view().shown, host::Shown::Nothing);
    EXPECT_FALSE(r.loop().stopped());
}

TEST(LoopJoining, AJoinThatCantBeTakenUpStopsTheLoop) {
    const struct {
        const char* name;
        saved::SavedState state;
        bool keys;
        bool undo_fails;
        const char* error;
    } cases[] = {
        // Starting afresh would leave the saved join unseen.
        {"no keys", setup::device_4_waiting(), false, false, "a setup with no keys"},
        // Taken up again, the join would be undone again, for ever.
        {"the undo doesn't land", device_4_confirmed(), true, true, "a write didn't land"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restarted r(c.state, c.keys);
        if (c.undo_fails) r.platform->fail_next_run_after(0);
        const auto started = r.driven->start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().debug_string(), state_text(c.error));
        EXPECT_TRUE(r.loop().stopped());
        EXPECT_EQ(r.view().shown, c.undo_fails ? host::Shown::Setup : host::Shown::Unreadable);
        // Nothing of the join was forgotten.
        EXPECT_EQ(must(saved::SavedState::from_bytes(*r.platform->state_bytes())), c.state);
    }
}

}  // namespace
}  // namespace relvo_core::test::loop
