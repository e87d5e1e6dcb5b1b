// The saved state and membership over the fixture group: a pairing founds
// it, a member takes in the heads a verified history shows, and the stored
// material of each generation is checked against what the membership says
// it is for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery_fixture.hpp"
#include "relvo_core/saved/head_record.hpp"
#include "relvo_core/saved/saved.hpp"
#include "relvo_core/saved/membership.hpp"
#include "test_util.hpp"

namespace {

namespace fixture = relvo_core::test::fixture;
using relvo_core::activate::Material;
using relvo_core::head::GroupRecord;
using relvo_core::head::PublicHead;
using relvo_core::saved::CertifiedHead;
using relvo_core::saved::Commitment;
using relvo_core::saved::HeadRecord;
using relvo_core::saved::Membership;
using relvo_core::saved::Pairing;
using relvo_core::saved::Pending;
using relvo_core::saved::SavedState;
using relvo_core::saved::StagedHead;
using relvo_core::test::error_of;
using relvo_core::test::fill32;
using relvo_core::test::must;
using relvo_core::test::state_text;


// What a device stores for a certified head under a generation.
Material certified_material(std::size_t head, std::size_t device) {
    // The record and packages are the same for each device of a head; just the share depends on
    // the device.
    const auto& g = fixture::group();
    return {crypto::SecretBytes(g.stored(head, device)),
            must(HeadRecord(CertifiedHead{g.heads[head].certificate, fixture::group_record(head)})
                     .to_bytes()),
            fixture::stored_packages(head)};
}

// What a device that dealt a change stores for it: its checkpoint share of
// the child, and the child staged.
Material checkpoint_material(std::size_t head, std::size_t device) {
    // The signers go in as the fixture lists them, without sorting, since a staged record keeps
    // the order it is given.
    const auto& g = fixture::group();
    std::vector<relvo_core::member::KeyBytes> signers;
    for (auto d : g.heads[head].contributors) signers.push_back(g.key(d));
    // This is the share as a checkpoint holds it, which isn't the stored form that certified
    // material carries. The two are read by different checks, so they can't stand in for each
    // other.
    return {crypto::SecretBytes(fixture::file(fixture::folder_of(head) + "/share-" +
                                              std::to_string(device) + ".bin")),
            must(HeadRecord(StagedHead{g.heads[head].state(), signers}).to_bytes()),
            fixture::stored_packages(head)};
}

// A member that knows heads 0 to `newest`, active at `active`, its floor at
// the founding.
Membership member_at(std::size_t newest, std::size_t active) {
    // The fixture's helper takes how many heads are known, and this one the index of the newest,
    // hence the added one: newest 2 means three heads.
    auto m = fixture::member_at(newest + 1);
    m.active = fixture::group().heads[active].id;
    return m;
}

// The generation is fixed at 3, so a test that uses this also sets the member's next generation to
// 4, past the number in use.
Commitment commitment_for(std::size_t parent, std::size_t child, std::uint8_t stage,
                          bool seal_out) {
    const auto& g = fixture::group();
    Commitment c;
    c.parent = g.heads[parent].id;
    c.child = g.heads[child].id;
    c.change = fill32(0xcc);
    c.stage = stage;
    c.seal_out = seal_out;
    c.prepared_at = 1000;
    c.generation = 3;
    return c;
}

TEST(SavedGroup, APairingFoundsTheGroup) {
    const auto& g = fixture::group();
    const auto founding = must(PublicHead::create(g.heads[0].certificate));
    const SavedState pairing{.lifecycle = Pairing{.generation = 5}, .revision = 2};
    // Founding gives a new state and counts the revision up by one, from 2 to 3. The pairing
    // itself isn't changed.
    const auto member = must(pairing.founded(founding));
    EXPECT_EQ(member.revision, 3u);
    const auto& m = *member.membership();
    // The pairing's generation becomes the active one, and the next free number is one above it: 5
    // gives 5 and 6.
    EXPECT_EQ(m.active_generation, 5u);
    EXPECT_EQ(m.next_generation, 6u);
    EXPECT_EQ(m.active, g.heads[0].id);
    EXPECT_EQ(m.newest, g.heads[0].id);
    EXPECT_EQ(m.live_room, g.heads[0].id);
    EXPECT_TRUE(m.live_confirmed);
    EXPECT_EQ(m.rooms.ids().size(), 1u);
    EXPECT_EQ(m.history.anchor(), g.heads[0].id);
    // The founding head is the history's anchor and isn't counted among its certificates, so the
    // list starts empty while the path already has one head.
    EXPECT_TRUE(m.history.certificates().empty());
    EXPECT_EQ(m.path(), (std::vector<relvo_core::history::HeadId>{g.heads[0].id}));
    EXPECT_EQ(must(SavedState::from_bytes(must(member.to_bytes()))), member);

    // The result is a member and no longer a pairing, so founding can't be done twice.
    EXPECT_EQ(error_of(member.founded(founding)),
              state_text("only an unfinished pairing can finish"));
    // This is the largest 32-bit number. The next generation would wrap round to 0, so the pairing
    // is refused.
    const SavedState last{.lifecycle = Pairing{.generation = 0xFFFF'FFFFu}, .revision = 2};
    EXPECT_EQ(error_of(last.founded(founding)), state_text("no generation numbers left"));
}

TEST(SavedGroup, SeenTakesInTheHeadsPastTheNewest) {
    const auto& g = fixture::group();
    const auto verified = must(must(fixture::founding_history().verify(std::nullopt)).whole());
    const auto founded = member_at(0, 0);

    const auto both = must(founded.seen(verified));
    EXPECT_EQ(both.newest, g.heads[2].id);
    EXPECT_EQ(both.rooms.ids().size(), 3u);
    EXPECT_EQ(both.history.certificates().size(), 2u);
    EXPECT_EQ(both.active, g.heads[0].id);
    // Taking in heads moves what is known, but not the active head: that stays at the founding
    // until something is activated.
    EXPECT_EQ(both, member_at(2, 0));
    // One step at a time comes to the same.
    const auto one = must(founded.seen(verified.truncated(1)));
    EXPECT_EQ(one.newest, g.heads[1].id);
    // The history starts at the founding and so repeats head 1, which is already known. Just the
    // head past the newest is added.
    EXPECT_EQ(must(one.seen(verified)), both);

    // Seeing the same history again is an error, not a call without effect, so callers have to
    // expect it when nothing is new.
    EXPECT_EQ(error_of(both.seen(verified)),
              state_text("the history doesn't reach past the newest seen head"));
    EXPECT_EQ(error_of(one.seen(verified.truncated(1))),
              state_text("the history doesn't reach past the newest seen head"));
    // A history from a state the room list doesn't hold.
    const auto from_one_history = must(relvo_core::history::History::create(
        g.heads[1].id, g.heads[1].state(), {g.heads[2].certificate}));
    const auto from_one = must(must(from_one_history.verify(std::nullopt)).whole());
    // This history starts at head 1, and the founded member's room list holds just head 0, so the
    // two can't be joined. The member that has already seen head 1 takes the same history below.
    EXPECT_EQ(error_of(founded.seen(from_one)),
              state_text("the history needs a newer floor first"));
    EXPECT_EQ(must(one.seen(from_one)), both);

    // The head and the group's key package, from what was seen.
    EXPECT_EQ(must(both.head(g.heads[2].id)), must(PublicHead::certified(g.heads[2].certificate)));
    EXPECT_EQ(must(both.group()), must(PublicHead::certified(g.heads[2].certificate)).package());
}

TEST(SavedGroup, SeenSettlesAChangeThatLost) {
    const auto& g = fixture::group();
    const auto verified = must(must(fixture::founding_history().verify(std::nullopt)).whole());
    auto prepared = member_at(0, 0);
    // Generation 3 belongs to the commitment, so the next free number has to lie past it.
    prepared.next_generation = 4;
    prepared.commitment = commitment_for(0, 1, Commitment::kPrepared, true);
    prepared.commitment->child = fill32(0x11);  // another child than the one certified
    // The history certified another child of the same parent. A change that was just prepared is
    // dropped whole, and its generation goes to the retiring list so that its stored material can
    // be cleared.
    const auto dropped = must(prepared.seen(verified));
    EXPECT_FALSE(dropped.commitment);
    EXPECT_EQ(dropped.retiring, (std::vector<std::uint32_t>{3}));

    auto attested = prepared;
    // Once attested, the commitment is kept even though it lost, and just its generation is given
    // up. The attestation bytes are filler.
    attested.commitment->stage = Commitment::kAttested;
    attested.commitment->attestation = crypto::Bytes{7};
    const auto kept = must(attested.seen(verified));
    ASSERT_TRUE(kept.commitment);
    EXPECT_FALSE(kept.commitment->generation);
    EXPECT_EQ(kept.retiring, (std::vector<std::uint32_t>{3}));

    // The change that won keeps everything.
    auto won = prepared;
    // The child now is the head that was certified, so the commitment comes through unchanged,
    // generation included.
    won.commitment->child = g.heads[1].id;
    EXPECT_EQ(must(won.seen(verified)).commitment, won.commitment);
}

TEST(SavedGroup, CheckActiveAndCheckSecret) {
    const auto& g = fixture::group();
    const auto m = member_at(2, 2);
    const auto loaded = must(m.check_active(certified_material(2, 4), true));
    ASSERT_TRUE(loaded.head);
    EXPECT_EQ(loaded.head->member_key(), g.key(4));
    EXPECT_FALSE(must(m.check_active(certified_material(2, 4), false)).head);
    // Head 1's material is sound in itself, but the member is active at head 2.
    EXPECT_EQ(error_of(m.check_active(certified_material(1, 0), true)),
              state_text("a record's certificate isn't its head"));

    // The generation says what the material is checked as: 2 is the active one here, and 7 further
    // down is named by no stage.
    EXPECT_TRUE(m.check_secret(2, certified_material(2, 4), g.key(4)));
    EXPECT_EQ(error_of(m.check_secret(2, certified_material(2, 4), g.key(3))),
              state_text("a share isn't this device's"));
    EXPECT_EQ(error_of(m.check_secret(7, certified_material(2, 4), g.key(4))),
              state_text("no stage names that generation"));

    // Ready pending material is checked at its head.
    auto waiting = member_at(2, 1);
    waiting.next_generation = 4;
    // Material marked ready is checked as a certified head's, at the pending head. Head 1's
    // material fails below although head 1 is the active head.
    waiting.pending = Pending{g.heads[2].id, 3, true};
    EXPECT_TRUE(waiting.check_secret(3, certified_material(2, 0), g.key(0)));
    EXPECT_EQ(error_of(waiting.check_secret(3, certified_material(1, 0), g.key(0))),
              state_text("a record's certificate isn't its head"));

    // A change this device dealt: its checkpoint share of the staged child.
    auto dealing = member_at(0, 0);
    dealing.next_generation = 4;
    dealing.commitment = commitment_for(0, 1, Commitment::kPrepared, false);
    EXPECT_TRUE(dealing.check_secret(3, checkpoint_material(1, 0), g.key(0)));
    // Pending material not ready yet is checked as the change's.
    auto shared = dealing;
    // The rooms, the newest head and the history move together, so that the member knows head 1
    // before the pending entry names it.
    shared.rooms = member_at(1, 0).rooms;
    shared.newest = g.heads[1].id;
    shared.history = member_at(1, 0).history;
    // The pending entry and the commitment name the same generation. While it isn't ready, its
    // material is still the checkpoint, so a staged record is what passes.
    shared.pending = Pending{g.heads[1].id, 3, false};
    EXPECT_TRUE(shared.check_secret(3, checkpoint_material(1, 0), g.key(0)));

    auto no_share = checkpoint_material(1, 0);
    no_share.share = crypto::SecretBytes();
    std::vector<std::pair<Material, std::string>> rows;
    // Each row fails one condition: the record's kind, the child it is for, the share being there,
    // and the share being this device's.
    rows.emplace_back(certified_material(1, 0), state_text("a commitment's record isn't staged"));
    rows.emplace_back(checkpoint_material(2, 2),
                      state_text("a staged record isn't for its commitment's child"));
    rows.emplace_back(std::move(no_share), state_text("a checkpoint is missing"));
    rows.emplace_back(checkpoint_material(1, 1),
                      state_text("a checkpoint's share isn't this device's share of the child"));
    for (const auto& [material, error] : rows)
        EXPECT_EQ(error_of(dealing.check_secret(3, material, g.key(0))), error);
}

TEST(SavedGroup, ReadyMarksCheckedMaterial) {
    const auto& g = fixture::group();
    // Reserving gives back both the new state and the generation set aside for the head, and that
    // number is needed to check the material later.
    auto [waiting, generation] = must(member_at(2, 1).reserve(g.heads[2].id));
    const auto head = must(PublicHead::certified(g.heads[2].certificate));
    const auto ready = must(waiting.ready(head, certified_material(2, 1), g.key(1)));
    EXPECT_TRUE(ready.pending->ready);
    EXPECT_TRUE(ready.check_secret(generation, certified_material(2, 1), g.key(1)));
    // Activating works here because the material was marked ready first.
    const auto active = must(ready.activate());
    EXPECT_EQ(active.active, g.heads[2].id);

    // Head 1's own certificate and material agree with each other, but the reserved place is for
    // head 2.
    EXPECT_EQ(error_of(waiting.ready(must(PublicHead::certified(g.heads[1].certificate)),
                                     certified_material(1, 1), g.key(1))),
              state_text("no material waiting for this head"));
    EXPECT_EQ(error_of(waiting.ready(head, certified_material(2, 1), g.key(0))),
              state_text("Ready material's share isn't this device's"));
    EXPECT_EQ(error_of(waiting.ready(head, certified_material(1, 1), g.key(1))),
              state_text("a record's certificate isn't its head"));
}

TEST(SavedGroup, SealedChecksTheBarrierOfThisChange) {
    const auto& g = fixture::group();
    auto m = member_at(0, 0);
    m.next_generation = 4;
    m.commitment = commitment_for(0, 1, Commitment::kPrepared, false);
    const auto& child = g.heads[1].state();
    const auto barrier = fixture::read_group_record(1).proof();
    const auto parent = fixture::read_group_record(0).statement();
    const auto packages = must(relvo_core::saved::packages_from_bytes(fixture::stored_packages(1)));
    // All the inputs are sound. The refusal is for the order of steps: the seal signature has to
    // be marked as out before a barrier is accepted.
    EXPECT_EQ(error_of(m.sealed(child, barrier, parent, packages)),
              state_text("no prepared change whose seal signature is out"));
    const auto out = must(m.seal_out());
    const auto sealed = must(out.sealed(child, barrier, parent, packages));
    EXPECT_EQ(sealed.commitment->stage, Commitment::kSealed);
    // Attesting follows sealing and starts from the sealed state, so the stage goes from prepared
    // to sealed to attested.
    EXPECT_EQ(must(sealed.attested(crypto::Bytes{1, 2})).commitment->stage, Commitment::kAttested);

    // This and the next two calls swap one input each: the proof, the parent's statement and the
    // child. Any one from another change is enough for the same refusal.
    EXPECT_EQ(error_of(out.sealed(child, fixture::read_group_record(2).proof(), parent, packages)),
              state_text("the barrier is for another change"));
    EXPECT_EQ(error_of(out.sealed(child, barrier, fixture::read_group_record(1).statement(), packages)),
              state_text("the barrier is for another change"));
    EXPECT_EQ(error_of(out.sealed(g.heads[2].state(), barrier, parent, packages)),
              state_text("the barrier is for another change"));
    const auto other_packages =
        must(relvo_core::saved::packages_from_bytes(fixture::stored_packages(2)));
    // The barrier is the right one here, so what is left to refuse is that head 2's packages don't
    // belong to head 1.
    EXPECT_EQ(error_of(out.sealed(child, barrier, parent, other_packages)),
              state_text("the packages aren't exactly the head's"));
}

}  // namespace
