// The membership's invariants and its operations, over hand-made chains.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "relvo_core/saved/membership.hpp"
#include "relvo_core/saved/saved.hpp"
#include "saved_fixture.hpp"
#include "test_util.hpp"

namespace {

using relvo_core::history::HeadId;
using relvo_core::saved::Checking;
using relvo_core::saved::Commitment;
using relvo_core::saved::Membership;
using relvo_core::saved::Pending;
using relvo_core::saved::Registration;
using relvo_core::test::chain;
using relvo_core::test::error_of;
using relvo_core::test::fill32;
using relvo_core::test::member_of;
using relvo_core::test::must;
using relvo_core::test::plain_member;
using relvo_core::test::state_text;

using relvo_core::test::malformed_text;

// Builds a wake registration whose id and push strings repeat a single byte, so small numbers are
// enough to steer the duplicate rules. Both push strings come from the same `push` value, which
// makes that value stand for one push identity: two calls with the same `push` and `room` but
// different ids collide on identity and room.
Registration registration(std::uint8_t id, std::uint8_t push, std::uint8_t room = 1,
                          std::uint8_t status = Registration::kAsked) {
    Registration r;
    r.id.fill(id);
    r.room_key = relvo_core::test::key33(room);
    r.push_first = crypto::Bytes(3, push);
    r.push_second = crypto::Bytes(2, push);
    r.status = status;
    return r;
}

// Builds a commitment whose record agrees with its stage: the seal signature is out at every stage
// but prepared, and an attestation is present only at attested. Rows that need a broken record
// start from here and spoil one field. The generation is left to the caller, because a prepared
// change must have one while a sealed or attested one may have none. The child is a filler value,
// so a test that needs it to be a real head sets it afterwards.
Commitment commitment_on(const HeadId& parent, std::uint8_t stage, std::optional<std::uint32_t> g) {
    Commitment c;
    c.parent = parent;
    c.child = fill32(0xc1);
    c.change = fill32(0xc2);
    c.stage = stage;
    c.seal_out = stage != Commitment::kPrepared;
    if (stage == Commitment::kAttested) c.attestation = crypto::Bytes{1, 2, 3};
    c.prepared_at = 1000;
    c.generation = g;
    return c;
}

// Every invariant, one broken membership each, with the text it gives.
TEST(Membership, CheckNamesTheFirstBrokenRule) {
    // The rows lean on the shape of plain_member(): heads 0 to 3 seen, the floor at 1, the active
    // and newest head at 3, and active generation 2. In the chain, certs[k] leads from ids[k] to
    // ids[k + 1].
    const auto& c = chain();
    struct Row {
        const char* name;
        // Each change edits a fresh valid membership in place. The error is the full text
        // expected, so a row also fixes which rule speaks first when an edit happens to break
        // several.
        std::function<void(Membership&)> change;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"newest isn't the list's end", [&](Membership& m) { m.newest = c.ids[2]; },
         state_text("the room list doesn't end at the newest seen head")},
        {"floor off the list",
         [&](Membership& m) {
             // A history with an anchor and no certificates is well formed by itself. It fails
             // here because head 6 isn't among the four heads of the room list.
             m.history = must(relvo_core::history::History::create(c.ids[6], std::nullopt, {}));
         },
         state_text("the history's floor isn't in the room list")},
        {"history short of the newest",
         [&](Membership& m) { m.history = relvo_core::test::history_over(c, 1, 3); },
         state_text("the history doesn't run from the floor to the newest seen")},
        {"certificates swapped",
         [&](Membership& m) {
             // Both certificates are present, so the history isn't short; only their order differs
             // from the room list. History::create accepts them in this order, which leaves it to
             // the membership check to compare the two sequences.
             m.history = must(relvo_core::history::History::create(c.ids[1], std::nullopt,
                                                                   {c.certs[2], c.certs[1]}));
         },
         state_text("the history and the room list disagree")},
        {"active before the floor", [&](Membership& m) { m.active = c.ids[0]; },
         state_text("the active head isn't on the history")},
        {"active off the list", [&](Membership& m) { m.active = fill32(7); },
         state_text("the active head isn't on the history")},
        {"live room after the active head",
         [&](Membership& m) {
             // Head 2 is on the history and is a valid active head, so the one thing wrong is that
             // the live room, head 3, comes after it.
             m.active = c.ids[2];
             m.live_room = c.ids[3];
         },
         state_text("the live room is after the active head")},
        {"commitment of another parent",
         [&](Membership& m) { m.commitment = commitment_on(c.ids[2], 1, 7); },
         state_text("a commitment's parent isn't the active head")},
        {"prepared without a generation",
         [&](Membership& m) { m.commitment = commitment_on(m.active, 1, std::nullopt); },
         state_text("a commitment's stage and its record disagree")},
        {"sealed with the seal signature not out",
         [&](Membership& m) {
             // Stage 2 needs no generation of its own, so leaving it out keeps the generation
             // rules quiet and the missing seal signature is the fault that gets reported.
             m.commitment = commitment_on(m.active, 2, std::nullopt);
             m.commitment->seal_out = false;
         },
         state_text("a commitment's stage and its record disagree")},
        {"sealed with an attestation",
         [&](Membership& m) {
             m.commitment = commitment_on(m.active, 2, std::nullopt);
             m.commitment->attestation = crypto::Bytes{1};
         },
         state_text("a commitment's stage and its record disagree")},
        {"attested without one",
         [&](Membership& m) {
             m.commitment = commitment_on(m.active, 3, std::nullopt);
             m.commitment->attestation.reset();
         },
         state_text("a commitment's stage and its record disagree")},
        {"pending for the active head",
         [&](Membership& m) {
             // The generation clashes with the active one as well, but the rule about the head is
             // reported before the overlap.
             m.pending = Pending{m.active, 2, false};
         },
         state_text("pending material isn't for a head after the active one")},
        {"commitment on the active generation",
         [&](Membership& m) { m.commitment = commitment_on(m.active, 1, 2); },
         state_text("material generations overlap")},
        {"commitment 7, pending 8",
         [&](Membership& m) {
             // Active moves back to head 2 so that head 3 is a valid target for pending material,
             // and next_generation rises to 9 so that 7 and 8 both count as handed out. What
             // remains wrong is that the change and the pending material hold different numbers;
             // they may coexist only when they share one.
             m = member_of(c, 4, 1, 2);
             m.next_generation = 9;
             m.commitment = commitment_on(m.active, 1, 7);
             m.pending = Pending{c.ids[3], 8, false};
         },
         state_text("material generations overlap")},
        {"active 5, commitment 6, retiring 4",
         [&](Membership& m) {
             // Here 4, 5 and 6 are all below next_generation 7 and no number is used twice. The
             // limit broken is the count: 6 and 4 are two generations besides the active 5.
             m.active_generation = 5;
             m.next_generation = 7;
             m.commitment = commitment_on(m.active, 1, 6);
             m.retiring = {4};
         },
         state_text("more than one generation besides the active one")},
        {"next generation is the retiring one", [&](Membership& m) { m.retiring = {3}; },
         state_text("generation numbers don't add up")},
        {"two retiring",
         [&](Membership& m) {
             // The same number twice is still just one generation besides the active one, so the
             // count limit doesn't catch it; the rule on the retiring list has to.
             m.retiring = {1, 1};
         },
         state_text("generation numbers don't add up")},
        {"retiring while in use",
         [&](Membership& m) {
             // Generation 1 is below the next number and differs from the active one, so the
             // overlap rule passes. The conflict is that the commitment still uses material that
             // is also marked for cleanup.
             m.commitment = commitment_on(m.active, 1, 1);
             m.retiring = {1};
         },
         state_text("generation numbers don't add up")},
        // The reader's own rules, so that what passes is saved as bytes that
        // load again.
        {"stage 0",
         [&](Membership& m) {
             m.commitment = commitment_on(m.active, 1, 7);
             m.commitment->stage = 0;
         },
         malformed_text("unknown stage")},
        {"stage 4 with the seal signature out",
         [&](Membership& m) {
             // Starting from a sealed record keeps the seal signature out and needs no generation,
             // so the stage number is the only field at fault.
             m.commitment = commitment_on(m.active, 2, std::nullopt);
             m.commitment->stage = 4;
         },
         malformed_text("unknown stage")},
        {"an attestation of 4,097 bytes",
         [&](Membership& m) {
             // One byte past the 4,096 an attestation may have; the Attested test stores one of
             // exactly 4,096.
             m.commitment = commitment_on(m.active, 3, std::nullopt);
             m.commitment->attestation = crypto::Bytes(4097, 1);
         },
         malformed_text("field too long")},
        {"saved evidence of 3,708,650 bytes",
         [&](Membership& m) {
             m.checking = Checking{1, crypto::Bytes(3'708'650), {}};
         },
         malformed_text("field too long")},
        {"a checking context of 386 bytes",
         [&](Membership& m) {
             m.checking = Checking{1, {}, crypto::Bytes(386)};
         },
         malformed_text("field too long")},
        {"a fork proof without a fork",
         [&](Membership& m) { m.fork_proof = relvo_core::forks::Proof(c.certs[1]); },
         state_text("the evidence isn't for this fork")},
        {"a fork proof for another fork",
         [&](Membership& m) {
             // certs[1] starts at head 1, while the fork recorded here splits at head 2, so the
             // certificate says nothing about either branch.
             m.fork = relvo_core::forks::Fork{c.ids[2], c.ids[3], fill32(0x0f)};
             m.fork_proof = relvo_core::forks::Proof(c.certs[1]);
         },
         state_text("the evidence isn't for this fork")},
        {"a registration in status 3",
         [&](Membership& m) { m.registrations = {registration(1, 1, 1, 3)}; },
         malformed_text("a wake registration's status")},
        {"a push string of 1,025 bytes",
         [&](Membership& m) {
             m.registrations = {registration(1, 1)};
             m.registrations[0].push_second.assign(1025, 0);
         },
         malformed_text("a registration field is too large")},
        {"two ids alike",
         [&](Membership& m) {
             // The rooms differ, so the pair of identity and room is unique and the repeated id
             // alone is refused.
             m.registrations = {registration(1, 1), registration(1, 1, 2)};
         },
         state_text("wake registrations repeat")},
        {"one identity, one room, twice",
         [&](Membership& m) {
             // The reverse of the row before: the ids differ, but both entries use push identity 1
             // in room 1.
             m.registrations = {registration(1, 1), registration(2, 1)};
         },
         state_text("wake registrations repeat")},
        {"three push identities",
         [&](Membership& m) {
             // Ids and rows are distinct in every other way; a membership may hold registrations
             // of two push identities at most.
             m.registrations = {registration(1, 1), registration(2, 2), registration(3, 3)};
         },
         state_text("wake registrations repeat")},
        {"131 registrations",
         [&](Membership& m) {
             // Each entry gets its own id through the last byte and its own pair of identity and
             // room: i = 0 and 1 give room 0 under identities 0 and 1, i = 2 and 3 give room 1,
             // and i = 130 gives room 65 under identity 0. With nothing repeated and two
             // identities in all, the count of 131 is what breaks the rule, whatever the text
             // says.
             for (int i = 0; i < 131; ++i) {
                 auto r = registration(0, static_cast<std::uint8_t>(i % 2),
                                       static_cast<std::uint8_t>(i / 2));
                 r.id[15] = static_cast<std::uint8_t>(i);
                 m.registrations.push_back(r);
             }
         },
         state_text("wake registrations repeat")},
        {"a book of 101 devices",
         [&](Membership& m) {
             for (int i = 0; i < 101; ++i) {
                 auto key = relvo_core::test::key33(static_cast<std::uint8_t>(i));
                 m.book.replaced().insert(key);
             }
         },
         malformed_text("a book holds too many devices")},
    };
    for (const auto& row : rows) {
        // A fresh membership per row keeps one row's damage out of the next, and checking it first
        // proves that the error comes from the change. Both ways in, check() on a value and the
        // static checked(), must give the same text.
        Membership m = plain_member();
        ASSERT_TRUE(m.check()) << row.name;
        row.change(m);
        EXPECT_EQ(error_of(m.check()), row.error) << row.name;
        EXPECT_EQ(error_of(Membership::checked(m)), row.error) << row.name;
    }
}

