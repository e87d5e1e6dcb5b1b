// The checks on a proposed child: the authorization-set check with its
// contributor-preservation wall, the enrollment bindings and the
// substitution binding hash, the child state's shape, and a forward-share
// package against its manifest entry and the recovery target it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "pelu_sessions/sessions/reconfigure_group/child_state_validators.hpp"
#include "pelu_sessions/sessions/reconfigure_group/input_validators.hpp"
#include "pelu_sessions/sessions/reconfigure_group/reviewed_enrollment.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "reconfigure_fixture.hpp"
#include "recovery_fixture.hpp"

namespace pelu_sessions::test::reconfigure {
namespace {

using namespace sessions::reconfigure_group;
using pelu_types::error::ValidationContext;
using sessions::RankedKey;

// Rows that should be accepted carry this in their error column, so accepted and refused cases go
// through the same equality comparison against fields_of. Three fields stay empty because no
// refusal names a party, an expected value or a found one.
const ValidationContext kPasses{"<ok>", "", std::nullopt, std::nullopt, std::nullopt};

// "{[…], […]}": keys in ascending order, as the wall prints a set.
std::string key_set(std::vector<AuthKey> keys) {
    // The vector arrived by value, so sorting it leaves the caller's list alone, and rows can name
    // their keys in whatever order reads best.
    std::sort(keys.begin(), keys.end());
    std::string out = "{";
    // The separator goes in front of each key but the first, so one key gives "{[…]}" with no
    // comma and an empty list gives "{}".
    for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + decimal(keys[i]);
    return out + "}";
}

// Parent members A, B, C, D at ranks 0, 0, 1, 0, of whom A and B ran the
// refresh (threshold 2) and A is this device; newcomers N and M; S belongs
// to no roster. The plain change keeps A, B and C, retires D and admits N;
// the substitution puts N in B's slot and keeps A, C and D.
struct Roster {
    // Declared before the references below because default member initialisers run in declaration
    // order and A to S bind to elements of this vector. It must not be resized afterwards, and a
    // copied Roster would still refer to the members of the one it was copied from.
    std::vector<Member> m = members(7, 71);
    const Member& A = m[0];
    const Member& B = m[1];
    const Member& C = m[2];
    const Member& D = m[3];
    const Member& N = m[4];
    const Member& M = m[5];
    const Member& S = m[6];
    // An identity that left in some earlier change, so it belongs to none of the seven members.
    // The accepted checks pass it in as an existing tombstone and expect it to be carried forward
    // beside the newly retired one.
    cs::LogicalIdentityId earlier_leaver = cs::LogicalIdentityId(crypto::sha256("left before"));

    // The split-partial key type matters here: its fingerprint is the one that agrees with the map
    // from fingerprints(). Building the same member with the self-held type gives a different
    // fingerprint, which the row about another recovery key relies on.
    cs::ChildParticipant preserved(const Member& who, std::uint8_t rank) const {
        return own_key_member(who.auth_key, rank, cs::kSplitPartialRecoveryKeyType);
    }
    // The recovery data is seeded from a byte of the member's own key, so repeated calls for one
    // member use the same seed. The binding is the hash of a fixed word, tied to no parent or
    // member; the authorization-set check accepts it, as the enrollment bindings are validated by
    // a separate function.
    cs::ChildParticipant fresh(const Member& who, std::uint8_t rank) const {
        return must(cs::ChildParticipant::create(
            who.auth_key, std::string(cs::kSplitPartialRecoveryKeyType),
            RecoveryData(who, 40 + who.auth_key[5]).encode(), rank, cs::MembershipKind::New,
            crypto::sha256("binding")));
    }
    // Ranks matter to several rows: C is the one parent member at rank 1, so moving C to rank 0 is
    // a rank substitution, and a successor for B has to take rank 0.
    std::vector<RankedKey> parent_roster() const {
        return {{A.auth_key, 0}, {B.auth_key, 0}, {C.auth_key, 1}, {D.auth_key, 0}};
    }
    // Builds the parent's entries with the self-held type, although preserved() uses the
    // split-partial type for the child. The plain change is accepted with that pairing, while a
    // child entry for C left self-held is refused, so the map does not simply repeat the
    // fingerprint of each entry as built here.
    ParentRecoveryKeyFingerprintMap fingerprints() const {
        std::vector<cs::ChildParticipant> parent;
        std::vector<AuthKey> keys;
        for (const auto& [key, rank] : parent_roster()) {
            // Both vectors grow together, so the key and the participant at one index describe the
            // same parent member.
            parent.push_back(own_key_member(key, rank, cs::kSelfHeldRecoveryKeyType));
            keys.push_back(key);
        }
        return must(parent_recovery_key_fingerprint_map(keys, parent));
    }
};

// The arguments of the authorization-set check, each open to change.
struct Check {
    // The fields stand in the order in which plain_change lists its values. That is positional
    // aggregate initialisation, so a field moved or inserted here has to be moved or inserted
    // there as well.
    std::vector<RankedKey> parent;
    std::uint16_t threshold = 2;
    std::uint32_t epoch = kEpoch;
    // Says whether the parent share carries party ranks. Since the rosters here contain a rank 1
    // member, setting it to false is enough to get the whole change refused.
    bool ranked_share = true;
    AuthKey own{};
    std::vector<AuthKey> contributors;
    std::vector<cs::ChildParticipant> child;
    // Keyed by logical identity and not by auth key, so a row that reads or erases an entry first
    // derives the identity from the member's key.
    ParentRecoveryKeyFingerprintMap fingerprints;
    std::vector<cs::LogicalIdentityId> tombstones;
    // Empty for an ordinary change. When set, it names the contributor being retired and the new
    // identity taking that slot, which switches on the stricter substitution rules.
    std::optional<SubstitutionPairing> substitution;

