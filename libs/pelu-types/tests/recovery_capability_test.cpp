/*
 * Exercises the recovery capability record: its field rules, its CBOR form, the message signed for
 * its provenance, and the check that ties the signature to a member's auth key. Tests edit a
 * Fields value and call build(), which passes it to RecoveryCapability::create; that step checks
 * sizes, zero digests and the epoch, not the signature. Signed adds a real signature over the
 * provenance message, and its verify() runs the later checks on keys and signature. Small CBOR
 * helpers build maps that the record's own writer would not give. A separate test covers the
 * decoder for compressed secp256k1 points.
 */
#include "pelu_types/recovery_capability.hpp"

#include <gtest/gtest.h>

#include "domain_test_util.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "pelu_types/session.hpp"
#include "pelu_types/types/identifiers.hpp"

namespace {

using namespace pelu_types;
using namespace pelu_types::recovery_capability;
using pelu_types::test::filled;
using pelu_types::test::hex;

// A capability's fields, as a test edits them before building it.
struct Fields {
    // Each byte field gets a different fill from 0x01 to 0x06, so two fields swapped on the way
    // through would not compare equal. The defaults pass create(), although the signature is just
    // 70 bytes of 05: at that stage only its size counts.
    crypto::ByteArray<32> participant_id = filled<32>(0x01);
    std::uint64_t epoch = 1;
    RecoveryKeyKind kind = RecoveryKeyKind::VeCapsuleSecp256k1V1;
    crypto::ByteArray<32> params_hash = filled<32>(0x02);
    crypto::Bytes public_key_bytes = crypto::Bytes(33, 0x03);
    crypto::Bytes provenance_key_id = crypto::Bytes(33, 0x04);
    crypto::Bytes provenance_signature = crypto::Bytes(70, 0x05);
    crypto::ByteArray<32> activation_state_digest = filled<32>(0x06);

