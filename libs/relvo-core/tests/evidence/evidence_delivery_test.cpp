// A joining device's delivery over the fixture group: device 4 confirmed
// the change that made head 2, and a member of head 2 delivers it.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "crypto/random.hpp"
#include "delivery_fixture.hpp"
#include "devices.hpp"
#include "relvo_core/evidence/evidence.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/password/sealed.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/setup/records.hpp"

namespace {

namespace fx = relvo_core::test::fixture;
namespace ev = relvo_core::evidence;
using relvo_core::saved::SavedState;
using relvo_core::test::error_of;
using relvo_core::test::must;
using DeliveryKind = ev::DeliveryVerdict::Kind;

// The tests share one path: joining() builds the saved state, fence_delivery() puts the sealed
// bytes into it, and verify() opens and judges them. GoogleTest constructs the fixture anew for
// each test, so rng restarts from its seed and draws in one test don't shift those in another.
struct Delivery : ::testing::Test {
    const fx::Group& g = fx::group();
    const fx::Confirmation confirmed = fx::confirmation();
    crypto::DeterministicRandom rng{21};

    // Device 4 as it waits for its delivery: admission confirmed, binding
    // and setup saved.
    SavedState joining(
        relvo_core::names::DeviceKind kind = relvo_core::names::DeviceKind::Approver) {
        auto admission = must(relvo_core::setup::admission_from_bytes(confirmed.transcript));
        // Read before admission is moved into the enrolment; the setup is parsed against this
        // epoch at the end.
        const auto epoch = admission.parent_epoch;
        // Binding and setup start empty because bound() and set_up() fill them below. Device 2,
        // named by hello_key, also seals the deliveries in these tests.
        relvo_core::saved::Enrolment enrolment{
            .admission = std::move(admission),
            .hello_key = g.key(2),
            .kind = kind,
            .recovery_descriptor = g.devices[4].descriptor,
            .binding = std::nullopt,
            .setup = std::nullopt,
            .challenge = std::nullopt,
        };
        // Each step returns a new state instead of changing the old one, so the result has to be
        // assigned back. The binding goes in before the setup.
        auto state = must(SavedState::enrolling(std::move(enrolment), 500));
        state = must(state.bound(confirmed.binding));
        return must(state.set_up(must(relvo_core::setup::from_bytes(confirmed.setup, epoch))));
    }

    // The bundle device 2 hands out at `length` heads, sealed to device 4
    // under the tag, whatever its newest head.
    crypto::Bytes delivered(std::size_t length, const crypto::ByteArray<32>& tag) {
        // `length` counts heads while records and packages go by index: a length of 3 takes the
        // record and packages of head 2, and the context below names heads[2].
        const auto bundle = must(relvo_core::delivery::Bundle::Bundle::of(
            fx::member_at(length), fx::group_record(length - 1),
            fx::stored_packages(int(length) - 1)));
        // The context ties the message to its newest head and to the tag, which is the ceremony id
        // or, once a challenge is held, that challenge.
        const auto context = relvo_core::protocol::make_context(
            relvo_core::protocol::MessageKind::Delivery, g.heads[length - 1].id, tag);
        const std::vector readers{g.key(4)};
        return must(relvo_core::protocol::seal_within(context, readers, must(bundle.to_bytes()),
                                                      g.secret(2), 4'194'304, rng));
    }