TEST(Membership, CheckAcceptsTheEdgesOfItsRules) {
    const auto& c = chain();
    // The floor at the newest head, with no certificate: a list of one.
    EXPECT_TRUE(member_of(c, 1, 0, 0).check());
    // A live room before the floor.
    auto before = member_of(c, 4, 1, 3);
    before.live_room = c.ids[0];
    EXPECT_TRUE(before.check());
    // A commitment and pending material sharing generation 7 beside 5.
    auto shared = member_of(c, 4, 1, 2);
    // Moving the active generation to 5 and the next to 8 leaves room for 7 below the limit. Since
    // the change and the pending material hold the same number, material() lists it once, and the
    // limit of one generation besides the active one holds.
    shared.active_generation = 5;
    shared.next_generation = 8;
    shared.commitment = commitment_on(shared.active, 1, 7);
    shared.pending = Pending{c.ids[3], 7, false};
    EXPECT_TRUE(shared.check());
    EXPECT_EQ(shared.material(), (std::set<std::uint32_t>{5, 7}));
    // 130 registrations under two push identities.
    auto many = plain_member();
    // The same layout as the refused row of 131, one entry shorter: 65 rooms under each of two
    // identities. Ids rise with i, so the list is in id order from the start.
    for (int i = 0; i < 130; ++i) {
        auto r =
            registration(0, static_cast<std::uint8_t>(i % 2), static_cast<std::uint8_t>(i / 2));
        r.id[15] = static_cast<std::uint8_t>(i);
        many.registrations.push_back(r);
    }
    EXPECT_TRUE(many.check());
}

