// Verifying certified histories over the fixture group: the real founding
// and changes verify whole, and each rule of a step shows on a change of the
// smallest kind, signed again so that only that rule is broken.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "devices.hpp"
#include "fixture_group.hpp"
#include "relvo_core/forks/forks.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/wire/wire.hpp"
#include "test_util.hpp"

namespace {

namespace fx = relvo_core::test::fixture;
using pelu_types::test::StateArgs;
using relvo_core::history::History;
using relvo_core::test::error_of;
using relvo_core::test::must;
using relvo_core::test::cs::ChildPublicState;
using relvo_core::test::cs::SuccessorCertificate;

// A change from head 0 that adds device 3 as head 1 does, made again with
// `change` applied to head 1's state and signed by `attesters`.
template <class Change>
SuccessorCertificate spoiled_step(Change change, std::vector<std::size_t> attesters = {0, 1}) {
    return fx::resigned(fx::changed(fx::group().heads[1].state(), change), attesters);
}

// A descriptor of a new recovery key for the fixture device, signed by it.
crypto::Bytes another_recovery_key(std::size_t device) {
    crypto::DeterministicRandom rng(36);
    return relvo_core::test::descriptor_of(
        fx::group().secret(device), relvo_core::test::new_recovery_key(rng).public_key_bytes);
}

// The debug form of the fault a one-step history from head 0 stops at.
std::string step_fault(const SuccessorCertificate& certificate) {
    const auto& g = fx::group();
    const auto history = must(History::create(g.heads[0].id, g.heads[0].state(), {certificate}));
    auto checked = history.verify(std::nullopt);
    if (!checked) return "no result: " + checked.error().debug_string();
    if (!checked->fault()) return "ok";
    EXPECT_EQ(checked->verified().states().size(), 1u);
    return checked->fault()->debug_string();
}

TEST(HistoryChain, TheFixtureHistoryVerifiesWholeAndRoundTrips) {
    const auto& g = fx::group();
    const auto history = fx::founding_history();

    for (const auto& held :
         {std::optional<std::vector<ChildPublicState>>(),
          std::optional(std::vector{g.heads[0].state()}), std::optional(g.states())}) {
        auto checked = held ? history.verify(*held) : history.verify(std::nullopt);
        ASSERT_TRUE(checked) << error_of(checked);
        auto whole = std::move(*checked).whole();
        ASSERT_TRUE(whole) << error_of(whole);
        EXPECT_EQ(whole->states(), g.states());
        EXPECT_EQ(whole->certificates(),
                  (std::vector{g.heads[1].certificate, g.heads[2].certificate}));
        const auto first = whole->truncated(1);
        EXPECT_EQ(first.states(), (std::vector{g.heads[0].state(), g.heads[1].state()}));
        EXPECT_EQ(first.certificates(), std::vector{g.heads[1].certificate});
    }

    // The held founding state alone starts the walk when the history
    // doesn't carry it.
    const auto bare = must(History::create(g.heads[0].id, std::nullopt,
                                           {g.heads[1].certificate, g.heads[2].certificate}));
    const std::vector<ChildPublicState> founding = {g.heads[0].state()};
    EXPECT_EQ(error_of(must(bare.verify(founding)).whole()), "ok");

    for (const auto* h : {&history, &bare}) {
        const auto bytes = must(h->to_bytes());
        const auto back = History::from_bytes(bytes);
        ASSERT_TRUE(back) << error_of(back);
        EXPECT_EQ(*back, *h);
        EXPECT_EQ(must(back->to_bytes()), bytes);
    }
}

TEST(HistoryChain, EachRuleOfAStepFromItsSmallestBreach) {
    const auto& g = fx::group();
    const auto step = g.heads[1].certificate;
    // Signed again unchanged, the step still verifies: the faults below come
    // from their changes, not from the signing.
    EXPECT_EQ(step_fault(fx::resigned(g.heads[1].state(), {0, 1})), "ok");
    EXPECT_EQ(step_fault(step), "ok");

    struct Case {
        const char* name;
        SuccessorCertificate certificate;
        const char* fault;
    };
    const std::vector<Case> cases = {
        {"head 2's certificate after head 0", g.heads[2].certificate, "Chain(BrokenLink)"},
        {"epoch + 2", spoiled_step([](StateArgs& a) { a.group_epoch += 1; }), "Chain(Epoch)"},
        {"a tombstone of no retirement", spoiled_step([&](StateArgs& a) {
             a.tombstoned_logical_ids.push_back(
                 relvo_core::test::cs::LogicalIdentityId::derive(g.key(4)));
         }),
         "Chain(Tombstone)"},
        {"a kept member's recovery key", spoiled_step([&](StateArgs& a) {
             for (auto& p : a.participants) {
                 if (p.auth_key() != g.key(2)) continue;
                 p = must(relvo_core::test::cs::ChildParticipant::create(
                     p.auth_key(), p.recovery_key_type(), another_recovery_key(2), p.rank(),
                     p.membership_kind(), p.enrollment_binding_hash()));
                 fx::change_entries(a, [&](fx::EntryFields& e) {
                     if (e.target == p.logical_identity_id())
                         e.fingerprint = p.recovery_key_fingerprint();
                 });
             }
         }),
         "Chain(RecoveryKey)"},
        {"a flipped attestation byte", fx::with_flipped_attestation(step), "Chain(Unverified)"},
        {"attested by the device it adds", spoiled_step([](StateArgs&) {}, {0, 3}),
         "Chain(Unverified)"},
        // The edge verifier takes any number of attesters from a threshold
        // up, as long as every package names them as its contributors.
        {"a third attester, in every contributor set",
         spoiled_step(
             [&](StateArgs& a) {
                 fx::change_entries(
                     a, [&](fx::EntryFields& e) { e.contributors.push_back(g.key(2)); });
             },
             {0, 1, 2}),
         "Chain(Change)"},
    };
    for (const auto& c : cases) EXPECT_EQ(step_fault(c.certificate), c.fault) << c.name;
}

// The edge verifier already refuses a step that changes the threshold or a
// kept member's rank, so the shape rules show on the start of a walk.
TEST(HistoryChain, AStartOutOfShapeIsTheResult) {
    const auto& g = fx::group();
    const auto& founding = g.heads[0].state();
    struct Case {
        const char* name;
        ChildPublicState start;
    };
    using Access = pelu_types::types::certified_state::ChildPublicStateTestAccess;
    auto eleven = founding;
    for (std::uint32_t i = 1; i <= 8; ++i)
        Access::participants(eleven).push_back(pelu_types::test::capsule_member(i, 0));
    const std::vector<Case> cases = {
        {"threshold 7", fx::changed(founding,
                                    [](StateArgs& a) {
                                        a.threshold = 7;
                                        for (std::uint32_t i = 1; i <= 4; ++i) {
                                            a.participants.push_back(
                                                pelu_types::test::capsule_member(i, 0));
                                            a.package_entries.push_back(
                                                pelu_types::test::entry_for(a.participants.back()));
                                        }
                                    })},
        {"eleven members", eleven},
        {"a member at rank 1",
         fx::changed(founding,
                     [](StateArgs& a) {
                         auto& p = a.participants.back();
                         p = must(relvo_core::test::cs::ChildParticipant::create(
                             p.auth_key(), p.recovery_key_type(), p.recovery_public_key(), 1,
                             p.membership_kind(), p.enrollment_binding_hash()));
                     })},
    };
    for (const auto& c : cases) {
        const auto history = must(
            History::create(relvo_core::test::id_of(c.start), c.start, {g.heads[1].certificate}));
        EXPECT_EQ(error_of(history.verify(std::nullopt)), "Chain(Shape)") << c.name;
    }
}

TEST(HistoryChain, TheStartMustBeHeld) {
    const auto& g = fx::group();
    const auto bare = must(History::create(g.heads[0].id, std::nullopt, {g.heads[1].certificate}));
    const std::vector<ChildPublicState> none;
    const std::vector<ChildPublicState> others = {g.heads[1].state(), g.heads[2].state()};
    EXPECT_EQ(error_of(bare.verify(std::nullopt)), "Chain(UnknownAnchor)");
    EXPECT_EQ(error_of(bare.verify(none)), "Chain(UnknownAnchor)");
    EXPECT_EQ(error_of(bare.verify(others)), "Chain(UnknownAnchor)");

    // Another anchor than the founding state's: head 1's certificate names
    // head 0 as its parent, so the walk can't even start from head 1.
    const auto elsewhere =
        must(History::create(g.heads[1].id, std::nullopt, {g.heads[1].certificate}));
    EXPECT_EQ(error_of(elsewhere.verify(std::vector{g.heads[0].state()})), "Chain(UnknownAnchor)");
}

TEST(HistoryChain, AnotherHeldStateStopsTheWalkAndKeepsTheStepsBefore) {
    const auto& g = fx::group();
    const auto history = fx::founding_history();
    // A sibling of head 2, held where the history has head 2.
    const auto sibling = fx::changed(
        g.heads[2].state(), [](StateArgs& a) { a.chain_code = pelu_types::test::fill32(7); });
    const std::vector<ChildPublicState> held = {g.heads[0].state(), g.heads[1].state(), sibling};
    auto checked = history.verify(held);
    ASSERT_TRUE(checked) << error_of(checked);
    ASSERT_NE(checked->fault(), nullptr);
    EXPECT_EQ(checked->fault()->debug_string(), "Chain(Sibling)");
    EXPECT_EQ(checked->verified().states(), (std::vector{g.heads[0].state(), g.heads[1].state()}));
    EXPECT_EQ(checked->verified().certificates(), std::vector{g.heads[1].certificate});
    EXPECT_EQ(error_of(std::move(*checked).whole()), "Chain(Sibling)");

    // A fault in the second step keeps the first as well.
    const auto broken = must(History::create(
        g.heads[0].id, g.heads[0].state(),
        {g.heads[1].certificate, fx::with_flipped_attestation(g.heads[2].certificate, 1)}));
    auto partial = must(broken.verify(std::nullopt));
    EXPECT_EQ(partial.fault()->debug_string(), "Chain(Unverified)");
    EXPECT_EQ(partial.verified().states().size(), 2u);
}

TEST(HistoryChain, ACertificateWithItsMapKeysReorderedIsRefused) {
    // head-1/certificate-reordered.cbor is head 1's certificate with its
    // first two map keys swapped by Python's cbor2
    // (tools/relvo-fixture/reorder_keys.py): the same certificate, not in
    // its canonical form.
    const auto& g = fx::group();
    const auto reordered = fx::file("head-1/certificate-reordered.cbor");
    const auto canonical = fx::file("head-1/certificate.cbor");
    ASSERT_EQ(reordered.size(), canonical.size());
    ASSERT_NE(reordered, canonical);

    auto history = must(
        must(History::create(g.heads[0].id, std::nullopt, {g.heads[1].certificate})).to_bytes());
    // version, anchor, flag, count, then the certificate's length and bytes.
    ASSERT_EQ(history.size(), 1 + 32 + 1 + 1 + 4 + canonical.size());
    EXPECT_TRUE(std::ranges::equal(crypto::ByteView(history).last(canonical.size()), canonical));
    std::ranges::copy(reordered, history.end() - static_cast<std::ptrdiff_t>(reordered.size()));
    EXPECT_EQ(error_of(History::from_bytes(history)), R"(Malformed("a history's certificate"))");

    // A one-certificate fork proof: count 1, then the certificate as bytes.
    auto proof_of = [](crypto::ByteView certificate) {
        relvo_core::wire::Writer w;
        w.u8(1);
        w.bytes(certificate);
        return std::move(w).take();
    };
    const auto proof = proof_of(reordered);
    const auto canonical_proof = proof_of(canonical);
    EXPECT_EQ(error_of(relvo_core::forks::Proof::from_bytes(proof)),
              R"(Malformed("a fork certificate"))");
    EXPECT_EQ(error_of(relvo_core::forks::Proof::from_bytes(canonical_proof)), "ok");
}

}  // namespace
