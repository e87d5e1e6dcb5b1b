/*
 * Covers the rules for a child group's members: how a ChildParticipant is derived and checked, how
 * package construction identifiers parse, how the enrollment binding hash is built, and how
 * members travel as CBOR. ChildParticipant::create takes the auth key, recovery data, rank,
 * membership kind and optional binding, and either refuses them or derives the identity and
 * fingerprint. The CBOR reader goes through the same rules and also compares the derived values
 * with those in the input. Expected hashes are rebuilt here from raw bytes, and refusals are
 * compared as whole texts, so a change of wording or of check order shows up.
 */
#include <gtest/gtest.h>

#include "certified_fixtures.hpp"
#include "crypto/sha256.hpp"
#include "pelu_types/types/participants.hpp"
#include "test_util.hpp"

using namespace pelu_types;
using namespace pelu_types::test;
using crypto::Bytes;
using cs::ChildParticipant;
using cs::MembershipKind;
using cs::PackageConstructionId;

namespace {

// The suffix that validation errors carry to name the member, built from a hex prefix of its auth
// key.
std::string party_of(std::uint32_t i) {
    return " [party " + cs::hex_prefix(auth_key(i)) + "]";
}

// Writes the lowest byte last: for 0x0102, i = 0 puts 02 in out[7] and i = 1 puts 01 in out[6],
// leaving the rest zero.
Bytes be64(std::uint64_t v) {
    Bytes out(8);
    for (int i = 0; i < 8; ++i) out[7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

}  // namespace

TEST(ChildParticipant, DerivesIdentityAndFingerprint) {
    const auto p = self_held_member(1, 4);
    // The identity depends on the auth key alone, so rank and recovery data cannot change it.
    EXPECT_EQ(p.logical_identity_id(), cs::LogicalIdentityId::derive(auth_key(1)));
    EXPECT_EQ(p.rank(), 4);

    // SHA-256 over "pelu/recovery-key/v1" and [type, key as one integer per byte].
    Bytes encoded = cat(hex("82 78 1a"), ascii("none-all-live-self-held-v1"), hex("98 21"));
    // The head above is an array of 2 (82), a text of 26 bytes (78 1a) and an array of 33 (98 21).
    // Each key byte follows as a CBOR integer: 0x02 stays 02, while 0x42 becomes 18 42 because
    // values from 24 up need the prefix.
    for (auto b : auth_key(1)) {
        if (b >= 24) encoded.push_back(0x18);
        encoded.push_back(b);
    }
    EXPECT_EQ(p.recovery_key_fingerprint(),
              crypto::sha256(cat(ascii("pelu/recovery-key/v1"), encoded)));

    // The same key with other recovery data: same identity, other fingerprint.
    const auto split = must(ChildParticipant::create(
        auth_key(1), std::string(cs::kSplitPartialRecoveryKeyType), as_bytes(auth_key(1)), 4,
        MembershipKind::Preserved, std::nullopt));
    EXPECT_EQ(split.logical_identity_id(), p.logical_identity_id());
    // Both members use auth_key(1) as recovery data, so the type string is what moves the
    // fingerprint.
    EXPECT_NE(split.recovery_key_fingerprint(), p.recovery_key_fingerprint());

    // New members of the split-partial construction carry a capsule bundle.
    EXPECT_TRUE(ChildParticipant::create(auth_key(2), std::string(cs::kSplitPartialRecoveryKeyType),
                                         capsule_bundle(2, 7), 0, MembershipKind::New, fill32(1)));
}

TEST(ChildParticipant, RefusalsInStepOrder) {
    crypto::ByteArray<33> not_a_point = auth_key(1);
    // 0x04 marks an uncompressed point, which cannot be 33 bytes long. The case using this key
    // also passes it as its own marker, so the marker rule is met and the point check is what
    // refuses.
    not_a_point[0] = 0x04;
    const std::string self = std::string(cs::kSelfHeldRecoveryKeyType);
    const std::string capsule = std::string(cs::kVeCapsuleRecoveryKeyType);
    const std::string split = std::string(cs::kSplitPartialRecoveryKeyType);
    // A key of the right length that belongs to another member, so the marker check must compare
    // contents and not just size.
    const auto other_key = as_bytes(auth_key(2));

    // The inputs of ChildParticipant::create except the rank, with the full error text expected.
    // Most cases break one rule. The last breaks two, the marker and the missing binding, and so
    // fixes that recovery data is checked before the binding. The split-partial case with the
    // marker is different again: the key's first byte is read as a CBOR integer where a map should
    // start, and that decoding error has no party suffix.
    struct Case {
        const char* name;
        crypto::ByteArray<33> auth;
        std::string type;
        Bytes data;
        MembershipKind kind;
        std::optional<crypto::ByteArray<32>> binding;
        std::string error;
    } cases[] = {
        {"auth key not a P-256 point", not_a_point, self, as_bytes(not_a_point),
         MembershipKind::Preserved, std::nullopt,
         "validation error (auth_key): auth key " + cs::hex_prefix(not_a_point) +
             " is not a valid compressed P-256 point: signature error (expected valid compressed "
             "P-256 auth key, "
             "got invalid SEC1 point) [party " +
             cs::hex_prefix(not_a_point) + "]"},
        {"empty type", auth_key(1), "", as_bytes(auth_key(1)), MembershipKind::Preserved,
         std::nullopt,
         "validation error (recovery_key_type): recovery_key_type must not be empty (expected "
         "non-empty recovery key "
         "type, got empty)" +
             party_of(1)},
        {"empty key",
         auth_key(1),
         self,
         {},
         MembershipKind::Preserved,
         std::nullopt,
         "validation error (recovery_public_key): recovery_public_key must not be empty (expected "
         "non-empty recovery "
         "public key, got empty)" +
             party_of(1)},
        {"self-held marker of another key", auth_key(1), self, other_key, MembershipKind::Preserved,
         std::nullopt,
         "validation error (recovery_public_key): package-free all-live members must carry the "
         "self-held marker "
         "(their own auth key) (expected recovery_public_key == auth_key, got 33 bytes)" +
             party_of(1)},
        {"self-held marker of 32 bytes", auth_key(1), self, Bytes(32, 2), MembershipKind::Preserved,
         std::nullopt,
         "validation error (recovery_public_key): package-free all-live members must carry the "
         "self-held marker "
         "(their own auth key) (expected recovery_public_key == auth_key, got 32 bytes)" +
             party_of(1)},
        {"split-partial preserved without the marker", auth_key(1), split, other_key,
         MembershipKind::Preserved, std::nullopt,
         "validation error (recovery_public_key): split-partial preserved members must carry the "
         "self-held marker "
         "(their own auth key) (expected recovery_public_key == auth_key, got 33 bytes)" +
             party_of(1)},
        {"split-partial new with the marker", auth_key(1), split, as_bytes(auth_key(1)),
         MembershipKind::New, fill32(1),
         "serialization error (deserialize, cbor): failed to decode ve-capsule-secp256k1-v1 "
         "recovery public data "
         "bundle: invalid type: integer `" +
             std::to_string(auth_key(1)[0]) + "`, expected map"},
        {"capsule bundle of another member", auth_key(1), capsule, capsule_bundle(2, 7),
         MembershipKind::New, fill32(1),
         "validation error (recovery_public_key): ve-capsule recovery capability participant_id "
         "must match the child "
         "logical identity (expected " +
             cs::LogicalIdentityId::derive(auth_key(1)).debug_string() + ", got " +
             cs::LogicalIdentityId::derive(auth_key(2)).debug_string() + ")" + party_of(1)},
        {"unknown type", auth_key(1), "mock", as_bytes(auth_key(1)), MembershipKind::Preserved,
         std::nullopt,
         "validation error (recovery_key_type): unsupported recovery_key_type (expected "
         "ve-capsule-secp256k1-recovery-v1, got mock)" +
             party_of(1)},
        {"preserved with a binding", auth_key(1), self, as_bytes(auth_key(1)),
         MembershipKind::Preserved, fill32(1),
         "validation error (enrollment_binding_hash): preserved identities must not carry "
         "enrollment binding "
         "(expected None, got Some(hash))" +
             party_of(1)},
        {"new without a binding", auth_key(1), self, as_bytes(auth_key(1)), MembershipKind::New,
         std::nullopt,
         "validation error (enrollment_binding_hash): new identities must carry reviewed "
         "enrollment binding "
         "(expected Some(hash), got None)" +
             party_of(1)},
        {"wrong recovery data and wrong binding: the data is reported", auth_key(1), self,
         other_key, MembershipKind::New, std::nullopt,
         "validation error (recovery_public_key): package-free all-live members must carry the "
         "self-held marker "
         "(their own auth key) (expected recovery_public_key == auth_key, got 33 bytes)" +
             party_of(1)},
    };
    for (const auto& c : cases) {
        // The rank is 0 throughout, as no case here turns on it.
        auto p = ChildParticipant::create(c.auth, c.type, c.data, 0, c.kind, c.binding);
        EXPECT_EQ(error_text(p), c.error) << c.name;
    }
}

TEST(PackageConstruction, ParsesOnlyTheExactIdentifiers) {
    EXPECT_EQ(must(cs::parse_package_construction_id("none-all-live-v1")),
              PackageConstructionId::NoneAllLiveV1);
    EXPECT_EQ(must(cs::parse_package_construction_id("ve-capsule-secp256k1-v1")),
              PackageConstructionId::VeCapsuleSecp256k1V1);
    EXPECT_EQ(must(cs::parse_package_construction_id("split-partial-secp256k1-v1")),
              PackageConstructionId::SplitPartialSecp256k1V1);
    // The recovery key type is a separate string from the construction identifier: it has
    // "recovery" before the version. Using one in place of the other would fail the exact match.
    EXPECT_EQ(cs::required_recovery_key_type(PackageConstructionId::SplitPartialSecp256k1V1),
              "split-partial-secp256k1-recovery-v1");

    struct Case {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"NONE-ALL-LIVE-V1", "\"NONE-ALL-LIVE-V1\""},
        {"none-all-live-v1 ", "\"none-all-live-v1 \""},
        {"", "\"\""},
        {"a\"b\\c\nd\x01", "\"a\\\"b\\\\c\\nd\\u{1}\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(cs::parse_package_construction_id(c.text)),
                  "validation error (package_construction_id): unsupported package construction "
                  "identifier " +
                      c.quoted + " (expected known package construction identifier, got " + c.text +
                      ")");
    }
}

TEST(EnrollmentBinding, IsTheTaggedLengthPrefixedHashOfItsSixParts) {
    const cs::StateId parent(fill32(0x31));
    const Bytes data = capsule_bundle(1, 9);
    const auto hash = cs::certified_enrollment_binding_hash(
        parent, auth_key(1), PackageConstructionId::VeCapsuleSecp256k1V1, data, 3);
    const std::string tag = "pelu/reconfigure-group/enrollment-binding/v3";
    // Guards the hand-written tag, which goes into the message without a length prefix of its own.
    ASSERT_EQ(tag.size(), 44u);
    // Each part after the tag has its length in front as 8 big-endian bytes. Without it, bytes
    // could move between neighbours, as "ab" + "c" and "a" + "bc" join to the same text. The parts
    // are the parent state (32), auth key (33), construction identifier (23), recovery key type
    // (32), recovery data and the final argument as one byte. The recovery key type is not passed
    // in; it follows from the construction.
    const Bytes message =
        cat(ascii(tag), be64(32), Bytes(32, 0x31), be64(33), as_bytes(auth_key(1)), be64(23),
            ascii("ve-capsule-secp256k1-v1"), be64(32), ascii("ve-capsule-secp256k1-recovery-v1"),
            be64(data.size()), data, be64(1), Bytes{3});
    EXPECT_EQ(hash, crypto::sha256(message));

    // Each input moves the hash.
    const std::vector<crypto::ByteArray<32>> variants = {
        cs::certified_enrollment_binding_hash(cs::StateId(fill32(0x32)), auth_key(1),
                                              PackageConstructionId::VeCapsuleSecp256k1V1, data, 3),
        cs::certified_enrollment_binding_hash(parent, auth_key(2),
                                              PackageConstructionId::VeCapsuleSecp256k1V1, data, 3),
        cs::certified_enrollment_binding_hash(
            parent, auth_key(1), PackageConstructionId::SplitPartialSecp256k1V1, data, 3),
        cs::certified_enrollment_binding_hash(parent, auth_key(1),
                                              PackageConstructionId::VeCapsuleSecp256k1V1,
                                              capsule_bundle(1, 10), 3),
        cs::certified_enrollment_binding_hash(parent, auth_key(1),
                                              PackageConstructionId::VeCapsuleSecp256k1V1, data, 4),
    };
    // Each variant changes one argument. Changing the construction moves two parts of the message,
    // since the recovery key type changes with it.
    for (const auto& v : variants) EXPECT_NE(v, hash);
}

TEST(ChildParticipantCbor, SevenOrEightEntriesAndARoundTrip) {
    const auto preserved = self_held_member(1, 2);
    const Bytes p_bytes = must(cbor::cbor_to_vec(preserved));
    // 0xa7 is a map of seven entries: a preserved member has no binding, and the entry is left out
    // rather than written as null.
    EXPECT_EQ(p_bytes[0], 0xa7);
    const Bytes tail = cat(tstr("rank"), hex("02"), tstr("membership_kind"), tstr("preserved"));
    // Comparing backwards from both ends checks that the bytes finish with this tail, whatever the
    // length of the entries before it.
    EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), p_bytes.rbegin()));
    EXPECT_EQ(must(cbor::cbor_from_slice_with_max<ChildParticipant>(p_bytes, "a member", 65536)),
              preserved);

    const auto fresh = capsule_member(2);
    const Bytes n_bytes = must(cbor::cbor_to_vec(fresh));
    // A new member adds an eighth entry, the binding, which comes last and is written as a byte
    // string.
    EXPECT_EQ(n_bytes[0], 0xa8);
    const Bytes n_tail = cat(tstr("enrollment_binding_hash"), bstr(Bytes(32, 0x42)));
    EXPECT_TRUE(std::equal(n_tail.rbegin(), n_tail.rend(), n_bytes.rbegin()));
    EXPECT_EQ(must(cbor::cbor_from_slice_with_max<ChildParticipant>(n_bytes, "a member", 65536)),
              fresh);
}