    // Builds from the present values on each call, so edits made at any time before it take
    // effect.
    std::expected<RecoveryCapability, VeError> build() const {
        return RecoveryCapability::create(participant_id, epoch, kind, params_hash,
                                          public_key_bytes, provenance_key_id, provenance_signature,
                                          activation_state_digest);
    }
    // The fields the signature covers, which leave out the signature itself because it does not
    // exist yet when they are signed.
    ProvenanceInputs inputs() const {
        return {
            participant_id,         epoch, kind, params_hash, public_key_bytes, provenance_key_id,
            activation_state_digest};
    }
};

TEST(RecoveryCapability, ConstructorRulesInOrder) {
    // The edits are lambdas without captures, so they convert to plain function pointers.
    struct Case {
        const char* name;
        void (*edit)(Fields&);
        std::string error;  // empty: accepted
    };
    // Size limits are tested on both sides: 65536 key bytes pass and 65537 do not, and 256
    // provenance key bytes pass while 257 do not. The accepted key of repeated 01 bytes shows that
    // create() does not decode it as a curve point.
    const Case cases[] = {
        {"valid", [](Fields&) {}, ""},
        {"zero participant", [](Fields& f) { f.participant_id = {}; },
         "invalid participant_id: all-zero digest is not accepted as a certified binding"},
        {"epoch 0", [](Fields& f) { f.epoch = 0; }, "invalid epoch: epoch must be >= 1"},
        {"zero params", [](Fields& f) { f.params_hash = {}; },
         "invalid params_hash: all-zero digest is not accepted as a certified binding"},
        {"empty key", [](Fields& f) { f.public_key_bytes.clear(); },
         "invalid public_key_bytes: must not be empty"},
        {"65536-byte key", [](Fields& f) { f.public_key_bytes.assign(65536, 1); }, ""},
        {"65537-byte key", [](Fields& f) { f.public_key_bytes.assign(65537, 1); },
         "invalid public_key_bytes: exceeds maximum supported size of 65536 bytes"},
        {"empty provenance key", [](Fields& f) { f.provenance_key_id.clear(); },
         "invalid provenance_key_id: must not be empty"},
        {"256-byte provenance key", [](Fields& f) { f.provenance_key_id.assign(256, 1); }, ""},
        {"257-byte provenance key", [](Fields& f) { f.provenance_key_id.assign(257, 1); },
         "invalid provenance_key_id: exceeds maximum supported size of 256 bytes"},
        {"empty signature", [](Fields& f) { f.provenance_signature.clear(); },
         "invalid provenance_signature: must not be empty"},
        {"257-byte signature", [](Fields& f) { f.provenance_signature.assign(257, 1); },
         "invalid provenance_signature: exceeds maximum supported size of 256 bytes"},
        {"zero activation digest", [](Fields& f) { f.activation_state_digest = {}; },
         "invalid activation_state_digest: all-zero digest is not accepted as a certified binding"},
        // Several faults: the first rule in order is reported.
        {"epoch 0 and empty key",
         [](Fields& f) {
             f.epoch = 0;
             f.public_key_bytes.clear();
         },
         "invalid epoch: epoch must be >= 1"},
    };
    for (const auto& c : cases) {
        // Fresh defaults for each case, so one edit cannot leak into the next.
        Fields f;
        c.edit(f);
        auto cap = f.build();
        if (c.error.empty()) {
            ASSERT_TRUE(cap) << c.name << ": " << cap.error().to_string();
            // The rules can be run again on a finished capability and must agree with create().
            EXPECT_TRUE(cap->validate()) << c.name;
        } else {
            ASSERT_FALSE(cap) << c.name;
            EXPECT_EQ(cap.error().to_string(), c.error) << c.name;
        }
    }
}

TEST(RecoveryCapability, ErrorTextsAndKinds) {
    EXPECT_EQ(VeError(VeError::Serialization{"boom"}).to_string(), "serialization failed: boom");
    EXPECT_EQ(VeError(VeError::Verification{"bundle", "bad"}).to_string(),
              "verification failed (bundle): bad");
    // These are the strings the CBOR form uses for the kind, so changing one would change stored
    // and signed bytes.
    EXPECT_EQ(wire_name(RecoveryKeyKind::VeCapsuleSecp256k1V1), "ve-capsule-secp256k1-v1");
    EXPECT_EQ(wire_name(RecoveryKeyKind::Mock), "mock");
    EXPECT_EQ(debug_string(RecoveryKeyKind::VeCapsuleSecp256k1V1), "VeCapsuleSecp256k1V1");
    EXPECT_EQ(debug_string(RecoveryKeyKind::Mock), "Mock");
}

// Where the key of a CBOR map entry begins: a text head of its length, then the key.
std::size_t find_key(const crypto::Bytes& b, std::string_view key) {
    // This one-byte head holds lengths up to 23. The longest key searched for,
    // "activation_state_digest", has exactly 23 letters and gets 0x60 + 23 = 0x77. A longer key
    // would need a second length byte and would not be found.
    crypto::Bytes needle{static_cast<std::uint8_t>(0x60 + key.size())};
    needle.insert(needle.end(), key.begin(), key.end());
    auto it = std::search(b.begin(), b.end(), needle.begin(), needle.end());
    // Gives the offset of the head byte, not of the first letter, so a value starts at the offset
    // + 1 + the key's length.
    return it == b.end() ? std::string::npos : static_cast<std::size_t>(it - b.begin());
}

TEST(RecoveryCapability, RecordCborRoundTripsAndKeepsFieldOrder) {
    Fields f;
    f.kind = RecoveryKeyKind::Mock;  // built, written and read like any other kind
    auto cap = *f.build();
    auto bytes = cbor::cbor_to_vec(cap);
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[0], 0xa8);  // a map of 8 entries
    EXPECT_EQ(find_key(*bytes, "participant_id"), 1u);
    // The record has no version entry; only the signed statement has one.
    EXPECT_EQ(find_key(*bytes, "version"), std::string::npos);
    // "mock" is found as a value: the search matches text strings wherever they stand, not just
    // keys.
    EXPECT_NE(find_key(*bytes, "mock"), std::string::npos);
    // "activation_state_digest" is last: its 32-byte string ends the bytes.
    EXPECT_EQ(find_key(*bytes, "activation_state_digest") + 24 + 2 + 32, bytes->size());
    // Byte values are integer arrays: 33 small integers for the key, 0x18 0x?? for bytes >= 24.
    const auto pk = find_key(*bytes, "public_key_bytes") + 17;
    // The offset skips one head byte and the 16 letters of "public_key_bytes". 0x98 is an array
    // head with its count in the next byte, here 33.
    EXPECT_EQ((*bytes)[pk], 0x98);
    EXPECT_EQ((*bytes)[pk + 1], 33);

    auto back = cbor::cbor_from_slice_canonical<RecoveryCapability>("capability",
                                                                    "recovery capability", *bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, cap);
}

