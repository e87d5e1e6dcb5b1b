// The contributor from its checkpoint to the certificate, over the
// threshold-3 fixture group: devices 0, 1 and 2 run a change that adds a
// device, and the runner plays the runtime for each (change_fixture.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "change_fixture.hpp"
#include "relvo_core/wire/wire.hpp"

namespace {

using namespace relvo_core::test::change_fixture;
using relvo_core::test::error_of;
using relvo_core::test::must;
namespace history = relvo_core::history;
namespace protocol = relvo_core::protocol;
namespace saved = relvo_core::saved;

// Holds back the seal signatures sent to device 0.
bool seal_signatures_to_zero(std::size_t n, const change::Out& o) {
    return n == 0 && o.kind == protocol::MessageKind::Change &&
           o.tag == static_cast<std::uint8_t>(change::ChangeTag::SealSignature);
}

// Every contributor reaches the certificate, and each of its commitments is
// written before what depends on it leaves. Device 0's incoming seal
// signatures are held back and handed over one at a time.
TEST(Certify, ThreeContributorsCertifyAnAddedApprover) {
    auto r = Runner::change();
    r.park = seal_signatures_to_zero;
    r.approve_all();

    auto& zero = *r.nodes[0].contributor;
    ASSERT_EQ(zero.stage(), 6);
    ASSERT_EQ(r.parked.size(), 2u);
    EXPECT_EQ(zero.counted().phase, 2);
    EXPECT_EQ(zero.counted().done, 1u);
    std::vector<KeyBytes> others;
    for (const auto& c : zero.contributors())
        if (c != r.key(0)) others.push_back(c);
    EXPECT_EQ(zero.counted().waiting, others);

    // With two signatures in nothing happens; the third makes the record,
    // the barrier save and the sealed step in one call.
    const auto before = r.nodes[0].calls.size();
    r.deliver_to(0, r.parked[0].second);
    ASSERT_EQ(r.nodes[0].calls.size(), before + 1);
    EXPECT_TRUE(r.nodes[0].calls.back().second.empty());
    EXPECT_EQ(zero.counted().done, 2u);
    r.deliver_to(0, r.parked[1].second);
    ASSERT_EQ(r.nodes[0].calls.size(), before + 2);
    const auto& sealing = r.nodes[0].calls.back().second;
    ASSERT_EQ(sealing.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<change::step::Sealed>(sealing[0]));
    const auto& sealed = std::get<change::step::Sealed>(sealing[0]);
    EXPECT_EQ(sealed.state.membership()->commitment->stage, saved::Commitment::kSealed);
    EXPECT_EQ(zero.saving(), sealed.state.revision);
    EXPECT_EQ(zero.stage(), 6);
    r.parked.clear();
    r.run();

    const auto& t = r.group;
    const auto child = must(zero.child_id());
    std::optional<change::SuccessorCertificate> certificate;
    for (std::size_t n = 0; n < 3; ++n) {
        SCOPED_TRACE("device " + std::to_string(n));
        const auto& node = r.nodes[n];
        EXPECT_EQ(node.contributor->stage(), 10);
        EXPECT_EQ(node.certified_steps, 1u);
        EXPECT_EQ(node.capsule_steps, 0u);
        const auto progress = node.contributor->counted();
        EXPECT_EQ(progress.phase, 4);
        EXPECT_EQ(progress.done, 3u);
        EXPECT_TRUE(progress.waiting.empty());
        ASSERT_TRUE(node.certified);
        ASSERT_EQ(node.certified->certificates().size(), 1u);
        EXPECT_EQ(node.certified->anchor(), t.head.state_id());
        EXPECT_FALSE(node.certified->anchor_state());
        const auto& c = node.certified->certificates().front();
        EXPECT_EQ(c.child_state_id().bytes(), child);
        if (certificate) {
            EXPECT_EQ(c, *certificate);
        }
        certificate = c;

        // Saved before it left: the seal-out mark before the seal signature,
        // the attestation before the attestation, the barrier before the
        // attestation was made.
        const auto& log = node.log;
        const auto landed_out = first(log, "landed 1+out");
        const auto landed_barrier = first(log, "landed 2+out");
        const auto landed_attested = first(log, "landed 3+out");
        ASSERT_LT(landed_attested, log.size());
        EXPECT_LT(landed_out, first(log, "send 9/4"));
        EXPECT_LT(landed_barrier, first(log, "write 3+out"));
        EXPECT_LT(landed_attested, first(log, "send 9/5"));
        EXPECT_EQ(std::ranges::count(log, "send 9/4"), 1);
        EXPECT_EQ(std::ranges::count(log, "send 9/5"), 1);
    }

    // The certificate authorizes exactly the three contributors, and its
    // history round-trips and verifies from the parent.
    std::vector contributors{r.key(0), r.key(1), r.key(2)};
    std::ranges::sort(contributors);
    EXPECT_EQ(must(history::authorization(*certificate, t.head.state())), contributors);
    const auto& h = *r.nodes[1].certified;
    const auto read = must(history::History::from_bytes(must(h.to_bytes())));
    EXPECT_EQ(read, h);
    const std::vector parent{t.head.state()};
    const auto verified = must(must(read.verify(std::span(parent))).whole());
    ASSERT_EQ(verified.states().size(), 2u);
    EXPECT_EQ(must(history::state_id(verified.states().back())), child);

    // An approver's change seals the password to the staying agent host
    // only, its entry unchanged.
    const auto record = must(relvo_core::head::GroupRecord::from_bytes_at(
        *r.nodes[0].barrier, zero.checkpoint()->child()));
    EXPECT_EQ(record.statement().entries(), t.group_record().statement().entries());
    EXPECT_EQ(record.recipients(), t.group_record().recipients());
    EXPECT_EQ(record, must(zero.child_record(*zero.seal_statement())));

    // What the runtime may call out of turn, on a finished contributor.
    auto& c = zero;

    // Another save than the one in flight changes nothing.
    const auto state = c.saved_state();
    c.save(state);
    EXPECT_EQ(error_of(c.saved(state.revision + 1, r.identity(0), r.now, r.rng)),
              R"(State("a save this change didn't ask for"))");
    EXPECT_EQ(c.saving(), state.revision);
    EXPECT_EQ(c.stage(), 10);

    // Rebasing waits for the save in flight; then only a state whose
    // commitment is this change's, field for field, is taken.
    auto newer = state;
    newer.revision += 5;
    EXPECT_EQ(error_of(c.rebase(newer)), R"(State("a save is still being made"))");
    EXPECT_TRUE(must(c.saved(state.revision, r.identity(0), r.now, r.rng)).empty());
    auto moved = newer;
    std::get<saved::Member>(moved.lifecycle).membership.commitment->stage =
        saved::Commitment::kSealed;
    EXPECT_EQ(error_of(c.rebase(moved)),
              R"(State("this device's commitment moved under the change"))");
    EXPECT_EQ(error_of(c.rebase(saved::SavedState{.lifecycle = saved::Pairing{}, .revision = 9})),
              R"(State("not a member"))");
    EXPECT_EQ(c.saved_state(), state);
    ASSERT_EQ(error_of(c.rebase(newer)), "ok");
    EXPECT_EQ(c.saved_state(), newer);

    // The attestation frame is made once.
    const auto attestation = r.saved_attestation(0);
    const auto frame = must(c.attestation_frame(attestation, r.identity(0), r.rng));
    EXPECT_EQ(must(c.attestation_frame(attestation, r.identity(0), r.rng)).frame, frame.frame);
    auto other = attestation;
    other.back() ^= 1;
    EXPECT_EQ(error_of(c.attestation_frame(other, r.identity(0), r.rng)),
              R"(State("an attestation other than the one saved"))");
    const auto message = must(protocol::Checked::read_from(frame.frame, r.group.members()));
    const auto body = must(message.open(r.identity(1)));
    EXPECT_EQ(body.view()[0], static_cast<std::uint8_t>(change::ChangeTag::Attestation));
    EXPECT_TRUE(std::ranges::equal(body.view().subspan(2), attestation));

    // A peer that repeats its attestation after this device reached its
    // certificate gets this device's attestation released again, once.
    auto& one = *r.nodes[1].contributor;
    const auto again = must(one.attestation_frame(r.saved_attestation(1), r.identity(1), r.rng));
    const auto repeat = must(protocol::Checked::read_from(again.frame, r.group.members()));
    const auto repeated = must(repeat.open(r.identity(0)));
    const auto receive = [&] {
        return must(c.receive(r.key(1), again.context, repeated.view(), r.identity(0), r.now, r.rng));
    };
    const auto answered = receive();
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(std::get<change::step::Attested>(answered[0]).child, must(c.child_id()));
    EXPECT_TRUE(receive().empty());
}

// A seal signature that doesn't verify over the seal statement stops the
// contributor that gathers it: nothing is sealed.
TEST(Certify, ASealSignatureThatDoesntVerifyIsRefused) {
    auto r = Runner::change();
    r.park = seal_signatures_to_zero;
    r.approve_all();
    auto& zero = *r.nodes[0].contributor;
    ASSERT_EQ(zero.stage(), 6);
    ASSERT_EQ(r.parked.size(), 2u);
    r.deliver_to(0, r.parked[0].second);

    // The last signature, made by its sender over other bytes.
    const auto& last = r.parked[1].second;
    const auto message = must(protocol::Checked::read_from(last.frame, r.group.members()));
    const auto body = must(message.open(r.identity(0)));
    std::size_t sender = 0;
    while (r.key(sender) != message.sender()) ++sender;
    relvo_core::wire::Writer forged;
    forged.u8(body.view()[0]).u8(body.view()[1]);
    forged.bytes(must(r.identity(sender).sign(crypto::view("not the seal statement"))));
    EXPECT_EQ(error_of(zero.receive(message.sender(), last.context, forged.view(), r.identity(0),
                                    r.now, r.rng)),
              R"(State("a signature doesn't verify"))");
    EXPECT_EQ(zero.stage(), 6);
    EXPECT_FALSE(r.nodes[0].barrier);
}

// An agent host added: only the sealer asks its host for the capsule, once;
// the others check the capsule it sends and the new record names the host.
TEST(Certify, AddingAnAgentHostSealsThePasswordToIt) {
    auto r = Runner::change(/*agent_host=*/true);
    r.auto_capsule = false;
    r.approve_all();

    for (std::size_t n = 0; n < 3; ++n) {
        EXPECT_EQ(r.nodes[n].contributor->stage(), 4);
        EXPECT_EQ(r.nodes[n].capsule_steps, n == 1 ? 1u : 0u);
    }
    const auto sealed = r.sealed_password(1);
    EXPECT_EQ(error_of(r.nodes[0].contributor->capsule(sealed, r.identity(0), r.now, r.rng)),
              R"(State("this device doesn't seal the password now"))");
    // A password sealed to another key doesn't check against the host's.
    const auto elsewhere = must(relvo_core::seal(crypto::view(r.group.password),
                                                 relvo_core::test::join_fixture::capsule_key(0x22),
                                                 r.group.head.package(), r.rng));
    EXPECT_EQ(error_of(r.nodes[1].contributor->capsule(elsewhere, r.identity(1), r.now, r.rng)),
              R"(Capsule(Verification("norm base equation failed")))");
    EXPECT_FALSE(r.nodes[1].contributor->capsule_held());
    // Nor does a contributor take such a capsule from the sealer.
    crypto::Bytes spoiled{static_cast<std::uint8_t>(change::ChangeTag::Capsule), 0};
    const auto bytes = elsewhere.to_bytes();
    spoiled.insert(spoiled.end(), bytes.begin(), bytes.end());
    const auto context = protocol::make_context(protocol::MessageKind::Change,
                                                r.group.head.state_id(), *r.change_id);
    EXPECT_EQ(error_of(r.nodes[0].contributor->receive(r.key(1), context, spoiled, r.identity(0),
                                                       r.now, r.rng)),
              R"(Capsule(Verification("norm base equation failed")))");
    EXPECT_FALSE(r.nodes[0].contributor->capsule_held());

    const auto steps = must(r.nodes[1].contributor->capsule(sealed, r.identity(1), r.now, r.rng));
    ASSERT_GE(steps.size(), 2u);
    const auto& send = std::get<change::step::Send>(steps[0]);
    ASSERT_EQ(send.out.size(), 1u);
    EXPECT_EQ(send.out[0].tag, static_cast<std::uint8_t>(change::ChangeTag::Capsule));
    EXPECT_EQ(send.out[0].recipient, KeyBytes{});
    EXPECT_TRUE(std::holds_alternative<change::step::Save>(steps[1]));
    r.take(1, "capsule", steps);
    r.run();

    const auto host = r.nodes[1].contributor->statement().added;
    for (std::size_t n = 0; n < 3; ++n) {
        SCOPED_TRACE("device " + std::to_string(n));
        const auto& c = *r.nodes[n].contributor;
        EXPECT_EQ(c.stage(), 10);
        ASSERT_TRUE(c.capsule_held());
        EXPECT_EQ(*c.capsule_held(), sealed);
    }
    EXPECT_EQ(r.nodes[1].capsule_steps, 1u);
    EXPECT_EQ(*r.nodes[0].certified, *r.nodes[2].certified);

    auto& sealer = *r.nodes[1].contributor;
    EXPECT_TRUE(must(sealer.capsule(sealed, r.identity(1), r.now, r.rng)).empty());
    EXPECT_EQ(error_of(sealer.capsule(r.sealed_password(1), r.identity(1), r.now, r.rng)),
              R"(State("this change already has its capsule"))");

    // The new record: the staying agent host's entry and copy unchanged,
    // and the new host's under its capsule key.
    const auto record = must(relvo_core::head::GroupRecord::from_bytes_at(
        *r.nodes[2].barrier, sealer.checkpoint()->child()));
    const auto parent = r.group.group_record();
    ASSERT_EQ(record.statement().entries().size(), 2u);
    const auto* staying = record.statement().entry(r.key(0));
    ASSERT_TRUE(staying);
    EXPECT_EQ(*staying, *parent.statement().entry(r.key(0)));
    EXPECT_EQ(*record.for_recipient(r.key(0))->sealed, *parent.for_recipient(r.key(0))->sealed);
    const auto* added = record.statement().entry(host);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->capsule_key, r.nodes[1].capsule_key->to_canonical_bytes());
    EXPECT_EQ(added->sealed_digest, sealed.digest());
    EXPECT_EQ(*record.for_recipient(host)->sealed, sealed);
}

}  // namespace