TEST(ChildParticipantCbor, ReaderRebuildsAndRefusesWhatDoesNotDerive) {
    // The repr is a plain record whose fields can be edited freely, which allows the writing of
    // members that ChildParticipant::create would never give.
    const auto good = self_held_member(1).to_repr();
    // Writes the record as it stands and reads it back as a ChildParticipant, so the refusal must
    // come from the reader.
    auto read = [](const cs::ChildParticipantRepr& r) {
        return error_text(cbor::cbor_from_slice_with_max<ChildParticipant>(
            must(cbor::cbor_to_vec(r)), "a member", 65536));
    };
    const std::string prefix =
        "serialization error (deserialize, a member): failed to deserialize a member payload: ";

    auto wrong_id = good;
    // A well-formed identity, but of another member's key, so it can be caught only by deriving it
    // again from auth_key.
    wrong_id.logical_identity_id = cs::LogicalIdentityId::derive(auth_key(2)).bytes();
    EXPECT_EQ(read(wrong_id),
              prefix + "child participant logical_identity_id does not match auth_key");

    auto wrong_fp = good;
    // Flipping one bit always changes the byte, whatever the fingerprint was.
    wrong_fp.recovery_key_fingerprint[0] ^= 1;
    EXPECT_EQ(read(wrong_fp),
              prefix + "child participant recovery_key_fingerprint does not match recovery key");

    auto refused = good;
    // Identity and fingerprint still match here, so the membership rule is what refuses, with the
    // text of ChildParticipant::create placed after the reader's prefix.
    refused.enrollment_binding_hash = fill32(1);
    EXPECT_EQ(read(refused),
              prefix +
                  "validation error (enrollment_binding_hash): preserved identities must not "
                  "carry enrollment binding (expected None, got Some(hash))" +
                  party_of(1));

    // An unknown membership kind names the two that exist.
    Bytes bytes = must(cbor::cbor_to_vec(good));
    const Bytes from = tstr("preserved");
    // Both words have nine letters, so their CBOR heads are equal and the new one can be copied
    // over the old without moving any byte or length. A word of another length would break the
    // map.
    const Bytes to = tstr("retained!");
    auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    // Without a match the copy below would write past the end of the vector.
    ASSERT_NE(at, bytes.end());
    std::copy(to.begin(), to.end(), at);
    EXPECT_EQ(
        error_text(cbor::cbor_from_slice_with_max<ChildParticipant>(bytes, "a member", 65536)),
        prefix + "unknown variant `retained!`, expected `preserved` or `new`");
}
