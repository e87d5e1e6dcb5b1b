// A member's saved evidence over the fixture group: catch-up answers that
// bring newer heads, the same heads or a sibling; certified steps and fork
// proofs; the addressing, the slot and what a verdict does to the authority
// gate.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "crypto/random.hpp"
#include "delivery_fixture.hpp"
#include "quorix_core/frost.hpp"
#include "relvo_core/authority/authority.hpp"
#include "relvo_core/catchup/catchup.hpp"
#include "relvo_core/evidence/evidence.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "rooms_fixture.hpp"

namespace {

namespace fx = relvo_core::test::fixture;
namespace ev = relvo_core::evidence;
using relvo_core::catchup::Answerer;
using relvo_core::catchup::Sync;
using relvo_core::saved::Membership;
using relvo_core::saved::SavedState;
using relvo_core::test::error_of;
using relvo_core::test::must;
using Kind = ev::Verdict::Kind;

constexpr std::uint64_t kRevision = 40;

SavedState saved_as(Membership m) {
    return SavedState{relvo_core::saved::Member{std::move(m)}, kRevision};
}

using relvo_core::authority::Authority;
using relvo_core::authority::Phase;

struct Evidence : ::testing::Test {
    const fx::Group& g = fx::group();
    crypto::DeterministicRandom rng{11};
    // The gate of device 0 holding heads 0 and 1, loaded from the saved
    // state the tests verify.
    std::shared_ptr<Authority> gate_of = Authority::create(fx::member_at(2), kRevision);
    Authority& gate = *gate_of;

    // The gate's version and phase.
    std::pair<std::uint64_t, Phase> where() {
        auto held = gate.lock();
        return {held->version, held->phase};
    }
    // The device committed what the last verdict found.
    void commit(const Membership& m, std::uint64_t revision = kRevision) {
        gate.committed(m, revision);
    }