    // Passes the fields through untouched, so what a row changes is exactly what the validator
    // sees.
    pelu_types::error::Result<AuthorizationSetOutcome> run() const {
        return validate_preparation_child_participants_for_authorization_set(
            parent, threshold, epoch, ranked_share, own, contributors, child, fingerprints,
            tombstones, substitution);
    }
};

// The accepted baseline: contributors A and B both stay, D is the parent member left out, and N is
// the one newcomer. C sits at index 2 of the child list, which the rows that replace child[2]
// depend on.
Check plain_change(const Roster& r) {
    return Check{r.parent_roster(),
                 2,
                 kEpoch,
                 true,
                 r.A.auth_key,
                 {r.A.auth_key, r.B.auth_key},
                 {r.preserved(r.A, 0), r.preserved(r.B, 0), r.preserved(r.C, 1), r.fresh(r.N, 0)},
                 r.fingerprints(),
                 {r.earlier_leaver},
                 std::nullopt};
}

// Starts from the plain change, so threshold, epoch, contributors, fingerprints and tombstones are
// shared. Contributor B is now absent from the child and D returns, which is acceptable because of
// the pairing. N sits at index 3, the position the successor rows overwrite.
Check substitution(const Roster& r) {
    auto c = plain_change(r);
    c.child = {r.preserved(r.A, 0), r.preserved(r.C, 1), r.preserved(r.D, 0), r.fresh(r.N, 0)};
    c.substitution = must(SubstitutionPairing::create(r.B.auth_key, r.N.auth_key));
    return c;
}

// Retired means a parent member with no place in the child: {A, B, C, D} without {A, B, C} leaves
// D, and without {A, C, D} leaves B. The successor's tombstones are the parent's tombstones plus
// those retired, in ascending identity order, which is why the expected list is sorted before
// comparing.
TEST(AuthorizationSet, RetiresTheMembersLeftOutAndTombstonesThem) {
    const Roster r;
    auto id = [](const Member& who) { return cs::LogicalIdentityId::derive(who.auth_key); };
    auto sorted = [](std::vector<cs::LogicalIdentityId> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    auto plain = plain_change(r).run();
    ASSERT_TRUE(plain) << plain.error().to_string();
    EXPECT_EQ(plain->retired_logical_ids, std::vector{id(r.D)});
    EXPECT_EQ(plain->successor_tombstones, sorted({id(r.D), r.earlier_leaver}));
    auto substituted = substitution(r).run();
    ASSERT_TRUE(substituted) << substituted.error().to_string();
    EXPECT_EQ(substituted->retired_logical_ids, std::vector{id(r.B)});
    EXPECT_EQ(substituted->successor_tombstones, sorted({id(r.B), r.earlier_leaver}));
}

// One row per rule, all five fields exact.
TEST(AuthorizationSet, OneRowPerRule) {
    // Both base checks built from this roster are accepted in the test above, so a refusal in a
    // row comes from what that row changed. The row lambdas capture the roster by reference, and
    // it outlives the table.
    const Roster r;
    auto hex = [](const Member& who) { return cs::hex_prefix(who.auth_key); };
    auto refused = [](std::string context, std::string message, std::optional<std::string> party,
                      std::string expected, std::string got) {
        return ValidationContext{std::move(context), std::move(message), std::move(party),
                                 std::move(expected), std::move(got)};
    };
    // Takes the check by value and returns the altered copy, so plain and sub stay as they are for
    // the following rows, and a row states just its difference from the base.
    auto changed = [](Check c, const std::function<void(Check&)>& change) {
        change(c);
        return c;
    };
    const Check plain = plain_change(r);
    const Check sub = substitution(r);
    const std::string wall = "child_participants";

    struct Case {
        const char* name;
        Check check;
        ValidationContext error;
    };
    // The first row reverses the parent roster and still passes, so input order is not a rule. The
    // second makes B this device in a substitution that retires B: the member being replaced may
    // itself take part. Contrast the later row where this device is D in a plain change, which is
    // refused. In the threshold row, four child members can never make up a signer set of five.
    const Case cases[] = {
        {"parent roster out of order",
         changed(plain, [](Check& c) { std::reverse(c.parent.begin(), c.parent.end()); }), kPasses},
        {"this device is the substituted member",
         changed(sub, [&](Check& c) { c.own = r.B.auth_key; }), kPasses},
        {"epoch 0", changed(plain, [](Check& c) { c.epoch = 0; }),
         refused("refreshed_key_share",
                 "reconfiguration preparation requires a refreshed parent share at epoch > 0",
                 hex(r.A), "group_epoch > 0", "0")},
        {"ranks from a share without any", changed(plain, [](Check& c) { c.ranked_share = false; }),
         refused("party_ranks", "hierarchical child topology requires a rank-bearing parent share",
                 hex(r.A), "parent share carries party ranks", "no rank map")},
        {"no signer set reaches the threshold", changed(plain, [](Check& c) { c.threshold = 5; }),
         refused(wall, "child topology has no Birkhoff-admissible signer set", std::nullopt,
                 "at least one accepted signer set", "none")},
        {"parent key twice",
         changed(plain,
                 [&](Check& c) {
                     // B now appears twice with the same rank. The reversed roster passes, so it
                     // is the repetition that causes this refusal, even though the message also
                     // speaks of unsorted keys.
                     c.parent.push_back({r.B.auth_key, 0});
                 }),
         refused("parent_auth_keys", "parent_auth_keys must be strictly sorted and unique",
                 std::nullopt, "strictly sorted unique auth keys", "duplicate or unsorted")},
        {"contributor outside the parent",
         changed(plain,
                 [&](Check& c) {
                     // S belongs to neither parent nor child. The refusal names the contributor
                     // list's stranger and comes under the parent keys, ahead of the wall, which
                     // would otherwise also find S absent from the child.
                     c.contributors = {r.A.auth_key, r.S.auth_key};
                 }),
         refused("parent_auth_keys", "refreshed contributor is not present in the parent roster",
                 hex(r.S), "parent roster member", "non-member contributor")},
        {"parent member marked new",
         changed(plain, [&](Check& c) { c.child.push_back(r.fresh(r.D, 0)); }),
         refused(wall, "new child identity is already present in the parent roster", hex(r.D),
                 "non-parent auth key", "parent auth key marked new")},
        {"stranger marked preserved",
         changed(plain, [&](Check& c) { c.child.push_back(r.preserved(r.S, 0)); }),
         refused(wall, "preserved child identity is not present in the parent roster", hex(r.S),
                 "parent roster member", "non-parent preserved identity")},
        {"preserved member changes rank",
         changed(plain, [&](Check& c) { c.child[2] = r.preserved(r.C, 0); }),
         refused(wall,
                 "preserved child rank does not match the pre-refresh parent roster rank (rank "
                 "substitution)",
                 hex(r.C), "1", "0")},
        {"preserved member without a parent recovery key",
         changed(
             plain,
             [&](Check& c) { c.fingerprints.erase(cs::LogicalIdentityId::derive(r.B.auth_key)); }),
         refused(wall, "preserved child identity is missing from parent recovery-key context",
                 hex(r.B), "parent recovery-key fingerprint", "missing")},
        {"preserved member with another recovery key",
         changed(plain,
                 [&](Check& c) {
                     // Same key and same rank as before, with just the recovery key type changed,
                     // so the identity and rank rules still hold and the fingerprint comparison is
                     // what refuses it.
                     c.child[2] = own_key_member(r.C.auth_key, 1, cs::kSelfHeldRecoveryKeyType);
                 }),
         refused(wall, "preserved child recovery key does not match the certified parent state",
                 hex(r.C),
                 cs::hex_prefix(plain.fingerprints.at(cs::LogicalIdentityId::derive(r.C.auth_key))),
                 cs::hex_prefix(own_key_member(r.C.auth_key, 1, cs::kSelfHeldRecoveryKeyType)
                                    .recovery_key_fingerprint()))},
        {"contributor retired",
         changed(plain,
                 [&](Check& c) {
                     // This is the same child list that the substitution uses, but without a
                     // pairing. Contributors {A, B} are compared with the preserved members {A, C,
                     // D}; B is absent, so the wall holds. It shows that the pairing, and not the
                     // roster, is what lets a contributor leave.
                     c.child = {r.preserved(r.A, 0), r.preserved(r.C, 1), r.preserved(r.D, 0),
                                r.fresh(r.N, 0)};
                 }),
         refused(wall, "every threshold contributor must remain preserved in the child roster",
                 std::nullopt, key_set({r.A.auth_key, r.B.auth_key}),
                 key_set({r.A.auth_key, r.C.auth_key, r.D.auth_key}))},
        {"this device left out", changed(plain, [&](Check& c) { c.own = r.D.auth_key; }),
         refused(wall, "local parent identity must remain preserved in the child roster", hex(r.D),
                 "own_auth_key preserved", "missing")},
        {"parent tombstone twice",
         changed(plain, [&](Check& c) { c.tombstones.push_back(r.earlier_leaver); }),
         refused("parent_tombstoned_logical_ids", "parent tombstones must be unique", std::nullopt,
                 "unique parent tombstones", "duplicate parent tombstone")},
        {"substituted slot is no contributor",
         changed(plain,
                 [&](Check& c) {
                     // The child is still the plain one, where D really is retired and N really is
                     // new, so the pairing describes the change correctly. It fails because D is
                     // not among contributors {A, B} and so gave no share towards the
                     // authorization.
                     c.substitution = must(SubstitutionPairing::create(r.D.auth_key, r.N.auth_key));
                 }),
         refused("substitution",
                 "the substituted slot must be a threshold contributor: its share is the "
                 "authorization",
                 hex(r.D), "retired slot among the contributors", "absent")},
        {"another contributor left out too",
         changed(sub,
                 [&](Check& c) {
                     // A is dropped along with B, so the contributors lost are {A, B} where just
                     // {B} is allowed. A is also this device, yet the wall's refusal is the one
                     // reported, so that rule comes before the one about the local identity.
                     c.child = {r.preserved(r.C, 1), r.preserved(r.D, 0), r.fresh(r.N, 0)};
                 }),
         refused(wall,
                 "a substitution opens the contributor-preservation wall for exactly the "
                 "substituted slot",
                 hex(r.B), key_set({r.B.auth_key}), key_set({r.A.auth_key, r.B.auth_key}))},
        {"successor already a parent member",
         changed(sub,
                 [&](Check& c) {
                     // The child keeps D and admits M so that there is still exactly one new
                     // member. M is not the pairing's successor either, but the expected error is
                     // about D already being a parent member, which fixes the order of those two
                     // rules.
                     c.child = {r.preserved(r.A, 0), r.preserved(r.C, 1), r.preserved(r.D, 0),
                                r.fresh(r.M, 0)};
                     c.substitution = must(SubstitutionPairing::create(r.B.auth_key, r.D.auth_key));
                 }),
         refused("substitution",
                 "substitution successor identity already exists in the parent roster", hex(r.D),
                 "non-parent successor identity", "parent identity")},
        {"another parent member retired too",
         changed(sub,
                 [&](Check& c) {
                     // Leaves out D as well as B. D is no contributor, so the contributor part of
                     // the wall is satisfied; the full retired set {B, D} is then compared with
                     // {B} and refused.
                     c.child = {r.preserved(r.A, 0), r.preserved(r.C, 1), r.fresh(r.N, 0)};
                 }),
         refused(wall, "a substitution edge retires exactly the substituted slot", hex(r.B),
                 key_set({r.B.auth_key}), key_set({r.B.auth_key, r.D.auth_key}))},
        {"two new members", changed(sub, [&](Check& c) { c.child.push_back(r.fresh(r.M, 0)); }),
         refused(wall, "a substitution edge admits exactly one new member: the successor",
                 std::nullopt, "1", "2")},
        {"someone else in the slot", changed(sub, [&](Check& c) { c.child[3] = r.fresh(r.M, 0); }),
         refused(wall, "the substitution successor must be the pairing's new identity", hex(r.M),
                 hex(r.N), hex(r.M))},
        {"successor at another rank", changed(sub, [&](Check& c) { c.child[3] = r.fresh(r.N, 1); }),
         refused(wall, "the substitution successor must re-occupy the substituted slot's rank",
                 hex(r.N), "ShareRank(0)", "ShareRank(1)")},
    };
    // The row's name is printed on failure, as the compared contexts alone may not tell which row
    // they came from.
    for (const auto& c : cases) EXPECT_EQ(fields_of(c.check.run()), c.error) << c.name;

    // The authorization-set check has already required every contributor to
    // be a parent member; the wall on its own still refuses a substituted
    // slot outside the parent roster.
    const std::vector<RankedKey> without_b{{r.A.auth_key, 0}, {r.C.auth_key, 1}, {r.D.auth_key, 0}};
    // B is still listed as a contributor and named by the pairing, but the roster passed in lacks
    // B. The remaining arguments fit the accepted substitution, so the refusal comes from that
    // absence alone.
    EXPECT_EQ(fields_of(validate_contributor_preservation_wall(
                  without_b, sub.contributors, sub.child,
                  {r.A.auth_key, r.C.auth_key, r.D.auth_key}, sub.substitution)),
              refused("substitution", "substituted identity is not a parent participant", hex(r.B),
                      "parent roster identity", "non-parent identity"));
}

TEST(AuthorizationSet, SomeChildMemberMustHoldASigningShare) {
    const Roster r;
    const ValidationContext refusal{
        "child_participants",
        "reconfigured topology must retain at least one signing/admin share (rank 0); an "
        "all-recovery-share roster is rank-deficient and could never sign",
        std::nullopt, "at least one rank-0 signing/admin share", "zero rank-0 shares"};
    // C and N both hold rank 1, so the count of rank 0 shares is zero despite two members being
    // present.
    const std::vector<cs::ChildParticipant> recovery_only{r.preserved(r.C, 1), r.fresh(r.N, 1)};
    EXPECT_EQ(fields_of(validate_child_roster_has_signing_share(recovery_only)), refusal);
    // An empty roster has no rank 0 share either and gets the same refusal, not a pass for want of
    // members to object to.
    EXPECT_EQ(fields_of(validate_child_roster_has_signing_share({})), refusal);
    EXPECT_TRUE(validate_child_roster_has_signing_share(plain_change(r).child));
}

// Computed with Python's hashlib over the layout of the substitution
// binding: sha256(tag + b"".join(len(p).to_bytes(8, "big") + p for p in
// [parent, new_key, b"ve-capsule-secp256k1-v1",
//  b"ve-capsule-secp256k1-recovery-v1", recovery_public_key, bytes([1]),
//  retired_key])), tag = b"pelu/reconfigure-group/substitution-binding/v2",
// with the inputs this test builds: parent = sha256(b"substitution
// parent"), the two members' keys and the successor's recovery public data
// (their hex was printed once and fed to the script; the data hashes to the
// SHA-256 asserted below, so a change of the fixture shows as such).
constexpr std::string_view kSubstitutionBindingFromPython =
    "f10a138e013a03d0e6be8fd76bab86beb4c0f962fdb666567441ed62dec89823";
constexpr std::string_view kRecoveryPublicKeyDigest =
    "07f4e96aeeb7be5868118b92f335b0c00f5ccbf79a9d63330fb8e15dca9acb9f";

TEST(SubstitutionBinding, IsTheFramedHashOfItsSevenParts) {
    const auto m = members(2, 83);
    const auto& retired = m[0];
    const auto& successor = m[1];
    const cs::StateId parent(crypto::sha256("substitution parent"));
    const auto data = RecoveryData(successor, 21).encode();
    // The arguments are in a different order from the hashed parts, and the construction name and
    // key type are not passed at all, since the function supplies them. Each part is framed by an
    // eight-byte big-endian length: rank 1 becomes seven zero bytes, 01, then 01, and a 32-byte
    // part takes 40 bytes. The tag in front has no length.
    auto hash = reconfigure_group_substitution_binding_hash(parent, successor.auth_key, data, 1,
                                                            retired.auth_key);
    ASSERT_TRUE(hash) << hash.error().to_string();
    // Checked apart from the binding to tell two failures from each other. If this one holds and
    // the next fails, the recovery data is as it was and the cause lies in the binding's layout or
    // in another input, such as the member keys.
    EXPECT_EQ(crypto::to_hex(crypto::sha256(data)), kRecoveryPublicKeyDigest);
    EXPECT_EQ(crypto::to_hex(*hash), kSubstitutionBindingFromPython);

    // The pairing's and the recovery data's own checks come first.
    EXPECT_EQ(reconfigure_group_substitution_binding_hash(parent, retired.auth_key, data, 1,
                                                          retired.auth_key)
                  .error(),
              SubstitutionPairing::create(retired.auth_key, retired.auth_key).error());
    // The expected error is taken from the function that reads the recovery data, so the test
    // requires its refusal to come through unaltered and does not fix the wording here.
    EXPECT_EQ(reconfigure_group_substitution_binding_hash(parent, successor.auth_key,
                                                          crypto::Bytes{0xA0}, 1, retired.auth_key)
                  .error(),
              package_construction_for_recovery_public_data(successor.auth_key, crypto::Bytes{0xA0})
                  .error());
}

TEST(EnrollmentBindings, NewMembersCarryTheBindingTheContributorsRecompute) {
    const Roster r;
    const cs::StateId parent(crypto::sha256("enrollment parent"));
    const auto ve_capsule = PackageConstructionId::VeCapsuleSecp256k1V1;
    // Preserved members pass no binding and new ones must bring theirs. The seed expression is the
    // same one used in the two helpers below, and has to stay so: a binding computed over
    // different recovery data would not match the member that carries it.
    auto capsule_member = [&](const Member& who, std::uint8_t rank, cs::MembershipKind kind,
                              std::optional<crypto::ByteArray<32>> binding) {
        return must(cs::ChildParticipant::create(
            who.auth_key, std::string(cs::kVeCapsuleRecoveryKeyType),
            RecoveryData(who, 60 + who.auth_key[3]).encode(), rank, kind, binding));
    };
    // Hashes an enrollment made of parent, key, construction, recovery data and rank. No replaced
    // member takes part, which is what sets this binding apart from a successor's.
    auto ordinary = [&](const Member& who, std::uint8_t rank) {
        const auto data = RecoveryData(who, 60 + who.auth_key[3]).encode();
        return capsule_member(who, rank, cs::MembershipKind::New,
                              must(must(ReviewedRecoveryEnrollmentV1::create(
                                            parent.bytes(), who.auth_key, ve_capsule, data, rank))
                                       .enrollment_binding_hash()));
    };
    // Adds the replaced member's key to the hash, so the binding holds for one particular slot and
    // not for the newcomer in general.
    auto successor = [&](const Member& who, std::uint8_t rank, const Member& replaced) {
        const auto data = RecoveryData(who, 60 + who.auth_key[3]).encode();
        return capsule_member(who, rank, cs::MembershipKind::New,
                              must(reconfigure_group_substitution_binding_hash(
                                  parent, who.auth_key, data, rank, replaced.auth_key)));
    };
    const auto kept = capsule_member(r.A, 0, cs::MembershipKind::Preserved, std::nullopt);
    const auto pairing = must(SubstitutionPairing::create(r.B.auth_key, r.N.auth_key));

    // Two newcomers at different ranks are accepted when there is no pairing, each with a binding
    // for its own rank. The limit of one new member belongs to substitutions and is not applied by
    // this check.
    EXPECT_TRUE(validate_preparation_enrollment_bindings(
        parent, ve_capsule, std::vector{kept, ordinary(r.N, 0), ordinary(r.M, 1)}, std::nullopt));
    EXPECT_TRUE(validate_preparation_enrollment_bindings(
        parent, ve_capsule, std::vector{kept, successor(r.N, 0, r.B)}, pairing));

    // Both kinds of mismatch give this same message. The difference shows in the last two fields:
    // first the binding recomputed for the situation, then the one the member carries.
    const std::string message =
        "new ve-capsule-secp256k1-v1 child enrollment binding does not match "
        "parent/auth/recovery public data";
    auto binding_of = [](const cs::ChildParticipant& p) {
        return cs::hex_prefix(*p.enrollment_binding_hash());
    };
    // The successor with an ordinary binding, and an ordinary member with a
    // substitution binding.
    const auto n_ordinary = ordinary(r.N, 0);
    // M is bound as a replacement for B but is then presented without a pairing, so the
    // recomputation is the ordinary one and the two hashes differ.
    const auto m_successor = successor(r.M, 0, r.B);
    EXPECT_EQ(fields_of(validate_preparation_enrollment_bindings(
                  parent, ve_capsule, std::vector{kept, n_ordinary}, pairing)),
              (ValidationContext{"enrollment_binding_hash", message, cs::hex_prefix(r.N.auth_key),
                                 binding_of(successor(r.N, 0, r.B)), binding_of(n_ordinary)}));
    EXPECT_EQ(fields_of(validate_preparation_enrollment_bindings(
                  parent, ve_capsule, std::vector{kept, m_successor}, std::nullopt)),
              (ValidationContext{"enrollment_binding_hash", message, cs::hex_prefix(r.M.auth_key),
                                 binding_of(ordinary(r.M, 0)), binding_of(m_successor)}));
    // A binding made for another parent or rank is no binding here.
    EXPECT_FALSE(validate_preparation_enrollment_bindings(
        cs::StateId(crypto::sha256("another parent")), ve_capsule, std::vector{ordinary(r.N, 0)},
        std::nullopt));

    // Under the split-partial construction a substitution is refused before
    // any member is looked at.
    EXPECT_EQ(fields_of(validate_preparation_enrollment_bindings(
                  parent, PackageConstructionId::SplitPartialSecp256k1V1,
                  std::vector{kept, m_successor}, pairing)),
              (ValidationContext{"substitution",
                                 "a substitution ceremony cannot run under the split-partial "
                                 "construction: both require the roster's single New member for "
                                 "different roles",
                                 std::nullopt, "ve-capsule package construction",
                                 "split-partial-secp256k1-v1"}));
}

// The child consists of the real share's members at their own ranks, preserved, plus the newcomer
// N. The public key package comes from the same share, and the first two of its keys act as
// contributors.
TEST(PreparationChildStateShape, BuildsTheStateTheChildWouldBe) {
    const auto& g = keygen_group();
    const Roster r;
    const auto share = share_of(g, 0);
    std::vector<cs::ChildParticipant> child;
    for (const auto& [key, rank] : *share.party_ranks)
        child.push_back(own_key_member(key, rank.value, cs::kSplitPartialRecoveryKeyType));
    child.push_back(r.fresh(r.N, 0));
    const auto package = must(protocol::frost::extract_public_key_package_bytes(share));
    const std::vector<AuthKey> contributors{share.auth_keys[0], share.auth_keys[1]};
    const auto construction = PackageConstructionId::SplitPartialSecp256k1V1;
    EXPECT_TRUE(validate_preparation_child_state_shape(grandparent_id(), share, construction, child,
                                                       {}, {}, package, contributors));
    // The state's own rules speak: a retired member must be tombstoned.
    const std::vector<cs::LogicalIdentityId> retired{cs::LogicalIdentityId::derive(r.D.auth_key)};
    // This call and the accepted one below differ in a single argument: the tombstones are empty
    // here and equal to the retired list there. So the tombstone rule alone decides between them.
    const auto shape = validate_preparation_child_state_shape(
        grandparent_id(), share, construction, child, retired, {}, package, contributors);
    EXPECT_EQ(fields_of(shape).message, "every retired identity must appear in the tombstone set");
    EXPECT_TRUE(validate_preparation_child_state_shape(grandparent_id(), share, construction, child,
                                                       retired, retired, package, contributors));
}

// A ve-capsule child of members X, Y and Z whose package for Z was helped by
// X and Y, the certificate's attesters.
struct PackageCase {
    // The members are initialised in declaration order and each step uses earlier ones: attesters
    // from m, participants from m, package_z from participants, attesters and parent_id, child
    // from package_z, and child_id from child. Reordering the fields would read values before they
    // exist.
    std::vector<Member> m = members(3, 97);
    std::vector<AuthKey> attesters;
    cs::StateId parent_id{crypto::sha256("package parent")};
    std::vector<cs::ChildParticipant> participants;
    cs::ForwardSharePackage package_z;
    cs::ChildPublicState child;
    cs::StateId child_id;

    PackageCase()
        : attesters(sorted({m[0].auth_key, m[1].auth_key})),
          participants(capsule_members()),
          package_z(package_for(2, attesters, crypto::Bytes{7, 7}, cs::StateId{})),
          child(make_child()),
          child_id(must(child.state_id())) {
        // The child's id covers its manifest, the manifest holds the package's hash, and the
        // package names the child's id. The circle is broken by committing a package with a
        // default child id and rebuilding it once the id is known. This works because the package
        // hash does not change with the child id, as the accepted first row of the table below
        // requires.
        package_z = package_for(2, attesters, crypto::Bytes{7, 7}, child_id);
    }

    static std::vector<AuthKey> sorted(std::vector<AuthKey> keys) {
        std::sort(keys.begin(), keys.end());
        return keys;
    }
    std::vector<cs::ChildParticipant> capsule_members() const {
        std::vector<cs::ChildParticipant> out;
        for (std::size_t i = 0; i < m.size(); ++i)
            out.push_back(must(cs::ChildParticipant::create(
                m[i].auth_key, std::string(cs::kVeCapsuleRecoveryKeyType),
                RecoveryData(m[i], 30 + i).encode(), i == 2 ? 1 : 0, cs::MembershipKind::Preserved,
                std::nullopt)));
        return out;
    }
    // Searches by key, so callers can use the index in m whatever the order of the participants.
    // The result is dereferenced without a check for the end, so the index must be 0, 1 or 2. The
    // reference points into participants.
    const cs::ChildParticipant& member(std::size_t i) const {
        return *std::find_if(participants.begin(), participants.end(),
                             [&](const auto& p) { return p.auth_key() == m[i].auth_key; });
    }
    // Makes one fragment per helper, in the order given, and puts a byte of the helper's key into
    // its contents. The caller chooses the helpers, the bundle and the child id separately, so a
    // test can make a package wrong in one respect.
    cs::ForwardSharePackage package_for(std::size_t target, const std::vector<AuthKey>& helpers,
                                        crypto::Bytes auxiliary, const cs::StateId& to) const {
        std::vector<cs::ForwardShareFragment> fragments;
        for (const auto& h : helpers)
            fragments.push_back(must(cs::ForwardShareFragment::new_with_recovery_hint(
                h, crypto::Bytes{1, h[1]}, {}, {})));
        return must(cs::ForwardSharePackage::create(
            member(target).logical_identity_id(), member(target).recovery_key_fingerprint(),
            parent_id, to, std::move(fragments), std::move(auxiliary)));
    }
    // Names the attesters as contributors whoever helped with the package, while the hash comes
    // from the package itself. That makes it possible to commit to a package whose helpers
    // disagree with its entry.
    cs::ChildSharePackageEntry entry_for(std::size_t target,
                                         const cs::ForwardSharePackage& package) const {
        return must(cs::ChildSharePackageEntry::create(member(target).logical_identity_id(),
                                                       member(target).recovery_key_fingerprint(),
                                                       attesters, must(package.package_hash())));
    }
    // Runs while the constructor is still initialising child, so it may read m, attesters,
    // parent_id, participants and package_z but not child or child_id. The entries for X and Y
    // come from packages that are thrown away after hashing; the one for Z is kept for the tests.
    cs::ChildPublicState make_child() const {
        std::vector<cs::ChildSharePackageEntry> entries;
        for (std::size_t i = 0; i < 3; ++i)
            entries.push_back(entry_for(i, i == 2 ? package_z : package_for(i, attesters, {}, {})));
        return must(cs::ChildPublicState::create(
            parent_id, 2, std::nullopt, kEpoch, "ve-capsule-secp256k1-v1", "reconfigure_roster_v1",
            {}, participants, {}, {}, crypto::Bytes{1, 2, 3}, std::move(entries)));
    }
    // Looks the entry up by identity and does not assume that the state keeps its entries in the
    // order they were supplied. The entry exists because make_child adds one for each of the three
    // members.
    const cs::ChildSharePackageEntry& entry_z() const {
        return *std::find_if(child.package_entries().begin(), child.package_entries().end(),
                             [&](const auto& e) {
                                 return e.logical_identity_id() == member(2).logical_identity_id();
                             });
    }
};

TEST(PackageAgainstManifestEntry, OneRowPerRule) {
    const PackageCase p;
    // Every refusal in the table names Z, the entry's identity, even in the row where the package
    // is for Y.
    const std::string party = p.member(2).logical_identity_id().debug_string();
    auto refused = [&](std::string message, std::string expected, std::string got) {
        return ValidationContext{"forward_share_packages", std::move(message), party,
                                 std::move(expected), std::move(got)};
    };
    // Keeps the order it is given, unlike key_set. Sorting here would print the reordered
    // attesters just like the committed ones and hide the very difference that row tests.
    auto debug_keys = [](const std::vector<AuthKey>& keys) {
        std::string out = "[";
        for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + decimal(keys[i]);
        return out + "]";
    };
    const std::vector<AuthKey> reordered{p.attesters[1], p.attesters[0]};
    const cs::StateId elsewhere(crypto::sha256("another child"));
    auto other_fingerprint = p.member(2).recovery_key_fingerprint();
    // Flipping one bit guarantees a fingerprint that differs from the real one and has the same
    // length. Identity, edge, fragments and bundle are copied unchanged into the package below.
    other_fingerprint[0] ^= 1;
    const auto with_other_fingerprint = must(cs::ForwardSharePackage::create(
        p.member(2).logical_identity_id(), other_fingerprint, p.parent_id, p.child_id,
        p.package_z.helper_fragments(), p.package_z.auxiliary_proof_bundle()));
    // Target, helpers and edge are right and just the auxiliary bundle differs, {8} in place of
    // {7, 7}. The row expects a hash mismatch, so the bundle is part of what the manifest commits
    // to.
    const auto other_bundle = p.package_for(2, p.attesters, crypto::Bytes{8}, p.child_id);
    const std::vector<AuthKey> other_helpers =
        PackageCase::sorted({p.m[0].auth_key, p.m[2].auth_key});
    const auto helped_by_others = p.package_for(2, other_helpers, crypto::Bytes{7, 7}, p.child_id);
    // The manifest's own entry would refuse this package by its hash before the helpers were
    // compared. An entry that commits to this very package gets past that step, leaving helpers X
    // and Z against contributors X and Y as the disagreement.
    const auto entry_for_others = p.entry_for(2, helped_by_others);

    struct Case {
        const char* name;
        cs::ForwardSharePackage package;
        cs::ChildSharePackageEntry entry;
        std::vector<AuthKey> attesters;
        ValidationContext error;
    };
    // Swapping the two attesters is refused, so they are compared in order and not as a set. The
    // package for another child needs its own endpoint rule, because the package hash does not
    // reveal a changed child id. The package for Y carries Y's recovery fingerprint too, but the
    // identity is compared first and is what gets reported.
    const Case cases[] = {
        {"the committed package", p.package_z, p.entry_z(), p.attesters, kPasses},
        {"attesters in another order", p.package_z, p.entry_z(), reordered,
         refused("package contributor set must equal the carried certificate attester set",
                 debug_keys(reordered), debug_keys(p.attesters))},
        {"another edge", p.package_for(2, p.attesters, crypto::Bytes{7, 7}, elsewhere), p.entry_z(),
         p.attesters,
         refused("package endpoints do not match the child edge",
                 p.parent_id.debug_string() + " -> " + p.child_id.debug_string(),
                 p.parent_id.debug_string() + " -> " + elsewhere.debug_string())},
        {"another target", p.package_for(1, p.attesters, {}, p.child_id), p.entry_z(), p.attesters,
         refused("package target identity does not match manifest entry", party,
                 p.member(1).logical_identity_id().debug_string())},
        {"another recovery key", with_other_fingerprint, p.entry_z(), p.attesters,
         refused("package recovery-key fingerprint does not match manifest entry",
                 cs::hex_prefix(p.member(2).recovery_key_fingerprint()),
                 cs::hex_prefix(other_fingerprint))},
        {"other contents", other_bundle, p.entry_z(), p.attesters,
         refused("package hash does not match committed manifest hash",
                 cs::hex_prefix(p.entry_z().package_hash()),
                 cs::hex_prefix(must(other_bundle.package_hash())))},
        {"helpers other than the contributors", helped_by_others, entry_for_others, p.attesters,
         refused("package helper set does not match committed contributor set",
                 debug_keys(p.attesters), debug_keys(other_helpers))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            fields_of(validate_package_against_manifest_entry(
                c.package, c.entry, p.child, p.child_id, c.attesters, "forward_share_packages")),
            c.error)
            << c.name;
    }
}

TEST(RecoveryTarget, IsTheCommittedMemberThePackageIsFor) {
    const PackageCase p;
    auto target = validated_recovery_target(p.child, p.package_z, p.child_id, p.attesters);
    ASSERT_TRUE(target) << target.error().to_string();
    // The result is the full participant from the child state, with key, rank and recovery data,
    // and not merely the identity that the package carries.
    EXPECT_EQ(*target, p.member(2));

    // A package for someone the child does not commit.
    const auto stranger = members(1, 5);
    const auto id = cs::LogicalIdentityId::derive(stranger[0].auth_key);
    // Keeps Z's fingerprint, the right edge and the right helpers, and changes the identity. The
    // refusal shows that the entry is looked up by identity and that a familiar fingerprint does
    // not stand in for it. With no entry found, the party named is the package's own target.
    const auto uncommitted = must(
        cs::ForwardSharePackage::create(id, p.member(2).recovery_key_fingerprint(), p.parent_id,
                                        p.child_id, p.package_z.helper_fragments(), {}));
    EXPECT_EQ(fields_of(validated_recovery_target(p.child, uncommitted, p.child_id, p.attesters)),
              (ValidationContext{"forward_share_package",
                                 "target package is not committed by the certified child manifest",
                                 id.debug_string(), "committed package entry", "missing"}));
    // The manifest rules speak under this check's own context.
    const std::vector<AuthKey> reordered{p.attesters[1], p.attesters[0]};
    const auto misordered = validated_recovery_target(p.child, p.package_z, p.child_id, reordered);
    // The table above passes its field name in as an argument, in the plural. Here the recovery
    // check supplies its own, in the singular, while the message stays that of the shared rule.
    EXPECT_EQ(fields_of(misordered).field, "forward_share_package");
    EXPECT_EQ(fields_of(misordered).message,
              "package contributor set must equal the carried certificate attester set");
}

}  // namespace
}  // namespace pelu_sessions::test::reconfigure
