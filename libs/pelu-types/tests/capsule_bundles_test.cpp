/*
 * Tests two CBOR bundles, one carrying auxiliary proof data and one carrying a recovery
 * capability, by comparing exact bytes and full error texts. The refusals show the stages of
 * decode in order: a size limit, the CBOR reader, a comparison with the canonical encoding, then
 * the same value checks as create. Expected encodings are put together from hex and small CBOR
 * pieces instead of the encoder under test, so a change in field order, integer width or message
 * wording fails here. The last test covers the function that ties a recovery bundle to one
 * participant identity.
 */
#include <gtest/gtest.h>

#include "certified_fixtures.hpp"
#include "pelu_types/types/capsule_bundles.hpp"
#include "test_util.hpp"

using namespace pelu_types;
using namespace pelu_types::test;
using crypto::Bytes;
using cs::VeCapsuleSecp256k1V1AuxiliaryProofBundle;
using cs::VeCapsuleSecp256k1V1RecoveryPublicDataBundle;

namespace {

using Aux = VeCapsuleSecp256k1V1AuxiliaryProofBundle;
using Recovery = VeCapsuleSecp256k1V1RecoveryPublicDataBundle;

// The share bytes straddle CBOR's one-byte integer limit: 0x17 (23) fits in a single byte, while
// 0x18 (24) needs two. Passing std::nullopt gives the bundle without a chain code; the default
// fills it with 0xcc.
Aux aux(std::optional<crypto::ByteArray<32>> chain_code = fill32(0xcc)) {
    return must(Aux::create(Bytes{0x02, 0x17, 0x18, 0xff}, chain_code, 7, fill32(0x99)));
}

// An aux bundle map built by hand: the entries given, in the order given.
Bytes map_of(std::initializer_list<Bytes> entries, std::uint8_t head) {
    // Braces make a one-byte buffer holding head, where parentheses would ask for head zero bytes.
    // The head is not computed from the entries, so callers must keep them in step: 0xa3 for three
    // entries, 0xa4 for four.
    Bytes out{head};
    for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
    return out;
}

// Prefix of failures raised while reading. Canonical-form and value failures start with
// "validation error" instead, so the expected text also pins which stage refused the input.
const std::string kAuxDecode =
    "serialization error (deserialize, cbor): failed to decode ve-capsule-secp256k1-v1 "
    "auxiliary proof bundle: ";
const std::string kRecoveryDecode =
    "serialization error (deserialize, cbor): failed to decode ve-capsule-secp256k1-v1 "
    "recovery public data bundle: ";

}  // namespace

// Both ends of the allowed range and the first length outside each. In this table "<ok>" is what
// error_text yields for a success.
TEST(AuxiliaryProofBundle, TargetBytesAreOneTo512) {
    struct Case {
        std::size_t length;
        std::string error;
    } cases[] = {
        {1, "<ok>"},
        {512, "<ok>"},
        {0,
         "validation error (target_verifying_share_bytes): target_verifying_share_bytes must not "
         "be empty "
         "(expected non-empty serialized verifying share, got empty)"},
        {513,
         "validation error (target_verifying_share_bytes): target_verifying_share_bytes exceeds "
         "maximum "
         "supported size (expected <= 512 bytes, got 513)"},
    };
    for (const auto& c : cases) {
        // One byte of 0x05 and 512 of them both pass, so create bounds the length here and does
        // not require a curve point encoding.
        auto b = Aux::create(Bytes(c.length, 0x05), std::nullopt, 1, fill32(1));
        EXPECT_EQ(error_text(b), c.error) << c.length;
    }
}

// An absent chain code is left out altogether and the map head drops from a4 to a3; no null is
// written in its place.
TEST(AuxiliaryProofBundle, WritesThreeOrFourEntriesWithTheChainCodeSecond) {
    const Bytes without = must(aux(std::nullopt).encode());
    const Bytes with = must(aux().encode());
    const Bytes target_key = tstr("target_verifying_share_bytes");
    // The share is an array of integers, not a byte string: 84 opens four items, 02 and 17 stand
    // alone, and 24 and 255 become 18 18 and 18 ff.
    const Bytes target_value = hex("84 02 17 18 18 18 ff");
    const Bytes epoch = cat(tstr("group_epoch"), hex("07"));
    const Bytes params = cat(tstr("params_id"), bstr(Bytes(32, 0x99)));
    EXPECT_EQ(without, cat(hex("a3"), target_key, target_value, epoch, params));
    // Fields keep this fixed order, which is not CBOR's sorted key order; sorting would put the
    // shorter params_id first.
    EXPECT_EQ(with, cat(hex("a4"), target_key, target_value, tstr("chain_code"),
                        bstr(Bytes(32, 0xcc)), epoch, params));

    EXPECT_EQ(must(Aux::decode(with)), aux());
    EXPECT_EQ(must(Aux::decode(without)), aux(std::nullopt));
}