// ---- generations ----

TEST(Membership, AllocateHandsOutTheLastUsableNumberOnce) {
    auto m = plain_member();
    // Generations are 32-bit, and next_generation has to stay above every number handed out.
    // Handing out 4,294,967,294 moves it to 4,294,967,295, the largest value; handing that out too
    // would leave no larger number to store, so allocate() refuses. Unlike the operations that
    // return a new membership, allocate() changes the object it is called on.
    m.next_generation = 4'294'967'294u;
    EXPECT_EQ(*m.allocate(), 4'294'967'294u);
    EXPECT_EQ(m.next_generation, 4'294'967'295u);
    EXPECT_EQ(error_of(m.allocate()), state_text("no generation numbers left"));

    auto busy = plain_member();
    busy.pending = Pending{fill32(1), 9, false};
    EXPECT_EQ(error_of(busy.allocate()),
              state_text("a device holds at most one generation besides its active one"));
    // The pending material is still there, so this also fixes the order of the two refusals:
    // unfinished cleanup is reported before the generation already held.
    busy.retiring = {1};
    EXPECT_EQ(error_of(busy.allocate()), state_text("new material waits until cleanup finishes"));
}

// Follows one generation through its life: reserve() hands out 3 for the newest head, activate()
// makes it the active one and moves 2 to retiring, and retired(2) ends the cleanup. Until that
// last step neither reserve() nor prepare() gives out a number, which keeps the device at no more
// than one generation besides its active one.
TEST(Membership, ActivateRetiresTheFormerGenerationAndCleanupGatesNewMaterial) {
    const auto& c = chain();
    auto m = member_of(c, 4, 1, 2);
    auto [reserved, g] = must(m.reserve(c.ids[3]));
    EXPECT_EQ(g, 3u);
    EXPECT_EQ(error_of(reserved.activate()), state_text("nothing is ready to activate"));
    // Set by hand in place of ready(), which checks the material first. activate() looks at this
    // flag, and without it the call above was refused.
    reserved.pending->ready = true;
    auto active = must(reserved.activate());
    EXPECT_EQ(active.active, c.ids[3]);
    EXPECT_EQ(active.active_generation, 3u);
    EXPECT_FALSE(active.pending);
    EXPECT_EQ(active.retiring, (std::vector<std::uint32_t>{2}));

    // This head isn't on the room list either; the cleanup refusal comes first, so the text
    // doesn't depend on the argument.
    EXPECT_EQ(error_of(active.reserve(fill32(5))),
              state_text("new material waits until cleanup finishes"));
    EXPECT_EQ(error_of(active.prepare(fill32(5), fill32(6), 10)),
              state_text("new material waits until cleanup finishes"));
    // Generation 3 has just become active. Only a number on the retiring list can be reported as
    // wiped, so a wrong number can't drop live material from the record.
    EXPECT_EQ(error_of(active.retired(3)), state_text("that generation wasn't retiring"));
    auto clean = must(active.retired(2));
    EXPECT_TRUE(clean.retiring.empty());
    auto [prepared, next] = must(clean.prepare(fill32(5), fill32(6), 10));
    EXPECT_EQ(next, 4u);
}

// The change's child seen and its material reserved under the change's own
// generation; activating it leaves no commitment behind.
TEST(Membership, ActivateDropsTheCommitmentOfTheChange) {
    const auto& c = chain();
    auto prepared = member_of(c, 4, 1, 2);
    // Generation 3 already belongs to the change, so the next free number is 4. reserve() for the
    // change's own child takes 3 over instead of allocating, which is why next_generation must
    // still be 4 afterwards.
    prepared.next_generation = 4;
    prepared.commitment = commitment_on(c.ids[2], Commitment::kAttested, 3);
    prepared.commitment->child = c.ids[3];
    auto [reserved, same] = must(prepared.reserve(c.ids[3]));
    EXPECT_EQ(same, 3u);
    EXPECT_EQ(reserved.next_generation, 4u);
    reserved.pending->ready = true;
    auto active = must(reserved.activate());
    EXPECT_FALSE(active.commitment);
    EXPECT_EQ(active.active_generation, 3u);
    EXPECT_EQ(active.retiring, (std::vector<std::uint32_t>{2}));
}

TEST(Membership, ActivateRefusals) {
    const auto& c = chain();
    // Active is head 1 and the newest is head 3, so material for head 2 satisfies the check, being
    // after the active head, and is ready, yet it would activate a head already overtaken.
    auto m = member_of(c, 4, 1, 1);
    m.next_generation = 4;
    m.pending = Pending{c.ids[2], 3, true};
    EXPECT_EQ(error_of(m.activate()),
              state_text("a newer head is seen; Ready material for an older one is stale"));
    // The stale pending material is left in place, so this shows that the fork is looked at before
    // staleness.
    m.fork = relvo_core::forks::Fork{c.ids[1], c.ids[2], fill32(3)};
    EXPECT_EQ(error_of(m.activate()), state_text("a forked group activates nothing"));
}

TEST(Membership, AbandonAndReadyRoom) {
    const auto& c = chain();
    const auto base = member_of(c, 4, 1, 2);
    EXPECT_EQ(error_of(base.abandon_pending()), state_text("nothing is waiting"));
    // Head 2 is the active head and head 1 the floor; both are known to the group, but material is
    // made ready only for head 3, the newest.
    EXPECT_EQ(error_of(base.ready_room(c.ids[2])),
              state_text("Ready material is only for the newest head"));
    EXPECT_EQ(error_of(base.ready_room(c.ids[1])),
              state_text("Ready material is only for the newest head"));

    // The result pairs the new membership with an optional generation. The number is absent when
    // the call could only start a cleanup and the caller has to come back after it.
    auto [reserved, g] = must(base.ready_room(c.ids[3]));
    ASSERT_TRUE(g);
    // Asked again, the same material.
    auto [again, same] = must(reserved.ready_room(c.ids[3]));
    EXPECT_EQ(again, reserved);
    EXPECT_EQ(same, g);

    // A prepared change whose child isn't the newest head gives up its
    // generation, and is dropped with it.
    auto prepared = base;
    prepared.next_generation = 4;
    // The helper's filler child differs from head 3, so this change's generation 3 can't serve the
    // newest head. The device may hold only one extra generation, so ready_room() moves 3 to
    // retiring first, and a repeated call is refused until that cleanup is done.
    prepared.commitment = commitment_on(base.active, Commitment::kPrepared, 3);
    const std::uint32_t pg = 3;
    auto [stale, none] = must(prepared.ready_room(c.ids[3]));
    EXPECT_FALSE(none);
    EXPECT_FALSE(stale.commitment);
    EXPECT_EQ(stale.retiring, (std::vector<std::uint32_t>{pg}));
    EXPECT_EQ(error_of(stale.ready_room(c.ids[3])), state_text("finish the cleanup first"));

    // Abandoning material the change shares takes the generation from it; a
    // sealed change stays on record.
    auto for_newest = prepared;
    for_newest.commitment->child = c.ids[3];
    const std::uint32_t ng = 3;
    // The child now is the newest head, so reserve() lets the pending material share generation 3
    // with the change. The two lines after it turn the change into a sealed one, which may stand
    // without a generation.
    auto sealed = must(for_newest.reserve(c.ids[3])).first;
    sealed.commitment->stage = Commitment::kSealed;
    sealed.commitment->seal_out = true;
    auto abandoned = must(sealed.abandon_pending());
    ASSERT_TRUE(abandoned.commitment);
    EXPECT_FALSE(abandoned.commitment->generation);
    EXPECT_EQ(abandoned.retiring, (std::vector<std::uint32_t>{ng}));
    // A prepared one goes with its generation.
    auto dropped = must(must(for_newest.reserve(c.ids[3])).first.abandon_pending());
    EXPECT_FALSE(dropped.commitment);
}

// ---- saved and loaded again ----

using Rng = std::mt19937_64;

// Gives a number from 0 to n - 1. n must not be zero, since the remainder would be undefined;
// callers that pick from a list test first that it isn't empty.
std::size_t pick(Rng& rng, std::size_t n) {
    return static_cast<std::size_t>(rng() % n);
}

// A membership that passed the check is written and read back equal; one
// that saves and then fails to load would cost the device its group state.
testing::AssertionResult reloads(const Membership& m) {
    const relvo_core::saved::SavedState state{.lifecycle = relvo_core::saved::Member{m},
                                              .revision = 1};
    auto bytes = state.to_bytes();
    if (!bytes) return testing::AssertionFailure() << "not written: " << error_of(bytes);
    auto back = relvo_core::saved::SavedState::from_bytes(*bytes);
    if (!back) return testing::AssertionFailure() << "written, then refused: " << error_of(back);
    if (!(*back->membership() == m)) return testing::AssertionFailure() << "read back different";
    return testing::AssertionSuccess();
}

// A byte-string length around its cap: mostly small, sometimes the cap or
// one byte over.
std::size_t length_near(Rng& rng, std::size_t cap) {
    switch (pick(rng, 6)) {
        case 0:
            return cap;
        case 1:
            return cap + 1;
        case 2:
            return 0;
        default:
            return 1 + pick(rng, 8);
    }
}

// Draws from deliberately small pools, six ids, three rooms and three push identities, so that
// repeated ids, repeated identity and room pairs and a third identity come up by chance. One
// status in six lies between 3 and 255, which the check refuses; the others are 0 to 2.
Registration random_registration(Rng& rng) {
    Registration r;
    r.id[15] = static_cast<std::uint8_t>(pick(rng, 6));
    r.room_key = relvo_core::test::key33(static_cast<std::uint8_t>(1 + pick(rng, 3)));
    const auto who = static_cast<std::uint8_t>(pick(rng, 3));
    r.push_first = crypto::Bytes(pick(rng, 5) == 0 ? length_near(rng, 1024) : 2, who);
    r.push_second = crypto::Bytes(1, who);
    r.status = static_cast<std::uint8_t>(pick(rng, 6) == 0 ? 3 + pick(rng, 253) : pick(rng, 3));
    return r;
}

// The context is drawn around its cap of 385 bytes every time because it is cheap to copy. The
// kind may be any byte.
Checking random_checking(Rng& rng) {
    Checking record;
    record.kind = static_cast<std::uint8_t>(rng());
    // Evidence at its cap is megabytes: only now and then.
    record.evidence.assign(pick(rng, 12) == 0 ? length_near(rng, 3'708'649) : pick(rng, 20), 0xe5);
    record.context.assign(length_near(rng, 385), 0xc5);
    return record;
}

// Changes a copy of the given book, so names gather over a walk. The names are written straight
// into the map, past any tidying that suggesting one might do, which lets unclean ones such as \"
// Mac\" reach the check. In one call out of six it also adds 101 replaced devices, enough for the
// book to be refused.
relvo_core::names::Book random_book(const relvo_core::names::Book& from, Rng& rng) {
    static const std::vector<std::string> names = {
        "Mac", " Mac", "\xff\xfe", "", std::string(64, 'a'), std::string(65, 'a')};
    auto book = from;
    book.names()[relvo_core::test::key33(static_cast<std::uint8_t>(pick(rng, 4)))] =
        names[pick(rng, names.size())];
    if (pick(rng, 6) == 0)
        for (int i = 0; i < 101; ++i)
            book.replaced().insert(relvo_core::test::key33(static_cast<std::uint8_t>(i + 9)));
    return book;
}

// A sibling of each head of the chain but the last: another child of the
// same parent.
const std::vector<relvo_core::history::SuccessorCertificate>& chain_siblings() {
    // Built on first use and then kept, since both random tests look siblings up many times. Entry
    // k belongs to the parent ids[k], so together with certs[k] it shows two children of one head,
    // which is what a fork is.
    static const auto all = [] {
        std::vector<relvo_core::history::SuccessorCertificate> out;
        for (std::size_t k = 0; k + 1 < chain().ids.size(); ++k)
            out.push_back(relvo_core::test::child_certificate(chain().ids[k], 0x55));
        return out;
    }();
    return all;
}

// Seeded random walks through the operations, with random values for what
// they take: every membership they return passes the check and loads back
// equal, no generation number comes back once it was wiped, and none goes
// backwards.
TEST(Membership, RandomOperationsKeepTheInvariantsAndReload) {
    SCOPED_TRACE(crypto::testing::seed_note());
    const auto& c = chain();
    for (std::uint64_t walk = 0; walk < 16; ++walk) {
        // The multiplier is odd, so different seeds stay different after it wraps at 64 bits, and
        // adding the walk's number gives each walk its own sequence. The same seed therefore
        // replays the same walks.
        Rng rng(crypto::testing::test_seed() * 0x9E3779B97F4A7C15ULL + walk);
        // Twelve heads are known while floor and active start at head 2, which leaves many heads
        // to activate before the walk runs out.
        auto m = member_of(c, 12, 2, 2);
        // Generations reported as wiped in this walk. It outlives the steps, so a number that
        // comes back much later is still noticed.
        std::set<std::uint32_t> wiped;
        for (int step = 0; step < 80; ++step) {
            SCOPED_TRACE("walk " + std::to_string(walk) + " step " + std::to_string(step));
            // A reference into m, taken anew at each step because m is replaced at the end of a
            // successful one. Operations write their result to `next`, so the list stays valid
            // while the step uses it.
            const auto& ids = m.rooms.ids();
            const auto a = *m.rooms.position(m.active);
            // One to three heads after the active one, held to the last head of the list. With the
            // active head at 10 of 0 to 11, all three draws give 11.
            const HeadId later = ids[std::min<std::size_t>(a + 1 + pick(rng, 3), ids.size() - 1)];
            // One draw in eight is a head the group has never seen, so that lookups by head also
            // meet an unknown one.
            const HeadId any = pick(rng, 8) == 0 ? fill32(3) : ids[pick(rng, ids.size())];
            // The range reaches past the 86,400 seconds that discard() waits once a seal signature
            // is out, so both its answers occur.
            const std::uint64_t now = pick(rng, 200'000);
            std::optional<Membership> next;
            // A refusal is a normal outcome here: `next` stays empty and the step ends without a
            // change. take_first does the same for operations that return a membership together
            // with a generation.
            const auto take = [&](auto result) {
                if (result) next = std::move(*result);
            };
            const auto take_first = [&](auto result) {
                if (result) next = std::move(result->first);
            };
            switch (pick(rng, 20)) {
                case 0:
                    take_first(m.prepare(pick(rng, 2) ? later : fill32(1), fill32(2), now));
                    break;
                case 1:
                    take(m.seal_out());
                    break;
                case 2:
                    // What sealed() changes once the barrier has been checked.
                    if (m.commitment && m.commitment->stage == Commitment::kPrepared &&
                        m.commitment->seal_out) {
                        // The walk has no barrier to show, so it makes the stage change itself,
                        // under the same condition: a prepared change whose seal signature is out.
                        next = m;
                        next->commitment->stage = Commitment::kSealed;
                    }
                    break;
                case 3: {
                    static const std::size_t sizes[] = {0, 3, 4096, 4097};
                    auto attestation = crypto::Bytes(sizes[pick(rng, 4)], 0xa1);
                    // Half of the time the attestation already held is offered again, which should
                    // be accepted without a change; other bytes for an attested change are
                    // refused.
                    if (m.commitment && m.commitment->attestation && pick(rng, 2))
                        attestation = *m.commitment->attestation;
                    take(m.attested(std::move(attestation)));
                    break;
                }
                case 4:
                    take(m.discard(now));
                    break;
                case 5:
                    take_first(m.reserve(pick(rng, 2) ? later : any));
                    break;
                case 6:
                    // What ready() changes once the material has been checked.
                    if (m.pending) {
                        // No material is made in a walk, so the flag is set directly; without it
                        // activate() would be refused each time and the active head would never
                        // move.
                        next = m;
                        next->pending->ready = true;
                    }
                    break;
                case 7:
                    take(m.activate());
                    break;
                case 8:
                    take(m.abandon_pending());
                    break;
                case 9:
                    if (!m.retiring.empty()) {
                        // Noted before the call, since from here on the number counts as gone. The
                        // checks at the end of this and all later steps of the walk then fail if
                        // any material carries it.
                        wiped.insert(m.retiring.front());
                        take(m.retired(m.retiring.front()));
                    } else {
                        // Nothing is retiring, so any number has to be refused.
                        take(m.retired(static_cast<std::uint32_t>(pick(rng, 8))));
                    }
                    break;
                case 10:
                    take_first(m.ready_room(pick(rng, 2) ? m.newest : any));
                    break;
                case 11:
                    take(m.confirm_room(any));
                    break;
                case 12: {
                    std::optional<relvo_core::rooms::MoveBytes> move;
                    if (pick(rng, 2)) move.emplace().fill(static_cast<std::uint8_t>(rng()));
                    take(m.with_rollback(m.rollback.with(any, move)));
                    break;
                }
                case 13:
                    take(m.fence(random_checking(rng)));
                    break;
                case 14:
                    take(m.clear_checking());
                    break;
                case 15:
                    // A fork stops most of the rest: recorded late in a walk,
                    // as the evidence code records it, then proved.
                    if (step < 60) break;
                    // Leaves the first 60 of the 80 steps free of forks, because a forked group
                    // activates nothing and the walk would stall.
                    if (!m.fork) {
                        // One less than the number of heads, so that ids[k + 1] exists. The fork
                        // names the known child of ids[k] and, as the other branch, the prepared
                        // sibling.
                        const std::size_t k = pick(rng, ids.size() - 1);
                        next = m;
                        next->fork = relvo_core::forks::Fork{
                            ids[k], ids[k + 1],
                            relvo_core::test::id_of(chain_siblings()[k].child_public_state())};
                    } else {
                        // The proof may hold the sibling, the chain's own certificate, both, or
                        // neither. About one time in three the chain's certificate is taken from
                        // the next step instead of step k, and such a proof isn't about this fork.
                        // The remainder keeps k + 1 within the eleven certificates.
                        const auto k = *m.rooms.position(m.fork->parent);
                        std::vector<relvo_core::history::SuccessorCertificate> proof;
                        if (pick(rng, 2)) proof.push_back(chain_siblings()[k]);
                        if (pick(rng, 2)) proof.push_back(c.certs[pick(rng, 3) ? k : (k + 1) % 11]);
                        take(m.with_fork_proof(std::move(proof)));
                    }
                    break;
                case 16:
                    take(m.register_(random_registration(rng)));
                    break;
                case 17: {
                    // Half of the time an id really held is used, when there is one, because a
                    // random id would mostly end in the refusal for an unknown registration.
                    auto old_id = random_registration(rng).id;
                    if (!m.registrations.empty() && pick(rng, 2))
                        old_id = m.registrations[pick(rng, m.registrations.size())].id;
                    take(m.replace_registration(old_id, random_registration(rng)));
                    break;
                }
                case 18: {
                    auto id = random_registration(rng).id;
                    if (!m.registrations.empty() && pick(rng, 2))
                        id = m.registrations[pick(rng, m.registrations.size())].id;
                    take(m.unregistered(id));
                    break;
                }
                default:
                    take(m.with_book(random_book(m.book, rng)));
                    break;
            }
            if (!next) continue;
            // Four promises are tested after each accepted step: the check passes, the bytes load
            // back equal, next_generation doesn't fall, and each generation in use is below it and
            // was never wiped. Together the last two keep a new allocation from ever meeting an
            // old number.
            ASSERT_TRUE(next->check());
            ASSERT_TRUE(reloads(*next));
            ASSERT_GE(next->next_generation, m.next_generation);
            for (auto g : next->material()) {
                ASSERT_FALSE(wiped.contains(g)) << "reused " << g;
                ASSERT_LT(g, next->next_generation);
            }
            m = std::move(*next);
        }
    }
}

// Random values in each record of a membership, set by hand: whatever the
// check accepts loads back equal.
TEST(Membership, WhatTheCheckAcceptsLoadsBackEqual) {
    SCOPED_TRACE(crypto::testing::seed_note());
    Rng rng(crypto::testing::test_seed() * 0x9E3779B97F4A7C15ULL + 0x5eed);
    const auto& c = chain();
    // Numbers from 0 to 5, the same narrow range that next_generation (1 to 6) and the active
    // generation are drawn from, so that overlaps and numbers not yet handed out are frequent.
    const auto generation = [&] { return static_cast<std::uint32_t>(pick(rng, 6)); };
    for (int round = 0; round < 600; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Heads 0 to 3 known, the floor at 1, active at 2.
        auto m = member_of(c, 4, 1, 2);
        m.next_generation = 1 + generation();
        m.active_generation = generation();
        // Only one record is filled per round. Were all of them random at once, nearly every
        // membership would fail the check and few would get as far as being written.
        switch (pick(rng, 7)) {
            case 0: {
                Commitment k;
                k.parent = pick(rng, 4) ? m.active : c.ids[1];
                k.child = c.ids[pick(rng, 4)];
                k.change = fill32(static_cast<std::uint8_t>(rng()));
                // Stages 0, 4 and 5 are unknown ones and 1 to 3 are valid, while the seal flag,
                // attestation and generation are drawn independently, so stage and record often
                // disagree.
                k.stage = static_cast<std::uint8_t>(pick(rng, 6));
                k.seal_out = pick(rng, 2) == 1;
                if (pick(rng, 3)) k.attestation = crypto::Bytes(length_near(rng, 4096), 0xa2);
                k.prepared_at = rng();
                if (pick(rng, 3)) k.generation = generation();
                m.commitment = k;
                break;
            }
            case 1:
                m.pending = Pending{c.ids[pick(rng, 4)], generation(), pick(rng, 2) == 1};
                break;
            case 2:
                m.checking = random_checking(rng);
                break;
            case 3: {
                const std::size_t k = pick(rng, 3);
                const auto& sibling = chain_siblings()[k];
                m.fork = relvo_core::forks::Fork{
                    c.ids[k], c.ids[k + 1], relvo_core::test::id_of(sibling.child_public_state())};
                // The proof below may still be set, which gives the refused case of a proof
                // without a fork.
                if (pick(rng, 4) == 0) m.fork.reset();
                if (pick(rng, 2)) {
                    relvo_core::forks::Proof proof(pick(rng, 2) ? sibling : c.certs[pick(rng, 3)]);
                    if (pick(rng, 2)) proof.add(c.certs[k]);
                    m.fork_proof = std::move(proof);
                }
                break;
            }
            case 4:
                for (std::size_t n = pick(rng, 3); n > 0; --n) m.retiring.push_back(generation());
                break;
            case 5:
                for (std::size_t n = pick(rng, 5); n > 0; --n)
                    m.registrations.push_back(random_registration(rng));
                // The list is kept in id order; the writer writes it so.
                std::ranges::sort(m.registrations, {}, &Registration::id);
                break;
            default:
                m.book = random_book(m.book, rng);
                break;
        }
        // Refused values are skipped, as the promise runs one way: what the check accepts must
        // load. Which values it must refuse is fixed row by row in the first test.
        if (!m.check()) continue;
        ASSERT_TRUE(reloads(m));
    }
}

// ---- a change ----

TEST(Membership, PrepareAndItsRefusals) {
    const auto& c = chain();
    auto [m, g] = must(plain_member().prepare(fill32(0x77), fill32(6), 1234));
    ASSERT_TRUE(m.commitment);
    // Spells out the whole record prepare() makes: the parent is the active head, the stage is 1
    // with no seal signature out and no attestation, and the generation is the one returned to the
    // caller.
    EXPECT_EQ(*m.commitment,
              (Commitment{c.ids[3], fill32(0x77), fill32(6), 1, false, std::nullopt, 1234, g}));
    EXPECT_EQ(error_of(m.prepare(fill32(1), fill32(2), 1)),
              state_text("this device can't start a change now"));
    // Head 3 is known but head 2 is active; a change has to start from the newest head.
    auto behind = member_of(c, 4, 1, 2);
    EXPECT_EQ(error_of(behind.prepare(fill32(1), fill32(2), 1)),
              state_text("this device can't start a change now"));
    auto with_pending = member_of(c, 4, 1, 2);
    with_pending = must(with_pending.reserve(c.ids[3])).first;
    // This puts the pending material on the active head itself, which the check wouldn't accept,
    // so the value is used only to ask for refusals. Moving the active head removes the other
    // reason, being behind the newest.
    with_pending.active = with_pending.newest;  // only the pending material stands in the way
    EXPECT_EQ(error_of(with_pending.prepare(fill32(1), fill32(2), 1)),
              state_text("this device can't start a change now"));
    EXPECT_EQ(error_of(with_pending.eligible_for_change({}, {})),
              state_text("this device is still finishing another change"));
}

TEST(Membership, DiscardWaitsADayOnceTheSealSignatureIsOut) {
    auto [m, g] = must(plain_member().prepare(fill32(0x77), fill32(6), 5000));
    // Not out: given up at once.
    EXPECT_FALSE(must(m.discard(5000)).commitment);
    auto out = must(m.seal_out());
    // With prepared_at at 5,000 the change may be given up from 91,400 on: 91,399 is refused and
    // 91,400 accepted. Before the signature is out there is no wait, because nobody else can hold
    // a seal for the change yet.
    EXPECT_EQ(error_of(out.discard(5000 + 86'399)),
              state_text("no change this device may give up"));
    auto given_up = must(out.discard(5000 + 86'400));
    EXPECT_FALSE(given_up.commitment);
    EXPECT_EQ(given_up.retiring, (std::vector<std::uint32_t>{g}));

    // A stored time at the end of the range never wraps round to the past.
    auto late = out;
    // Adding 86,400 to this time would wrap round to 86,389, and a clock at the maximum minus one
    // would then look long past the wait. The results instead match a deadline held at the largest
    // value: everything below it is refused and only the maximum itself is accepted.
    late.commitment->prepared_at = std::numeric_limits<std::uint64_t>::max() - 10;
    EXPECT_EQ(error_of(late.discard(20)), state_text("no change this device may give up"));
    EXPECT_EQ(error_of(late.discard(std::numeric_limits<std::uint64_t>::max() - 1)),
              state_text("no change this device may give up"));
    EXPECT_TRUE(late.discard(std::numeric_limits<std::uint64_t>::max()));

    EXPECT_EQ(error_of(plain_member().discard(1)), state_text("no change this device may give up"));
    EXPECT_EQ(error_of(plain_member().seal_out()),
              state_text("no prepared change to sign the seal for"));
}

TEST(Membership, Attested) {
    auto m = plain_member();
    // There is no change at all here, yet the size is what gets reported, so the length is tested
    // before the stage.
    EXPECT_EQ(error_of(m.attested(crypto::Bytes(4097, 1))),
              malformed_text("an attestation is too large"));
    EXPECT_EQ(error_of(m.attested(crypto::Bytes(3, 1))), state_text("no sealed change to attest"));
    m.commitment = commitment_on(m.active, Commitment::kSealed, std::nullopt);
    auto attested = must(m.attested(crypto::Bytes(4096, 1)));
    EXPECT_EQ(attested.commitment->stage, Commitment::kAttested);
    // Attesting again with the same bytes gives the same membership, so a caller may repeat the
    // step after an interruption. Other bytes of the same length are refused, which keeps the
    // first attestation in place.
    EXPECT_EQ(must(attested.attested(crypto::Bytes(4096, 1))), attested);
    EXPECT_EQ(error_of(attested.attested(crypto::Bytes(4096, 2))),
              state_text("no sealed change to attest"));
}

TEST(Membership, EligibleForChange) {
    // The limit of 64 changes needs 65 heads, so this test has its own chain, built once.
    static const auto long_chain = relvo_core::test::chain_of(65);
    const auto& c = long_chain;
    const std::vector<crypto::ByteArray<33>> members = {relvo_core::test::key33(1),
                                                        relvo_core::test::key33(2)};
    const std::vector<crypto::ByteArray<33>> one_updated = {members[0]};
    // In the row names, d is the active head's index minus the floor index passed to member_of():
    // 10 heads, floor 1 and active 9 give d = 8. Up to 7 a change is allowed whoever has updated,
    // at 8 it needs every member updated, and at 9 it is refused. An empty member list at d = 8
    // doesn't count as everyone being updated. The row of 65 states also has d = 8 with all
    // updated, so only the limit on changes can refuse it.
    struct Row {
        const char* name;
        Membership m;
        std::vector<crypto::ByteArray<33>> members;
        std::vector<crypto::ByteArray<33>> updated;
        std::string error;
    };
    auto unconfirmed = member_of(c, 10, 2, 9);
    // d is 7 here and in the forked membership below, so the distance alone would allow the
    // change.
    unconfirmed.live_confirmed = false;
    auto forked = member_of(c, 10, 2, 9);
    forked.fork = relvo_core::forks::Fork{c.ids[8], c.ids[9], fill32(3)};
    const std::vector<Row> rows = {
        {"d = 8, all updated", member_of(c, 10, 1, 9), members, members, "ok"},
        {"d = 8, one missing", member_of(c, 10, 1, 9), members, one_updated,
         state_text("a device hasn't updated; open Brevant on it, or replace it")},
        {"d = 9", member_of(c, 10, 0, 9), members, members,
         state_text("your group can't move rooms right now; try again later")},
        {"d = 7, one missing", member_of(c, 10, 2, 9), members, one_updated, "ok"},
        {"unconfirmed", unconfirmed, members, members,
         state_text("your group can't move rooms right now; try again later")},
        {"no keys at d = 8",
         member_of(c, 10, 1, 9),
         {},
         {},
         state_text("your group can't move rooms right now; try again later")},
        {"no keys at d = 7", member_of(c, 10, 2, 9), {}, {}, "ok"},
        {"65 states", member_of(c, 65, 56, 64), members, members,
         state_text("your group has made 64 changes; create a new group")},
        {"64 states", member_of(c, 64, 56, 63), members, members, "ok"},
        {"behind the newest", member_of(c, 10, 2, 8), members, members,
         state_text("this device isn't on the group's newest head")},
        {"forked", forked, members, members,
         state_text("this device isn't on the group's newest head")},
    };
    for (const auto& row : rows) {
        // Each row is a valid membership; eligibility is a separate question from the invariants,
        // and the text \"ok\" stands for success.
        ASSERT_TRUE(row.m.check()) << row.name;
        EXPECT_EQ(error_of(row.m.eligible_for_change(row.members, row.updated)), row.error)
            << row.name;
    }
}

// ---- heads and rooms ----

TEST(Membership, ConfirmRoomMovesTheFloorUpOnly) {
    const auto& c = chain();
    const auto m = member_of(c, 6, 2, 5);
    // Confirming head 4 drops the certificates up to it: the floor goes from 2 to 4 and the one
    // certificate left leads from 4 to 5.
    auto up = must(m.confirm_room(c.ids[4]));
    EXPECT_EQ(up.live_room, c.ids[4]);
    EXPECT_TRUE(up.live_confirmed);
    EXPECT_EQ(up.history.anchor(), c.ids[4]);
    EXPECT_EQ(up.history.certificates().size(), 1u);
    EXPECT_EQ(up.path(), (std::vector<HeadId>{c.ids[4], c.ids[5]}));

    // Head 0 is on the room list but below the floor. The live room may go back there, while the
    // history can't be extended downwards, as the certificates below head 2 are no longer held;
    // the path therefore still starts at 2.
    auto down = must(m.confirm_room(c.ids[0]));
    EXPECT_EQ(down.live_room, c.ids[0]);
    EXPECT_EQ(down.history, m.history);
    EXPECT_EQ(down.path(), (std::vector<HeadId>{c.ids[2], c.ids[3], c.ids[4], c.ids[5]}));

    EXPECT_EQ(error_of(m.confirm_room(c.ids[7])), state_text("that room isn't the group's"));
    // The active head is 3, so raising the floor to 5 would leave it off the history. The result
    // is checked before it is returned, and the refusal is the check's own text.
    EXPECT_EQ(error_of(member_of(c, 6, 2, 3).confirm_room(c.ids[5])),
              state_text("the active head isn't on the history"));
}

TEST(Membership, FitsCountsOnlyTheHeadsAHistoryAdds) {
    const auto& c = chain();
    // The end index of history_over() is exclusive: (1, 10) covers heads 1 to 9. Heads 1 to 3 are
    // known already, so 4 to 9 are new and 3 + 6 = 9 still fits; one more makes 10 and doesn't. A
    // history anchored at head 5 can't be joined to a list that ends at 3.
    const auto m = member_of(c, 4, 0, 3);                            // three certificates held
    EXPECT_TRUE(m.fits(relvo_core::test::history_over(c, 1, 10)));   // adds 6: 3 + 6 = 9
    EXPECT_FALSE(m.fits(relvo_core::test::history_over(c, 1, 11)));  // adds 7
    EXPECT_TRUE(m.fits(relvo_core::test::history_over(c, 2, 4)));    // adds none
    EXPECT_FALSE(m.fits(relvo_core::test::history_over(c, 5, 7)));   // anchor unknown
}

TEST(Membership, HeadNeedsACertificateInTheHistory) {
    const auto& c = chain();
    const auto m = member_of(c, 4, 1, 3);
    // Head 1 is the floor, the history's anchor. Certificates are kept only for the heads after
    // it, so the floor itself has none to build a head from.
    EXPECT_EQ(error_of(m.head(c.ids[1])),
              state_text("the history holds no certificate for that head"));
    // The hand-made chain's states hold no key package: the certificate is
    // found and handed to the public head's checks.
    EXPECT_EQ(error_of(m.head(c.ids[2])),
              error_of(relvo_core::head::PublicHead::certified(c.certs[1])));
}

// ---- evidence, registrations ----

TEST(Membership, FenceKeepsOneRecordUntilCleared) {
    const auto m = plain_member();
    const Checking record{4, crypto::Bytes(10, 1), crypto::Bytes(3, 2)};
    auto fenced = must(m.fence(record));
    // Fencing the same record again changes nothing, so the step can be repeated; a record that
    // differs only in its kind is refused while the first is unresolved.
    EXPECT_EQ(must(fenced.fence(record)), fenced);
    EXPECT_EQ(error_of(fenced.fence(Checking{5, record.evidence, record.context})),
              state_text("other evidence is still being checked"));
    EXPECT_EQ(error_of(m.fence(Checking{1, crypto::Bytes(3'708'650), {}})),
              malformed_text("saved evidence is too large"));
    EXPECT_EQ(error_of(m.fence(Checking{1, {}, crypto::Bytes(386)})),
              malformed_text("saved evidence is too large"));
    EXPECT_FALSE(must(fenced.clear_checking()).checking);
    // Clearing when nothing is being checked succeeds too, so a caller needn't look first.
    EXPECT_TRUE(m.clear_checking());
}

TEST(Membership, ForkProofMustBeAboutTheFork) {
    const auto& c = chain();
    auto m = plain_member();
    // Another child of head 1 next to head 2. With certs[1], which leads from 1 to 2, it proves
    // the split; certs[2] starts at head 2 and an empty list shows nothing, so both are refused
    // below.
    const auto sibling = relvo_core::test::child_certificate(c.ids[1], 0x55);
    EXPECT_EQ(error_of(m.with_fork_proof({c.certs[1]})),
              state_text("the evidence isn't for this fork"));
    m.fork = relvo_core::forks::Fork{c.ids[1], c.ids[2],
                                     relvo_core::test::id_of(sibling.child_public_state())};
    auto proved = must(m.with_fork_proof({sibling, c.certs[1]}));
    ASSERT_TRUE(proved.fork_proof);
    EXPECT_EQ(proved.fork_proof->certificates().size(), 2u);
    EXPECT_EQ(error_of(m.with_fork_proof({c.certs[2]})),
              state_text("the evidence isn't for this fork"));
    EXPECT_EQ(error_of(m.with_fork_proof({})), state_text("the evidence isn't for this fork"));
}

TEST(Membership, RegistrationsStaySortedWithOneEntryPerId) {
    auto m = must(plain_member().register_(registration(5, 1, 1)));
    m = must(m.register_(registration(2, 1, 2)));
    // Id 5 is held already, so this entry replaces the old one whole, with its new identity, room
    // and status. The list ends up as id 2, then id 5.
    m = must(m.register_(registration(5, 2, 3, Registration::kDeleting)));
    ASSERT_EQ(m.registrations.size(), 2u);
    EXPECT_EQ(m.registrations[0].id[0], 2);
    EXPECT_EQ(m.registrations[1], registration(5, 2, 3, Registration::kDeleting));

    EXPECT_EQ(error_of(m.replace_registration(registration(9, 1).id, registration(1, 1))),
              state_text("no such wake registration"));
    // The old entry, id 2, is removed and the new one, id 1, is placed by its own id, which here
    // is again the front.
    auto replaced = must(m.replace_registration(registration(2, 1).id, registration(1, 1, 2)));
    EXPECT_EQ(replaced.registrations[0].id[0], 1);

    // Id 2 is still in the asked status. Only an entry marked as deleting may be removed, which is
    // why id 5 goes in the next call.
    EXPECT_EQ(error_of(m.unregistered(registration(2, 1).id)),
              state_text("that registration isn't being deleted"));
    auto gone = must(m.unregistered(registration(5, 1).id));
    EXPECT_EQ(gone.registrations.size(), 1u);
    // m still holds push identities 1 and 2, because the calls above returned new memberships;
    // identity 3 would be a third.
    EXPECT_EQ(error_of(m.register_(registration(7, 3, 1))),
              state_text("wake registrations repeat"));
}

// A registration the reader would refuse is refused before it is stored;
// the membership given stays as it was.
TEST(Membership, RegistrationsTheReaderRefusesAreRefusedFirst) {
    const auto m = must(plain_member().register_(registration(2, 1)));
    const auto before = m;
    // Each fine but for the one field (another room than the one held).
    auto long_push = registration(4, 1, 2);
    long_push.push_first.assign(1025, 0);
    struct Row {
        const char* name;
        Registration registration;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"status 3", registration(4, 1, 2, 3), malformed_text("a wake registration's status")},
        {"status 255", registration(4, 1, 2, 255), malformed_text("a wake registration's status")},
        {"a push string of 1,025 bytes", long_push,
         malformed_text("a registration field is too large")},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(error_of(m.register_(row.registration)), row.error) << row.name;
        // The replacement path must apply the same rules as the plain one, and the comparison
        // after it shows that a refusal leaves the held registration in place instead of removing
        // it first.
        EXPECT_EQ(error_of(m.replace_registration(registration(2, 1).id, row.registration)),
                  row.error)
            << row.name;
        EXPECT_EQ(m, before) << row.name;
    }
    // Status 2 is the last one the reader takes.
    const auto confirmed = must(m.register_(registration(4, 1, 2, Registration::kConfirmed)));
    const auto bytes = must(relvo_core::saved::SavedState{
        .lifecycle = relvo_core::saved::Member{confirmed}, .revision = 1}
                                .to_bytes());
    EXPECT_EQ(*must(relvo_core::saved::SavedState::from_bytes(bytes)).membership(), confirmed);
}

TEST(Membership, RollbackAndBookAreReplacedAndChecked) {
    const auto m = plain_member();
    const auto set = relvo_core::rooms::RollbackSet().with(chain().ids[1], std::nullopt);
    EXPECT_EQ(must(m.with_rollback(set)).rollback, set);
    relvo_core::names::Book book;
    book.suggest(relvo_core::test::key33(1), crypto::view(std::string_view("Mac")),
                 relvo_core::names::DeviceKind::AgentHost);
    EXPECT_EQ(must(m.with_book(book)).book, book);
    // Key 1 already has a name, so the replaced devices start at key 2 and stay distinct from it.
    for (int i = 0; i < 101; ++i)
        book.replaced().insert(relvo_core::test::key33(static_cast<std::uint8_t>(i + 2)));
    EXPECT_EQ(error_of(m.with_book(book)), malformed_text("a book holds too many devices"));

    // A name put in by hand that the reader would refuse is refused before
    // it can be saved; the same book with the clean name passes.
    relvo_core::names::Book padded;
    // Written into the map directly, with a leading space. with_book() has to refuse it, since a
    // saved book that can't be read again would take the whole membership with it.
    padded.names().emplace(relvo_core::test::key33(1), " Mac");
    EXPECT_EQ(error_of(m.with_book(padded)), malformed_text("a name that isn't clean"));
    padded.names()[relvo_core::test::key33(1)] = "Mac";
    EXPECT_EQ(must(m.with_book(padded)).book, padded);
}

}  // namespace
