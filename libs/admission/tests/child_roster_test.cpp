// The child roster of an add-signer change: the preserved members of the
// parent, the joining device's reviewed enrollment and the exact CBOR bytes
// the joining device confirms.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "pelu_admission/child_roster.hpp"
#include "pelu_types/session.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "recovery_test_support.hpp"

namespace pelu_admission::test {
namespace {

using namespace pelu_admission::child_roster;
namespace cs = pelu_types::types::certified_state;

// Checks the roster bytes and the refusals of the child_roster functions. Roster supplies a
// three-member parent state and a joining device; the tests turn the state into preserved inputs
// and a reviewed enrollment into a new one, then hand the list to child_participants_cbor. The
// expected bytes come from a small CBOR writer kept here (head, text, bstr, expected_entry), so an
// encoding mistake in the library isn't repeated in the expectation. The refusal tests compare
// whole error strings, so a change of wording breaks them as well. This suffix is shared by the
// rank errors, which differ in what stands before it.
const std::string kRolePolicy =
    " is outside the product role policy (0 = signing/admin share, 1 = recovery share)";

// A member whose recovery public data holds the bytes 0x00 and 0xFF (in its
// activation digest), so the roster shows how both are written.
struct Member : RecoveryMember {
    crypto::Bytes data;
    explicit Member(const std::string& seed) : RecoveryMember(seed) {
        auto d = descriptor();
        d.activation_state_digest[0] = 0x00;
        d.activation_state_digest[1] = 0xFF;
        // Published after the digest is edited; in the other order the two bytes would be missing
        // from the data.
        data = publish(d, auth).value();
    }
};

// ---- an independent writer of the expected roster bytes --------------------

void head(crypto::Bytes& out, std::uint8_t major, std::uint64_t n) {
    // A CBOR head keeps the major type in the top three bits and the count, or a marker for its
    // width, in the low five. Major 5 (map) with n = 8 gives 0xA0 | 8 = 0xA8.
    const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
    // Counts up to 23 fit in the head byte itself; 24 and up need a following byte because 24 and
    // 25 are the width markers.
    if (n < 24) {
        out.push_back(static_cast<std::uint8_t>(m | n));
    } else if (n < 0x100) {
        // One count byte follows: major 0 with n = 0xFF gives 18 FF.
        out.insert(out.end(), {static_cast<std::uint8_t>(m | 24), static_cast<std::uint8_t>(n)});
    } else {
        // ASSERT_LT returns from the function on failure, which works only because head returns
        // void. Nothing is written for such a count.
        ASSERT_LT(n, 0x10000u);
        // Two count bytes follow, high byte first: major 4 with n = 300 gives 99 01 2C.
        out.insert(out.end(), {static_cast<std::uint8_t>(m | 25), static_cast<std::uint8_t>(n >> 8),
                               static_cast<std::uint8_t>(n)});
    }
}
void text(crypto::Bytes& out, std::string_view s) {
    // The count is the string's length in bytes, so "rank" becomes 64 and its four characters.
    head(out, 3, s.size());
    crypto::append(out, crypto::view(s));
}
void bstr(crypto::Bytes& out, crypto::ByteView b) {
    // A 33-byte key is past the short form and starts with 58 21.
    head(out, 2, b.size());
    crypto::append(out, b);
}

// Writes one participant as a CBOR map. The keys go out in the order of the calls, with no
// sorting, so that order is part of the expected bytes. The identity id and the fingerprint come
// from the library, so the comparison covers where and how they are written, not how they are
// derived.
crypto::Bytes expected_entry(const ChildParticipantInput& in) {
    crypto::Bytes out;
    // The pair count must agree with the text/value pairs written below: seven for everyone and an
    // eighth with a binding hash, so the map starts with A7 or A8.
    head(out, 5, in.enrollment_binding_hash ? 8 : 7);
    text(out, "logical_identity_id");
    bstr(out, cs::LogicalIdentityId::derive(in.auth_key).bytes());
    text(out, "auth_key");
    bstr(out, in.auth_key);
    text(out, "recovery_key_type");
    text(out, "ve-capsule-secp256k1-recovery-v1");
    text(out, "recovery_public_key");
    // The recovery data is an array of integers rather than a byte string, so a byte below 24
    // takes one output byte and a larger one takes two.
    head(out, 4, in.recovery_public_data.size());
    for (std::uint8_t b : in.recovery_public_data) head(out, 0, b);
    text(out, "recovery_key_fingerprint");
    bstr(out,
         cs::recovery_key_fingerprint("ve-capsule-secp256k1-recovery-v1", in.recovery_public_data)
             .value());
    text(out, "rank");
    head(out, 0, in.rank);
    text(out, "membership_kind");
    text(out, in.membership == MembershipKind::New ? "new" : "preserved");
    // Without a hash the key is left out altogether; no null is written in its place.
    if (in.enrollment_binding_hash) {
        text(out, "enrollment_binding_hash");
        bstr(out, *in.enrollment_binding_hash);
    }
    return out;
}

// ---- the parent and the change ----------------------------------------------

struct Roster {
    std::vector<Member> parent{Member("p0"), Member("p1"), Member("p2")};
    Member joining{"joining"};
    cs::StateId parent_id{crypto::sha256("parent")};