    // Device `answerer` at the newest head of `its` answers device 0's
    // request.
    crypto::Bytes answer(const Sync& sync, const Membership& its, std::size_t answerer = 1) {
        const auto& last = its.history.certificates().back();
        const auto head = must(relvo_core::head::PublicHead::certified(last));
        const auto record = fx::group_record(2);
        const auto packages = fx::stored_packages(its.newest == g.heads[2].id ? 2 : -1);
        Answerer a;
        auto sealed =
            must(a.answer(sync, its, {head, record, packages}, g.secret(answerer), 100, rng));
        if (!sealed) throw std::runtime_error("set-up failed: no answer");
        return *sealed;
    }
    Sync ask(const Membership& m) { return must(Sync::create(m, g.secret(0), rng)); }
};

TEST_F(Evidence, AnAnswerWithNewerHeadsIsTaken) {
    const Membership mine = fx::member_at(2);
    const Sync sync = ask(mine);
    const auto sealed = answer(sync, fx::member_at(3));

    const auto fenced = ev::fence_answer(mine, sealed, sync, g.secret(0));
    ASSERT_TRUE(fenced) << error_of(fenced);
    ASSERT_TRUE(fenced->checking);
    EXPECT_EQ(fenced->checking->kind, ev::kAnswer);
    EXPECT_EQ(fenced->checking->context, sync.context());
    // Fencing the same answer again saves it once.
    EXPECT_EQ(must(ev::fence_answer(*fenced, sealed, sync, g.secret(0))), *fenced);

    // A frame prepared before the verdict, for a rule every state still
    // passes afterwards.
    const auto before = gate.ticket(g.heads[1].id, relvo_core::authority::Rule::unforked());
    auto verdict = ev::verify_answer(saved_as(*fenced), gate, g.secret(0));
    ASSERT_TRUE(verdict) << error_of(verdict);
    EXPECT_EQ(verdict->kind, Kind::Newer);
    EXPECT_EQ(verdict->membership.newest, g.heads[2].id);
    EXPECT_EQ(verdict->membership.rooms.ids().size(), 3u);
    EXPECT_FALSE(verdict->membership.checking);
    ASSERT_TRUE(verdict->bundle);
    EXPECT_EQ(verdict->bundle->record, fx::group_record(2));
    EXPECT_EQ(where(), std::pair(std::uint64_t{1}, Phase::AwaitingState));
    EXPECT_EQ(gate.lock()->awaited, g.heads[2].id);

    // Until the runtime has saved that result, nothing more is verified.
    constexpr const char* kSaveFirst = "State(\"save the result already found first\")";
    const auto again = ev::fence_answer(mine, sealed, sync, g.secret(0));
    EXPECT_EQ(error_of(ev::verify_answer(saved_as(*again), gate, g.secret(0))), kSaveFirst);
    // Saved, the gate opens again, but the old ticket stays refused; and
    // evidence of the saved state before that commit isn't checked.
    commit(verdict->membership, kRevision + 1);
    EXPECT_EQ(where(), std::pair(std::uint64_t{1}, Phase::Open));
    EXPECT_EQ(error_of(gate.release(before, [] {})), "StaleState");
    EXPECT_TRUE(
        gate.release(gate.ticket(g.heads[1].id, relvo_core::authority::Rule::unforked()), [] {}));
    EXPECT_EQ(error_of(ev::verify_answer(saved_as(*again), gate, g.secret(0))), kSaveFirst);
}

TEST_F(Evidence, AnAnswerOfTheSameHistoryIsCurrent) {
    const Membership mine = fx::member_at(3);
    const Sync sync = ask(mine);
    const auto fenced =
        must(ev::fence_answer(mine, answer(sync, fx::member_at(3)), sync, g.secret(0)));
    auto verdict = ev::verify_answer(saved_as(fenced), gate, g.secret(0));
    ASSERT_TRUE(verdict) << error_of(verdict);
    EXPECT_EQ(verdict->kind, Kind::Current);
    EXPECT_EQ(verdict->membership, mine);
    EXPECT_TRUE(verdict->bundle);
    // Nothing was found: the gate is as it was.
    EXPECT_EQ(where(), std::pair(std::uint64_t{0}, Phase::Open));
}

// The fixture group's key as one secret, from devices 0 and 1's shares at
// head 2 (every member at rank 0, threshold 2), so that a test can sign a
// room move as the group would.
relvo_core::test::HandGroup fixture_signer() {
    const auto& g = fx::group();
    const auto a = must(relvo_core::head::Head::load(g.stored(2, 0)));
    const auto b = must(relvo_core::head::Head::load(g.stored(2, 1)));
    const auto& ka = a.key_package();
    const auto& kb = b.key_package();
    const std::set ids{ka.identifier(), kb.identifier()};
    const auto la = quorix_core::compute_lagrange_coefficient(ids, std::nullopt, ka.identifier());
    const auto lb = quorix_core::compute_lagrange_coefficient(ids, std::nullopt, kb.identifier());
    if (!la || !lb) throw std::runtime_error("set-up failed: no Lagrange coefficient");
    const auto secret = *la * ka.signing_share() + *lb * kb.signing_share();
    const auto& package = a.public_().package();
    if (crypto::secp256k1::mul_base(secret) != package.verifying_key().element())
        throw std::runtime_error("set-up failed: the shares don't make the group key");
    return {secret.to_bytes(), package};
}

// Device 0 holds heads 0 to 2 with its floor at head 1, and has marked head
// 0's room as lacking its move. The answerer holds that move: the verdict
// takes it in place of the mark.
TEST_F(Evidence, AnAnswerFillsAMarkedRoomFromItsMoves) {
    Membership mine = fx::member_at(3);
    mine.history = must(relvo_core::history::History::create(g.heads[1].id, std::nullopt,
                                                             {g.heads[2].certificate}));
    const relvo_core::rooms::RollbackSet marked =
        relvo_core::rooms::RollbackSet{}.with(g.heads[0].id, std::nullopt);
    mine = must(mine.with_rollback(marked));

    const auto move = relvo_core::test::move_between(fixture_signer(), mine.rooms, 0, 1);
    const relvo_core::rooms::RollbackSet held =
        relvo_core::rooms::RollbackSet{}.with(g.heads[0].id, move.to_bytes());
    const Membership theirs = must(fx::member_at(3).with_rollback(held));

    const Sync sync = ask(mine);
    const auto fenced = must(ev::fence_answer(mine, answer(sync, theirs), sync, g.secret(0)));
    auto verdict = ev::verify_answer(saved_as(fenced), gate, g.secret(0));
    ASSERT_TRUE(verdict) << error_of(verdict);
    EXPECT_EQ(verdict->kind, Kind::Current);
    EXPECT_EQ(verdict->membership.rollback, held);
    EXPECT_FALSE(verdict->membership.checking);
    ASSERT_TRUE(verdict->bundle);
    EXPECT_EQ(where(), std::pair(std::uint64_t{0}, Phase::Open));

    // An answer without the move leaves the mark where it was.
    const auto bare =
        must(ev::fence_answer(mine, answer(sync, fx::member_at(3)), sync, g.secret(0)));
    auto unfilled = ev::verify_answer(saved_as(bare), gate, g.secret(0));
    ASSERT_TRUE(unfilled) << error_of(unfilled);
    EXPECT_EQ(unfilled->membership.rollback, marked);
}

// The answerer holds head 2's sibling: the two histories part after head 1.
TEST_F(Evidence, AnAnswerFromASiblingWitnessesTheFork) {
    const Membership mine = fx::member_at(3);
    const Membership theirs = fx::member_over({g.heads[1].certificate, fx::sibling()});
    const Sync sync = ask(mine);
    const auto fenced = must(ev::fence_answer(mine, answer(sync, theirs), sync, g.secret(0)));

    auto verdict = ev::verify_answer(saved_as(fenced), gate, g.secret(0));
    ASSERT_TRUE(verdict) << error_of(verdict);
    EXPECT_EQ(verdict->kind, Kind::Witnessed);
    const auto sibling_id = fx::sibling().child_state_id().bytes();
    ASSERT_TRUE(verdict->membership.fork);
    EXPECT_EQ(*verdict->membership.fork,
              (relvo_core::forks::Fork{g.heads[1].id, g.heads[2].id, sibling_id}));
    ASSERT_TRUE(verdict->membership.fork_proof);
    EXPECT_EQ(verdict->membership.fork_proof->certificates().size(), 2u);
    EXPECT_FALSE(verdict->membership.checking);
    EXPECT_EQ(where(), std::pair(std::uint64_t{1}, Phase::AwaitingFork));
    // A forked member saves no more evidence.
    EXPECT_EQ(
        error_of(ev::fence_answer(verdict->membership, answer(sync, theirs), sync, g.secret(0))),
        "Forked");
}

TEST_F(Evidence, FencingAnAnswerChecksItsAddressAndRequest) {
    const Membership mine = fx::member_at(2);
    const Sync sync = ask(mine);
    const Sync other = ask(mine);
    const auto sealed = answer(sync, fx::member_at(3));

    // Sealed to a second reader as well, or carrying another request's
    // digest under this request's context.
    const auto payload_for = [&](const Sync& digest_of) {
        const auto bundle = must(relvo_core::delivery::Bundle::answering(
            fx::member_at(3), g.heads[1].id, fx::group_record(2), fx::stored_packages(2)));
        const auto d = digest_of.digest();
        crypto::Bytes payload(d.begin(), d.end());
        const auto bytes = must(bundle.to_bytes());
        payload.insert(payload.end(), bytes.begin(), bytes.end());
        return payload;
    };
    const auto context_of = relvo_core::protocol::make_context(
        relvo_core::protocol::MessageKind::CatchUpAnswer, sync.path.back(), sync.nonce);
    const std::vector two{g.key(0), g.key(2)};
    const auto to_two = must(relvo_core::protocol::seal_within(context_of, two, payload_for(sync),
                                                               g.secret(1), 4'194'304, rng));
    const std::vector one{g.key(0)};
    const auto wrong_digest = must(relvo_core::protocol::seal_within(
        context_of, one, payload_for(other), g.secret(1), 4'194'304, rng));

    constexpr const char* kElsewhere =
        "State(\"an answer to another sync, or for another device\")";
    EXPECT_EQ(error_of(ev::fence_answer(mine, sealed, other, g.secret(0))), kElsewhere);
    EXPECT_EQ(error_of(ev::fence_answer(mine, to_two, sync, g.secret(0))), kElsewhere);
    EXPECT_EQ(error_of(ev::fence_answer(mine, wrong_digest, sync, g.secret(0))),
              "State(\"an answer to another sync\")");
    const auto short_plain = must(relvo_core::protocol::seal_within(
        context_of, one, crypto::Bytes(31, 7), g.secret(1), 4'194'304, rng));
    EXPECT_EQ(error_of(ev::fence_answer(mine, short_plain, sync, g.secret(0))),
              "Malformed(\"an answer\")");
    EXPECT_EQ(error_of(ev::fence_answer(mine, crypto::Bytes(3'708'650, 0), sync, g.secret(0))),
              "Malformed(\"an answer is too large\")");

    // One piece of evidence at a time.
    const auto fenced = must(ev::fence_answer(mine, sealed, sync, g.secret(0)));
    const auto step = must(relvo_core::history::History::create(g.heads[1].id, std::nullopt,
                                                                {g.heads[2].certificate}));
    EXPECT_EQ(error_of(ev::fence(fenced, ev::kStep, step, {})),
              "State(\"other evidence is still being checked\")");
}

TEST_F(Evidence, CertifiedStepsAndTheirFence) {
    const Membership mine = fx::member_at(2);
    const auto step = must(relvo_core::history::History::create(g.heads[1].id, std::nullopt,
                                                                {g.heads[2].certificate}));
    const auto two = must(relvo_core::history::History::create(
        g.heads[0].id, std::nullopt, {g.heads[1].certificate, g.heads[2].certificate}));
    EXPECT_EQ(error_of(ev::fence(mine, ev::kAnswer, step, {})),
              "State(\"an answer is fenced as it arrived\")");
    EXPECT_EQ(error_of(ev::fence(mine, ev::kForkProof, step, {})),
              "State(\"a fork is fenced with fence_fork\")");
    EXPECT_EQ(error_of(ev::fence(mine, ev::kStep, two, {})),
              "State(\"a certificate is one step, with nothing else\")");
    EXPECT_EQ(error_of(ev::fence(mine, ev::kStep, step, crypto::Bytes{1})),
              "State(\"a certificate is one step, with nothing else\")");

    // The step to head 2 is newer; the step to head 1 is already held.
    const auto fenced = ev::fence(mine, ev::kStep, step, {});
    ASSERT_TRUE(fenced) << error_of(fenced);
    auto newer = ev::verify(saved_as(*fenced), gate);
    ASSERT_TRUE(newer) << error_of(newer);
    EXPECT_EQ(newer->kind, Kind::Newer);
    EXPECT_EQ(newer->membership.newest, g.heads[2].id);
    // The device saves what was found, and verifies the next evidence from
    // the saved state it committed.
    commit(newer->membership, kRevision + 1);
    const auto saved_next = [&](Membership m) {
        return SavedState{relvo_core::saved::Member{std::move(m)}, kRevision + 1};
    };

    const auto held = must(relvo_core::history::History::create(g.heads[0].id, std::nullopt,
                                                                {g.heads[1].certificate}));
    auto dropped = ev::verify(saved_next(must(ev::fence(mine, ev::kStep, held, {}))), gate);
    ASSERT_TRUE(dropped) << error_of(dropped);
    EXPECT_EQ(dropped->kind, Kind::Dropped);
    EXPECT_EQ(dropped->reason->debug_string(),
              "State(\"nothing newer than what this device holds\")");
    EXPECT_FALSE(dropped->membership.checking);

    EXPECT_EQ(error_of(ev::verify_answer(saved_next(*fenced), gate, g.secret(0))),
              "State(\"the saved evidence isn't an answer\")");
    EXPECT_EQ(error_of(ev::verify(saved_next(mine), gate)), "State(\"no evidence is saved\")");
}

// Both children of head 1, proved to a member that holds head 1 only: the
// first is taken as newer on a working copy, the second proves the fork.
TEST_F(Evidence, ATwoSiblingProofOffTheNewestHead) {
    const Membership mine = fx::member_at(2);
    relvo_core::forks::Proof proof(g.heads[2].certificate);
    proof.add(fx::sibling());
    ASSERT_EQ(proof.certificates().size(), 2u);
    const auto fenced = ev::fence_fork(mine, must(proof.to_bytes()));
    ASSERT_TRUE(fenced) << error_of(fenced);
    EXPECT_EQ(fenced->checking->kind, ev::kForkProof);

    auto verdict = ev::verify(saved_as(*fenced), gate);
    ASSERT_TRUE(verdict) << error_of(verdict);
    EXPECT_EQ(verdict->kind, Kind::Witnessed);
    ASSERT_TRUE(verdict->membership.fork);
    EXPECT_EQ(verdict->membership.fork->parent, g.heads[1].id);
    // The first certificate was a newer head, the second the fork: a fork
    // outranks it.
    EXPECT_EQ(where(), std::pair(std::uint64_t{2}, Phase::AwaitingFork));

    // One certificate whose child this device holds already, checked by a
    // fresh gate.
    relvo_core::forks::Proof known(g.heads[1].certificate);
    const auto fresh = Authority::create(mine, kRevision);
    auto nothing = ev::verify(saved_as(must(ev::fence_fork(mine, must(known.to_bytes())))), *fresh);
    ASSERT_TRUE(nothing) << error_of(nothing);
    EXPECT_EQ(nothing->kind, Kind::Dropped);
    EXPECT_EQ(nothing->reason->debug_string(),
              "State(\"nothing newer than what this device holds\")");

    // A proof off a head this device doesn't hold.
    relvo_core::forks::Proof unknown(
        relvo_core::test::child_certificate(relvo_core::test::fill32(3), 1));
    EXPECT_EQ(error_of(ev::fence_fork(mine, must(unknown.to_bytes()))), "Chain(UnknownAnchor)");
}

// What the saved record says decides which verifier takes it, and a record
// of a kind no verifier checks is dropped.
TEST_F(Evidence, TheSavedKindPicksTheVerifier) {
    const Membership mine = fx::member_at(2);
    const auto saved_kind = [&](std::uint8_t kind, crypto::Bytes context = {}) {
        return saved_as(must(mine.fence({kind, crypto::Bytes{1, 2, 3}, std::move(context)})));
    };
    EXPECT_EQ(error_of(ev::verify(saved_kind(ev::kAnswer), gate)),
              "State(\"an answer is verified with verify_answer\")");
    EXPECT_EQ(error_of(ev::verify_answer(saved_kind(ev::kForkProof), gate, g.secret(0))),
              "State(\"the saved evidence isn't an answer\")");
    const SavedState joining{relvo_core::saved::Pairing{}, kRevision};
    EXPECT_EQ(error_of(ev::verify(joining, gate)), "State(\"not a member\")");

    struct Case {
        const char* what;
        SavedState state;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"kind 7", saved_kind(7), "State(\"saved evidence of a kind this device doesn't check\")"},
        {"a step with a context", saved_kind(ev::kStep, {1}),
         "State(\"a certificate saved with a context\")"},
        {"a step that isn't a history", saved_kind(ev::kStep), "Malformed(\"truncated\")"},
        {"a fork with a context", saved_kind(ev::kForkProof, {1}),
         "Malformed(\"a fork's context\")"},
        {"a fork that isn't a proof", saved_kind(ev::kForkProof), "Malformed(\"truncated\")"},
    };
    for (const auto& c : cases) {
        auto verdict = ev::verify(c.state, gate);
        ASSERT_TRUE(verdict) << c.what << ": " << error_of(verdict);
        EXPECT_EQ(verdict->kind, Kind::Dropped) << c.what;
        EXPECT_EQ(verdict->reason->debug_string(), c.reason) << c.what;
        EXPECT_FALSE(verdict->membership.checking) << c.what;
    }
    EXPECT_EQ(where(), std::pair(std::uint64_t{0}, Phase::Open));
}

}  // namespace
