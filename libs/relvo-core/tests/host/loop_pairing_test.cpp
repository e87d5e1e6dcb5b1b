// A member's group loop pairing another new device over a relay kept in
// memory: the member's gate is kept beside the pairing setup, unchecked,
// and what becomes of it when the host replaces (or refuses to replace)
// the stored state.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "loop_fixture.hpp"
#include "loop_relay.hpp"
#include "relvo_core/device/held/held.hpp"

namespace relvo_core::test::loop {
namespace {

namespace event = host::event;
namespace ds = relvo_core::device::setup;
namespace saved = relvo_core::saved;

// A new device's bare setup on its own end of the relay, playing its own
// host: writes land at once, asks are answered with the password.
struct NewDevice {
    MemoryRelay* relay = nullptr;
    std::shared_ptr<RelayEnd> end;
    std::shared_ptr<member::MemberSecret> identity;
    host::InMemoryPlatform platform;
    std::optional<ds::Setup> setup;
    std::deque<std::function<void()>> later;
    // Run once the password was given (and the sealed password left), and
    // once the n-th write is on its way, before it is acknowledged.
    std::function<void()> on_sealed;
    std::function<void(std::size_t)> on_run;
    std::size_t runs = 0;

    // The channel the setup was last connected on. One it let go of (its
    // save landed, or it ended) closes, and the relay ends the other side.
    std::optional<std::uint64_t> joined;
    void note_channel() {
        const bool on = setup->connected();
        if (joined && (!on || *joined != setup->channel())) {
            relay->setup_leave(end.get(), *joined);
            joined.reset();
        }
        if (on) joined = setup->channel();
    }

    void carry_out() {
        note_channel();
        for (auto& output : setup->take()) {
            if (auto* run = std::get_if<runtime::output::Run>(&output)) {
                const auto id = run->operation.id;
                ASSERT_TRUE(platform.run(std::move(run->operation.writes)));
                if (on_run) on_run(++runs);
                later.push_back([this, id] { (void)setup->done(id); });
            } else if (auto* ask = std::get_if<runtime::output::Ask>(&output)) {
                const auto id = ask->ask.id;
                later.push_back([this, id] {
                    (void)setup->secret(id, crypto::SecretBytes(text_bytes("correct horse battery staple")));
                    if (on_sealed) on_sealed();
                });
            }
        }
    }
    // One thing the device has to do; false when it has nothing.
    bool step() {
        if (!later.empty()) {
            auto next = std::move(later.front());
            later.pop_front();
            next();
        } else if (!end->events.empty()) {
            auto e = std::move(end->events.front());
            end->events.pop_front();
            if (auto* c = std::get_if<event::SetupConnected>(&e)) {
                setup->setup_connected(c->channel, c->connection);
            } else if (auto* f = std::get_if<event::SetupFrame>(&e)) {
                setup->frame(f->channel, std::move(f->bytes));
            } else if (auto* s = std::get_if<event::SetupClosed>(&e)) {
                setup->disconnected(s->channel);
            } else if (auto* a = std::get_if<event::Sideband>(&e)) {
                setup->sideband(a->query, std::move(a->answer));
            }
        } else {
            return false;
        }
        carry_out();
        return true;
    }
};

// Member 1's loop (head 0) and a new device, on one relay.
struct Pairing {
    TestClock clock;
    MemoryRelay relay{clock.clock()};
    std::shared_ptr<RelayEnd> member_end = relay.end();
    ApprovalKey key;
    host::InMemoryPlatform* platform = nullptr;
    std::optional<host::Driven> driven;
    NewDevice phone;
    // The new device's setup draws from this for all its life.
    crypto::DeterministicRandom phone_rng{4};

