// Finishing a change from what a device saved. One change of the
// threshold-3 fixture group (devices 0, 1 and 2 add an approver) is run
// until every contributor has saved its attestation, none of which has left
// yet; the tests go on from there, the contributors still running or
// restarted from copies of what their stores hold (change_fixture.hpp).
#include "relvo_core/reconcile/reconciler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "change_fixture.hpp"

namespace {

using namespace relvo_core::test::change_fixture;
using relvo_core::test::error_of;
using relvo_core::test::must;
namespace history = relvo_core::history;
namespace protocol = relvo_core::protocol;
namespace saved = relvo_core::saved;

// Two views of the same moment. RestartAfterTheAttestationWentOut carries `live` further, while
// the other tests copy from `stores` and leave it as it is, so they don't depend on the order in
// which the tests run.
struct Paused {
    // The contributors at stage 9, their attestations saved and held back.
    std::unique_ptr<Runner> live;
    // Copies of their stores at that point.
    std::unique_ptr<Runner> stores;
};

// The change is run once, by the first test that asks, and the result is kept for the others.
Paused& paused() {
    static Paused p = [] {
        auto live = std::make_unique<Runner>(Runner::change());
        // Has to be set before the approvals: otherwise the attestations would go out during
        // `approve_all` and the contributors would run past stage 9.
        live->release_attestations = false;
        live->approve_all();
        // Copied now, before any test lets `live` go on, so that the stores still show
        // attestations that were saved but not sent.
        auto stores = std::make_unique<Runner>(Runner::stores_of(*live));
        return Paused{std::move(live), std::move(stores)};
    }();
    return p;
}

// The step as the type expected. A step of another type throws, which fails the test at that
// place. The reference points into `step`, so the list of steps has to outlive it.
template <class T>
const T& as(const reconcile::Step& step) {
    if (!std::holds_alternative<T>(step)) throw std::runtime_error("another step");
    return std::get<T>(step);
}

// The certificate the three saved attestations make.
change::SuccessorCertificate assembled_certificate(const Runner& r) {
    // Needs an attestation saved by each of the three devices. The child comes from device 0's
    // checkpoint, and the result is what the tests compare the reconcilers' certificates with.
    std::map<KeyBytes, crypto::Bytes> attestations;
    for (std::size_t n = 0; n < 3; ++n) attestations[r.key(n)] = r.saved_attestation(n);
    return must(change::assemble(r.nodes[0].checkpoint->child(), attestations));
}

// Devices 0 and 1 certify with their contributors while device 2 misses
// their attestations; device 2 restarts after its own went out and gets
// the certificate from a device that holds it.
TEST(Reconciler, RestartAfterTheAttestationWentOut) {
    // A reference to the shared runner, not a copy: this test moves it on for good.
    auto& r = *paused().live;
    // The rest of the test makes sense only from this point, so it stops here if a contributor
    // isn't waiting at stage 9.
    for (std::size_t n = 0; n < 3; ++n) ASSERT_EQ(r.nodes[n].contributor->stage(), 9);
    // `n` is the receiving device: change messages to device 2 are lost, while its own attestation
    // still reaches devices 0 and 1.
    r.drop = [](std::size_t n, const change::Out& o) {
        return n == 2 && o.kind == protocol::MessageKind::Change;
    };
    // The flag lets attestations out from now on; the loop then releases the ones already held
    // back, and `run` delivers them.
    r.release_attestations = true;
    for (std::size_t n = 0; n < 3; ++n) r.release(n);
    r.run();
    // Devices 0 and 1 have all three attestations and move to stage 10. Device 2 lacks the other
    // two, so it stays at 9 with no certificate.
    EXPECT_EQ(r.nodes[0].contributor->stage(), 10);
    EXPECT_EQ(r.nodes[1].contributor->stage(), 10);
    EXPECT_EQ(r.nodes[2].contributor->stage(), 9);
    ASSERT_TRUE(r.nodes[0].certified);
    EXPECT_FALSE(r.nodes[2].certified);

    // From here a reconciler made from device 2's store stands in for its contributor. It finds
    // the same child id as device 0's checkpoint, so both mean the same successor head.
    auto& c = r.restart(2);
    const auto child = c.child();
    EXPECT_EQ(child, must(r.nodes[0].checkpoint->child_id()));
    // Starting gives two steps in a fixed order: attest the child, then send one inquiry asking
    // the peers what they have.
    const auto steps = must(c.start(r.identity(2), r.now, r.rng));
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(as<reconcile::step::Attest>(steps[0]).child, child);
    const auto& inquiry = as<reconcile::step::Send>(steps[1]).out;
    ASSERT_EQ(inquiry.size(), 1u);
    EXPECT_EQ(inquiry[0].kind, protocol::MessageKind::Reconcile);
    EXPECT_EQ(inquiry[0].tag, static_cast<std::uint8_t>(reconcile::ReconcileTag::Inquiry));
    EXPECT_EQ(inquiry[0].recipient, KeyBytes{});
    EXPECT_EQ(inquiry[0].release, reconcile::inquiry_release());
    // In a reconcile message the context's head is the child and its tail is the change id. A
    // receiver can thus tell a message about another child or another change from its own.
    EXPECT_EQ(inquiry[0].context,
              protocol::make_context(protocol::MessageKind::Reconcile, child, *r.change_id));
    // The loss ends before device 2's steps are carried out, so nothing sent from here on is
    // dropped.
    r.drop = [](std::size_t, const change::Out&) { return false; };
    r.take(2, steps);
    r.run();

    ASSERT_TRUE(r.nodes[2].certified);
    EXPECT_EQ(*r.nodes[2].certified, *r.nodes[0].certified);
    // Devices 0 and 1 both hold the certificate, but device 2 adopts it in one step only.
    EXPECT_EQ(r.nodes[2].certified_steps, 1u);
    ASSERT_TRUE(r.nodes[0].reconciler);
    EXPECT_TRUE(std::holds_alternative<reconcile::Certificate>(r.nodes[0].reconciler->holds()));
    // A log entry "send 11/2" is a message's kind and tag: 11 is a reconcile message and 2 its
    // certificate. Tag 1 is an attestation, 3 the barrier and 4 an inquiry.
    EXPECT_EQ(std::ranges::count(r.nodes[0].log, "send 11/2"), 1);
    EXPECT_TRUE(std::holds_alternative<reconcile::Certificate>(r.nodes[2].reconciler->holds()));
    // Device 2 announced the certificate it adopted, once.
    EXPECT_EQ(std::ranges::count(r.nodes[2].log, "send 11/2"), 1);
}

// None of the attestations went out; the runtime stops the waiting
// contributors, and the three reconcile from their commitments, each
// assembling the same certificate from the others' attestations.
TEST(Reconciler, RestartBeforeTheAttestationsWentOut) {
    const auto& stores = *paused().stores;
    // Works on a copy, since the shared stores have to stay at the pause for the other tests.
    auto r = Runner::stores_of(stores);
    for (const auto& node : r.nodes) {
        // `first` gives the log's size when an entry is missing, so this says that no attestation
        // was sent.
        EXPECT_EQ(first(node.log, "send 9/5"), node.log.size());
        EXPECT_EQ(node.stored().membership()->commitment->stage, saved::Commitment::kAttested);
    }
    // The runtime stops a change waiting at stage 9 120 s after its last
    // activity.
    r.now += 120;
    // All three restart before any of them starts, so no first message meets a device that is
    // still running its contributor.
    for (std::size_t n = 0; n < 3; ++n) r.restart(n);
    for (std::size_t n = 0; n < 3; ++n) r.start(n);
    r.run();
    for (std::size_t n = 0; n < 3; ++n) {
        SCOPED_TRACE("device " + std::to_string(n));
        ASSERT_TRUE(r.nodes[n].certified);
        // Each certificate was put together from attestations and not taken ready-made from a
        // peer.
        EXPECT_TRUE(r.nodes[n].reconciler->assembled());
        // The expected certificate comes from the paused stores, so all three devices must agree
        // with it and with each other.
        EXPECT_EQ(r.nodes[n].certified->certificates().front(), assembled_certificate(stores));
        EXPECT_EQ(r.nodes[n].certified->anchor(), r.group.head.state_id());
    }

    // A peer's attestation released again is taken once; another one from
    // the same peer is a conflict.
    auto fresh = Runner::stores_of(stores);
    // A reconciler that has heard from no peer yet, so the count of attestations below starts from
    // its own.
    auto& one = fresh.restart(1);
    must(one.start(fresh.identity(1), fresh.now, fresh.rng));
    const auto& attested = must(r.nodes[0].reconciler->attestation_frame(r.saved_attestation(0),
                                                                         r.identity(0), r.rng));
    // Device 1 now has its own attestation and device 0's. Two of three make no certificate, so no
    // step follows; the repeat below changes nothing and the count stays at 2.
    EXPECT_TRUE(must(one.receive(attested.frame, fresh.identity(1), fresh.now, fresh.rng)).empty());
    EXPECT_TRUE(must(one.receive(attested.frame, fresh.identity(1), fresh.now, fresh.rng)).empty());
    EXPECT_EQ(std::get<reconcile::Ceremony>(one.holds()).attestations.size(), 2u);
    // The same attestation with one bit of its last byte flipped, so device 0 now seems to have
    // made two different ones for the same child.
    auto other = r.saved_attestation(0);
    other.back() ^= 1;
    // The body is laid out by hand as the tag byte and then the attestation, and device 0 seals it
    // as it would its own.
    crypto::Bytes body{static_cast<std::uint8_t>(reconcile::ReconcileTag::Attestation)};
    body.insert(body.end(), other.begin(), other.end());
    const auto conflict = one.receive(fresh.reconcile_frame(0, body, {fresh.key(1), fresh.key(2)}),
                                      fresh.identity(1), fresh.now, fresh.rng);
    ASSERT_FALSE(conflict);
    // The error is a conflict that names the key of the peer responsible, so a caller can tell
    // whose attestations disagree.
    EXPECT_EQ(conflict.error().kind(), relvo_core::Error::Kind::Conflict);
    EXPECT_EQ(*conflict.error().conflict_key(), fresh.key(0));
}

// A device whose seal signature went out before it had the barrier gets the
// barrier from a peer, and saves each step before it attests.
TEST(Reconciler, TheBarrierFromAPeer) {
    auto r = Runner::stores_of(*paused().stores);
    auto& asker = r.nodes[2];
    // Puts the asker back to the save at stage 1, with its seal signature out. The barrier is
    // removed with it, and both are done before the restart, which reads them.
    asker.state = must(r.written(2, "1+out").to_bytes());
    asker.barrier.reset();
    for (std::size_t n = 0; n < 3; ++n) r.restart(n);
    EXPECT_FALSE(std::get<reconcile::Ceremony>(asker.reconciler->holds()).barrier);
    // The asker goes first, then the two devices that have the barrier to give.
    for (std::size_t n : {2, 0, 1}) r.start(n);
    r.run();

    // The asker saved the barrier, attested after that save landed, and
    // released its attestation only once that was saved too.
    const auto& log = asker.log;
    // A missing entry counts as the log's size, which would let a comparison pass when its right
    // side is absent. Requiring this save to have landed first keeps the comparisons below
    // meaningful.
    ASSERT_LT(first(log, "landed 3+out"), log.size());
    EXPECT_LT(first(log, "landed 2+out"), first(log, "write 3+out"));
    EXPECT_LT(first(log, "landed 3+out"), first(log, "send 11/1"));
    EXPECT_EQ(*asker.barrier, *r.nodes[0].barrier);
    // Device 2 attested anew here, yet the certificate has to equal the one made from the
    // attestations saved at the pause.
    const auto certificate = assembled_certificate(*paused().stores);
    for (std::size_t n = 0; n < 3; ++n) {
        SCOPED_TRACE("device " + std::to_string(n));
        ASSERT_TRUE(r.nodes[n].certified);
        EXPECT_EQ(r.nodes[n].certified->certificates().front(), certificate);
        // The others answered each inquiry (the asker's and each other's)
        // once, with the barrier; the asker had none to give.
        EXPECT_EQ(std::ranges::count(r.nodes[n].log, "send 11/3"), n == 2 ? 0 : 2);
    }
}

// The reconciler's rules, each from a fresh reconciler over device 0's or a
// peer's saved state.
TEST(Reconciler, Rules) {
    const auto& stores = *paused().stores;
    auto r = Runner::stores_of(stores);
    const auto& t = r.group;
    const auto certificate = assembled_certificate(stores);
    // The id of the head that the change leads to, used below in contexts and lookups.
    const auto child = certificate.child_state_id().bytes();
    // The history that a device holds after the change: anchored at the group's head, with the one
    // certificate that follows it.
    const auto h = must(history::History::create(t.head.state_id(), std::nullopt, {certificate}));
    // Builds a reconciler for device `n` from a given state and barrier. It returns the result
    // unopened, so the refusals can be read from it.
    const auto committed = [&](std::size_t n, saved::SavedState state,
                               std::optional<crypto::Bytes> barrier) {
        return reconcile::Reconciler::committed(r.key(n), std::move(state), t.head,
                                                t.group_record(), r.nodes[n].checkpoint,
                                                std::move(barrier));
    };
    // A new reconciler for each block below, so that answered inquiries, clocks and saves in one
    // block don't affect the next.
    const auto at_stage_3 = [&] { return must(committed(0, r.nodes[0].stored(), r.nodes[0].barrier)); };
    // Device 0's state once it has taken the certificate, for the cases of a device with nothing
    // left to commit.
    const auto adopted = adopt(r.nodes[0].stored(), h);

    // What can't be reconciled, or not by this device.
    EXPECT_EQ(error_of(committed(0, r.written(0, "1"), std::nullopt)),
              R"(State("a change with no seal signature out is dropped"))");
    // The state is one that `at_stage_3` accepts; only the barrier is missing. A state still at
    // "1+out" may come without it, as the saves block below shows.
    EXPECT_EQ(error_of(committed(0, r.nodes[0].stored(), std::nullopt)),
              R"(State("a sealed change without its barrier"))");
    // With the certificate in hand there is no commitment to finish; such a device is made with
    // `holding` instead.
    EXPECT_EQ(error_of(committed(0, adopted, r.nodes[0].barrier)),
              R"(State("this device holds the certificate"))");
    EXPECT_EQ(error_of(committed(0, t.start_state(), std::nullopt)),
              R"(State("no change of this device's to reconcile"))");
    EXPECT_EQ(error_of(committed(0, saved::SavedState{.lifecycle = saved::Pairing{}}, std::nullopt)),
              R"(State("not a member"))");
    const auto* membership = adopted.membership();
    // The history starts at the group's head and holds what came after it. The certificate of that
    // head itself is therefore not on the path.
    EXPECT_EQ(error_of(reconcile::on_path(*membership, t.head.certificate())),
              R"(State("that head isn't on this device's path"))");
    EXPECT_EQ(error_of(reconcile::Reconciler::holding(r.key(0), adopted, t.head.certificate(),
                                                      r.change_id)),
              R"(State("that head isn't on this device's path"))");
    // The certificate is the right one, but this state hasn't adopted it.
    EXPECT_EQ(error_of(reconcile::Reconciler::holding(r.key(0), t.start_state(), certificate,
                                                      r.change_id)),
              R"(State("that head isn't on this device's path"))");
    // Gives the state before the certificate and the authorization that the certificate has from
    // that state.
    const auto path = must(reconcile::on_path(*membership, certificate));
    EXPECT_EQ(path.first, t.head.state());
    EXPECT_EQ(path.second, must(history::authorization(certificate, t.head.state())));
    EXPECT_EQ(reconcile::certificate_in(membership->history.certificates(), child), certificate);
    // The head at the anchor isn't the child of any certificate held, so looking up its id finds
    // nothing.
    EXPECT_FALSE(reconcile::certificate_in(membership->history.certificates(), t.head.state_id()));

    // Messages: the tag, other changes, strangers.
    {
        auto c = at_stage_3();
        const auto receive = [&](const crypto::Bytes& frame) {
            return c.receive(frame, r.identity(0), r.now, r.rng);
        };
        const std::vector<KeyBytes> zero{r.key(0)};
        const auto inquiry = crypto::Bytes{4};
        // Sealed with the right child, change and reader, so the sender is the only thing wrong
        // with it.
        const auto stranger = must(protocol::seal_within(
            protocol::make_context(protocol::MessageKind::Reconcile, child, *r.change_id), zero,
            inquiry, t.devices[3], reconcile::kFrameCap, r.rng));
        struct Case {
            const char* name;
            crypto::Bytes frame;
            const char* error;
        };
        // The current head where the child should be, as in a message about another step of the
        // group.
        auto other_child = protocol::make_context(protocol::MessageKind::Reconcile,
                                                  t.head.state_id(), *r.change_id);
        auto other_change = c.change_id().value();
        other_change[0] ^= 1;
        // Bad tags, short bodies and strangers are errors. Well-formed messages about another
        // child or change, or sealed to someone else, are passed over as "ok", since a device also
        // meets frames that aren't meant for it. An attestation of one byte after tag 1 is too
        // short to read.
        const std::vector<Case> cases = {
            {"an inquiry with a byte after its tag", r.reconcile_frame(1, crypto::Bytes{4, 0}, zero),
             R"(Malformed("a reconcile message's tag"))"},
            {"tag 5", r.reconcile_frame(1, crypto::Bytes{5}, zero),
             R"(Malformed("a reconcile message's tag"))"},
            {"no tag", r.reconcile_frame(1, crypto::Bytes{}, zero),
             R"(Malformed("a reconcile message"))"},
            {"a truncated attestation", r.reconcile_frame(1, crypto::Bytes{1, 0}, zero),
             R"(Malformed("truncated"))"},
            {"from a device that isn't a peer", stranger,
             R"(State("a message from outside the group"))"},
            {"about another head", r.reconcile_frame(1, inquiry, zero, other_child), "ok"},
            {"of another change",
             r.reconcile_frame(1, inquiry, zero,
                               protocol::make_context(protocol::MessageKind::Reconcile, child,
                                                      other_change)),
             "ok"},
            {"not to this device", r.reconcile_frame(1, inquiry, {r.key(2)}), "ok"},
        };
        for (const auto& k : cases) {
            SCOPED_TRACE(k.name);
            const auto got = receive(k.frame);
            EXPECT_EQ(error_of(got), k.error);
            // Being passed over has to mean that no step follows, not just that there was no
            // error.
            if (got) {
                EXPECT_TRUE(got->empty());
            }
        }
    }

    // A peer's inquiries are answered at most once in 120 s: with the barrier
    // and this device's attestation, the same frame each time.
    {
        auto c = at_stage_3();
        // One frame, received again at each time below, so only the clock differs between the
        // calls.
        const auto frame = r.reconcile_frame(1, crypto::Bytes{4}, {r.key(0), r.key(2)});
        const auto at = [&](std::uint64_t when) {
            return must(c.receive(frame, r.identity(0), when, r.rng));
        };
        const auto answer = at(r.now);
        ASSERT_EQ(answer.size(), 2u);
        const auto& sent = as<reconcile::step::Send>(answer[0]).out;
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].tag, static_cast<std::uint8_t>(reconcile::ReconcileTag::Barrier));
        // The answer goes to the asker alone, although device 2 could read the inquiry too.
        EXPECT_EQ(sent[0].recipient, r.key(1));
        EXPECT_EQ(sent[0].release, reconcile::barrier_release(child));
        EXPECT_EQ(as<reconcile::step::Attest>(answer[1]).child, child);
        // 119 s after the answer is too early and 120 s is enough: the limit itself counts as
        // passed.
        EXPECT_TRUE(at(r.now + 119).empty());
        const auto again = at(r.now + 120);
        ASSERT_EQ(again.size(), 2u);
        // The stored frame is sent again. Sealing anew would draw fresh randomness and give other
        // bytes.
        EXPECT_EQ(as<reconcile::step::Send>(again[0]).out[0].frame, sent[0].frame);
        // Another peer is answered on its own clock.
        EXPECT_EQ(must(c.receive(r.reconcile_frame(2, crypto::Bytes{4}, {r.key(0)}),
                                 r.identity(0), r.now + 121, r.rng))
                      .size(),
                  2u);
    }

    // The inquiry is asked again 120 s after the last one, byte for byte.
    {
        auto c = at_stage_3();
        const auto started = must(c.start(r.identity(0), r.now, r.rng));
        // The inquiry is the last of the starting steps, after the attestation.
        const auto& asked = as<reconcile::step::Send>(started.back()).out.at(0);
        EXPECT_TRUE(must(c.tick(r.identity(0), r.now + 119, r.rng)).empty());
        const auto ticked = must(c.tick(r.identity(0), r.now + 120, r.rng));
        ASSERT_EQ(ticked.size(), 1u);
        EXPECT_EQ(as<reconcile::step::Send>(ticked[0]).out.at(0).frame, asked.frame);
        // The wait runs from the last asking, not from the start: asked at 0 and 120, the next is
        // due at 240, so 239 stays quiet.
        EXPECT_TRUE(must(c.tick(r.identity(0), r.now + 239, r.rng)).empty());
        EXPECT_EQ(must(c.tick(r.identity(0), r.now + 240, r.rng)).size(), 1u);
    }

    // Certificates for another change.
    {
        auto c = at_stage_3();
        // Tag 2 and then a whole history, sealed by device 1 to device 0.
        const auto certificate_frame = [&](const history::History& other) {
            crypto::Bytes body{2};
            const auto bytes = must(other.to_bytes());
            body.insert(body.end(), bytes.begin(), bytes.end());
            return r.reconcile_frame(1, body, {r.key(0)});
        };
        // Each of the two histories contains the right certificate but has one thing wrong: the
        // first holds it twice, the second starts from another head.
        const auto two = must(
            history::History::create(t.head.state_id(), std::nullopt, {certificate, certificate}));
        auto elsewhere = t.head.state_id();
        elsewhere[0] ^= 1;
        const auto anchored = must(history::History::create(elsewhere, std::nullopt, {certificate}));
        for (const auto* other : {&two, &anchored}) {
            EXPECT_EQ(error_of(c.receive(certificate_frame(*other), r.identity(0), r.now, r.rng)),
                      R"(State("a certificate for another change"))");
        }
        // The refusals before this left the reconciler usable: the right history is still taken
        // and handed on to be adopted.
        const auto taken = must(c.receive(certificate_frame(h), r.identity(0), r.now, r.rng));
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(as<reconcile::step::Certified>(taken[0]).history, h);
        // The state has adopted the change, but the certificate named is the group head's own, so
        // the confirmation is refused.
        EXPECT_EQ(error_of(c.certified(adopted, t.head.certificate(), r.identity(0), r.rng)),
                  R"(State("a certificate for another change"))");
    }

    // Saves: another id, a barrier while one is in flight or once known.
    {
        // With its seal signature out and no barrier yet, the device can be reconciled, and the
        // barrier is what it waits for.
        auto c = must(committed(0, r.written(0, "1+out"), std::nullopt));
        const auto barrier = *r.nodes[1].barrier;
        const auto state = c.saved_state();
        // Marks a save as in flight by hand. A save is known by its state's revision, so the
        // revision one higher below is turned away.
        c.save(state);
        EXPECT_EQ(error_of(c.saved(state.revision + 1, r.identity(0), r.now, r.rng)),
                  R"(State("a save reconciliation didn't ask for"))");
        // A barrier handed over by the device itself during a save is passed over without an
        // error, while one from a peer is refused below.
        EXPECT_TRUE(must(c.barrier(barrier)).empty());
        crypto::Bytes body{3};
        body.insert(body.end(), barrier.begin(), barrier.end());
        EXPECT_EQ(error_of(c.receive(r.reconcile_frame(1, body, {r.key(0)}), r.identity(0), r.now,
                                     r.rng)),
                  R"(State("a save is still being made"))");
        // Starting and rebasing have to wait for the save as well, since both work from the state
        // being written.
        EXPECT_EQ(error_of(c.start(r.identity(0), r.now, r.rng)),
                  R"(State("a save is still being made"))");
        EXPECT_EQ(error_of(c.rebase(state)), R"(State("a save is still being made"))");
        // The right revision ends the save and brings no further step. The barrier offered in the
        // meantime wasn't kept, so it has to be given again.
        EXPECT_TRUE(must(c.saved(state.revision, r.identity(0), r.now, r.rng)).empty());
        EXPECT_FALSE(std::get<reconcile::Ceremony>(c.holds()).barrier);
        // Now it's taken: the step carries the barrier together with the state to save, already
        // moved on to sealed, so the two can be stored together.
        const auto taken = must(c.barrier(barrier));
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(as<reconcile::step::Barrier>(taken[0]).barrier, barrier);
        EXPECT_EQ(as<reconcile::step::Barrier>(taken[0]).state.membership()->commitment->stage,
                  saved::Commitment::kSealed);
        // The barrier's save, then the attestation's.
        must(c.saved(*c.saving(), r.identity(0), r.now, r.rng));
        // The call before this one asked for the next save at once, so `saving` now holds another
        // revision; reading it once for both calls would fail.
        must(c.saved(*c.saving(), r.identity(0), r.now, r.rng));
        ASSERT_FALSE(c.saving());
        // A barrier that is already known brings no step, so it isn't saved a second time.
        EXPECT_TRUE(must(c.barrier(barrier)).empty());
    }

    // A device that holds the certificate only answers, and never attests.
    {
        auto c = must(reconcile::Reconciler::holding(r.key(0), adopted, certificate, r.change_id));
        // The list includes the device's own key and comes sorted, so the expected keys are sorted
        // before comparing.
        std::vector expected{r.key(0), r.key(1), r.key(2)};
        std::ranges::sort(expected);
        EXPECT_EQ(c.peers(), expected);
        EXPECT_TRUE(must(c.start(r.identity(0), r.now, r.rng)).empty());
        // 1,000 s is far past the 120 s after which an inquiry is repeated, and still nothing is
        // sent: a holder has nothing to ask.
        EXPECT_TRUE(must(c.tick(r.identity(0), r.now + 1'000, r.rng)).empty());
        EXPECT_EQ(error_of(c.attest_now(r.identity(0))),
                  R"(State("a certificate holder never attests"))");
        const auto answer = must(c.receive(r.reconcile_frame(1, crypto::Bytes{4}, {r.key(0)}),
                                           r.identity(0), r.now, r.rng));
        ASSERT_EQ(answer.size(), 2u);
        const auto& sent = as<reconcile::step::Send>(answer[0]).out.at(0);
        EXPECT_EQ(sent.tag, static_cast<std::uint8_t>(reconcile::ReconcileTag::Certificate));
        EXPECT_EQ(sent.release, reconcile::certificate_release());
        // Opened as device 1, the asker, after the sender was checked against the group's members.
        const auto opened = must(must(protocol::Checked::read_from(sent.frame, t.members()))
                                     .open(r.identity(1)));
        // The first byte is the tag; the history starts right after it.
        EXPECT_EQ(must(history::History::from_bytes(opened.view().subspan(1))), h);
        // A state without the certificate can't replace the present one, or the holder would have
        // nothing to answer with; the adopted state is accepted.
        EXPECT_EQ(error_of(c.rebase(t.start_state())),
                  R"(State("that head isn't on this device's path"))");
        EXPECT_EQ(error_of(c.rebase(adopted)), "ok");
    }
}

}  // namespace
