// The authority gate: which tickets it lets through in every state, how a
// commit reloads and reopens it, and how a replacement of the saved state
// ends it.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "delivery_fixture.hpp"
#include "relvo_core/authority/authority.hpp"
#include "relvo_core/evidence/evidence.hpp"
#include "test_util.hpp"

namespace {

namespace fx = relvo_core::test::fixture;
using relvo_core::authority::Authority;
using relvo_core::authority::Gate;
using relvo_core::authority::GateCommitment;
using relvo_core::authority::Kind;
using relvo_core::authority::Phase;
using relvo_core::authority::Rule;
using relvo_core::authority::StateId;
using relvo_core::authority::Ticket;
using relvo_core::saved::Membership;
using relvo_core::test::error_of;

StateId filled_id(std::uint8_t b) {
    StateId out{};
    out.fill(b);
    return out;
}

const StateId kActive = filled_id(0xA0);
const StateId kChild = filled_id(0xC0);
const StateId kRoom = filled_id(0xB0);
const StateId kOther = filled_id(0xEE);

// An open gate at A with nothing newer, a change from A to C attested, and
// the room B confirmed: every kind but ForkOnly passes.
Gate base() {
    Gate g;
    g.version = 5;
    g.saved_version = 9;
    g.active = kActive;
    g.newest = kActive;
    g.commitment = GateCommitment{kActive, kChild, 3};
    g.attestation = crypto::Bytes{1, 2, 3};
    g.confirmed_room = kRoom;
    return g;
}

// One ticket of each kind, in kind order, as the actions under the base
// gate take them.
std::array<Ticket, 7> tickets(const Gate& g) {
    return {
        g.ticket(kActive, Rule::current()),
        g.ticket(kActive, Rule::attestation(kChild)),
        g.ticket(kActive, Rule::sealed_change(kChild)),
        g.ticket(kActive, Rule::unforked(crypto::Bytes{9})),
        g.ticket(kActive, Rule::confirmed_room(kRoom, kActive)),
        g.ticket(kActive, Rule::fork_only()),
        g.ticket(kActive, Rule::always(crypto::Bytes{9})),
    };
}

// For kinds 0 to 6 in order, '1' where the gate lets the ticket through.
std::string allowed(const Gate& g, const std::array<Ticket, 7>& ts) {
    std::string out;
    for (const auto& t : ts) out += g.allows(t) ? '1' : '0';
    return out;
}

TEST(Gate, AllowsByKindAndState) {
    struct Case {
        const char* what;
        std::function<void(Gate&)> gate;
        std::function<void(std::array<Ticket, 7>&)> ticket;
        const char* expected;  // kinds 0..6
    };
    const auto none = [](std::array<Ticket, 7>&) {};
    const std::vector<Case> cases = {
        {"open", [](Gate&) {}, none, "1111101"},
        // Forked: only the fork proof and what must always leave.
        {"forked", [](Gate& g) { g.forked = true; }, none, "0000011"},
        // Every kind waits while evidence is open or unsaved, and a ticket
        // of another version is stale.
        {"phase 0", [](Gate& g) { g.phase = Phase::AwaitingState; }, none, "0000000"},
        {"phase 1", [](Gate& g) { g.phase = Phase::AwaitingFork; }, none, "0000000"},
        {"phase 2", [](Gate& g) { g.phase = Phase::Checking; }, none, "0000000"},
        {"version moved on", [](Gate& g) { ++g.version; }, none, "0000000"},
        {"forked, version moved on",
         [](Gate& g) {
             g.forked = true;
             ++g.version;
         },
         none, "0000000"},
        {"closed", [](Gate& g) { g.closed = true; }, none, "0000000"},
        {"replacing", [](Gate& g) { g.replacing = true; }, none, "0000000"},
        {"unchecked", [](Gate& g) { g.unchecked = true; }, none, "0000000"},
        {"forked and closed",
         [](Gate& g) {
             g.forked = true;
             g.closed = true;
         },
         none, "0000000"},
        // The change rules: a stage-1 change lets neither through, a sealed
        // one only kind 2, and kind 1 needs the attestation bytes too.
        {"stage 1", [](Gate& g) { g.commitment->stage = 1; }, none, "1001101"},
        {"stage 2",
         [](Gate& g) {
             g.commitment->stage = 2;
             g.attestation.reset();
         },
         none, "1011101"},
        {"stage 3 without attestation", [](Gate& g) { g.attestation.reset(); }, none, "1011101"},
        {"no commitment", [](Gate& g) { g.commitment.reset(); }, none, "1001101"},
        {"another child", [](Gate& g) { g.commitment->child = kOther; }, none, "1001101"},
        {"another parent", [](Gate& g) { g.commitment->parent = kOther; }, none, "1001101"},
        {"after active is the child", [](Gate& g) { g.after_active = kChild; }, none, "1111101"},
        {"after active is another state", [](Gate& g) { g.after_active = kOther; }, none,
         "1001101"},
        // The child was seen: active and newest part, which only the sealed
        // change and the unchecked kinds survive.
        {"the child is newest",
         [](Gate& g) {
             g.after_active = kChild;
             g.newest = kChild;
         },
         none, "0011001"},
        {"another state is newest",
         [](Gate& g) {
             g.after_active = kOther;
             g.newest = kOther;
         },
         none, "0001001"},
        {"newest differs, no after active", [](Gate& g) { g.newest = kOther; }, none, "0011001"},
        // The confirmed room.
        {"another room confirmed", [](Gate& g) { g.confirmed_room = kOther; }, none, "1111001"},
        {"no room confirmed", [](Gate& g) { g.confirmed_room.reset(); }, none, "1111001"},
        // Tickets prepared under another state.
        {"tickets for another state", [](Gate&) {},
         [](std::array<Ticket, 7>& ts) {
             for (auto& t : ts) t.state = kOther;
         },
         "0111001"},
        {"a room ticket for another room", [](Gate&) {},
         [](std::array<Ticket, 7>& ts) { ts[4].rule = Rule::confirmed_room(kOther, kActive); },
         "1111001"},
        {"a room ticket for another head", [](Gate&) {},
         [](std::array<Ticket, 7>& ts) { ts[4].rule = Rule::confirmed_room(kRoom, kOther); },
         "1111001"},
        {"change tickets for another child", [](Gate&) {},
         [](std::array<Ticket, 7>& ts) {
             ts[1].rule = Rule::attestation(kOther);
             ts[2].rule = Rule::sealed_change(kOther);
         },
         "1001101"},
    };
    for (const auto& c : cases) {
        Gate g = base();
        auto ts = tickets(g);
        c.gate(g);
        c.ticket(ts);
        EXPECT_EQ(allowed(g, ts), c.expected) << c.what;
    }
}

TEST(Authority, ReleaseRunsUnderTheGateAndRefusesAttestations) {
    Authority gate(base());
    const auto ts = tickets(base());
    ASSERT_TRUE(gate.lock()->allows(ts[1]));

    // The outbox sends attestations itself: release never does, although
    // the gate passes the ticket.
    bool ran = false;
    EXPECT_EQ(error_of(gate.release(ts[1], [&] { ran = true; })), "StaleState");
    EXPECT_FALSE(ran);
    EXPECT_EQ(error_of(gate.release(ts[5], [&] { ran = true; })), "StaleState");
    EXPECT_FALSE(ran);

    // The callback's own result, a value or an error, comes back as it is.
    auto value = gate.release(ts[0], [] { return 7; });
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 7);
    auto refused = gate.release(ts[0], []() -> relvo_core::Result<int> {
        return relvo_core::fail(relvo_core::Error::busy());
    });
    EXPECT_EQ(error_of(refused), "Busy");