    explicit Pairing(std::uint8_t replace_outcome) {
        auto store = platform_of(1);
        store->set_approval_key(key.public_key());
        store->script_replace(replace_outcome);
        platform = store.get();
        // The relay answers in order: first the member's own room search at
        // start, which finds nothing, then the new group's room and this
        // device's registration there.
        member_end->script = {std::nullopt, text_bytes("OK:room made"), text_bytes("OK:registered")};
        crypto::DeterministicRandom rng(21);
        driven.emplace(host::Driven::create(std::move(store), member_end, clock.clock(),
                                            config_of(1), rng));
        EXPECT_TRUE(driven->start());

        phone.relay = &relay;
        phone.end = relay.end();
        crypto::DeterministicRandom keys(2);
        phone.identity = std::make_shared<member::MemberSecret>(member::MemberSecret::random(keys));
    }
    host::Loop& loop() { return driven->loop(); }
    host::View view() { return view_of(*loop().view()); }

    void scan(const relvo_core::device::codes::Code& code) {
        ds::Own own;
        own.name = "phone";
        own.identity = phone.identity;
        own.agent_host = false;
        own.device_key = phone.identity->public_();
        crypto::DeterministicRandom keys(3);
        own.relay_key = room::fresh_relay_key(keys).key.public_key();
        phone.setup.emplace(must(ds::Setup::scan(
            std::move(own), std::make_shared<host::Stamped>(phone.end, host::Stamp{}),
            clock.clock(), code, phone_rng)));
        phone.carry_out();
    }