    cs::ChildPublicState parent_state() const {
        std::vector<cs::ChildParticipant> participants;
        std::vector<Key33> keys;
        // Member 2 gets rank 1 and the other two rank 0, so the preserved members cover both
        // roles.
        for (std::size_t i = 0; i < parent.size(); ++i) {
            participants.push_back(cs::ChildParticipant::create(
                                       parent[i].auth_key(),
                                       std::string(cs::kVeCapsuleRecoveryKeyType), parent[i].data,
                                       i == 2 ? 1 : 0, MembershipKind::Preserved, std::nullopt)
                                       .value());
            keys.push_back(parent[i].auth_key());
        }
        // Sorted so that each package entry below names the two lowest auth keys, whatever order
        // the seeds give.
        std::sort(keys.begin(), keys.end());
        std::vector<cs::ChildSharePackageEntry> entries;
        for (const auto& p : participants)
            entries.push_back(cs::ChildSharePackageEntry::create(
                                  p.logical_identity_id(), p.recovery_key_fingerprint(),
                                  {keys[0], keys[1]}, crypto::sha256("package"))
                                  .value());
        auto state = cs::ChildPublicState::create(
            parent_id, 2, std::nullopt, 4, "ve-capsule-secp256k1-v1", "frost-secp256k1-tr", {},
            participants, {}, {}, crypto::Bytes{1, 2, 3}, entries);
        EXPECT_TRUE(state) << state.error().to_string();
        return state.value();
    }
};

TEST(ChildRoster, PreservedMembersAndTheJoiningDeviceInKeyOrder) {
    const Roster r;
    const auto state = r.parent_state();
    const auto preserved = preserved_participants(state);
    ASSERT_EQ(preserved.size(), 3u);
    // Compares with the state's own participants, position by position, so the test doesn't depend
    // on how the state orders them.
    for (std::size_t i = 0; i < preserved.size(); ++i) {
        const auto& p = state.participants()[i];
        EXPECT_EQ(preserved[i],
                  (ChildParticipantInput{p.recovery_public_key(), MembershipKind::Preserved,
                                         std::nullopt, p.auth_key(), p.rank()}));
    }

    const auto enrollment = reviewed_enrollment(r.parent_id.bytes(), r.joining.auth_key(),
                                                "ve-capsule-secp256k1-v1", r.joining.data, 1)
                                .value();
    EXPECT_EQ(enrollment.binding_context, r.parent_id.bytes());
    const auto joining = new_participant(enrollment).value();
    EXPECT_EQ(joining.membership, MembershipKind::New);
    // The new participant has to carry the hash computed from this very enrollment, which ties the
    // roster entry to what was reviewed.
    EXPECT_EQ(joining.enrollment_binding_hash, enrollment.enrollment_binding_hash().value());
    EXPECT_EQ(joining.rank, 1);

    std::vector<ChildParticipantInput> inputs = preserved;
    // The joining device is appended last without regard to its key; putting it in key order is
    // left to the encoder.
    inputs.push_back(joining);
    const auto bytes = child_participants_cbor(inputs);
    ASSERT_TRUE(bytes) << bytes.error().to_string();

    // The data holds 0x00 and 0xFF, written as the integers 00 and 18 FF.
    ASSERT_NE(std::ranges::find(joining.recovery_public_data, 0x00),
              joining.recovery_public_data.end());
    ASSERT_NE(std::ranges::find(joining.recovery_public_data, 0xFF),
              joining.recovery_public_data.end());
    auto sorted = inputs;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.auth_key < b.auth_key; });
    crypto::Bytes expected;
    head(expected, 4, sorted.size());
    for (const auto& in : sorted) crypto::append(expected, expected_entry(in));
    EXPECT_EQ(crypto::to_hex(*bytes), crypto::to_hex(expected));
    // The digest's raw bytes 58 20 00 FF inside the data come out as the
    // integers 18 58, 18 20, 00 and 18 FF.
    EXPECT_NE(crypto::to_hex(*bytes).find("185818200018ff"), std::string::npos);
    EXPECT_EQ((*bytes)[0], 0x84);
    // Three 7-entry maps and one 8-entry map.
    std::size_t sevens = 0, eights = 0;
    // The conditional picks the counter itself, so the increment lands on either eights or sevens.
    for (const auto& in : sorted) (in.enrollment_binding_hash ? eights : sevens) += 1;
    EXPECT_EQ(sevens, 3u);
    EXPECT_EQ(eights, 1u);