    // A failure inside the held section leaves the lock free for the next.
    EXPECT_THROW(gate.release(ts[3], []() -> int { throw std::runtime_error("send failed"); }),
                 std::runtime_error);
    EXPECT_TRUE(gate.release(ts[3], [] {}));

    // Tickets stamp the version the gate has when they are taken.
    gate.lock()->version = 8;
    EXPECT_EQ(gate.ticket(kActive, Rule::current()).version, 8u);
    EXPECT_EQ(error_of(gate.release(ts[0], [] {})), "StaleState");
    EXPECT_TRUE(gate.release(gate.ticket(kActive, Rule::current()), [] {}));
}

// A membership of the fixture's heads 0 to length - 1, with its state ids.
Membership member_of_length(std::size_t length) {
    return fx::member_at(length);
}
const StateId& head_id(std::size_t k) {
    return fx::group().heads[k].id;
}

TEST(Authority, LoadsTheMemberState) {
    // Heads 0 to 2, active at head 1 with a change to head 2 attested and
    // head 0's room confirmed.
    Membership m = member_of_length(3);
    m.active = head_id(1);
    relvo_core::saved::Commitment change;
    change.parent = head_id(1);
    change.child = head_id(2);
    change.stage = 3;
    change.attestation = crypto::Bytes{4, 5};
    m.commitment = change;
    const auto gate = Authority::create(m, 12);
    {
        auto held = gate->lock();
        EXPECT_EQ(held->version, 0u);
        EXPECT_EQ(held->saved_version, 12u);
        EXPECT_EQ(held->phase, Phase::Open);
        EXPECT_EQ(held->active, head_id(1));
        EXPECT_EQ(held->newest, head_id(2));
        EXPECT_EQ(held->after_active, head_id(2));
        EXPECT_EQ(held->commitment, (GateCommitment{head_id(1), head_id(2), 3}));
        EXPECT_EQ(held->attestation, (crypto::Bytes{4, 5}));
        EXPECT_EQ(held->confirmed_room, head_id(0));
        EXPECT_FALSE(held->forked);
    }

    // Active is last on the list and the room unconfirmed: neither is there.
    Membership last = member_of_length(3);
    last.live_confirmed = false;
    last.checking = relvo_core::saved::Checking{1, {}, {}};
    const auto born = Authority::create(last, 12);
    auto held = born->lock();
    EXPECT_FALSE(held->after_active);
    EXPECT_FALSE(held->confirmed_room);
    EXPECT_FALSE(held->commitment);
    EXPECT_FALSE(held->attestation);
    // Evidence still to be checked keeps a newborn gate shut.
    EXPECT_EQ(held->phase, Phase::Checking);
}