    // Hands every event over until neither side has one, then moves the
    // clock to the next deadline, until nothing waits.
    void settle() {
        for (int guard = 0; guard < 100'000; ++guard) {
            bool moved = false;
            while (!member_end->events.empty()) {
                auto e = std::move(member_end->events.front());
                member_end->events.pop_front();
                ASSERT_TRUE(driven->turn(std::move(e)));
                moved = true;
            }
            if (phone.setup) moved = phone.step() || moved;
            if (moved) continue;
            std::optional<std::uint64_t> next = loop().next_tick();
            if (phone.setup)
                if (const auto t = phone.setup->next_tick(); t && (!next || *t < *next)) next = t;
            // The member's own timers run for ever; the pairing is done
            // within the minute.
            if (!next || *next > start_ + 60'000) return;
            if (*next > clock.ms->load()) clock.ms->store(*next);
            ASSERT_TRUE(driven->tick());
            if (phone.setup) {
                phone.setup->tick();
                phone.carry_out();
            }
        }
        FAIL() << "never settled";
    }

    std::uint64_t start_ = clock.ms->load();
};

TEST(LoopPairing, AMemberPairingKeepsItsGateUntilTheStoreIsReplaced) {
    const struct {
        const char* name;
        std::uint8_t outcome;
        bool closed;
    } cases[] = {
        {"replaced", host::kReplaced, true},
        {"refused", host::kReplaceRefused, false},
        {"failed", host::kReplaceFailed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pairing p(c.outcome);
        ASSERT_NE(p.loop().device(), nullptr);
        const auto gate = p.loop().device()->authority;

        ASSERT_TRUE(p.driven->turn(event::Pair{"Mac"}));
        p.settle();
        ASSERT_NE(p.loop().setup(), nullptr);
        ASSERT_TRUE(std::holds_alternative<host::life::Handover>(p.loop().life()));
        const auto shown_code = p.loop().setup()->code();
        ASSERT_TRUE(shown_code.has_value());
        p.scan(must(relvo_core::device::codes::Code::parse(shown_code->link())));
        p.settle();

        // Both show the same eight emoji; both confirm, the member with its
        // signed confirm.
        const auto shown = p.view();
        ASSERT_TRUE(shown.stage && std::holds_alternative<ds::stage::Emoji>(*shown.stage));
        ASSERT_TRUE(std::holds_alternative<ds::stage::Emoji>(p.phone.setup->stage()));
        EXPECT_EQ(std::get<ds::stage::Emoji>(*shown.stage).emoji,
                  std::get<ds::stage::Emoji>(p.phone.setup->stage()).emoji);
        ASSERT_TRUE(shown.confirm);
        ASSERT_TRUE(p.driven->turn(
            event::Confirm{shown.confirm->reference, p.key.sign(shown.confirm->message)}));
        ASSERT_EQ(error_of(p.phone.setup->confirm()), "ok");
        p.phone.carry_out();
        p.settle();

        // The replacement came back: the gate is closed for good unless the
        // host refused it, when it stays as it was, unchecked.
        EXPECT_EQ(gate->lock()->closed, c.closed);
        EXPECT_TRUE(gate->lock()->unchecked);
        EXPECT_FALSE(gate->lock()->replacing);
        const auto end = stage_name(p.view().stage);
        if (c.outcome == host::kReplaced) {
            // Paired: the loop loads the store again and holds the new
            // member.
            EXPECT_EQ(p.loop().held().kind(), relvo_core::device::held::Kind::Device);
            ASSERT_NE(p.loop().device(), nullptr);
            EXPECT_NE(p.loop().device()->authority, gate);
        } else {
            // The setup heard the host refused or failed, and ended.
            EXPECT_EQ(end, "Ended(Failed)");
        }
    }
}

// Once the approver's sealed password left, the agent host may save its
// member state at any moment: the approver going to the background, or its
// person cancelling, then or while its own save lands, still ends with both
// devices paired.
TEST(LoopPairing, AnApproverAwayAfterItsSealedPasswordStillPairs) {
    const struct {
        const char* name;
        bool suspend;
        bool while_saving;
    } cases[] = {
        {"suspended once its sealed password left", true, false},
        {"cancelled once its sealed password left", false, false},
        {"suspended while its save lands", true, true},
        {"cancelled while its save lands", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pairing p(host::kReplaced);
        ASSERT_TRUE(p.driven->turn(event::Pair{"Mac"}));
        p.settle();
        p.scan(must(relvo_core::device::codes::Code::parse(p.loop().setup()->code()->link())));
        p.settle();
        const auto away = [&p, &c] {
            if (c.suspend) {
                p.phone.setup->suspend();
            } else {
                p.phone.setup->cancel();
            }
        };
        // The reservation is the phone's first write, the new group its second.
        if (c.while_saving) {
            p.phone.on_run = [&away](std::size_t n) {
                if (n == 2) away();
            };
        } else {
            p.phone.on_sealed = away;
        }
        const auto shown = p.view();
        ASSERT_TRUE(shown.confirm);
        ASSERT_TRUE(p.driven->turn(
            event::Confirm{shown.confirm->reference, p.key.sign(shown.confirm->message)}));
        ASSERT_EQ(error_of(p.phone.setup->confirm()), "ok");
        p.phone.carry_out();
        p.settle();
        if (c.suspend) {
            // Away, it wants no timer until it is back.
            EXPECT_EQ(p.phone.setup->next_tick(), std::nullopt);
            p.phone.setup->resume();
            p.phone.carry_out();
            p.settle();
        }
        ASSERT_NE(p.loop().device(), nullptr) << "the agent host is paired";
        EXPECT_EQ(stage_name(p.phone.setup->stage()), "Paired");
        const auto saved = must(saved::SavedState::from_bytes(*p.phone.platform.state_bytes()));
        EXPECT_TRUE(std::holds_alternative<saved::Member>(saved.lifecycle));
    }
}

// The phone's person never confirms: the Mac, confirmed and waiting for
// the phone's consent, hears nothing for a person's time and ends failed,
// and the panel's problem text says why.
TEST(LoopPairing, APairingTheOtherDeviceStoppedAnsweringShowsWhy) {
    Pairing p(host::kReplaced);
    ASSERT_TRUE(p.driven->turn(event::Pair{"Mac"}));
    p.settle();
    p.scan(must(relvo_core::device::codes::Code::parse(p.loop().setup()->code()->link())));
    p.settle();
    const auto shown = p.view();
    ASSERT_TRUE(shown.confirm);
    ASSERT_TRUE(p.driven->turn(
        event::Confirm{shown.confirm->reference, p.key.sign(shown.confirm->message)}));
    p.settle();
    EXPECT_EQ(stage_name(p.view().stage), "Working");
    EXPECT_FALSE(p.view().problem);

    p.clock.ms->store(p.clock.ms->load() + ds::kQuietWhilePersonActs * 1000);
    ASSERT_TRUE(p.driven->tick());
    EXPECT_EQ(stage_name(p.view().stage), "Ended(Failed)");
    EXPECT_EQ(p.view().problem, std::optional<std::string>("the other device stopped answering"));
}

}  // namespace
}  // namespace relvo_core::test::loop