TEST(AuxiliaryProofBundle, DecodeRefusals) {
    const Bytes good = must(aux().encode());
    // These four pieces under head a4 spell out the valid encoding, so a case can change one piece
    // and keep the rest sound. Cases without the chain piece are not faulty for that, since the
    // field is optional.
    const Bytes target = cat(tstr("target_verifying_share_bytes"), hex("84 02 17 18 18 18 ff"));
    const Bytes chain = cat(tstr("chain_code"), bstr(Bytes(32, 0xcc)));
    const Bytes epoch = cat(tstr("group_epoch"), hex("07"));
    const Bytes params = cat(tstr("params_id"), bstr(Bytes(32, 0x99)));
    // Expected for input the reader accepts but the encoder would write differently. A null chain
    // code, for instance, reads as absent and would be written back with three entries, not four;
    // 18 07 reads as 7, whose shortest form is 07.
    const std::string not_canonical =
        "validation error (ve_capsule_secp256k1_auxiliary_proof_bundle): ve-capsule-secp256k1-v1 "
        "auxiliary proof "
        "bundle is not canonically encoded (expected canonical CBOR encoding, got non-canonical "
        "CBOR encoding)";

    // Head counts match the entries in every hand-built map, so a refusal comes from the named
    // defect and not from a short or overlong map. The epoch case holds 2^32, one more than 32
    // bits can carry.
    struct Case {
        const char* name;
        Bytes input;
        std::string error;
    } cases[] = {
        {"trailing byte", cat(good, hex("00")), kAuxDecode + "trailing bytes"},
        {"null chain code",
         map_of({target, cat(tstr("chain_code"), hex("f6")), epoch, params}, 0xa4), not_canonical},
        {"keys reordered", map_of({chain, target, epoch, params}, 0xa4), not_canonical},
        {"target as a byte string",
         map_of({cat(tstr("target_verifying_share_bytes"), bstr(hex("02 17 18 ff"))), chain, epoch,
                 params},
                0xa4),
         not_canonical},
        {"longer epoch head",
         map_of({target, chain, cat(tstr("group_epoch"), hex("18 07")), params}, 0xa4),
         not_canonical},
        {"empty target passes the comparison, then validate",
         map_of({cat(tstr("target_verifying_share_bytes"), hex("80")), epoch, params}, 0xa3),
         "validation error (target_verifying_share_bytes): target_verifying_share_bytes must not "
         "be empty "
         "(expected non-empty serialized verifying share, got empty)"},
        {"missing epoch", map_of({target, params}, 0xa2),
         kAuxDecode + "missing field `group_epoch`"},
        {"unknown key", map_of({target, epoch, params, cat(tstr("extra"), hex("00"))}, 0xa4),
         kAuxDecode +
             "unknown field `extra`, expected one of `target_verifying_share_bytes`, `chain_code`, "
             "`group_epoch`, `params_id`"},
        {"duplicate key", map_of({target, epoch, epoch, params}, 0xa4),
         kAuxDecode + "duplicate field `group_epoch`"},
        {"epoch beyond 32 bits",
         map_of({target, cat(tstr("group_epoch"), hex("1b 0000000100000000")), params}, 0xa3),
         kAuxDecode + "integer too large"},
        {"not a map", hex("80"), kAuxDecode + "invalid type: sequence, expected map"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(Aux::decode(c.input)), c.error) << c.name;
}

TEST(AuxiliaryProofBundle, SizeGateIs1024Bytes) {
    // At the cap the bytes reach the reader (and fail there); one more byte
    // is refused before any reading.
    auto at_cap = Aux::decode(Bytes(1024, 0x00));
    // Must stop the test on failure, because the next line calls error(), which is only meaningful
    // when decode failed.
    ASSERT_FALSE(at_cap);
    // The kind separates the two limits: a leading 0x00 is an integer, not a map, so the reader
    // fails with Serialization, whereas the size limit gives a validation error.
    EXPECT_EQ(at_cap.error().kind(), error::CryptoError::Kind::Serialization);
    EXPECT_EQ(error_text(Aux::decode(Bytes(1025, 0x00))),
              "validation error (ve_capsule_secp256k1_auxiliary_proof_bundle): "
              "ve_capsule_secp256k1_auxiliary_proof_bundle exceeds maximum supported size "
              "(expected <= 1024 bytes, got 1025)");
}

TEST(AuxiliaryProofBundle, EncodeRefusesBytesItsDecoderWouldRefuse) {
    // 512 share bytes of 24 or more take two bytes each: the encoding passes
    // 1024 bytes and could never be read back.
    auto big = must(Aux::create(Bytes(512, 0xff), fill32(1), 1, fill32(2)));
    // 1160 is the map head 1, share key 30, array head 3, share items 1024, chain code entry 45,
    // epoch entry 13 and params entry 44.
    EXPECT_EQ(error_text(big.encode()),
              "validation error (ve_capsule_secp256k1_auxiliary_proof_bundle): "
              "ve_capsule_secp256k1_auxiliary_proof_bundle exceeds maximum supported size "
              "(expected <= 1024 bytes, got 1160)");
    // With 0x01 each share item takes one byte, so the same bundle is 512 bytes shorter, 648 in
    // all, and survives the round trip. The longest allowed share is therefore encodable or not
    // depending on its byte values.
    auto small = must(Aux::create(Bytes(512, 0x01), fill32(1), 1, fill32(2)));
    EXPECT_EQ(must(Aux::decode(must(small.encode()))), small);
}

// The case with both a mock kind and a malformed key expects the kind error, which fixes the order
// of the two checks.
TEST(RecoveryPublicDataBundle, CreateChecksKindThenPoint) {
    const auto key = auth_key(1);
    // Errors from create name the party by a hex prefix of the logical identity derived from the
    // capability's auth key, so the expected suffix is derived from the same key.
    const std::string party =
        " [party " + cs::hex_prefix(cs::LogicalIdentityId::derive(key).bytes()) + "]";
    const std::string point_error =
        "validation error (recovery_capability.public_key_bytes): ve-capsule recovery key is not a "
        "valid secp256k1 "
        "point: invalid recovery_capability.public_key_bytes: ";
    // Only the first byte changes, so the length stays 33 and the prefix rule alone is broken.
    Bytes prefix04 = capsule_key(5);
    prefix04[0] = 0x04;
    // Right length and a permitted 0x02 prefix, so this key gets past the format rules and fails
    // only when the point is decoded.
    Bytes off_curve(33, 0x00);
    off_curve[0] = 0x02;
    off_curve[32] = 0x05;  // x = 5 is not the x of any secp256k1 point

    struct Case {
        const char* name;
        rc::RecoveryKeyKind kind;
        Bytes key;
        std::string error;
    } cases[] = {
        {"valid", rc::RecoveryKeyKind::VeCapsuleSecp256k1V1, capsule_key(5), "<ok>"},
        {"mock kind with a valid point", rc::RecoveryKeyKind::Mock, capsule_key(5),
         "validation error (recovery_key_kind): ve-capsule recovery public data must carry the "
         "ve-capsule-secp256k1-v1 "
         "key kind (expected ve-capsule-secp256k1-v1, got Mock)" +
             party},
        {"mock kind and a bad point", rc::RecoveryKeyKind::Mock, Bytes{1, 2, 3},
         "validation error (recovery_key_kind): ve-capsule recovery public data must carry the "
         "ve-capsule-secp256k1-v1 "
         "key kind (expected ve-capsule-secp256k1-v1, got Mock)" +
             party},
        {"0x04 prefix", rc::RecoveryKeyKind::VeCapsuleSecp256k1V1, prefix04,
         point_error +
             "compressed SEC1 point must start with 0x02 or 0x03 (expected 33-byte compressed "
             "non-identity "
             "secp256k1 SEC1 point, got 33-byte public_key_bytes)" +
             party},
        {"32 bytes", rc::RecoveryKeyKind::VeCapsuleSecp256k1V1, Bytes(32, 0x02),
         point_error +
             "must be a 33-byte compressed SEC1 secp256k1 point (expected 33-byte compressed "
             "non-identity "
             "secp256k1 SEC1 point, got 32-byte public_key_bytes)" +
             party},
        {"not on the curve", rc::RecoveryKeyKind::VeCapsuleSecp256k1V1, off_curve,
         point_error +
             "SEC1 bytes do not decode to a valid secp256k1 curve point (expected 33-byte "
             "compressed "
             "non-identity secp256k1 SEC1 point, got 33-byte public_key_bytes)" +
             party},
    };
    for (const auto& c : cases) {
        // The capability is built even with a malformed key or mock kind; it is Recovery::create
        // that refuses it.
        auto b = Recovery::create(capability(key, c.key, c.kind));
        EXPECT_EQ(error_text(b), c.error) << c.name;
    }
}

TEST(RecoveryPublicDataBundle, EncodesAsOneCapabilityEntryAndDecodesOnlyThatForm) {
    const auto cap = capability(auth_key(1), capsule_key(5));
    const auto bundle = must(Recovery::create(cap));
    const Bytes bytes = must(bundle.encode());
    // The bundle is a one-entry map whose value is the capability's own encoding, embedded
    // unchanged and not wrapped in a byte string.
    EXPECT_EQ(bytes, cat(hex("a1"), tstr("capability"), must(cbor::cbor_to_vec(cap))));
    EXPECT_EQ(must(Recovery::decode(bytes)), bundle);

    const Bytes cap_bytes = must(cbor::cbor_to_vec(cap));
    // The reader tolerates a byte string key and an indefinite-length map (bf up to ff), so only
    // the comparison with the canonical bytes turns these away.
    const std::string not_canonical =
        "validation error (ve_capsule_secp256k1_recovery_public_data_bundle): "
        "ve-capsule-secp256k1-v1 recovery public "
        "data bundle is not canonically encoded (expected canonical CBOR encoding, got "
        "non-canonical CBOR encoding)";
    // Its encoding is well formed and canonical, so decode reaches the kind check and returns the
    // same error as create, party suffix included.
    const auto mock = capability(auth_key(1), capsule_key(5), rc::RecoveryKeyKind::Mock);
    struct Case {
        const char* name;
        Bytes input;
        std::string error;
    } cases[] = {
        {"trailing byte", cat(bytes, hex("00")), kRecoveryDecode + "trailing bytes"},
        {"key as a byte string",
         cat(hex("a1"), bstr(crypto::Bytes{'c', 'a', 'p', 'a', 'b', 'i', 'l', 'i', 't', 'y'}),
             cap_bytes),
         not_canonical},
        {"indefinite map", cat(hex("bf"), tstr("capability"), cap_bytes, hex("ff")), not_canonical},
        {"missing capability", hex("a0"), kRecoveryDecode + "missing field `capability`"},
        {"unknown key", cat(hex("a2"), tstr("capability"), cap_bytes, tstr("x"), hex("00")),
         kRecoveryDecode + "unknown field `x`, expected `capability`"},
        {"duplicate key",
         cat(hex("a2"), tstr("capability"), cap_bytes, tstr("capability"), cap_bytes),
         kRecoveryDecode + "duplicate field `capability`"},
        {"mock capability", cat(hex("a1"), tstr("capability"), must(cbor::cbor_to_vec(mock))),
         "validation error (recovery_key_kind): ve-capsule recovery public data must carry the "
         "ve-capsule-secp256k1-v1 "
         "key kind (expected ve-capsule-secp256k1-v1, got Mock) [party " +
             cs::hex_prefix(cs::LogicalIdentityId::derive(auth_key(1)).bytes()) + "]"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(Recovery::decode(c.input)), c.error) << c.name;
}

// The limit is 64 KiB, and its message is worded differently from the auxiliary bundle's, so the
// two texts are not interchangeable.
TEST(RecoveryPublicDataBundle, SizeGateIs65536Bytes) {
    auto at_cap = Recovery::decode(Bytes(65536, 0x00));
    ASSERT_FALSE(at_cap);
    EXPECT_EQ(at_cap.error().kind(), error::CryptoError::Kind::Serialization);
    // These zeros would also fail in the reader, so getting the size error shows that the limit is
    // applied first.
    EXPECT_EQ(error_text(Recovery::decode(Bytes(65537, 0x00))),
              "validation error (ve_capsule_secp256k1_recovery_public_data_bundle): ve-capsule "
              "recovery public data "
              "bundle exceeds maximum supported size (expected <= 65536 bytes, got 65537)");
}

// The bundle must decode and its participant must equal the identity passed in; the last argument
// is a label for the mismatch error.
TEST(RecoveryPublicDataBundle, IdentityCheck) {
    const Bytes bytes = capsule_bundle(1, 5);
    const auto mine = cs::LogicalIdentityId::derive(auth_key(1));
    const auto other = cs::LogicalIdentityId::derive(auth_key(2));
    EXPECT_TRUE(cs::validate_ve_capsule_recovery_bundle(bytes, mine, "0badf00d"));
    // "Expected" is the identity the caller passed and "got" is the one inside the bundle. The
    // party shown is the caller's label verbatim, unlike create, which derives it from the auth
    // key.
    EXPECT_EQ(error_text(cs::validate_ve_capsule_recovery_bundle(bytes, other, "0badf00d")),
              "validation error (recovery_public_key): ve-capsule recovery capability "
              "participant_id must match the "
              "child logical identity (expected " +
                  other.debug_string() + ", got " + mine.debug_string() + ") [party 0badf00d]");
    // A decoding failure comes back as decode gives it, without the party.
    auto bad = cs::validate_ve_capsule_recovery_bundle(cat(bytes, hex("00")), mine, "0badf00d");
    // The identity passed here is the matching one, so the trailing byte is the sole cause of the
    // refusal.
    EXPECT_EQ(error_text(bad), kRecoveryDecode + "trailing bytes");
}