    // Two layers of outcome: the Result is an error when the state has nothing to verify, such as
    // no saved delivery or a device that isn't joining. A delivery that is opened and refused, or
    // doesn't open, is a successful Result whose verdict is Dropped with a reason.
    relvo_core::Result<ev::DeliveryVerdict> verify(
        const SavedState& state,
        const std::optional<ve_capsule::capsule::PublicKey>& capsule = std::nullopt) {
        // Device 4's own keys open the delivery. `capsule` matters to the agent host tests; the
        // approver tests leave it empty.
        return ev::verify_delivery(state, g.secret(4), g.devices[4].recovery.view(), capsule);
    }
};

TEST_F(Delivery, TheConfirmedChangeMakesTheDeviceAMember) {
    const auto bundle = must(relvo_core::delivery::Bundle::of(fx::member_at(3), fx::group_record(2),
                                                              fx::stored_packages(2)));
    const auto sealed =
        must(relvo_core::delivery::seal(bundle, confirmed.ceremony_id, g.key(4), g.secret(2), rng));
    // Fencing gets no secret of device 4, so it can judge only the addressing; the contents wait
    // for verify().
    const auto fenced = ev::fence_delivery(joining(), sealed, g.key(2));
    ASSERT_TRUE(fenced) << error_of(fenced);

    auto verdict = verify(*fenced);
    ASSERT_TRUE(verdict) << error_of(verdict);
    // The streamed reason is evaluated only if the assertion fails, so a Joined verdict isn't
    // asked for one.
    ASSERT_EQ(verdict->kind, DeliveryKind::Joined) << verdict->reason->debug_string();
    // Points into the verdict's state, so the verdict has to outlive it.
    const auto* membership = verdict->state.membership();
    ASSERT_TRUE(membership);
    EXPECT_EQ(membership->newest, g.heads[2].id);
    EXPECT_EQ(membership->active, g.heads[2].id);
    // One room for each of heads 0 to 2.
    EXPECT_EQ(membership->rooms.ids().size(), 3u);
    ASSERT_TRUE(verdict->material);
    // Loading the share as a head shows that the material belongs to device 4 and to head 2, not
    // merely that some bytes came back.
    const auto head = relvo_core::head::Head::load(verdict->material->share.view());
    ASSERT_TRUE(head) << error_of(head);
    EXPECT_EQ(head->member_key(), g.key(4));
    EXPECT_EQ(head->public_().state_id(), g.heads[2].id);
}

// Head 2's group record with one more recipient, device 4, named under
// device 0's capsule key and copy (the record never opens a copy), signed
// again by head 2's contributors.
crypto::Bytes record_naming_device_4() {
    const auto& g = fx::group();
    const auto record =
        must(relvo_core::head::GroupRecord::from_bytes_at(fx::group_record(2), g.heads[2].state()));
    // `auto` takes a copy, so the parsed record stays as it was and can still supply its
    // recipients below.
    auto entries = record.statement().entries();
    // Only the member key changes. The new entry keeps device 0's capsule key, which the agent
    // host test reads back and presents as the host's own.
    auto entry = *record.statement().entry(g.key(0));
    entry.member_key = g.key(4);
    entries.push_back(entry);
    // A longer entry list makes a new statement that the old signatures don't cover, so the proof
    // starts without any.
    relvo_core::head::SealProof proof{
        must(relvo_core::head::SealStatement::create(g.heads[2].id, entries)), {}};
    // Contributors are device indexes, while signatures are filed under the member key.
    for (auto c : g.heads[2].contributors)
        proof.signatures[g.key(c)] = must(g.secret(c).sign(proof.statement.signing_message()));
    std::vector<std::pair<relvo_core::member::KeyBytes, relvo_core::SealedPassword>> copies(
        record.recipients().begin(), record.recipients().end());
    // Device 4 needs a copy as well as an entry; device 0's stands in, and the verdict doesn't
    // depend on opening it.
    copies.emplace_back(g.key(4), record.recipients().at(g.key(0)));
    return must(relvo_core::head::GroupRecord::new_at(g.heads[2].state(), std::move(proof),
                                                      std::move(copies)))
        .to_bytes();
}

// An agent host joins only when the newest record seals the password to its
// own capsule key.
TEST_F(Delivery, AnAgentHostNeedsItsOwnSeal) {
    const auto record = record_naming_device_4();
    const auto bundle =
        must(relvo_core::delivery::Bundle::of(fx::member_at(3), record, fx::stored_packages(2)));
    const auto sealed =
        must(relvo_core::delivery::seal(bundle, confirmed.ceremony_id, g.key(4), g.secret(2), rng));
    // verify() takes the state by const reference, so both attempts below judge the same fenced
    // delivery and differ only in the capsule key.
    const auto host = must(
        ev::fence_delivery(joining(relvo_core::names::DeviceKind::AgentHost), sealed, g.key(2)));
    const auto named = must(ve_capsule::capsule::PublicKey::from_canonical_bytes(
        must(relvo_core::head::GroupRecord::from_bytes_at(record, g.heads[2].state()))
            .for_recipient(g.key(4))
            ->entry->capsule_key));

    // A freshly drawn key isn't the one in the record, so being named as a recipient isn't enough
    // to join.
    auto other = verify(host, relvo_core::new_device_key(rng).public_key());
    ASSERT_TRUE(other) << error_of(other);
    EXPECT_EQ(other->kind, DeliveryKind::Dropped);
    EXPECT_EQ(other->reason->debug_string(),
              "State(\"the newest seal doesn't name this agent host's capsule key\")");
    // The drop leaves the device joining.
    EXPECT_TRUE(std::holds_alternative<relvo_core::saved::Joining>(other->state.lifecycle));

    auto own = verify(host, named);
    ASSERT_TRUE(own) << error_of(own);
    EXPECT_EQ(own->kind, DeliveryKind::Joined) << own->reason->debug_string();
}

TEST_F(Delivery, AddressingIsCheckedWhenItIsSaved) {
    const auto sealed = delivered(3, confirmed.ceremony_id);
    // A wrong tag and a wrong sender give the same message.
    constexpr const char* kElsewhere = "State(\"a delivery from or for someone else\")";
    // While a redelivery challenge is held, the ceremony id is no longer the tag.
    const auto challenged = must(joining().challenged(relvo_core::test::fill32(0xc4)));
    // The challenged state refuses the ceremony id's tag and, just below, accepts the challenge's,
    // from the same sender and with the same heads.
    EXPECT_EQ(error_of(ev::fence_delivery(challenged, sealed, g.key(2))), kElsewhere);
    EXPECT_TRUE(
        ev::fence_delivery(challenged, delivered(3, relvo_core::test::fill32(0xc4)), g.key(2)));
    // From another member than the one expected.
    EXPECT_EQ(error_of(ev::fence_delivery(joining(), sealed, g.key(3))), kElsewhere);

    const auto message = must(relvo_core::protocol::Unchecked::read(sealed));
    // Kept in a variable because `enrolment` below refers into it.
    const auto state = joining();
    const auto& enrolment = std::get<relvo_core::saved::Joining>(state.lifecycle).enrolment;
    // addressed() is called directly here with contexts that no sealed message in this test
    // carries; 32 bytes are refused as a context.
    EXPECT_EQ(error_of(ev::addressed(state.lifecycle, enrolment, message, crypto::Bytes(32, 1))),
              "State(\"a delivery's context\")");
    // With a 65-byte context the answer is about the lifecycle and no longer about the context.
    const relvo_core::saved::Lifecycle member = relvo_core::saved::Member{fx::member_at(3)};
    EXPECT_EQ(error_of(ev::addressed(member, enrolment, message, crypto::Bytes(65, 1))),
              "State(\"not a joining device\")");
}

TEST_F(Delivery, DropsKeepTheDeviceJoining) {
    // A history that ends at the confirmed parent doesn't pass through the
    // change.
    const auto to_parent =
        must(ev::fence_delivery(joining(), delivered(2, confirmed.ceremony_id), g.key(2)));
    // Two heads end at head 1, so the change that added device 4 is missing.
    auto parent_only = verify(to_parent);
    ASSERT_TRUE(parent_only) << error_of(parent_only);
    EXPECT_EQ(parent_only->kind, DeliveryKind::Dropped);
    EXPECT_EQ(parent_only->reason->debug_string(),
              "State(\"the delivery doesn't pass through the confirmed parent\")");
    ASSERT_TRUE(std::holds_alternative<relvo_core::saved::Joining>(parent_only->state.lifecycle));
    // The slot is empty again, so the refused delivery isn't checked a second time.
    EXPECT_FALSE(std::get<relvo_core::saved::Joining>(parent_only->state.lifecycle).checking);
    // A drop changes the saved state too, and so takes exactly one new revision.
    EXPECT_EQ(parent_only->state.revision, to_parent.revision + 1);
    // Verified a second time: nothing is saved any more.
    EXPECT_EQ(error_of(verify(parent_only->state)), "State(\"no delivery is saved\")");

    // An agent host: head 2's record seals to devices 0 and 1 only.
    const auto host = must(ev::fence_delivery(joining(relvo_core::names::DeviceKind::AgentHost),
                                              delivered(3, confirmed.ceremony_id), g.key(2)));
    // Any key would do: this record has no entry for device 4 to compare it with.
    const auto capsule = relvo_core::new_device_key(rng).public_key();
    auto unsealed = verify(host, capsule);
    ASSERT_TRUE(unsealed) << error_of(unsealed);
    EXPECT_EQ(unsealed->kind, DeliveryKind::Dropped);
    EXPECT_EQ(unsealed->reason->debug_string(),
              "State(\"the newest seal doesn't name this agent host's capsule key\")");
    EXPECT_TRUE(std::holds_alternative<relvo_core::saved::Joining>(unsealed->state.lifecycle));
    // The record still doesn't name device 4, yet the reason is the absent key, so that is checked
    // first.
    auto no_key = verify(host);
    ASSERT_TRUE(no_key);
    EXPECT_EQ(no_key->reason->debug_string(), "State(\"an agent host needs its capsule key\")");

    // Opened by someone else's keys.
    const auto fenced =
        must(ev::fence_delivery(joining(), delivered(3, confirmed.ceremony_id), g.key(2)));
    // Device 3's member secret with device 4's recovery key: a message that doesn't open is a drop
    // with a reason, not an error.
    auto unopened =
        ev::verify_delivery(fenced, g.secret(3), g.devices[4].recovery.view(), std::nullopt);
    ASSERT_TRUE(unopened);
    EXPECT_EQ(unopened->reason->debug_string(), "State(\"a message didn't open\")");

    // A member has no joining state to return to, so this is an error and not a verdict.
    EXPECT_EQ(error_of(verify(SavedState{relvo_core::saved::Member{fx::member_at(3)}, 3})),
              "State(\"not a joining device\")");
}

// The change the device confirmed, checked on its own against other
// histories: one without the parent, one whose new head isn't the
// confirmed one.
TEST_F(Delivery, ConfirmedChange) {
    const auto admission = must(relvo_core::setup::admission_from_bytes(confirmed.transcript));
    const auto verified = must(must(fx::founding_history().verify(std::nullopt)).whole());
    const auto& descriptor = g.devices[4].descriptor;
    const auto at = ev::confirmed_change(verified, admission, descriptor, confirmed.binding);
    ASSERT_TRUE(at) << error_of(at);
    // Counting from zero, 1 is the position of head 1, the confirmed parent, and also that of head
    // 2's certificate in a list that starts with head 1's.
    EXPECT_EQ(*at, 1u);

    EXPECT_EQ(error_of(ev::confirmed_change(verified.truncated(0), admission, descriptor,
                                            confirmed.binding)),
              "State(\"the delivery doesn't pass through the confirmed parent\")");
    // The parent's id still matches in this copy, so the parent is found and only its epoch
    // disagrees.
    auto other_epoch = admission;
    ++other_epoch.parent_epoch;
    EXPECT_EQ(error_of(ev::confirmed_change(verified, other_epoch, descriptor, confirmed.binding)),
              "State(\"the delivery's parent isn't the confirmed one\")");
    auto other_setup = admission;
    // Flipping one bit is sure to change the digest, whatever its value. The parent still agrees,
    // so the refusal comes from the change itself.
    other_setup.setup_digest[0] ^= 1;
    EXPECT_EQ(error_of(ev::confirmed_change(verified, other_setup, descriptor, confirmed.binding)),
              "State(\"the change that added this device isn't the confirmed one\")");

    // The sibling added the same device to head 1 with other contributors:
    // not the setup the device confirmed.
    const auto sibling_history = must(relvo_core::history::History::create(
        g.heads[0].id, g.heads[0].state(), {g.heads[1].certificate, fx::sibling()}));
    // The sibling shares head 1 as its parent, so the parent checks pass and only the comparison
    // with the confirmed setup can tell the two apart.
    const auto sibling = must(must(sibling_history.verify(std::nullopt)).whole());
    EXPECT_EQ(error_of(ev::confirmed_change(sibling, admission, descriptor, confirmed.binding)),
              "State(\"the change that added this device isn't the confirmed one\")");
}

}  // namespace