// Builds a capability map by hand: entries in the order given.
crypto::Bytes text_keyed_map(std::initializer_list<std::pair<std::string, crypto::Bytes>> entries) {
    // The writer appends to this buffer, and the result is gathered in a second one. Values come
    // in already encoded and are copied as they are, so a test can put wrong types, duplicates or
    // unknown keys in the map.
    crypto::WipingVector buf;
    cbor::Writer w(buf);
    w.put_map_head(entries.size());
    // The map head must be copied out now, because the loop clears the buffer before its first
    // key.
    crypto::Bytes out(buf.begin(), buf.end());
    for (const auto& [k, v] : entries) {
        // Leaves just the next key in the buffer. Without this the head and the earlier keys would
        // be copied into the map again.
        buf.clear();
        w.put_text(k);
        out.insert(out.end(), buf.begin(), buf.end());
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// Runs the given writing steps on an empty buffer and returns the bytes, giving one encoded value
// for use in text_keyed_map.
crypto::Bytes enc(auto write) {
    crypto::WipingVector buf;
    cbor::Writer w(buf);
    write(w);
    return crypto::Bytes(buf.begin(), buf.end());
}

TEST(RecoveryCapability, ReaderRefusals) {
    const auto d32 = enc([](cbor::Writer& w) { w.put_bytes(filled<32>(7)); });
    // put_bytes gives a byte string and put_byte_list an array of integers. The same 32 bytes are
    // made both ways because the reader takes either for a digest.
    const auto d32_as_array = enc([](cbor::Writer& w) { w.put_byte_list(filled<32>(7)); });
    const auto d31 = enc([](cbor::Writer& w) { w.put_bytes(filled<31>(7)); });
    const auto list = enc([](cbor::Writer& w) { w.put_byte_list(crypto::Bytes(33, 2)); });
    const auto one = enc([](cbor::Writer& w) { w.put_uint(1); });
    const auto zero = enc([](cbor::Writer& w) { w.put_uint(0); });
    const auto kind = enc([](cbor::Writer& w) { w.put_text("ve-capsule-secp256k1-v1"); });
    const auto other_kind = enc([](cbor::Writer& w) { w.put_text("rsa"); });
    // A map with every field, of which three can be swapped. The others stay valid, so a refusal
    // points at the swapped value.
    auto full = [&](const crypto::Bytes& participant, const crypto::Bytes& epoch,
                    const crypto::Bytes& k) {
        return text_keyed_map({{"participant_id", participant},
                       {"epoch", epoch},
                       {"recovery_key_kind", k},
                       {"params_hash", d32},
                       {"public_key_bytes", list},
                       {"provenance_key_id", list},
                       {"provenance_signature", list},
                       {"activation_state_digest", d32}});
    };
    auto read = [](const crypto::Bytes& b) {
        return cbor::cbor_from_slice_with_max<RecoveryCapability>(b, "a capability", 65536);
    };
    // Shows first that the base map is accepted; otherwise the refusals below could come from some
    // unrelated fault.
    ASSERT_TRUE(read(full(d32, one, kind)));
    // A 32-byte value may also come as an array of integers.
    ASSERT_TRUE(read(full(d32_as_array, one, kind)));

    // Looks for part of the error text, since the reader puts its own prefix in front. On a
    // mismatch it returns the real text, so the failure shows what was reported.
    auto contains = [&](const crypto::Bytes& b, std::string_view text) {
        auto r = read(b);
        if (r) return ::testing::AssertionFailure() << "accepted";
        if (r.error().to_string().find(text) == std::string::npos)
            return ::testing::AssertionFailure() << r.error().to_string();
        return ::testing::AssertionSuccess();
    };
    EXPECT_TRUE(contains(full(d31, one, kind), "expected exactly 32 bytes"));
    EXPECT_TRUE(contains(full(d32, one, other_kind),
                         "unknown variant `rsa`, expected `ve-capsule-secp256k1-v1` or `mock`"));
    EXPECT_TRUE(contains(full(d32, zero, kind), "invalid epoch: epoch must be >= 1"));
    // The first field missing in record order is named, although five others are missing too.
    EXPECT_TRUE(contains(text_keyed_map({{"participant_id", d32}, {"epoch", one}}),
                         "missing field `recovery_key_kind`"));
    // The repeat is reported rather than the many missing fields, so it is caught while entries
    // are still being read.
    EXPECT_TRUE(contains(text_keyed_map({{"participant_id", d32}, {"participant_id", d32}}),
                         "duplicate field `participant_id`"));
    // Unknown keys are an error for this record and are not skipped.
    EXPECT_TRUE(contains(text_keyed_map({{"version", one}}), "unknown field `version`"));
}

TEST(RecoveryCapability, ProvenanceSigningMessage) {
    Fields f;
    auto message = recovery_capability_provenance_signing_message(f.inputs());
    ASSERT_TRUE(message);
    auto statement = recovery_capability_provenance_statement(f.inputs());
    ASSERT_TRUE(statement);
    const auto body = statement->canonical_cbor();
    // The fixed part is 30 bytes of prefix, 8 of length, 31 of domain text and 8 of length: 30 + 8
    // + 31 + 8 = 77. The statement's CBOR fills the rest.
    ASSERT_EQ(message->size(), 77 + body.size());
    EXPECT_EQ(std::string(message->begin(), message->begin() + 30),
              "pelu/p256-canonical-message/v1");
    EXPECT_EQ(crypto::Bytes(message->begin() + 30, message->begin() + 38), hex("000000000000001f"));
    EXPECT_EQ(std::string(message->begin() + 38, message->begin() + 69),
              "pelu.recovery-key.provenance.v1");
    crypto::Bytes len;
    crypto::append_u64_be(len, body.size());
    // The statement's own length, as 8 big-endian bytes like the 0x1f (31) in front of the domain
    // text.
    EXPECT_EQ(crypto::Bytes(message->begin() + 69, message->begin() + 77), len);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), message->begin() + 77));
    // The statement map: 8 entries, "version" 1 first.
    EXPECT_EQ(body[0], 0xa8);
    EXPECT_EQ(find_key(body, "version"), 1u);
    // Offset 9 is the version's value: one byte of map head, one of text head and seven letters
    // come before it.
    EXPECT_EQ(body[9], 0x01);
    EXPECT_EQ(find_key(body, "provenance_signature"), std::string::npos);

    // The statement has no signature, so only the other rules apply.
    f.epoch = 0;
    auto refused = recovery_capability_provenance_signing_message(f.inputs());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "invalid epoch: epoch must be >= 1");
}

