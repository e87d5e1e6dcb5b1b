// The saved state: its bytes, its check, load and the transitions of a
// joining device, and what the host's store makes of a failed write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corpus_replay.hpp"
#include "relvo_core/host/memory_platform.hpp"
#include "relvo_core/saved/saved.hpp"
#include "relvo_core/setup/records.hpp"
#include "saved_fixture.hpp"
#include "saved_state_targets.hpp"
#include "test_util.hpp"

namespace {

using relvo_core::saved::Checking;
using relvo_core::saved::Commitment;
using relvo_core::saved::Enrolment;
using relvo_core::saved::Joining;
using relvo_core::saved::Member;
using relvo_core::saved::Membership;
using relvo_core::saved::Pairing;
using relvo_core::saved::Pending;
using relvo_core::saved::Registration;
using relvo_core::saved::SavedState;
using relvo_core::test::chain;
using relvo_core::test::error_of;
using relvo_core::test::fill32;
using relvo_core::test::key33;
using relvo_core::test::member_of;
using relvo_core::test::must;
using relvo_core::test::state_text;
namespace ledger = relvo_core::device::ledger;

using relvo_core::test::malformed_text;

// The default revision of 7 is the one raw_member_bytes writes by hand and the one the retiring
// case of the load test expects back, so the three have to change together.
SavedState member_state(Membership m, std::uint64_t revision = 7) {
    return SavedState{.lifecycle = Member{std::move(m)}, .revision = revision};
}

// A member with every field set: a change attested with pending material on
// its generation, a fork with its proof, evidence, rollback entries, wake
// registrations and a book.
Membership full_member() {
    const auto& c = chain();
    auto m = member_of(c, 4, 1, 2);
    // Generation 3 is taken by the commitment and the pending material below, so the next free one
    // is 4.
    m.next_generation = 4;
    // The 64-bit value has a different digit in each of its sixteen places, so a dropped or
    // misplaced byte would change what is read back.
    m.commitment = Commitment{c.ids[2],
                              c.ids[3],
                              fill32(0x0c),
                              Commitment::kAttested,
                              true,
                              crypto::Bytes(4096, 0xa7),
                              0xfedc'ba98'7654'3210u,
                              3};
    m.pending = Pending{c.ids[3], 3, true};
    m.live_confirmed = false;
    m.live_room = c.ids[0];
    relvo_core::rooms::MoveBytes move{};
    move.fill(0x4d);
    m.rollback = relvo_core::rooms::RollbackSet().with(c.ids[0], move).with(c.ids[1], std::nullopt);
    m.checking = Checking{200, crypto::Bytes(50, 0xe1), crypto::Bytes(385, 0xc7)};
    // The sibling shares its parent c.ids[1] with c.certs[1], which makes the two children a fork
    // there: c.ids[2] on one side and the sibling's id on the other.
    const auto sibling = relvo_core::test::child_certificate(c.ids[1], 0x55);
    m.fork = relvo_core::forks::Fork{c.ids[1], c.ids[2],
                                     relvo_core::test::id_of(sibling.child_public_state())};
    // The fork has to be set before its proof, because the certificates are judged against the
    // fork's parent and children. A proof for another parent is refused, as MemberReaderErrors
    // shows.
    m = must(m.with_fork_proof({sibling, c.certs[1]}));
    // The empty second push part and the 1024-byte parts of the next registration put both a
    // missing and a long field through the round trip.
    Registration a{.id = {},
                   .room_key = key33(3),
                   .push_first = {1, 2},
                   .push_second = {},
                   .status = Registration::kDeleting};
    a.id.fill(0x10);
    Registration b{.id = {},
                   .room_key = key33(4),
                   .push_first = crypto::Bytes(1024, 9),
                   .push_second = crypto::Bytes(1024, 8),
                   .status = Registration::kConfirmed};
    b.id.fill(0x20);
    // The ids ascend, 0x10 before 0x20, because the writer sorts by id. Given the other way round,
    // the state read back would hold them in another order and not equal this one.
    m.registrations = {a, b};
    // The three calls fill different parts of the book, so that more than its three counts goes
    // through the writer and the reader.
    m.book.suggest(key33(1), crypto::view(std::string_view("Work Mac")),
                   relvo_core::names::DeviceKind::AgentHost);
    m.book.replaced().insert(key33(2));
    m.book.removed(key33(5), relvo_core::names::DeviceKind::Approver, 1'700'000'000);
    return m;
}

// A member with a little of everything, small enough to cut everywhere.
Membership lean_member() {
    const auto& c = chain();
    // The floor at the newest head: no certificate to decode again for
    // every cut.
    auto m = member_of(c, 2, 1, 1);
    // As in full_member, the commitment below holds generation 3, so the next free one is 4.
    m.next_generation = 4;
    // The byte fields here and in the checking below are a few bytes long on purpose:
    // NoProperPrefixReads parses the state once for each possible length, so the work grows with
    // the square of the size.
    m.commitment = Commitment{c.ids[1], fill32(0x0d),           fill32(0x0c), Commitment::kAttested,
                              true,     crypto::Bytes(2, 0xa7), 99,           3};
    m.checking = Checking{2, crypto::Bytes(5, 0xe1), crypto::Bytes(4, 0xc7)};
    // This fork carries no proof, so reading it back needs no certificate, and its second child
    // can be a plain fill instead of a real id.
    m.fork = relvo_core::forks::Fork{c.ids[1], c.ids[2], fill32(0x0f)};
    Registration a{.id = {},
                   .room_key = key33(3),
                   .push_first = {1, 2},
                   .push_second = {3},
                   .status = Registration::kConfirmed};
    m.registrations = {a};
    m.book.removed(key33(5), relvo_core::names::DeviceKind::Approver, 1'700'000'000);
    return m;
}

Membership retiring_member() {
    auto m = member_of(chain(), 4, 1, 3);
    // One retiring generation is the most a state can hold; the reader refuses a count of 2.
    m.retiring = {1};
    return m;
}

// Generation, confirmation time and revision are fixed here, so tests vary the enrolment and the
// delivery being checked and compare revisions relative to this state's.
SavedState joining_state(Enrolment enrolment, std::optional<Checking> checking) {
    return SavedState{.lifecycle = Joining{.generation = 1,
                                           .enrolment = std::move(enrolment),
                                           .confirmed_at = 1'700'000'123,
                                           .checking = std::move(checking)},
                      .revision = 3};
}

// The bytes of a member state as the writer lays them out, unchecked.
crypto::Bytes raw_member_bytes(const Membership& m) {
    // SavedState::to_bytes runs the check first and would refuse the broken members some tests
    // need. Writing the header by hand gets their bytes as far as the reader.
    relvo_core::wire::Writer w;
    // The header is 10 bytes: version 1, the revision in 8 bytes, and lifecycle tag 3 for a
    // member. The offsets in MemberReaderErrors count from here.
    w.u8(1).u64(7).u8(3);
    EXPECT_TRUE(m.write(w));
    return std::move(w).take();
}

TEST(SavedState, RoundTrips) {
    // The rows reach for the ends of the ranges. 4,294,967,294 is the last usable generation,
    // since the value one above it is reserved, and the revisions include 0 and the largest 64-bit
    // number.
    const std::vector<std::pair<const char*, SavedState>> states = {
        {"pairing", SavedState{.lifecycle = Pairing{.generation = 4'294'967'294u}, .revision = 0}},
        {"joining, fresh", joining_state(relvo_core::test::fresh_enrolment(), std::nullopt)},
        {"joining, every option",
         joining_state(relvo_core::test::full_enrolment(),
                       Checking{200, crypto::Bytes(1000, 0xd0), crypto::Bytes(385, 0xc0)})},
        {"member, every field", member_state(full_member(), ~std::uint64_t{0})},
        {"member, retiring", member_state(retiring_member())},
    };
    for (const auto& [name, state] : states) {
        auto bytes = state.to_bytes();
        ASSERT_TRUE(bytes) << name << ": " << error_of(bytes);
        auto back = SavedState::from_bytes(*bytes);
        ASSERT_TRUE(back) << name << ": " << error_of(back);
        EXPECT_EQ(*back, state) << name;
        // Writing the state again has to give the same bytes, so reading loses nothing that the
        // comparison of states might overlook.
        EXPECT_EQ(*back->to_bytes(), *bytes) << name;
    }
}

// Registrations put in by hand in any order are written in the order the
// reader takes them, so the state still reads.
TEST(SavedState, RegistrationsAreWrittenInIdOrder) {
    auto m = member_of(chain(), 4, 1, 3);
    // The ids go in as 9, 3, 6 and must come back as 3, 6, 9. Without the sort in the writer, the
    // reader would refuse the state as out of order.
    for (std::uint8_t id : {9, 3, 6}) {
        Registration r{.id = {},
                       .room_key = key33(id),
                       .push_first = {1},
                       .push_second = {2},
                       .status = Registration::kAsked};
        r.id.fill(id);
        m.registrations.push_back(r);
    }
    const auto back = must(SavedState::from_bytes(must(member_state(m).to_bytes())));
    const auto& read = back.membership()->registrations;
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].id[0], 3);
    EXPECT_EQ(read[1].id[0], 6);
    EXPECT_EQ(read[2].id[0], 9);
}

TEST(SavedState, HeaderErrors) {
    auto pairing =
        must(SavedState{.lifecycle = Pairing{.generation = 5}, .revision = 1}.to_bytes());
    // A pairing state is the shortest one: 1 byte of version, 8 of revision, 1 of lifecycle tag
    // and 4 of generation. The offsets below rest on this: the tag is byte 9 and the generation
    // bytes 10 to 13.
    ASSERT_EQ(pairing.size(), 14u);
    auto version_2 = pairing;
    version_2[0] = 2;
    auto tag_0 = pairing;
    tag_0[9] = 0;
    auto tag_4 = pairing;
    tag_4[9] = 4;
    auto generation_0 = pairing;
    // Integers are written with the highest byte first, so generation 5 lies wholly in byte 13 and
    // clearing that byte gives generation 0.
    generation_0[13] = 0;
    auto generation_last = pairing;
    // All four generation bytes become 0xff, which is 4,294,967,295, the reserved value at the top
    // of the range.
    std::fill(generation_last.begin() + 10, generation_last.end(), 0xff);
    auto trailing = pairing;
    trailing.push_back(0);
    // The filling byte 2 is also an unknown version. The row still expects the size error, which
    // pins the order: the size is judged before any field is read.
    crypto::Bytes too_large(6'890'179, 2);
    // The short rows stop before the version, before the tag and before the generation. The lone 2
    // shows that a bad version is reported ahead of the missing rest. The reserved generations
    // give a state error and not a malformed one, because their bytes read well and the check that
    // follows refuses them.
    const std::vector<std::pair<crypto::Bytes, std::string>> rows = {
        {too_large, malformed_text("a saved state is too large")},
        {{}, malformed_text("truncated")},
        {{1, 0, 0, 0, 0, 0, 0, 0, 1}, malformed_text("truncated")},
        {{1, 0, 0, 0, 0, 0, 0, 0, 1, 1}, malformed_text("truncated")},
        {version_2, malformed_text("unknown saved state version")},
        {{2}, malformed_text("unknown saved state version")},
        {tag_0, malformed_text("unknown lifecycle")},
        {tag_4, malformed_text("unknown lifecycle")},
        {generation_0, state_text("a reserved generation isn't usable")},
        {generation_last, state_text("a reserved generation isn't usable")},
        {trailing, malformed_text("trailing bytes")},
    };
    for (const auto& [bytes, error] : rows)
        EXPECT_EQ(error_of(SavedState::from_bytes(bytes)), error) << bytes.size();
    // The writer runs the same check as the reader, so a reserved generation can't be saved in the
    // first place.
    EXPECT_EQ(error_of(SavedState{.lifecycle = Pairing{.generation = 0}, .revision = 1}.to_bytes()),
              state_text("a reserved generation isn't usable"));
}

// A saved state cut anywhere is refused, so a torn write can't pass for a
// state.
TEST(SavedState, NoProperPrefixReads) {
    for (const auto& state :
         {SavedState{.lifecycle = Pairing{.generation = 9}, .revision = 2},
          joining_state(relvo_core::test::full_enrolment(), Checking{1, {1, 2}, {3}}),
          member_state(lean_member())}) {
        const auto bytes = must(state.to_bytes());
        // The lengths run from 0 to one short of the whole, so the complete state, which does
        // read, is left out.
        for (std::size_t n = 0; n < bytes.size(); ++n)
            ASSERT_FALSE(SavedState::from_bytes(crypto::ByteView(bytes).first(n))) << n;
    }
}

TEST(SavedState, MemberReaderErrors) {
    const auto& c = chain();
    // A proof about a fork at another parent.
    auto other = member_of(c, 4, 1, 3);
    const auto sibling = relvo_core::test::child_certificate(c.ids[1], 0x55);
    other.fork = relvo_core::forks::Fork{c.ids[1], c.ids[2],
                                         relvo_core::test::id_of(sibling.child_public_state())};
    // The proof is attached while the fork is still right, and the parent is moved only
    // afterwards. In the other order with_fork_proof would be handed a proof that doesn't fit its
    // fork.
    other = must(other.with_fork_proof({sibling}));
    other.fork->parent = c.ids[0];
    EXPECT_EQ(error_of(SavedState::from_bytes(raw_member_bytes(other))),
              state_text("the evidence isn't for this fork"));

    // The registrations made here share one room key and differ in id and push bytes, so a refusal
    // can't come from a difference in the key.
    auto reg = [](std::uint8_t id, std::uint8_t push) {
        Registration r{.id = {},
                       .room_key = key33(1),
                       .push_first = {push},
                       .push_second = {push},
                       .status = 1};
        r.id.fill(id);
        return r;
    };
    // The writer sorts; equal ids stay equal and the reader refuses them.
    auto twins = member_of(c, 4, 1, 3);
    // The differing push bytes show that equal ids alone are enough for the refusal; the two
    // entries needn't be copies of each other.
    twins.registrations = {reg(1, 1), reg(1, 2)};
    EXPECT_EQ(error_of(SavedState::from_bytes(raw_member_bytes(twins))),
              malformed_text("wake registrations out of order"));
    // Three identities read, and the check refuses them.
    auto three = member_of(c, 4, 1, 3);
    // The ids ascend, so the reader's order rule is met and the refusal comes from the check.
    // Three registrations under different room keys are accepted in
    // RegistrationsAreWrittenInIdOrder.
    three.registrations = {reg(1, 1), reg(2, 2), reg(3, 3)};
    EXPECT_EQ(error_of(SavedState::from_bytes(raw_member_bytes(three))),
              state_text("wake registrations repeat"));

    // Flags, tags and counts, each at its place in a valid member's bytes.
    const auto good = raw_member_bytes(member_of(c, 4, 1, 3));
    // The unchanged bytes must read, or the errors below could come from something other than the
    // one byte each case changes.
    ASSERT_TRUE(SavedState::from_bytes(good));
    // The flag that says whether a commitment follows is byte 82: 10 bytes of header, then 72
    // bytes of fixed member fields. With no commitment the next flag is byte 83, and the one after
    // it stands 32 bytes further on, at byte 116.
    const std::size_t commitment_flag = 10 + 8 + 64;
    // Each call starts from a new copy of the good bytes, so changes don't add up from one case to
    // the next.
    auto set = [&](std::size_t at, std::uint8_t v) {
        auto b = good;
        b[at] = v;
        return b;
    };
    EXPECT_EQ(error_of(SavedState::from_bytes(set(commitment_flag, 2))), malformed_text("a flag"));
    EXPECT_EQ(error_of(SavedState::from_bytes(set(commitment_flag + 1, 2))),
              malformed_text("a flag"));
    EXPECT_EQ(error_of(SavedState::from_bytes(set(commitment_flag + 2 + 32, 2))),
              malformed_text("a flag"));
    // The tail: checking flag, fork tag, retiring count, registration count
    // and the book's three counts.
    const std::size_t tail = good.size() - 7;
    EXPECT_EQ(error_of(SavedState::from_bytes(set(tail, 2))), malformed_text("a flag"));
    EXPECT_EQ(error_of(SavedState::from_bytes(set(tail + 1, 3))), malformed_text("a fork's tag"));
    EXPECT_EQ(error_of(SavedState::from_bytes(set(tail + 2, 2))),
              malformed_text("too many retiring generations"));
    // No registrations follow the changed count, yet the error isn't a truncation: the count is
    // refused before the first entry is read.
    EXPECT_EQ(error_of(SavedState::from_bytes(set(tail + 3, 131))),
              malformed_text("too many wake registrations"));

    // With a commitment present its fields follow the flag at byte 82: three 32-byte values, then
    // the stage at byte 179 and a flag at byte 180.
    auto commitment = member_of(c, 4, 1, 3);
    commitment.commitment =
        Commitment{c.ids[3], fill32(1), fill32(2), 1, false, std::nullopt, 5, 1};
    auto bytes = raw_member_bytes(commitment);
    bytes[commitment_flag + 1 + 96] = 4;
    EXPECT_EQ(error_of(SavedState::from_bytes(bytes)), malformed_text("unknown stage"));
    // The stage is put back to a known value first, since the reader stops at the first fault and
    // would never reach the flag behind it.
    bytes[commitment_flag + 1 + 96] = 1;
    bytes[commitment_flag + 1 + 97] = 2;
    EXPECT_EQ(error_of(SavedState::from_bytes(bytes)), malformed_text("a flag"));
}

TEST(SavedState, LoadGivesUpWhatCantSurviveARestart) {
    const auto pairing = SavedState{.lifecycle = Pairing{.generation = 6}, .revision = 4};
    // A pairing device has nothing to resume after a restart, so load returns no state at all and
    // names the pairing's generation for wiping.
    auto gone = must(pairing.load(100));
    EXPECT_FALSE(gone.state);
    EXPECT_EQ(gone.wipe, (std::vector<std::uint32_t>{6}));

    const auto joining = joining_state(relvo_core::test::fresh_enrolment(), std::nullopt);
    auto kept = must(joining.load(100));
    EXPECT_EQ(*kept.state, joining);
    EXPECT_TRUE(kept.wipe.empty());

    // prepare returns the changed membership together with the generation it took for the change.
    // That generation is the one load must name once it gives the change up.
    auto [prepared, g] = must(member_of(chain(), 4, 1, 3).prepare(fill32(1), fill32(2), 1000));
    const auto out = member_state(must(prepared.seal_out()));
    // A change whose seal is out is kept for a day, 86,400 seconds from its prepared time.
    // Prepared at 1000, it is still kept at 87,399 and given up at 87,400, so the limit itself
    // counts as late.
    auto early = must(out.load(1000 + 86'399));
    EXPECT_EQ(*early.state, out);
    EXPECT_TRUE(early.wipe.empty());
    auto late = must(out.load(1000 + 86'400));
    ASSERT_TRUE(late.state);
    // Dropping the commitment alters the state, so it gets a new revision. The early load above
    // returned an equal state, with its revision untouched.
    EXPECT_EQ(late.state->revision, out.revision + 1);
    EXPECT_FALSE(late.state->membership()->commitment);
    EXPECT_EQ(late.wipe, (std::vector<std::uint32_t>{g}));

    // Not out: given up at the first start.
    auto quiet = must(member_state(prepared).load(1000));
    EXPECT_FALSE(quiet.state->membership()->commitment);
    // A stored prepared time at the end of the range doesn't wrap round
    // into the past: the change whose seal signature is out is kept.
    auto corrupt = must(out.to_bytes());
    // Despite its name, corrupt holds valid bytes. The extreme time is set on the membership read
    // back from them.
    auto stored = must(SavedState::from_bytes(corrupt));
    auto m = *stored.membership();
    m.commitment->prepared_at = ~std::uint64_t{0} - 100;
    const auto far = member_state(m);
    // The start time of 50 lies long before the stored prepared time, and the state must come back
    // equal, revision included.
    auto kept_far = must(far.load(50));
    EXPECT_EQ(*kept_far.state, far);
    // A retiring generation is wiped on every start.
    auto retiring = must(member_state(retiring_member()).load(1));
    EXPECT_EQ(retiring.wipe, (std::vector<std::uint32_t>{1}));
    // The revision stays at member_state's 7: a wipe can be asked for without a changed state to
    // save.
    EXPECT_EQ(retiring.state->revision, 7u);
}

// ---- a joining device ----

TEST(SavedState, JoiningTransitions) {
    using relvo_core::test::fresh_enrolment;
    // An enrolment starts with its later parts empty, and the transitions fill them one at a time.
    // One that already carries a binding is refused at the start.
    auto filled = fresh_enrolment();
    filled.binding = relvo_core::test::sample_binding();
    EXPECT_EQ(error_of(SavedState::enrolling(filled, 1)),
              state_text("an admission saved for the first time is unfilled"));

    // A device joins in this order: enrolling, bound, set_up, then fence_delivery. Each step
    // returns a new state with the next revision and leaves the one it was called on alone, which
    // is why s1 and s2 can be used again after a refusal.
    const auto s1 = must(SavedState::enrolling(fresh_enrolment(), 1'700'000'000));
    EXPECT_EQ(s1.revision, 1u);
    EXPECT_EQ(std::get<Joining>(s1.lifecycle).generation, 1u);

    auto setup = relvo_core::test::sample_setup();
    // The setup has to repeat the binding signature that bound saves below, because set_up
    // compares the two.
    setup.enrollee_binding_signature = relvo_core::test::sample_binding();
    EXPECT_EQ(error_of(s1.set_up(setup)), state_text("a setup before the binding"));
    EXPECT_EQ(error_of(s1.challenged(fill32(1))),
              state_text("a redelivery request before the binding"));

    const auto s2 = must(s1.bound(relvo_core::test::sample_binding()));
    EXPECT_EQ(s2.revision, 2u);
    EXPECT_EQ(error_of(s2.bound({1})), state_text("the binding is already saved"));
    auto other = setup;
    // One extra byte in the child roster is enough for a refusal, even though the binding
    // signature still matches.
    other.child_roster.push_back(0);
    EXPECT_EQ(error_of(s2.set_up(other)),
              state_text("the setup isn't the one this device confirmed"));
    auto other_binding = setup;
    other_binding.enrollee_binding_signature = crypto::Bytes{1};
    EXPECT_EQ(error_of(s2.set_up(other_binding)),
              state_text("the setup isn't the one this device confirmed"));
    const auto s3 = must(s2.set_up(setup));
    EXPECT_EQ(std::get<Joining>(s3.lifecycle).enrolment.setup, setup);
    EXPECT_EQ(error_of(s3.set_up(setup)), state_text("the setup is already saved"));

    const Checking delivery{3, crypto::Bytes(20, 1), crypto::Bytes(2, 2)};
    const auto s4 = must(s3.fence_delivery(delivery));
    // Fencing the same delivery again is accepted, so a repeated one does no harm, but it still
    // counts as a step and raises the revision.
    const auto s5 = must(s4.fence_delivery(delivery));
    EXPECT_EQ(s5.revision, s4.revision + 1);
    // The leading 3 is the same as in the saved delivery and only the bytes differ. That makes it
    // another delivery, and it can't push out the one being checked.
    EXPECT_EQ(error_of(s5.fence_delivery(Checking{3, {}, {}})),
              state_text("another delivery is still being checked"));
    EXPECT_EQ(error_of(s5.challenged(fill32(1))),
              state_text("a saved delivery is still being checked"));
    // Passing no delivery to with_enrolment ends the check. Only after that is a new challenge
    // accepted.
    const auto cleared =
        must(s5.with_enrolment(std::get<Joining>(s5.lifecycle).enrolment, std::nullopt));
    const auto s6 = must(cleared.challenged(fill32(1)));
    // A later challenge replaces the earlier one, and the time of confirmation stays as it was set
    // in enrolling.
    const auto s7 = must(s6.challenged(fill32(2)));
    EXPECT_EQ(std::get<Joining>(s7.lifecycle).enrolment.challenge, fill32(2));
    EXPECT_EQ(std::get<Joining>(s7.lifecycle).confirmed_at, 1'700'000'000u);

    // A pairing state refuses all five transitions with the same error, whatever the argument.
    const auto pairing = SavedState{.lifecycle = Pairing{.generation = 2}, .revision = 1};
    for (const auto& error :
         {error_of(pairing.bound({1})), error_of(pairing.set_up(setup)),
          error_of(pairing.challenged(fill32(1))), error_of(pairing.fence_delivery(delivery)),
          error_of(pairing.with_enrolment(fresh_enrolment(), std::nullopt))})
        EXPECT_EQ(error, state_text("not a joining device"));
}

TEST(SavedState, AnEnrolmentMustReloadWithinItsCap) {
    using relvo_core::test::fresh_enrolment;
    const auto base = must(SavedState::enrolling(fresh_enrolment(), 1));
    // This measures the enrolment alone, without the state's header, generation or delivery,
    // because the cap applies to those bytes.
    auto size_of = [](const Enrolment& e) {
        relvo_core::wire::Writer w;
        EXPECT_TRUE(e.write(w));
        return w.size();
    };
    // Grown by the setup's child roster to exactly 65,537 bytes.
    auto big = fresh_enrolment();
    // 16,384 is the longest descriptor accepted; the first row below adds one byte and is refused.
    big.recovery_descriptor.assign(16'384, 1);
    big.setup = relvo_core::test::sample_setup(100);
    const std::size_t at_100 = size_of(big);
    // A roster byte adds one byte to the whole, so the roster grows by what is missing. If the
    // size at 100 were 20,000, the roster would become 45,637 bytes long and the total 65,537. The
    // assertion below confirms the sum.
    big.setup = relvo_core::test::sample_setup(100 + 65'537 - at_100);
    ASSERT_EQ(size_of(big), 65'537u);
    EXPECT_EQ(error_of(joining_state(big, std::nullopt).check()),
              malformed_text("an admission is too large"));
    EXPECT_EQ(error_of(joining_state(big, std::nullopt).to_bytes()),
              malformed_text("an admission is too large"));
    EXPECT_EQ(error_of(base.with_enrolment(big, std::nullopt)),
              malformed_text("an admission is too large"));
    // One roster byte less gives 65,536, which is accepted, so the cap is inclusive.
    big.setup = relvo_core::test::sample_setup(100 + 65'536 - at_100);
    EXPECT_TRUE(joining_state(big, std::nullopt).check());

    // The first two rows break the length of a single field. The other two keep within the
    // lengths, but what the reader would return differs from what was saved, so they are refused
    // before they reach the store.
    const std::vector<std::pair<std::function<void(Enrolment&)>, std::string>> rows = {
        {[](Enrolment& e) { e.recovery_descriptor.assign(16'385, 1); },
         malformed_text("field too long")},
        {[](Enrolment& e) { e.binding = crypto::Bytes(81, 1); }, malformed_text("field too long")},
        // An empty signature is written as none, and would come back so.
        {[](Enrolment& e) {
             auto s = relvo_core::test::sample_setup();
             s.enrollee_binding_signature = crypto::Bytes{};
             e.setup = s;
         },
         malformed_text("an admission that wouldn't reload")},
        {[](Enrolment& e) {
             auto s = relvo_core::test::sample_setup();
             s.parent_roster = {key33(3), key33(1)};
             e.setup = s;
         },
         malformed_text("an admission that wouldn't reload")},
    };
    for (const auto& [change, error] : rows) {
        auto e = fresh_enrolment();
        change(e);
        EXPECT_EQ(error_of(base.with_enrolment(e, std::nullopt)), error);
    }
    EXPECT_EQ(
        error_of(
            joining_state(fresh_enrolment(), Checking{1, crypto::Bytes(3'708'650), {}}).check()),
        malformed_text("saved evidence is too large"));
    auto reserved = joining_state(fresh_enrolment(), std::nullopt);
    // The generation is changed directly in the lifecycle, since enrolling always starts a device
    // at generation 1.
    std::get<Joining>(reserved.lifecycle).generation = 0;
    EXPECT_EQ(error_of(reserved.check()), state_text("a reserved generation isn't usable"));
}

TEST(SavedState, EnrolmentReaderErrors) {
    const auto good =
        must(joining_state(relvo_core::test::fresh_enrolment(), std::nullopt).to_bytes());
    // Header 10, generation 4, transcript 4 + 354, hello key 33: the kind.
    const std::size_t kind_at = 10 + 4 + 4 + 354 + 33;
    auto bytes = good;
    bytes[kind_at] = 3;
    EXPECT_EQ(error_of(SavedState::from_bytes(bytes)), malformed_text("an unknown device kind"));
    bytes = good;
    // Byte 18 is the first of the transcript itself, behind the header, the generation and the
    // transcript's 4-byte length.
    bytes[10 + 4 + 4] = 1;  // the admission's version
    EXPECT_EQ(error_of(SavedState::from_bytes(bytes)),
              malformed_text("not an admission transcript"));
    bytes = good;
    bytes[kind_at + 1 + 4 + 100] = 2;  // the binding flag
    EXPECT_EQ(error_of(SavedState::from_bytes(bytes)), malformed_text("a flag"));
}

TEST(SavedState, Enrolled) {
    const auto& c = chain();
    // The list takes the first four states and ends at c.ids[3]. The history has to end at the
    // same room, or the check refuses the member.
    auto rooms = must(
        relvo_core::rooms::RoomList::verified({c.states.begin(), c.states.begin() + 4}, c.ids[3]));
    const auto history = relvo_core::test::history_over(c, 1, 4);
    const auto waiting = joining_state(relvo_core::test::fresh_enrolment(), std::nullopt);
    EXPECT_EQ(error_of(waiting.enrolled(history, rooms, {})),
              state_text("only a joining device with its delivery saved"));
    // Fencing a delivery is what allows enrolled to go ahead; the same state without it was
    // refused just above.
    const auto delivered = must(waiting.fence_delivery(Checking{3, {1}, {}}));
    const auto member = must(delivered.enrolled(history, rooms, {}));
    EXPECT_EQ(member.revision, delivered.revision + 1);
    const auto& m = *member.membership();
    EXPECT_EQ(m.active, c.ids[3]);
    EXPECT_EQ(m.newest, c.ids[3]);
    // The live room is c.ids[1], the floor the history starts from, and not the newest room. It
    // starts out unconfirmed.
    EXPECT_EQ(m.live_room, c.ids[1]);
    EXPECT_FALSE(m.live_confirmed);
    EXPECT_EQ(m.active_generation, 1u);
    // The joining device's generation 1 becomes the active one, so the next to hand out is 2.
    EXPECT_EQ(m.next_generation, 2u);
    EXPECT_EQ(m.history, history);
    EXPECT_FALSE(m.checking);
    // The new state is a member, so enrolling it a second time is refused like any state that
    // isn't joining.
    EXPECT_EQ(error_of(member.enrolled(history, rooms, {})),
              state_text("only a joining device with its delivery saved"));
    // A history that doesn't run to the room list's end is refused by the check.
    EXPECT_EQ(error_of(delivered.enrolled(relvo_core::test::history_over(c, 1, 3), rooms, {})),
              state_text("the history doesn't run from the floor to the newest seen"));
}

// ---- the host's store ----

relvo_core::activate::Material activate_material(std::uint8_t v) {
    // The same value fills all the parts, so a test can tell from the bytes which run stored the
    // material.
    return {crypto::SecretBytes(crypto::Bytes(40, v)), crypto::Bytes(5, v), {crypto::Bytes(3, v)}};
}

// A run that fails anywhere leaves the state and the material it found,
// and what it found still reads and loads.
TEST(InMemoryPlatform, ARunLandsWholeOrNotAtAll) {
    relvo_core::host::InMemoryPlatform platform;
    const auto before = member_state(member_of(chain(), 4, 1, 2));
    {
        std::vector<ledger::Write> writes;
        writes.emplace_back(ledger::File{2, activate_material(2)});
        writes.emplace_back(ledger::Save{before});
        ASSERT_TRUE(platform.run(std::move(writes)));
    }
    // The bytes are copied before any failing run, so the comparisons below are made against what
    // was stored and not against the platform's current contents.
    const auto stored_bytes = *platform.state_bytes();
    auto [reserved, g] = must(before.membership()->reserve(chain().ids[3]));
    const auto after = member_state(reserved, before.revision + 1);

    // The run has two writes, so the points stand for a failure before the first, between the two
    // and after the second. Even with both done, a run that fails must leave nothing behind.
    for (std::size_t point = 0; point <= 2; ++point) {
        // The failure applies to the next run only, so it is set again on each pass, and the run
        // after the loop goes through.
        platform.fail_next_run_after(point);
        std::vector<ledger::Write> writes;
        writes.emplace_back(ledger::File{g, activate_material(3)});
        writes.emplace_back(ledger::Save{after});
        EXPECT_EQ(error_of(platform.run(std::move(writes))),
                  state_text("the store failed a write"));
        EXPECT_EQ(*platform.state_bytes(), stored_bytes) << point;
        // Only the material of generation 2 may be there; a second entry would be the one the
        // failed run filed under g.
        ASSERT_EQ(platform.material().size(), 1u) << point;
        auto loaded = must(platform.load());
        EXPECT_EQ(*loaded.state, before);
        EXPECT_TRUE(loaded.state->load(0));
        EXPECT_TRUE(loaded.material.contains(2));
    }

    std::vector<ledger::Write> writes;
    writes.emplace_back(ledger::File{g, activate_material(3)});
    writes.emplace_back(ledger::Save{after});
    // Generation 99 was never filed. Forgetting it isn't an error, so a wipe can be repeated
    // without making the run fail.
    writes.emplace_back(ledger::Forget{99});
    ASSERT_TRUE(platform.run(std::move(writes)));
    auto loaded = must(platform.load());
    EXPECT_EQ(*loaded.state, after);
    ASSERT_TRUE(loaded.material.contains(g));
    EXPECT_TRUE(loaded.material.at(g).share.equals(crypto::Bytes(40, 3)));

    // A state that doesn't write fails the whole run.
    auto broken = after;
    // The newest room no longer matches the end of the history, so the state fails its check when
    // it is written.
    std::get<Member>(broken.lifecycle).membership.newest = fill32(1);
    std::vector<ledger::Write> bad;
    // The Forget stands before the Save that fails. A store that applied writes one by one would
    // already have lost generation 2 by then.
    bad.emplace_back(ledger::Forget{2});
    bad.emplace_back(ledger::Save{broken});
    EXPECT_FALSE(platform.run(std::move(bad)));
    EXPECT_TRUE(platform.material().contains(2));
    EXPECT_EQ(*must(platform.load()).state, after);
}

TEST(InMemoryPlatform, NothingStoredLoadsAsNone) {
    relvo_core::host::InMemoryPlatform platform;
    // An empty store is a successful load with no state, so a first start can be told from a
    // failed read.
    auto loaded = must(platform.load());
    EXPECT_FALSE(loaded.state);
    EXPECT_TRUE(loaded.material.empty());
}

}  // namespace

// ---- the fuzzer's seeds ----

namespace {

TEST(FuzzCorpus, SavedState) {
    // A replay that finds no seeds returns 0 and fails here, so an empty corpus can't pass
    // unnoticed.
    EXPECT_GT(brevant_fuzz::replay_corpus("saved_state", brevant_fuzz::check_saved_state), 0u);
    // Seeds of every lifecycle read, so the fuzzer starts on the accepting
    // paths.
    EXPECT_GE(brevant_fuzz::accepted_seeds("saved_state",
                                           [](const crypto::Bytes& seed) {
                                               // A seed counts as accepted when the whole of it
                                               // reads as a saved state and passes the check; at
                                               // least five have to.
                                               return SavedState::from_bytes(seed).has_value();
                                           }),
              5u);
}

}  // namespace