namespace {

// A head after head 2 that replaces device 4 by a device of its own,
// attested by head 2's contributors.
relvo_core::test::cs::SuccessorCertificate dropping_device_4() {
    namespace cs = relvo_core::test::cs;
    const auto& g = fx::group();
    const auto& parent = g.heads[2].state();
    const auto newcomer = relvo_core::test::make_device(3605);
    const auto dropped = cs::LogicalIdentityId::derive(g.key(4));
    // The callback edits a set of arguments taken from head 2's state. The parts depend on each
    // other: participants, key package, retired ids and room entries all have to name the newcomer
    // in place of device 4.
    const auto child = fx::changed(parent, [&](pelu_types::test::StateArgs& a) {
        // The parent id and an epoch one higher make this the direct successor of head 2.
        a.parent_state_id = cs::StateId(g.heads[2].id);
        a.group_epoch += 1;
        std::vector<cs::ChildParticipant> participants;
        // Set inside the loop and read again for the entries below, so device 4 has to be among
        // the parent's participants.
        std::optional<cs::ChildParticipant> added;
        for (const auto& p : a.participants) {
            if (p.auth_key() != g.key(4)) {
                // Those who stay are carried over with their own keys and rank, marked Preserved
                // and without an enrolment binding.
                participants.push_back(must(cs::ChildParticipant::create(
                    p.auth_key(), p.recovery_key_type(), p.recovery_public_key(), p.rank(),
                    cs::MembershipKind::Preserved, std::nullopt)));
                continue;
            }
            // The newcomer takes device 4's place in the list along with its rank, recovery key
            // type and binding hash, so the number of participants stays the same.
            added = must(cs::ChildParticipant::create(
                newcomer.member.public_(), p.recovery_key_type(), newcomer.descriptor, p.rank(),
                cs::MembershipKind::New, p.enrollment_binding_hash()));
            participants.push_back(*added);
        }
        a.participants = participants;
        // The newcomer's verifying share lies on the line through two kept
        // members' shares (threshold 2, every rank 0).
        auto package = must(quorix_core::keys::PublicKeyPackage::deserialize(a.public_key_package));
        auto shares = package.verifying_shares();
        // Device 4's share goes first, so the two taken from the front of the map belong to
        // members who stay.
        shares.erase(must(relvo_core::head::identifier(g.key(4))));
        const auto new_id = must(relvo_core::head::identifier(newcomer.member.public_()));
        const auto& [ia, pa] = *shares.begin();
        const auto& [ib, pb] = *std::next(shares.begin());
        const auto x = new_id.to_scalar();
        const auto xa = ia.to_scalar();
        const auto xb = ib.to_scalar();
        // Lagrange weights for the line through (xa, pa) and (xb, pb), evaluated at x. With xa =
        // 1, xb = 2 and x = 3, la is (3 - 2) / (1 - 2) = -1 and lb is (3 - 1) / (2 - 1) = 2, so
        // the new share is 2·pb - pa, one step further along the line. The identifiers differ, so
        // the inverses exist.
        const auto la = (x - xb) * (xa - xb).inverse_var();
        const auto lb = (x - xa) * (xb - xa).inverse_var();
        shares.emplace(new_id,
                       crypto::secp256k1::mul_var(pa, la) + crypto::secp256k1::mul_var(pb, lb));
        // The group's verifying key and threshold are carried over; only the set of shares
        // changes.
        a.public_key_package =
            must(quorix_core::keys::PublicKeyPackage::create(
                     std::move(shares), package.verifying_key(), package.min_signers())
                     .serialize());
        // The retired list holds just this change's removal, while the tombstones are appended to,
        // keeping the earlier ones.
        a.retired_logical_ids = {dropped};
        a.tombstoned_logical_ids.push_back(dropped);
        fx::change_entries(a, [&](fx::EntryFields& e) {
            // Entries for other members stay as they are. Device 4's entry gets both a new target
            // and the fingerprint of the newcomer's recovery key, since the two describe the same
            // participant.
            if (e.target != dropped) return;
            e.target = added->logical_identity_id();
            e.fingerprint = added->recovery_key_fingerprint();
        });
    });
    // The edits make a different state, so head 2's contributors sign it afresh.
    return fx::resigned(child, g.heads[2].contributors);
}

TEST_F(Delivery, ALaterHeadMustKeepTheDevice) {
    const auto later = dropping_device_4();
    const auto history = must(relvo_core::history::History::create(
        g.heads[0].id, g.heads[0].state(),
        {g.heads[1].certificate, g.heads[2].certificate, later}));
    const auto verified = must(history.verify(std::nullopt));
    // The history has to be valid in itself; otherwise the drop below could come from a broken
    // chain and not from the absent device.
    ASSERT_EQ(verified.fault(), nullptr) << verified.fault()->debug_string();

    // Only the history is filled in. The verdict expected here follows from the heads alone.
    const relvo_core::delivery::Bundle bundle{history, {}, {}, {}, {}};
    // Sealed by hand because delivered() knows only the fixture's own heads; the context names the
    // later head as the newest.
    const auto context =
        relvo_core::protocol::make_context(relvo_core::protocol::MessageKind::Delivery,
                                           later.child_state_id().bytes(), confirmed.ceremony_id);
    const std::vector readers{g.key(4)};
    const auto sealed = must(relvo_core::protocol::seal_within(
        context, readers, must(bundle.to_bytes()), g.secret(2), 4'194'304, rng));
    auto verdict = verify(must(ev::fence_delivery(joining(), sealed, g.key(2))));
    ASSERT_TRUE(verdict) << error_of(verdict);
    EXPECT_EQ(verdict->kind, DeliveryKind::Dropped);
    // The confirmed change is still in this history, at head 2, so passing through it isn't
    // enough: the heads after it have to keep the device too.
    EXPECT_EQ(verdict->reason->debug_string(), "State(\"a later head doesn't keep this device\")");
}

}  // namespace
