/*
 * Tests how push registrations for a membership's rooms are planned, confirmed and replaced.
 * wanted names the rooms, plan returns calls together with an updated membership, and registered
 * applies a confirmation to that membership. The tests hand each returned membership to the next
 * step, because the registrations and their ids live there. notice_ready is then asked whether a
 * given head and push identity are covered.
 */
#include "relvo_core/wakes/wakes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "hand_made.hpp"
#include "relvo_core/moves/moves.hpp"
#include "rooms_fixture.hpp"
#include "test_util.hpp"

namespace {

namespace wakes = relvo_core::wakes;
using relvo_core::device::runtime::PushId;
using relvo_core::saved::Membership;
using relvo_core::saved::Registration;
using relvo_core::test::error_of;
using relvo_core::test::must;
using Op = wakes::Call::Op;

// The two parts differ in their second byte, so mixing them up would show, and different v give
// different identities.
PushId push(std::uint8_t v) { return {crypto::Bytes{v, 1}, crypto::Bytes{v, 2}}; }

// Four heads with chain codes and a real group package, the floor at 1;
// live room and active head by index.
Membership membership_at(std::size_t live, std::size_t active) {
    // Built once and shared by later calls, so memberships made with different indexes have the
    // same states underneath and their room keys can be compared.
    static const auto states = [] {
        auto args = relvo_core::test::head_args();
        args.public_key_package = *relvo_core::test::hand_group().package.serialize();
        return relvo_core::test::linked_states(
            4, std::move(args), [](auto& a, std::size_t k) { a.chain_code = relvo_core::test::chain_code_of(k); });
    }();
    std::vector<relvo_core::test::cs::SuccessorCertificate> certs;
    // Starts at 1 because the first state has no certificate here; four states give three
    // certificates.
    for (std::size_t k = 1; k < states.size(); ++k) certs.push_back(relvo_core::test::certificate_of(states[k]));
    return relvo_core::test::membership_of(states, certs, 1, live, active);
}

wakes::RoomKey room_of(const Membership& m, std::size_t i) {
    // Works out the key from the membership's own list and group, the same way for each index, so
    // expectations are written as positions rather than as key bytes.
    return must(relvo_core::moves::room_at(m.rooms, must(m.group()), m.rooms.ids()[i])).key;
}

TEST(Wakes, WantedRunsFromTheLiveRoomToTheActiveHead) {
    const auto m = membership_at(1, 3);
    // Both ends are included: live room 1 and active head 3 give rooms 1, 2 and 3.
    EXPECT_EQ(must(wakes::wanted(m)), (std::vector<wakes::RoomKey>{room_of(m, 1), room_of(m, 2), room_of(m, 3)}));
    // A live room past the active head leaves nothing to want, and that is an empty list rather
    // than an error.
    EXPECT_TRUE(must(wakes::wanted(membership_at(3, 2))).empty());
    auto off = m;
    // A live room that isn't on the list at all is an error, unlike the empty range above.
    off.live_room.fill(0x33);
    EXPECT_EQ(error_of(wakes::wanted(off)), R"(State("that head isn't on the room list"))");
}

TEST(Wakes, PlansRegistrationsAndConfirmsThem) {
    crypto::DeterministicRandom rng(1);
    // Live room and active head are both 3, so the range holds one room and the plan one call.
    const auto m = membership_at(3, 3);
    auto p = must(wakes::plan(m, push(1), rng));
    ASSERT_EQ(p.calls.size(), 1u);
    EXPECT_EQ(p.calls[0].op, Op::Register);
    EXPECT_EQ(p.calls[0].registration.room_key, room_of(m, 3));
    EXPECT_EQ(p.calls[0].registration.status, Registration::kAsked);
    EXPECT_EQ(p.membership.registrations, std::vector<Registration>{p.calls[0].registration});
    // Having asked isn't enough: the notice is ready only after the confirmation below.
    EXPECT_FALSE(must(wakes::notice_ready(p.membership, m.active, push(1))));

    // Until confirmed, every plan sends the same call again.
    const auto again = must(wakes::plan(p.membership, push(1), rng));
    // The generator has moved on since the first plan, so equal calls show that the id is reused
    // from the stored registration and not drawn again.
    EXPECT_EQ(again.calls, p.calls);
    EXPECT_EQ(again.membership, p.membership);

    // A confirmation of another room or identity changes nothing.
    auto other = p.calls[0];
    other.registration.room_key = room_of(m, 2);
    // No value means that there is no new membership to store; it isn't an error.
    EXPECT_EQ(must(wakes::registered(p.membership, other)), std::nullopt);
    other = p.calls[0];
    other.registration.push_first = {9};
    EXPECT_EQ(must(wakes::registered(p.membership, other)), std::nullopt);

    // Confirming changes the status and keeps the id that the call carried.
    const auto confirmed = *must(wakes::registered(p.membership, p.calls[0]));
    EXPECT_EQ(confirmed.registrations[0].id, p.calls[0].registration.id);
    EXPECT_EQ(confirmed.registrations[0].status, Registration::kConfirmed);
    EXPECT_TRUE(must(wakes::notice_ready(confirmed, m.active, push(1))));
    // Readiness depends on both the identity and the head: push(2) was never registered, and
    // neither was room 2 on the next line.
    EXPECT_FALSE(must(wakes::notice_ready(confirmed, m.active, push(2))));
    EXPECT_FALSE(must(wakes::notice_ready(confirmed, m.rooms.ids()[2], push(1))));
    // Once the registration is confirmed, planning again for the same identity sends nothing.
    EXPECT_TRUE(must(wakes::plan(confirmed, push(1), rng)).calls.empty());
    // A second confirmation of the same call finds it no longer asked.
    EXPECT_EQ(must(wakes::registered(confirmed, p.calls[0])), std::nullopt);
}

TEST(Wakes, NewIdentityDeletesTheOldAndKeepsToTwo) {
    crypto::DeterministicRandom rng(2);
    // Rooms 2 and 3 are wanted, which gives two registrations for each identity.
    const auto m = membership_at(2, 3);
    auto first = must(wakes::plan(m, push(1), rng));
    ASSERT_EQ(first.calls.size(), 2u);
    // Only the first call is confirmed, so the next plan has to replace one confirmed and one
    // merely asked registration.
    auto held = *must(wakes::registered(first.membership, first.calls[0]));

    // A new identity: both old ones go Deleting under fresh ids, the new
    // ones are registered; register calls come first.
    auto second = must(wakes::plan(held, push(2), rng));
    // Two rooms registered under the new identity and two deleted under the old one make four.
    ASSERT_EQ(second.calls.size(), 4u);
    EXPECT_EQ(second.calls[0].op, Op::Register);
    EXPECT_EQ(second.calls[1].op, Op::Register);
    EXPECT_EQ(second.calls[2].op, Op::Delete);
    EXPECT_EQ(second.calls[3].op, Op::Delete);
    for (const auto& c : second.calls) {
        if (c.op == Op::Register) {
            EXPECT_EQ(c.registration.push_id(), push(2));
            continue;
        }
        EXPECT_EQ(c.registration.status, Registration::kDeleting);
        EXPECT_EQ(c.registration.push_id(), push(1));
        // With a fresh id, a deletion can't be mistaken for the registration call it replaces.
        for (const auto& old : first.calls) EXPECT_NE(c.registration.id, old.registration.id);
    }
    // The old registrations stay stored as Deleting beside the new ones, so that a later plan can
    // still send their deletions.
    EXPECT_EQ(second.membership.registrations.size(), 4u);

    // A third identity while two older ones remain: only deletions.
    auto third = must(wakes::plan(second.membership, push(3), rng));
    // Identities 1 and 2 are both still stored, so identity 3 gets no registration yet; the four
    // calls delete two rooms for each of the older ones.
    EXPECT_TRUE(std::ranges::all_of(third.calls, [](const auto& c) { return c.op == Op::Delete; }));
    EXPECT_EQ(third.calls.size(), 4u);
    EXPECT_EQ(third.membership.registrations.size(), 4u);
    // A confirmation for a registration replaced meanwhile changes nothing.
    EXPECT_EQ(must(wakes::registered(third.membership, second.calls[0])), std::nullopt);

    // Deleting ones wanted again come back as Registering under fresh ids.
    auto back = must(wakes::plan(third.membership, push(2), rng));
    std::size_t registers = 0;
    // Only Register calls are counted, since this plan may also carry deletions.
    for (const auto& c : back.calls)
        if (c.op == Op::Register) {
            ++registers;
            EXPECT_EQ(c.registration.push_id(), push(2));
            for (const auto& old : third.calls) EXPECT_NE(c.registration.id, old.registration.id);
        }
    EXPECT_EQ(registers, 2u);
}

}  // namespace
