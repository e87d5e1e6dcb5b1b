// A new member's recovery side under review: the auth-key check, which
// construction its recovery public data supports, and the reviewed
// enrollment with its binding hash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "pelu_sessions/sessions/reconfigure_group/child_state_validators.hpp"
#include "pelu_sessions/sessions/reconfigure_group/input_validators.hpp"
#include "pelu_sessions/sessions/reconfigure_group/reviewed_enrollment.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "recovery_fixture.hpp"
#include "test_util.hpp"

namespace pelu_sessions::test {
namespace {

using namespace sessions::reconfigure_group;
namespace cs = pelu_types::types::certified_state;

// Short form of a key or hash as the expected error texts print it. The 32 bytes of 0x3C used
// further down, for instance, appear there as 3c3c3c3c.
std::string hex8(crypto::ByteView b) {
    return cs::hex_prefix(b);
}

// Each refusal must carry the caller's context name, here retired_auth_key, and the short form of
// the refused key, so a log tells which key of which role was bad.
TEST(ReconfigureGroupAuthKey, OnlyCompressedP256PointsPass) {
    const auto m = members(1, 7);
    EXPECT_TRUE(validate_reconfigure_group_auth_key("retired_auth_key", m[0].auth_key));

    // This key has an acceptable compressed prefix, 0x02, but an x coordinate of 32 bytes of 0xFF.
    // That is above the P-256 field prime, so a check that looked at length and prefix alone would
    // let it through.
    AuthKey off_curve{};
    off_curve.fill(0xFF);
    off_curve[0] = 0x02;
    for (const AuthKey& bad : {not_a_point(), off_curve, AuthKey{}}) {
        EXPECT_EQ(error_of(validate_reconfigure_group_auth_key("retired_auth_key", bad)),
                  "validation error (retired_auth_key): auth_key is not a valid compressed SEC1 "
                  "P-256 verifying key (expected valid compressed SEC1 P-256 public key, got "
                  "invalid auth key) [party " +
                      hex8(bad) + "]");
    }
}

// Starts from data that is accepted and then breaks one property per case. The full error text is
// compared, so each case also pins which check refuses it, not just that something does.
TEST(RecoveryPublicDataConstruction, OnlyTheMembersOwnCapsuleKeyIsEnrolled) {
    const auto m = members(2, 11);
    const auto& a = m[0];
    // Two forms of the member's key occur in the expected texts: this short one and the one from
    // tag(), which the provenance key and signature cases use. They can't be swapped for each
    // other.
    const std::string party = hex8(a.auth_key);
    const RecoveryData good(a, 5);
    auto ok = package_construction_for_recovery_public_data(a.auth_key, good.encode());
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(*ok, PackageConstructionId::VeCapsuleSecp256k1V1);

    // Taken from the library's own v1 parameters, so the expected text follows the pinned value
    // instead of repeating it as a literal.
    const auto pinned = ve_capsule::params::kV1.id();
    crypto::ByteArray<32> other_params{};
    other_params.fill(0x3C);
    struct Case {
        const char* name;
        crypto::Bytes data;
        std::string error;
    };
    // Builds a new bundle for every case, so edits can't pile up, and applies the edit before
    // encoding so that the changed inputs end up in the bytes under test.
    auto edited = [&](auto edit) {
        RecoveryData d(a, 5);
        edit(d);
        return d.encode();
    };
    const Case cases[] = {
        {"not a bundle", crypto::Bytes{0xA0},
         "validation error (recovery_public_data): recovery public data is not a supported "
         "ReconfigureGroup recovery key bundle (expected ve-capsule-secp256k1-v1 recovery public "
         "data, got unsupported recovery public data) [party " +
             party + "]"},
        // The participant check comes first and names the identity mismatch.
        {"issued to another member", RecoveryData(m[1], 5).encode(),
         "validation error (recovery_public_key): ve-capsule recovery capability participant_id "
         "must match the child logical identity (expected " +
             cs::LogicalIdentityId::derive(a.auth_key).debug_string() + ", got " +
             cs::LogicalIdentityId::derive(m[1].auth_key).debug_string() + ") [party " + party +
             "]"},
        {"other capsule parameters",
         edited([&](RecoveryData& d) { d.inputs.params_hash = other_params; }),
         "validation error (params_hash): ve-capsule recovery descriptor params_hash does not "
         "match the pinned v1 profile (expected " +
             hex8(pinned) + ", got 3c3c3c3c) [party " + party + "]"},
        {"vouched for by another member's key", edited([&](RecoveryData& d) {
             // Key id and signer move to m[1] together. They then agree with each other, and the
             // refusal has to come from comparing the key id with the member's auth key. The next
             // case changes the signer alone and so gets to the signature check.
             d.inputs.provenance_key_id.assign(m[1].auth_key.begin(), m[1].auth_key.end());
             d.signer = &m[1].key;
         }),
         "validation error (provenance_key_id): recovery provenance_key_id is not the member's "
         "auth key (expected the member's auth key, got another P-256 key) [party " +
             tag(a.auth_key) + "]"},
        {"signed by someone else", edited([&](RecoveryData& d) { d.signer = &m[1].key; }),
         "security violation (authentication): recovery provenance signature does not verify "
         "[sender " +
             tag(a.auth_key) + "]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(package_construction_for_recovery_public_data(a.auth_key, c.data)),
                  c.error)
            << c.name;
    }
}

// SHA-256 of the tag, then each part behind its u64 big-endian length.
crypto::ByteArray<32> tagged_hash(std::string_view tag, const std::vector<crypto::Bytes>& parts) {
    // A second implementation of the framing, kept apart from the library so that the two can be
    // compared. The length before each part keeps part boundaries in the hash: "ab","c" and
    // "a","bc" give different inputs. The tag has no length of its own.
    crypto::Sha256 h;
    h.update(tag);
    for (const auto& p : parts) {
        // Must be a fresh buffer in each round, because append_u64_be adds to the end and would
        // otherwise hash the earlier lengths again.
        crypto::Bytes len;
        crypto::append_u64_be(len, p.size());
        h.update(len).update(p);
    }
    return h.finalize();
}

// Rebuilds the binding hash by hand from the enrollment's parts. A change to the tag, to the order
// of the parts or to how one is encoded breaks the equality, and with it agreement on hashes made
// before the change.
TEST(ReviewedRecoveryEnrollment, BindsContextKeyConstructionDataAndRank) {
    const auto m = members(1, 13);
    const auto data = RecoveryData(m[0], 9).encode();
    crypto::ByteArray<32> parent{};
    parent.fill(0x5A);

    auto e = ReviewedRecoveryEnrollmentV1::create(
        parent, m[0].auth_key, PackageConstructionId::VeCapsuleSecp256k1V1, data, 1);
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(e->package_construction_id, "ve-capsule-secp256k1-v1");
    EXPECT_EQ(e->recovery_key_type, "ve-capsule-secp256k1-recovery-v1");
    EXPECT_TRUE(e->validate());

    auto text = [](std::string_view s) { return crypto::Bytes(s.begin(), s.end()); };
    // Six parts in fixed order: context, auth key, construction id, recovery key type, recovery
    // data, rank. The two identifiers go in as their text, and the rank as a single byte, so rank
    // 1 is hashed as the length 1 in eight bytes and then 0x01.
    const auto expected = tagged_hash(
        "pelu/reconfigure-group/enrollment-binding/v3",
        {crypto::Bytes(parent.begin(), parent.end()),
         crypto::Bytes(m[0].auth_key.begin(), m[0].auth_key.end()), text("ve-capsule-secp256k1-v1"),
         text("ve-capsule-secp256k1-recovery-v1"), data, crypto::Bytes{1}});
    EXPECT_EQ(e->enrollment_binding_hash().value(), expected);
    // Each bound input changes the hash.
    auto other_rank = *e;
    // Rank 0 still passes validation, or the hash below would have no value. The difference
    // therefore comes from the hash input and not from a refusal.
    other_rank.rank = 0;
    auto other_context = *e;
    // Flips one bit, 0x5A to 0x5B, in the copy.
    other_context.binding_context[0] ^= 1;
    EXPECT_NE(other_rank.enrollment_binding_hash().value(), expected);
    EXPECT_NE(other_context.enrollment_binding_hash().value(), expected);
}

// Covers both ways in: create() with arguments that don't fit together, and a stored enrollment
// whose fields were changed afterwards.
TEST(ReviewedRecoveryEnrollment, RefusesWhatTheReviewDidNotCover) {
    const auto m = members(2, 17);
    const std::string party = hex8(m[0].auth_key);
    const auto data = RecoveryData(m[0], 9).encode();
    const crypto::ByteArray<32> parent{};

    // The data is intact and belongs to this member, but it supports the capsule construction, so
    // asking for another known construction is refused.
    EXPECT_EQ(error_of(ReviewedRecoveryEnrollmentV1::create(
                  parent, m[0].auth_key, PackageConstructionId::SplitPartialSecp256k1V1, data, 1)),
              "validation error (package_construction_id): reviewed enrollment package "
              "construction does not match recovery public data (expected "
              "ve-capsule-secp256k1-v1, got split-partial-secp256k1-v1) [party " +
                  party + "]");
    EXPECT_EQ(error_of(ReviewedRecoveryEnrollmentV1::create(
                  parent, not_a_point(), PackageConstructionId::VeCapsuleSecp256k1V1, data, 1)),
              "validation error (target_auth_key): auth_key is not a valid compressed SEC1 P-256 "
              "verifying key (expected valid compressed SEC1 P-256 public key, got invalid auth "
              "key) [party " +
                  hex8(not_a_point()) + "]");
    // Data that some other member published does not enroll this one.
    EXPECT_FALSE(ReviewedRecoveryEnrollmentV1::create(
        parent, m[1].auth_key, PackageConstructionId::VeCapsuleSecp256k1V1, data, 1));

    // Stored enrollments are checked field by field, and the binding hash
    // is only given for one that passes.
    const auto good =
        ReviewedRecoveryEnrollmentV1::create(parent, m[0].auth_key,
                                             PackageConstructionId::VeCapsuleSecp256k1V1, data, 1)
            .value();
    struct Case {
        const char* name;
        // A plain function pointer accepts only lambdas without captures, so an edit can't refer
        // to party or to the members above.
        void (*edit)(ReviewedRecoveryEnrollmentV1&);
        std::string error;
    };
    // The order of checks shows here. An unknown identifier such as "ve-capsule", a mere prefix of
    // a real one, is refused by name, and the key type is compared with the construction before
    // the data is consulted.
    const Case cases[] = {
        {"key type of another construction",
         [](ReviewedRecoveryEnrollmentV1& e) {
             // The recovery key type stays as it was. The data doesn't support this construction
             // either, yet the key type error is the one reported.
             e.package_construction_id = "split-partial-secp256k1-v1";
         },
         "validation error (recovery_key_type): reviewed enrollment recovery key type does not "
         "match package construction (expected split-partial-secp256k1-recovery-v1, got "
         "ve-capsule-secp256k1-recovery-v1) [party " +
             party + "]"},
        {"unknown construction",
         [](ReviewedRecoveryEnrollmentV1& e) { e.package_construction_id = "ve-capsule"; },
         "validation error (package_construction_id): unsupported package construction "
         "identifier \"ve-capsule\" (expected known package construction identifier, got "
         "ve-capsule)"},
        {"construction the data does not support",
         [](ReviewedRecoveryEnrollmentV1& e) {
             // Both identifiers change together so that they match each other; otherwise the key
             // type check would answer first and the data would not be reached.
             e.package_construction_id = "none-all-live-v1";
             e.recovery_key_type = "none-all-live-self-held-v1";
         },
         "validation error (package_construction_id): reviewed enrollment package construction "
         "does not match recovery public data (expected ve-capsule-secp256k1-v1, got "
         "none-all-live-v1) [party " +
             party + "]"},
        {"data edited after review",
         [](ReviewedRecoveryEnrollmentV1& e) { e.recovery_public_data.push_back(0); },
         "validation error (recovery_public_data): recovery public data is not a supported "
         "ReconfigureGroup recovery key bundle (expected ve-capsule-secp256k1-v1 recovery public "
         "data, got unsupported recovery public data) [party " +
             party + "]"},
    };
    for (const auto& c : cases) {
        auto e = good;
        c.edit(e);
        EXPECT_EQ(error_of(e.validate()), c.error) << c.name;
        // The hash must fail with the same error as validate(), so a caller that asks for the hash
        // directly learns the same reason.
        EXPECT_EQ(error_of(e.enrollment_binding_hash()), c.error) << c.name;
    }
}

TEST(SubstitutionPairing, TwoDistinctValidKeys) {
    const auto m = members(2, 19);
    auto pairing = SubstitutionPairing::create(m[0].auth_key, m[1].auth_key);
    ASSERT_TRUE(pairing);
    EXPECT_EQ(pairing->retired_auth_key(), m[0].auth_key);
    EXPECT_EQ(pairing->new_auth_key(), m[1].auth_key);

    auto invalid_key = [](const char* context, const AuthKey& key) {
        return "validation error (" + std::string(context) +
               "): auth_key is not a valid compressed SEC1 P-256 verifying key (expected valid "
               "compressed SEC1 P-256 public key, got invalid auth key) [party " +
               hex8(key) + "]";
    };
    // Both keys are checked, the retired one first, before they are compared.
    EXPECT_EQ(error_of(SubstitutionPairing::create(not_a_point(1), not_a_point(2))),
              invalid_key("retired_auth_key", not_a_point(1)));
    // With a valid retired key the check moves on, and the error names the second role.
    EXPECT_EQ(error_of(SubstitutionPairing::create(m[0].auth_key, not_a_point(2))),
              invalid_key("new_auth_key", not_a_point(2)));
    // These keys are equal as well as invalid. The invalid key is reported, not the missing
    // difference.
    EXPECT_EQ(error_of(SubstitutionPairing::create(not_a_point(), not_a_point())),
              invalid_key("retired_auth_key", not_a_point()));
    EXPECT_EQ(error_of(SubstitutionPairing::create(m[1].auth_key, m[1].auth_key)),
              "validation error (new_auth_key): substitution retired and new identities must "
              "differ (expected distinct identities, got identical) [party " +
                  hex8(m[1].auth_key) + "]");
}

TEST(ReconfigureGroupHelpers, FramedHashAndShortKeyText) {
    constexpr std::string_view tag = "pelu/reconfigure-group/substitution-binding/v2";
    // Without parts the result is the plain SHA-256 of the tag, which shows that the tag is hashed
    // without a length.
    EXPECT_EQ(sessions::reconfigure_group::tagged_len_prefixed_hash(tag, {}), crypto::sha256(tag));
    // An empty part is not the same as no part: it still adds its length, eight zero bytes after
    // "t".
    EXPECT_EQ(sessions::reconfigure_group::tagged_len_prefixed_hash("t", {crypto::Bytes{}}),
              tagged_hash("t", {crypto::Bytes{}}));

    const auto key = members(1, 23)[0].auth_key;
    // Four bytes give eight hex digits. Shorter input is printed whole, two bytes as four digits,
    // and empty input gives an empty string instead of reading past the end.
    EXPECT_EQ(sessions::reconfigure_group::hex_prefix(key),
              crypto::to_hex(crypto::ByteView(key).first(4)));
    EXPECT_EQ(sessions::reconfigure_group::hex_prefix(crypto::Bytes{0xAB, 0x01}), "ab01");
    EXPECT_EQ(sessions::reconfigure_group::hex_prefix(crypto::Bytes{}), "");
}

}  // namespace
}  // namespace pelu_sessions::test