    // The order the inputs come in does not change the bytes.
    std::reverse(inputs.begin(), inputs.end());
    EXPECT_EQ(child_participants_cbor(inputs).value(), *bytes);
    // An empty list still encodes, as an array head with count 0 and nothing after it.
    EXPECT_EQ(crypto::to_hex(child_participants_cbor({}).value()), "80");
}

// Each case spoils one input of an otherwise valid list of four: indexes 0 to 2 are the preserved
// members and 3 is the joining device. Where a message gives a position, it is the index of the
// edited input.
TEST(ChildRoster, RefusesInputsByPosition) {
    const Roster r;
    const auto state = r.parent_state();
    const auto base = preserved_participants(state);
    const auto joining =
        new_participant(reviewed_enrollment(r.parent_id.bytes(), r.joining.auth_key(),
                                            "ve-capsule-secp256k1-v1", r.joining.data, 1)
                            .value())
            .value();

    struct Case {
        const char* name;
        std::function<void(std::vector<ChildParticipantInput>&)> edit;
        std::string error;
    };
    // The data in the third case is valid in itself but belongs to the joining device, so the
    // refusal is about the identity and names the member at index 0 whose auth key it was paired
    // with.
    const Case cases[] = {
        {"rank 2 at position 3", [](auto& v) { v[3].rank = 2; },
         "validation error (participants): participants[3].rank 2" + kRolePolicy},
        {"no bundle at position 1", [](auto& v) { v[1].recovery_public_data = {0xA0}; },
         "validation error (participants): participants[1].recovery_public_data must be "
         "validated ve-capsule-secp256k1-v1 recovery public data"},
        {"another member's data", [&](auto& v) { v[0].recovery_public_data = r.joining.data; },
         "validation error (recovery_capability.participant_id): recovery capability "
         "participant_id is not bound to the auth key (expected "
         "LogicalIdentityId::derive(auth_key), got mismatched participant_id) [party " +
             pelu_types::session::auth_key_hex_prefix(base[0].auth_key) + "]"},
        {"new member without binding", [](auto& v) { v[3].enrollment_binding_hash.reset(); },
         "validation error (enrollment_binding_hash): new identities must carry reviewed "
         "enrollment binding (expected Some(hash), got None) [party " +
             cs::hex_prefix(r.joining.auth_key()) + "]"},
    };
    for (const auto& c : cases) {
        // Starts from a fresh copy, so one case's edit can't leak into the next.
        auto inputs = base;
        inputs.push_back(joining);
        c.edit(inputs);
        EXPECT_EQ(error_text(child_participants_cbor(inputs)), c.error) << c.name;
    }
}

TEST(ChildRoster, RolePolicyAndEnrollmentReview) {
    const Roster r;
    EXPECT_TRUE(check_role_rank(0));
    EXPECT_TRUE(check_role_rank(1));
    // 2 is the first rank past the two roles and 255 the largest a byte holds.
    for (std::uint8_t rank : {2, 255}) {
        auto refused = check_role_rank(rank);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(),
                  "validation error (rank): rank " + std::to_string(rank) + kRolePolicy);
    }

    // The rank and data are acceptable here, which leaves the identifier without its "-v1" ending
    // as the reason for the refusal.
    EXPECT_EQ(error_text(reviewed_enrollment(r.parent_id.bytes(), r.joining.auth_key(),
                                             "ve-capsule-secp256k1", r.joining.data, 0)),
              "validation error (package_construction_id): unsupported package construction "
              "identifier \"ve-capsule-secp256k1\" (expected known package construction "
              "identifier, got ve-capsule-secp256k1)");
    // This variant takes no rank argument; it has to settle on 0, the signing share.
    const auto signing = signing_share_enrollment(r.parent_id.bytes(), r.joining.auth_key(),
                                                  "ve-capsule-secp256k1-v1", r.joining.data)
                             .value();
    EXPECT_EQ(signing.rank, 0);

    // A rank outside the roles is refused before the binding is made.
    auto high = reviewed_enrollment(r.parent_id.bytes(), r.joining.auth_key(),
                                    "ve-capsule-secp256k1-v1", r.joining.data, 2)
                    .value();
    // Building the enrollment with rank 2 succeeded; new_participant is what refuses it, naming
    // the field "rank" with no position because there is no list yet.
    EXPECT_EQ(error_text(new_participant(high)), "validation error (rank): rank 2" + kRolePolicy);
    // An enrollment changed after review gives no binding.
    auto edited = signing;
    // The enrollment now targets parent member 0 while its data is still the joining device's.
    edited.target_auth_key = r.parent[0].auth_key();
    EXPECT_FALSE(new_participant(edited));
}

}  // namespace
}  // namespace pelu_admission::test
