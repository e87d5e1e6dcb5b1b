// Members 0 and 1 of the fixture group (head 0) add a new device, each in
// its own group loop, all three on one relay kept in memory: member 0 shows
// a join code, the new device's loop scans it, both persons compare and
// confirm the emoji, the two members run the change that admits the device,
// and member 0 delivers it its state.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "loop_fixture.hpp"
#include "loop_relay.hpp"
#include "relvo_core/device/held/held.hpp"

namespace relvo_core::test::loop {
namespace {

namespace event = host::event;
namespace stage = relvo_core::device::setup::stage;
using relvo_core::device::codes::Code;
using relvo_core::device::codes::CodeKind;

// One loop on its own end of the relay, with its own store and its
// person's approval key.
struct Node {
    std::shared_ptr<RelayEnd> end;
    host::InMemoryPlatform* platform = nullptr;
    ApprovalKey key;
    std::optional<host::Driven> driven;
    // Changes the person approved.
    std::size_t approved = 0;

    host::Loop& loop() { return driven->loop(); }
    host::View view() { return view_of(*loop().view()); }
    runtime::Device* device() { return loop().device(); }
};

struct Adding {
    TestClock clock;
    MemoryRelay relay{clock.clock()};
    std::deque<Node> nodes;
    // The most frames a delivery of member 0's was cut into.
    std::uint64_t pieces = 0;

    Adding() {
        for (std::size_t d = 0; d < 3; ++d) {
            auto& node = nodes.emplace_back();
            node.end = relay.end();
            // Devices 0 and 1 hold head 0; the third is the new device,
            // with nothing stored. The relay never answers a member's own
            // room search.
            auto store = d < 2 ? platform_of(d) : std::make_unique<host::InMemoryPlatform>();
            store->set_approval_key(node.key.public_key());
            store->set_newcomer_agent_host(false);
            node.platform = store.get();
            crypto::DeterministicRandom rng(31 + d);
            node.driven.emplace(host::Driven::create(std::move(store), node.end, clock.clock(),
                                                     config_of(d), rng));
        }
        for (auto& node : nodes) EXPECT_TRUE(node.driven->start());
    }
    Node& member(std::size_t d) { return nodes[d]; }
    Node& newcomer() { return nodes[2]; }

    void turn(Node& node, host::Event e) {
        const auto turned = node.driven->turn(std::move(e));
        ASSERT_TRUE(turned) << "loop " << &node - &nodes[0] << ": " << turned.error().debug_string();
    }

    // The persons at the members approve every change they are asked to.
    bool approve(Node& node) {
        const auto asks = node.view().asks;
        for (const auto& ask : asks) {
            if (ask.reason() != ledger::Ask::ChangeApproval) continue;
            turn(node, event::Approve{ask.reference, node.key.sign(ask.message)});
            node.approved += 1;
            return true;
        }
        return false;
    }