// A member (auth key A) whose capability is vouched for by `signer`.
struct Signed {
    crypto::ByteArray<33> auth_key;
    Fields fields;

    // The member and the signer are separate arguments so that a capability can be signed by a key
    // other than the member's. The participant and provenance key must be set before signing,
    // because inputs() puts both into the signed message; setting them later would make the
    // signature fail.
    Signed(std::uint8_t member, const crypto::p256::PrivateKey& signer)
        : auth_key(test::p256_auth_key(member)) {
        fields.participant_id = types::certified_state::LogicalIdentityId::derive(auth_key).bytes();
        const auto pk = signer.public_key().compressed();
        fields.provenance_key_id.assign(pk.begin(), pk.end());
        fields.provenance_signature = p256_ecdsa::sign_low_s_der(
            signer, *recovery_capability_provenance_signing_message(fields.inputs()));
    }
    std::expected<void, error::CryptoError> verify() const {
        // The result of build() is used without a check, so edited fields must still pass the
        // rules of RecoveryCapability::create.
        return fields.build()->verify_provenance_signature(auth_key);
    }
};

TEST(RecoveryCapability, ProvenanceCheck) {
    const auto member_key = test::p256_key(1);
    const Signed own(1, member_key);
    EXPECT_TRUE(own.verify());
    const std::string party = session::auth_key_hex_prefix(own.auth_key);
    ASSERT_EQ(party.size(), 10u);

    // Only the member's own auth key may vouch: a capability that another
    // valid P-256 key (here another member's auth key) named and signed
    // would let that key holder choose the recovery key for member 1.
    auto foreign = Signed(1, test::p256_key(2)).verify();
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().to_string(),
              "validation error (provenance_key_id): recovery provenance_key_id is not the "
              "member's auth key (expected the member's auth key, got another P-256 key) [party " +
                  party + "]");
    struct Case {
        const char* name;
        void (*edit)(Fields&);
        std::string error;
    };
    // Edits happen after signing, so several of them also spoil the signature. The expected texts
    // show that the participant, then the provenance key and the signature's form are looked at
    // before the signature is verified. Changing the epoch from 1 to 2 leaves those intact and
    // reaches the verification itself.
    const Case cases[] = {
        {"participant of another member",
         [](Fields& f) {
             f.participant_id =
                 types::certified_state::LogicalIdentityId::derive(test::p256_auth_key(9)).bytes();
         },
         "validation error (recovery_capability.participant_id): recovery capability "
         "participant_id is not bound to "
         "the auth key (expected LogicalIdentityId::derive(auth_key), got mismatched "
         "participant_id) [party " +
             party + "]"},
        {"short provenance key", [](Fields& f) { f.provenance_key_id.resize(32); },
         "validation error (provenance_key_id): recovery provenance_key_id must be a 33-byte "
         "compressed P-256 key "
         "(expected 33-byte compressed SEC1 P-256 public key, got 32-byte provenance key) [party " +
             party + "]"},
        {"uncompressed tag", [](Fields& f) { f.provenance_key_id[0] = 0x04; },
         "validation error (provenance_key_id): recovery provenance_key_id must be a 33-byte "
         "compressed P-256 key "
         "(expected 33-byte compressed SEC1 P-256 public key, got 33-byte provenance key) [party " +
             party + "]"},
        {"not a point",
         [](Fields& f) {
             // Keeps the valid tag and sets x to 32 bytes of ff. That is above the P-256 field
             // prime, so it cannot be the x of a point.
             std::fill(f.provenance_key_id.begin() + 1, f.provenance_key_id.end(), 0xff);
         },
         "validation error (provenance_key_id): recovery provenance_key_id is not a valid "
         "compressed P-256 key "
         "(expected valid compressed SEC1 P-256 public key, got invalid provenance key) [party " +
             party + "]"},
        {"appended byte", [](Fields& f) { f.provenance_signature.push_back(0); },
         "validation error (provenance_signature): recovery provenance_signature must be canonical "
         "low-S "
         "DER-encoded P-256 ECDSA (expected canonical low-S DER signature, got high-S or "
         "non-canonical signature) "
         "[party " +
             party + "]"},
        {"signed other bytes", [](Fields& f) { f.epoch = 2; },
         "security violation (authentication): recovery provenance signature does not verify "
         "[sender " +
             party + "]"},
    };
    for (const auto& c : cases) {
        // Signs anew for each case, so each edit starts from a capability that would verify.
        Signed s(1, member_key);
        c.edit(s.fields);
        auto r = s.verify();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }

    // The high-S twin of the valid signature is refused before verification.
    Signed high(1, member_key);
    auto sig = *p256_ecdsa::parse_canonical_p256_der(high.fields.provenance_signature);
    // Keeps r and replaces s alone. For a valid (r, s), the pair (r, n - s) verifies as well.
    crypto::p256::Signature twin = sig;
    // n - s, computed on the bytes of the order.
    const auto& n = crypto::p256::order();
    int borrow = 0;
    // Subtracts from the last byte to the first, as the numbers are big-endian. If a byte of n is
    // 0x10 and that of s is 0x20, d is -16, so 240 is stored and 1 is borrowed from the next byte.
    // Since s is below n, no borrow is left at the end.
    for (int i = 31; i >= 0; --i) {
        int d = n[static_cast<std::size_t>(i)] - sig.s[static_cast<std::size_t>(i)] - borrow;
        borrow = d < 0 ? 1 : 0;
        twin.s[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    // Proves that the subtraction gave the high form, without which the refusal below would mean
    // nothing.
    ASSERT_FALSE(twin.is_low_s());
    high.fields.provenance_signature = twin.to_der();
    auto r = high.verify();
    ASSERT_FALSE(r);
    // A validation error on this field means the form was refused; a failed verification would be
    // reported as an authentication error instead.
    EXPECT_EQ(r.error().kind(), error::CryptoError::Kind::Validation);
    EXPECT_EQ(r.error().validation_context()->field, "provenance_signature");
}

TEST(RecoveryCapability, Secp256k1PointDecoder) {
    // The generator point of secp256k1 in compressed form: tag 02 and the 32-byte x.
    const auto g = hex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    EXPECT_TRUE(decode_secp256k1_compressed_point("k", g));
    auto tag = g;
    tag[0] = 0x04;
    // The tag and length are right, but x = 5 gives x^3 + 7 = 132, which has no square root in the
    // field, so no point has this x.
    auto off = hex("020000000000000000000000000000000000000000000000000000000000000005");
    // The 65-byte input also starts with a wrong tag, 04, yet the length is reported, so length is
    // checked before the tag. The name "k" passed to the decoder comes back in the error text.
    const std::pair<crypto::Bytes, std::string> cases[] = {
        {crypto::Bytes(g.begin(), g.end() - 1),
         "invalid k: must be a 33-byte compressed SEC1 secp256k1 point"},
        {crypto::Bytes(65, 4), "invalid k: must be a 33-byte compressed SEC1 secp256k1 point"},
        {tag, "invalid k: compressed SEC1 point must start with 0x02 or 0x03"},
        {off, "invalid k: SEC1 bytes do not decode to a valid secp256k1 curve point"},
    };
    for (const auto& [bytes, text] : cases) {
        auto r = decode_secp256k1_compressed_point("k", bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), text);
    }
}

}  // namespace