TEST(Authority, CommittedReloadsOnlyANewerVersion) {
    const auto gate = Authority::create(member_of_length(2), 5);
    gate->committed(member_of_length(3), 5);
    gate->committed(member_of_length(3), 4);
    EXPECT_EQ(gate->lock()->newest, head_id(1));
    EXPECT_EQ(gate->lock()->saved_version, 5u);

    gate->committed(member_of_length(3), 6);
    EXPECT_EQ(gate->lock()->newest, head_id(2));
    EXPECT_EQ(gate->lock()->saved_version, 6u);

    // A closed gate changes nothing.
    gate->close();
    gate->committed(member_of_length(2), 7);
    EXPECT_EQ(gate->lock()->newest, head_id(2));
    EXPECT_EQ(gate->lock()->saved_version, 6u);
    EXPECT_FALSE(gate->release(gate->ticket(head_id(2), Rule::always()), [] {}));
}

TEST(Authority, CommittedReopensWhatTheStateAnswers) {
    Membership forked = member_of_length(3);
    forked.fork = relvo_core::forks::Fork{head_id(1), head_id(2), filled_id(0x55)};
    Membership checking = member_of_length(3);
    checking.checking = relvo_core::saved::Checking{1, {}, {}};

    struct Case {
        const char* what;
        Phase phase;
        StateId awaited;
        Membership committed;
        Phase after;
    };
    const std::vector<Case> cases = {
        {"the awaited head is newest", Phase::AwaitingState, head_id(2), member_of_length(3), Phase::Open},
        {"the awaited head is on the list, another newest", Phase::AwaitingState, head_id(1),
         member_of_length(3), Phase::Open},
        {"the awaited head isn't held", Phase::AwaitingState, kOther, member_of_length(3),
         Phase::AwaitingState},
        {"the fork is recorded", Phase::AwaitingFork, {}, forked, Phase::Open},
        {"no fork recorded", Phase::AwaitingFork, {}, member_of_length(3), Phase::AwaitingFork},
        {"the evidence is gone", Phase::Checking, {}, member_of_length(3), Phase::Open},
        {"evidence still held", Phase::Checking, {}, checking, Phase::Checking},
        {"open stays open", Phase::Open, {}, checking, Phase::Open},
    };
    for (const auto& c : cases) {
        const auto gate = Authority::create(member_of_length(2), 5);
        {
            auto held = gate->lock();
            held->phase = c.phase;
            held->awaited = c.awaited;
        }
        gate->committed(c.committed, 6);
        EXPECT_EQ(gate->lock()->phase, c.after) << c.what;
    }
}

TEST(Authority, ReplacementEndsTheGateUnlessRefused) {
    for (const std::uint8_t outcome : {0, 1, 2, 3}) {
        Authority gate(base());
        const auto ts = tickets(base());
        ASSERT_TRUE(gate.begin_replace());
        EXPECT_FALSE(gate.begin_replace()) << int(outcome);
        EXPECT_EQ(allowed(*gate.lock(), ts), "0000000") << int(outcome);

        gate.end_replace(outcome);
        const bool refused = outcome == 1;
        EXPECT_EQ(allowed(*gate.lock(), ts), refused ? "1111101" : "0000000") << int(outcome);
        EXPECT_EQ(gate.begin_replace(), refused) << int(outcome);
        if (refused) gate.end_replace(outcome);
        EXPECT_EQ(gate.begin_replace(), refused) << int(outcome);
    }

    // Handed over to a setup: nothing passes again, even a later commit.
    const auto gate = Authority::create(member_of_length(2), 5);
    gate->unchecked();
    gate->committed(member_of_length(3), 6);
    EXPECT_FALSE(gate->release(gate->ticket(head_id(2), Rule::always()), [] {}));
}

// A fork found after a newer head, or before it, leaves the gate waiting
// for the fork; each finding makes every earlier ticket stale.
TEST(Authority, FindingsRaiseTheVersion) {
    namespace ev = relvo_core::evidence;
    Authority gate(base());
    {
        auto held = gate.lock();
        ev::record(held, ev::ForkFound{});
        ev::record(held, ev::NewerHead{kChild});
        EXPECT_EQ(held->version, 7u);
        EXPECT_EQ(held->phase, Phase::AwaitingFork);
    }
    Authority newer(base());
    auto held = newer.lock();
    ev::record(held, ev::NewerHead{kChild});
    EXPECT_EQ(held->phase, Phase::AwaitingState);
    EXPECT_EQ(held->awaited, kChild);
    ev::record(held, ev::ForkFound{});
    EXPECT_EQ(held->version, 7u);
    EXPECT_EQ(held->phase, Phase::AwaitingFork);
}

}  // namespace