    // Hands every event over until no loop has one, then moves the clock
    // to the next deadline, until nothing waits before `until`.
    void settle(std::uint64_t until) {
        for (int guard = 0; guard < 200'000; ++guard) {
            bool moved = false;
            for (auto& node : nodes) {
                while (!node.end->events.empty()) {
                    auto e = std::move(node.end->events.front());
                    node.end->events.pop_front();
                    turn(node, std::move(e));
                    moved = true;
                }
                moved = approve(node) || moved;
                if (const auto* d = member(0).device())
                    if (const auto hosting = d->adding.hosting(); hosting && hosting->sent)
                        pieces = std::max(pieces, hosting->sent->second);
            }
            if (moved) continue;
            std::optional<std::uint64_t> next;
            for (auto& node : nodes)
                if (const auto t = node.loop().next_tick(); t && (!next || *t < *next)) next = t;
            if (!next || *next > until) return;
            if (*next > clock.ms->load()) clock.ms->store(*next);
            for (auto& node : nodes) {
                const auto ticked = node.driven->tick();
                ASSERT_TRUE(ticked) << "loop " << &node - &nodes[0] << ": " << ticked.error().debug_string();
            }
        }
        FAIL() << "never settled";
    }
    void settle_for(std::uint64_t ms) { settle(clock.ms->load() + ms); }
};

TEST(LoopAdding, TwoMembersAddANewDeviceThatReloadsAsAMember) {
    const auto& g = fixture::group();
    Adding t;
    t.settle_for(5'000);
    ASSERT_NE(t.member(0).device(), nullptr);
    ASSERT_NE(t.member(1).device(), nullptr);
    ASSERT_EQ(t.newcomer().loop().held().kind(), relvo_core::device::held::Kind::Nothing);

    // Member 0 shows a join code.
    t.turn(t.member(0), event::Add{});
    t.settle_for(500);
    const auto shown = t.member(0).view().stage;
    ASSERT_TRUE(shown && std::holds_alternative<stage::Showing>(*shown));
    const auto code = std::get<stage::Showing>(*shown).code;
    ASSERT_EQ(code.kind, CodeKind::Join);

    // The new device scans it and answers the member's hello: member 0's
    // person sees it, with device 2 away.
    t.turn(t.newcomer(), event::Scan{code.link(), "Den Mac"});
    t.settle_for(10'000);
    const auto answered = t.member(0).view().stage;
    ASSERT_TRUE(answered && std::holds_alternative<stage::Newcomer>(*answered));
    const auto& newcomer = std::get<stage::Newcomer>(*answered);
    EXPECT_EQ(newcomer.device_kind, 0);
    EXPECT_EQ(newcomer.keys, std::vector<member::KeyBytes>{g.key(2)});

    // Nobody retired: members 0 and 1 run the change, and both persons see
    // the same eight emoji.
    t.turn(t.member(0), event::Choose{});
    const auto* attempt = t.member(0).device()->adding.attempt();
    ASSERT_NE(attempt, nullptr);
    EXPECT_EQ(attempt->contributors, (std::vector<member::KeyBytes>{g.key(0), g.key(1)}));
    t.settle_for(10'000);
    const auto at_member = t.member(0).view();
    const auto at_newcomer = t.newcomer().view();
    ASSERT_TRUE(at_member.stage && std::holds_alternative<stage::Emoji>(*at_member.stage));
    ASSERT_TRUE(at_newcomer.stage && std::holds_alternative<stage::Emoji>(*at_newcomer.stage));
    EXPECT_EQ(std::get<stage::Emoji>(*at_member.stage).emoji,
              std::get<stage::Emoji>(*at_newcomer.stage).emoji);

    // Both confirm with signed confirms; the change runs and the delivery
    // goes out.
    ASSERT_TRUE(at_member.confirm && at_newcomer.confirm);
    t.turn(t.member(0), event::Confirm{at_member.confirm->reference,
                                       t.member(0).key.sign(at_member.confirm->message)});
    t.turn(t.newcomer(), event::Confirm{at_newcomer.confirm->reference,
                                        t.newcomer().key.sign(at_newcomer.confirm->message)});
    t.settle_for(600'000);

    EXPECT_EQ(t.member(0).approved, 1u);
    EXPECT_EQ(t.member(1).approved, 1u);
    EXPECT_GT(t.pieces, 1u);
    const auto added = t.member(0).view().stage;
    ASSERT_TRUE(added && std::holds_alternative<stage::Added>(*added));

    // The new device loaded again as a member at the members' new head.
    auto* d0 = t.member(0).device();
    auto* d1 = t.member(1).device();
    auto* joined = t.newcomer().device();
    ASSERT_NE(d0, nullptr);
    ASSERT_NE(d1, nullptr);
    ASSERT_NE(joined, nullptr);
    EXPECT_NE(d0->head.state_id(), g.heads[0].id);
    EXPECT_EQ(d1->head.state_id(), d0->head.state_id());
    EXPECT_EQ(joined->head.state_id(), d0->head.state_id());
    ASSERT_EQ(t.newcomer().platform->newcomers().size(), 1u);
    EXPECT_EQ(joined->identity->public_key(), t.newcomer().platform->newcomers()[0]->public_key());
    EXPECT_TRUE(d0->head.is_member(joined->identity->public_key()));
    EXPECT_EQ(t.newcomer().view().shown, host::Shown::Device);
}

}  // namespace
}  // namespace relvo_core::test::loop
