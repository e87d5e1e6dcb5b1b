// A new device joining a group inside its setup: end to end over the
// fixture group at its newest head (the member's side driven through the
// join's library pieces, the change certified by two contributors, the
// state delivered in pieces), redelivery through a deliver code, and the
// setup's joining edges, stages, progress and deadlines.
#include <gtest/gtest.h>

#include <algorithm>

#include "relvo_core/head/group_record.hpp"
#include "setup_join_fixture.hpp"

namespace {

using namespace relvo_core::test::setup;
using relvo_core::test::error_of;
using relvo_core::test::must;
namespace saved = relvo_core::saved;
namespace join = relvo_core::join;
namespace progress = relvo_core::device::progress;
using relvo_core::device::codes::Code;
using relvo_core::device::codes::CodeKind;

const ledger::Keys& keys_written(const std::vector<ledger::Write>& run) {
    for (const auto& w : run)
        if (const auto* k = std::get_if<ledger::Keys>(&w)) return *k;
    throw std::runtime_error("set-up failed: no keys write");
}

std::size_t current_step(const ds::Setup& s) {
    return s.progress() ? s.progress()->now : 99;
}

// Shows a pair code, is scanned by a member of the fixture group at head 2,
// checks the emoji, files its keys with its enrolment in one write, waits,
// takes the certified change's state in pieces, unlocks it and becomes a
// member whose saved state and material load at the new head.
TEST(JoinInASetup, ANewDeviceJoinsTheFixtureGroup) {
    for (const bool agent_host : {false, true}) {
        SCOPED_TRACE(agent_host ? "an agent host" : "an approver");
        JoinRig j(agent_host);
        j.show_and_propose();
        ASSERT_EQ(stage_name(j.device()), "Emoji");
        ASSERT_NE(j.host->emoji(), nullptr);
        EXPECT_EQ(std::get<ds::stage::Emoji>(j.device().stage()).emoji, *j.host->emoji());
        ASSERT_EQ(j.node().runs.size(), 1u);  // the reservation

        j.confirm_and_admit();
        // The keys and the enrolling state: one operation, keys first.
        const auto& filed = j.node().runs.at(1);
        ASSERT_EQ(filed.size(), 2u);
        const auto& keys = keys_written(filed);
        EXPECT_EQ(keys.member_key, j.rig.mac.own.device_key);
        EXPECT_EQ(keys.capsule, agent_host);
        EXPECT_EQ(keys.generation, 1u);
        EXPECT_TRUE(std::holds_alternative<ledger::Keys>(filed[0]));
        EXPECT_TRUE(std::holds_alternative<saved::Joining>(
            std::get<ledger::Save>(filed[1]).state.lifecycle));
        EXPECT_FALSE(j.device().has_keys());
        EXPECT_EQ(stage_name(j.device()), "Waiting");
        EXPECT_EQ(j.admitted->recipient.has_value(), agent_host);

        const auto runner = j.certify();
        for (const auto& n : runner.nodes) ASSERT_EQ(n.certified_steps, 1u);
        const auto bundle = JoinRig::bundle_of(runner);
        const auto sent = must(j.admitted->deliver(bundle, j.now_s(), j.group.devices[j.admitter],
                                                    j.member_rng));
        EXPECT_GT(sent.size(), 2u);  // over 40,960 bytes: a manifest and its pieces
        j.node().password = crypto::Bytes(keys.recovery_secret.view().begin(),
                                          keys.recovery_secret.view().end());
        j.member_sends(sent);

        ASSERT_EQ(j.node().asks.size(), 1u);
        EXPECT_EQ(j.node().asks[0].kind, ledger::Ask::RecoverySecret);
        EXPECT_EQ(j.node().asks[0].purpose, ledger::Ask::FinishJoining);
        EXPECT_EQ(j.node().asks[0].about, j.admitted->nonce);
        ASSERT_EQ(stage_name(j.device()), "Joined") << failure_of(j.node());
        const auto names = names_of(j.node().stages);
        EXPECT_NE(std::ranges::find(names, "Waiting"), names.end());

        // The saved member state reloads; its material loads at the new head.
        const auto child = must(runner.nodes[0].checkpoint->child_id());
        const auto& platform = *j.node().platform;
        const auto reloaded = must(saved::SavedState::from_bytes(*platform.state_bytes()));
        EXPECT_EQ(reloaded, *j.device().saved_state());
        const auto* membership = reloaded.membership();
        ASSERT_NE(membership, nullptr);
        EXPECT_EQ(membership->newest, child);
        EXPECT_EQ(membership->active, child);
        const auto& material = platform.material().at(membership->active_generation);
        const auto head = must(relvo_core::head::Head::load(material.share.view()));
        EXPECT_EQ(head.public_().state_id(), child);
        EXPECT_EQ(head.member_key(), j.rig.mac.own.device_key);

        // An agent host's sealer sealed the password to its capsule key in
        // the record it was delivered.
        const auto record = must(relvo_core::head::GroupRecord::from_bytes_at(
            bundle.record, runner.nodes[0].checkpoint->child()));
        EXPECT_EQ(record.for_recipient(j.rig.mac.own.device_key).has_value(), agent_host);
    }
}

// A member that stops answering leaves no joining device waiting for good:
// at its stand's quiet time (the machines' seconds, a person's minutes) it
// ends failed and says why, having saved nothing but its reservation. Once
// its consent is saved the group may hold it, so it doesn't give up: it
// leaves the channel and waits to be delivered again, saying why.
TEST(JoinInASetup, AMemberThatStopsAnsweringEndsTheJoin) {
    const struct {
        const char* name;
        // 0: a join code scanned, no hello; 1: the device answered the
        // hello, no admission; 2: consent saved, no change's setup.
        int upto;
        std::uint64_t quiet;
        const char* stage;
        // The runs made: the reservation alone; 0 for a device whose consent
        // is saved, which undoes nothing.
        std::size_t runs;
    } cases[] = {
        {"no hello on a scanned join code", 0, ds::kQuietBetweenSteps, "Ended(Failed)", 1},
        {"no admission after its answer", 1, ds::kQuietWhilePersonActs, "Ended(Failed)", 1},
        {"no change's setup after its consent", 2, ds::kQuietWhilePersonActs, "Waiting", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JoinRig j;
        if (c.upto < 2) {
            Code code{CodeKind::Join, {}};
            code.room.fill(0x4C);
            j.rig.mac.setup.emplace(must(ds::Setup::scan(j.rig.mac.own, j.rig.mac_transport,
                                                         j.rig.relay.clock.clock(), code, j.rig.rng)));
            j.rig.carry_out(j.rig.mac);
            j.member_joins(code.room);
            if (c.upto == 1) {
                j.host.emplace(join::Host::create(j.group.key(j.admitter), j.member_rng));
                j.member_sends(j.host->hello());
                ASSERT_FALSE(j.member_inbox().empty());
            }
        } else {
            j.show_and_propose();
            JoinRig::must_ok(j.device().confirm());
            j.rig.carry_out(j.rig.mac);
            settle(j.rig);
        }
        ASSERT_EQ(stage_name(j.device()), "Working");
        const auto from = j.rig.relay.clock.now();
        j.rig.wait(c.quiet * 1000 - 5000);
        EXPECT_EQ(stage_name(j.device()), "Working");
        EXPECT_TRUE(j.device().connected());
        j.rig.wait(5000);
        EXPECT_LE(j.rig.relay.clock.now() - from, c.quiet * 1000);
        EXPECT_EQ(stage_name(j.device()), c.stage);
        EXPECT_EQ(failure_of(j.node()), R"(Pairing("the other device stopped answering"))");
        EXPECT_FALSE(j.device().connected());
        if (c.runs == 0) {
            for (const auto& run : j.node().runs)
                for (const auto& w : run) EXPECT_FALSE(std::holds_alternative<ledger::Forget>(w));
            EXPECT_TRUE(std::holds_alternative<saved::Joining>(j.device().saved_state()->lifecycle));
        } else {
            EXPECT_EQ(j.node().runs.size(), c.runs);
            EXPECT_EQ(std::get<ds::end::Failed>(std::get<ds::stage::Ended>(j.device().stage()).end).why.text(),
                      "the other device stopped answering");
            EXPECT_FALSE(j.device().has_keys());
        }
    }
}

// A device restarted after its setup was saved shows a deliver code; a
// member's deliverer takes its request and hands the state over again.
TEST(JoinInASetup, RedeliveryThroughADeliverCode) {
    Device4 d;
    EXPECT_EQ(stage_name(d.device()), "Waiting");
    d.node().password.reset();
    d.redeliver();
    EXPECT_EQ(d.request->device_key, relvo_core::test::fixture::group().key(4));
    d.member_sends(d.delivery(d.rig.relay.clock.now() / 1000));
    ASSERT_EQ(d.node().asks.size(), 1u);
    EXPECT_EQ(stage_name(d.device()), "Working");
    EXPECT_EQ(error_of(d.device().show_again()), R"(State("a delivery is being checked"))");

    const auto& g = relvo_core::test::fixture::group();
    ASSERT_EQ(error_of(d.device().secret(d.node().asks[0].id,
                                         crypto::SecretBytes(g.devices[4].recovery.view()))),
              "ok");
    d.rig.carry_out(d.rig.mac);
    settle(d.rig);
    EXPECT_EQ(stage_name(d.device()), "Joined") << failure_of(d.node());
    EXPECT_EQ(d.device().saved_state()->membership()->newest, g.heads[2].id);

    // Nothing waits for a delivery here.
    JoinRig j;
    j.show_and_propose();
    EXPECT_EQ(error_of(j.device().show_again()), R"(State("nothing to show a code for"))");
}

TEST(JoinInASetup, JoiningEdges) {
    {
        SCOPED_TRACE("a scanned join code sends nothing before the member's hello");
        JoinRig j;
        const Code code{CodeKind::Join, j.rig.rng.array<16>()};
        j.rig.mac.setup.emplace(must(ds::Setup::scan(j.rig.mac.own, j.rig.mac_transport,
                                                     j.rig.relay.clock.clock(), code, j.rig.rng)));
        j.rig.carry_out(j.rig.mac);
        j.member_joins(code.room);
        EXPECT_TRUE(j.rig.mac.frames.empty());
        EXPECT_EQ(j.node().runs.size(), 1u);  // the reservation
        j.host.emplace(join::Host::create(j.group.key(0), j.member_rng));
        j.member_sends(j.host->hello());
        EXPECT_EQ(j.member_inbox().size(), 3u);
    }
    {
        SCOPED_TRACE("confirming twice");
        JoinRig j;
        j.show_and_propose();
        j.confirm_and_admit();
        EXPECT_EQ(error_of(j.device().confirm()), R"(State("nothing to confirm"))");
    }
    {
        SCOPED_TRACE("the platform declines the unlocking secret");
        Device4 d;
        d.node().password.reset();
        d.redeliver();
        d.member_sends(d.delivery(d.rig.relay.clock.now() / 1000));
        ASSERT_EQ(d.node().asks.size(), 1u);
        d.device().declined(d.node().asks[0].id);
        d.rig.carry_out(d.rig.mac);
        EXPECT_EQ(stage_name(d.device()), "Unlock");
        EXPECT_EQ(current_step(d.device()), 2u);
        d.device().try_again();
        d.rig.carry_out(d.rig.mac);
        ASSERT_EQ(d.node().asks.size(), 2u);
        EXPECT_EQ(stage_name(d.device()), "Working");
        d.device().try_again();  // an ask is pending: nothing more
        d.rig.carry_out(d.rig.mac);
        EXPECT_EQ(d.node().asks.size(), 2u);
    }
    {
        // The binding left before the change's setup came: the member may
        // run the change that takes this device in, so the device keeps its
        // keys and waits rather than undo the join.
        SCOPED_TRACE("a restart after the binding left waits for the delivery");
        JoinRig j;
        j.show_and_propose();
        ASSERT_EQ(error_of(j.device().confirm()), "ok");
        j.rig.carry_out(j.rig.mac);
        settle(j.rig);
        ASSERT_FALSE(j.member_inbox().empty());  // the binding
        const auto bound = *j.device().saved_state();
        ASSERT_TRUE(std::get<saved::Joining>(bound.lifecycle).enrolment.binding);
        ASSERT_FALSE(std::get<saved::Joining>(bound.lifecycle).enrolment.setup);
        const auto runs = j.node().runs.size();
        j.rig.mac.setup.emplace(must(ds::Setup::load(j.rig.mac.own, j.rig.mac_transport,
                                                     j.rig.relay.clock.clock(), std::nullopt,
                                                     bound, j.rig.rng)));
        j.rig.carry_out(j.rig.mac);
        settle(j.rig);
        EXPECT_EQ(j.node().runs.size(), runs);
        EXPECT_EQ(stage_name(j.device()), "Waiting");
        EXPECT_EQ(error_of(j.device().show_again()), "ok");
    }
    {
        SCOPED_TRACE("a restart while a delivery was being checked asks at once");
        Device4 d;
        d.node().password.reset();
        d.redeliver();
        d.member_sends(d.delivery(d.rig.relay.clock.now() / 1000));
        const auto fenced = must(saved::SavedState::from_bytes(*d.node().platform->state_bytes()));
        ASSERT_TRUE(std::get<saved::Joining>(fenced.lifecycle).checking);
        d.node().asks.clear();
        d.node().password = crypto::Bytes(
            relvo_core::test::fixture::group().devices[4].recovery.view().begin(),
            relvo_core::test::fixture::group().devices[4].recovery.view().end());
        d.load(fenced);
        ASSERT_EQ(d.node().asks.size(), 1u);
        EXPECT_EQ(stage_name(d.device()), "Joined") << failure_of(d.node());
    }
    {
        SCOPED_TRACE("suspending a device whose setup is saved");
        JoinRig j;
        j.show_and_propose();
        j.confirm_and_admit();
        ASSERT_TRUE(j.device().connected());
        j.device().suspend();
        j.rig.carry_out(j.rig.mac);
        EXPECT_FALSE(j.device().connected());
        EXPECT_EQ(stage_name(j.device()), "Waiting");
        EXPECT_EQ(j.device().next_tick(), std::nullopt);
        j.device().resume();
        EXPECT_NE(j.device().next_tick(), std::nullopt);
    }
}

// The long wait, the redelivering device's stage, a transfer's deadline
// and the attempt numbers, on the rig's manual clock.
TEST(JoinInASetup, StagesProgressAndDeadlines) {
    const auto ms = [](Device4& d) -> std::uint64_t& { return *d.rig.relay.clock.ms; };
    {
        SCOPED_TRACE("the long wait");
        Device4 d;
        const std::uint64_t since = d.rig.relay.clock.now() / 1000;
        const std::uint64_t long_at = since * 1000 + 600'000;
        EXPECT_EQ(d.device().next_tick(), long_at);
        EXPECT_EQ(current_step(d.device()), 0u);
        ms(d) = long_at - 1;
        d.device().publish();
        EXPECT_EQ(d.device().stage(), ds::Stage(ds::stage::Waiting{false}));
        ms(d) = long_at;
        EXPECT_EQ(d.device().stage(), ds::Stage(ds::stage::Waiting{true}));
        EXPECT_EQ(d.device().next_tick(), long_at);
        d.device().publish();
        EXPECT_EQ(d.device().next_tick(), std::nullopt);
        d.device().suspend();
        EXPECT_EQ(d.device().next_tick(), std::nullopt);
    }
    {
        SCOPED_TRACE("a redelivering device, a transfer and its attempts");
        Device4 d;
        d.redeliver();
        const std::uint64_t since = d.rig.relay.clock.now() / 1000;
        EXPECT_EQ(stage_name(d.device()), "Working");
        ASSERT_EQ(d.device().progress()->attempt, 1u);

        // A transfer stamped t, its last piece held back.
        const std::uint64_t t = since;
        const auto sent = d.partial(t);
        ASSERT_GT(sent.size(), 2u);
        d.member_sends(sent);
        EXPECT_EQ(d.device().next_tick(), (t + 120) * 1000 + 1000);
        const auto& receiving = *d.device().progress();
        EXPECT_EQ(receiving.now, 1u);
        EXPECT_EQ(receiving.attempt, 1u);
        ASSERT_TRUE(receiving.steps[1].count);
        // The manifest and all its pieces but the last.
        EXPECT_EQ(receiving.steps[1].count->of, sent.size());
        EXPECT_EQ(receiving.steps[1].count->done, sent.size() - 1);

        // Past its 120 s the transfer gives way to another with a new id.
        ms(d) = (t + 121) * 1000;
        auto again = d.partial(t + 121);
        again.resize(2);
        d.member_sends(again);
        EXPECT_EQ(d.device().progress()->attempt, 2u);
        EXPECT_EQ(d.device().progress()->now, 1u);

        // Past 600 s the redelivering device shows the long wait.
        ms(d) = (since + 600) * 1000;
        EXPECT_EQ(d.device().stage(), ds::Stage(ds::stage::Waiting{true}));

        // The connection goes: back to waiting, the first step retried.
        d.rig.relay.close(&d.rig.phone);
        settle(d.rig);
        const auto& waiting = *d.device().progress();
        EXPECT_EQ(waiting.now, 0u);
        EXPECT_EQ(waiting.attempt, 3u);
        EXPECT_TRUE(waiting.steps[0].retrying);
    }
}

}  // namespace
