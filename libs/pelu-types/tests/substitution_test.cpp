/*
 * Exercises the substitution artifact, the edge context that wraps it with a ceremony id, their
 * CBOR form, and the hash, digest and signature check that go with them. Valid objects come from
 * the create functions, while malformed ones are written entry by entry through the map helpers,
 * since create would refuse to make them. The refusal tables pair a bad input with the error text
 * it must produce, so they pin the wording and, where an input breaks two rules, which rule is
 * reported first. Tests share helpers but no mutable state.
 */
#include "pelu_types/substitution.hpp"

#include <gtest/gtest.h>

#include "crypto/secp256k1/schnorr.hpp"
#include "domain_test_util.hpp"
#include "test_util.hpp"

namespace {

using namespace pelu_types;
using namespace pelu_types::substitution;
using pelu_types::test::filled;
using pelu_types::test::hex;
using pelu_types::test::p256_auth_key;

// Dereferences the result without a check, so the arguments must stay valid: two different P-256
// keys. The signature is filler, which create takes because it does not test the signature against
// anything.
SubstitutionArtifact p256_artifact() {
    return *SubstitutionArtifact::create(p256_auth_key(1), p256_auth_key(2), filled<64>(0x5a));
}

TEST(Substitution, ArtifactRules) {
    auto bad = p256_auth_key(3);
    // SEC1 uses tag 04 for the 65-byte uncompressed form, so a 33-byte string with that tag is
    // refused whatever its other bytes hold.
    bad[0] = 0x04;
    const auto k = p256_auth_key(1);
    struct Case {
        const char* name;
        crypto::ByteArray<33> retired, fresh;
        std::string error;
    };
    const Case cases[] = {
        {"equal keys", k, k,
         "validation error (substitution_artifact.new_auth_key): retired and new auth keys must "
         "differ (expected "
         "distinct retired/new identities, got identical auth keys)"},
        // Both keys bad and equal: the retired key is named first.
        {"retired invalid", bad, bad,
         "validation error (substitution_artifact.retired_auth_key): auth key is not a valid "
         "compressed P-256 point "
         "(expected valid compressed P-256 auth key, got invalid SEC1 point)"},
        {"new invalid", k, bad,
         "validation error (substitution_artifact.new_auth_key): auth key is not a valid "
         "compressed P-256 point "
         "(expected valid compressed P-256 auth key, got invalid SEC1 point)"},
    };
    for (const auto& c : cases) {
        auto a = SubstitutionArtifact::create(c.retired, c.fresh, filled<64>(1));
        ASSERT_FALSE(a) << c.name;
        EXPECT_EQ(a.error().to_string(), c.error) << c.name;
    }
    // The key shared by the rows passes on its own, so the refusals above come from the bad key or
    // from the equality rule.
    EXPECT_TRUE(validate_p256_auth_key("x", k));
}

TEST(Substitution, EdgeContextCborIs244BytesAndRoundTrips) {
    auto ctx = *SubstitutionEdgeContext::create(filled<32>(0xc1), p256_artifact());
    auto bytes = cbor::cbor_to_vec(ctx);
    ASSERT_TRUE(bytes);
    // Counted by hand: 1 map head, 12 + 34 for ceremony_id and its value, 9 for the artifact key,
    // 1 inner map head, then 17 + 35, 13 + 35 and 21 + 66 for the three artifact entries. That
    // makes 244.
    ASSERT_EQ(bytes->size(), 244u);
    // These 15 bytes are a2 for a map of two, 6b for 11 bytes of text, the text ceremony_id, and
    // 58 20 announcing 32 raw bytes.
    EXPECT_EQ(crypto::to_hex(crypto::ByteView(*bytes).first(15)), "a26b636572656d6f6e795f69645820");
    auto back =
        cbor::cbor_from_slice_with_max<SubstitutionEdgeContext>(*bytes, "a substitution", 4096);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, ctx);
    EXPECT_EQ(*cbor::cbor_to_vec(*back), *bytes);
}

using pelu_types::test::encode;

// Writes the map directly, so it can hold what create would not: equal keys, a signature of the
// wrong length (sig is a view of any size) or an unknown fourth entry.
crypto::Bytes artifact_map(const crypto::ByteArray<33>& retired, const crypto::ByteArray<33>& fresh,
                           crypto::ByteView sig, bool extra_key = false) {
    return encode([&](cbor::Writer& w) {
        // The head has to state the exact number of pairs written below, or the bytes would be
        // broken CBOR and fail for another reason than the one under test.
        w.put_map_head(extra_key ? 4 : 3);
        w.put_text("retired_auth_key");
        w.put_bytes(retired);
        w.put_text("new_auth_key");
        w.put_bytes(fresh);
        w.put_text("possession_signature");
        w.put_bytes(sig);
        if (extra_key) {
            w.put_text("note");
            w.put_uint(1);
        }
    });
}

// Splices an already encoded artifact behind the key, which works because a nested CBOR item is
// simply its own bytes in place. Without an artifact the map has one entry and artifact_bytes is
// ignored.
crypto::Bytes context_map(const crypto::Bytes& artifact_bytes, bool with_artifact = true) {
    auto head = encode([&](cbor::Writer& w) {
        w.put_map_head(with_artifact ? 2 : 1);
        w.put_text("ceremony_id");
        w.put_bytes(filled<32>(9));
        // Must stay the last thing written to head: the value for this key is appended right after
        // it.
        if (with_artifact) w.put_text("artifact");
    });
    if (with_artifact) head.insert(head.end(), artifact_bytes.begin(), artifact_bytes.end());
    return head;
}

TEST(Substitution, ReaderRefusals) {
    const auto a = p256_auth_key(1), b = p256_auth_key(2);
    const auto sig64 = filled<64>(1);
    const auto sig63 = filled<63>(1);
    const auto sig65 = filled<65>(1);
    struct Case {
        const char* name;
        crypto::Bytes bytes;
        std::string text;
    };
    const Case cases[] = {
        {"63-byte signature", context_map(artifact_map(a, b, sig63)),
         "invalid length 63, expected 64 bytes"},
        {"65-byte signature", context_map(artifact_map(a, b, sig65)),
         "invalid length 65, expected 64 bytes"},
        {"equal keys", context_map(artifact_map(a, a, sig64)),
         "retired and new auth keys must differ"},
        {"fourth artifact key", context_map(artifact_map(a, b, sig64, true)),
         "unknown field `note`"},
        {"no artifact", context_map({}, false), "missing field `artifact`"},
    };
    for (const auto& c : cases) {
        auto r = cbor::cbor_from_slice_with_max<SubstitutionEdgeContext>(c.bytes, "a substitution",
                                                                         4096);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().to_string().find(c.text), std::string::npos)
            << c.name << ": " << r.error().to_string();
    }
    // The control case: the same helpers with distinct keys, a 64-byte signature and no extra
    // entry decode, so each refusal above is due to the one thing its row changes.
    ASSERT_TRUE(cbor::cbor_from_slice_with_max<SubstitutionEdgeContext>(
        context_map(artifact_map(a, b, sig64)), "a substitution", 4096));
}

TEST(Substitution, OptionalContextReader) {
    using Opt = std::optional<SubstitutionEdgeContext>;
    for (std::uint8_t simple : {0xf6, 0xf7}) {  // null, undefined
        auto r = cbor::cbor_from_slice_with_max<Opt>(crypto::Bytes{simple}, "x", 16,
                                                     optional_edge_context);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_value());
    }
    // 07 is the plain integer 7, neither an absent value nor a map, so it must be an error and not
    // an empty optional.
    auto r =
        cbor::cbor_from_slice_with_max<Opt>(crypto::Bytes{0x07}, "x", 16, optional_edge_context);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("expected map"), std::string::npos)
        << r.error().to_string();
}

TEST(Substitution, TransitionPayloadHashAndEdgeDigest) {
    const auto ceremony = filled<32>(0xc1);
    auto ctx = *SubstitutionEdgeContext::create(ceremony, p256_artifact());
    const auto& art = ctx.artifact();
    // Recomputed from the framing: tag, then each part as a u64 BE length and its bytes.
    crypto::Sha256 h;
    // The tag goes in raw, without a length in front; only the four parts are framed.
    h.update(std::string_view("pelu/substitution-transition-payload/v1"));
    for (crypto::ByteView part :
         {crypto::ByteView(ceremony), crypto::ByteView(art.retired_auth_key()),
          crypto::ByteView(art.new_auth_key()), crypto::ByteView(art.possession_signature())}) {
        crypto::Bytes len;
        // A 32-byte ceremony id is preceded by 00 00 00 00 00 00 00 20. Leaving the length out
        // would give a different hash from the one under test.
        crypto::append_u64_be(len, part.size());
        h.update(len);
        h.update(part);
    }
    EXPECT_EQ(ctx.transition_payload_hash(), h.finalize());

    auto flipped_sig = art.possession_signature();
    // Turns the last byte 5a into 5b. The length is unchanged and create still accepts it, so the
    // payload hash is the only thing that can tell the two contexts apart below.
    flipped_sig[63] ^= 0x01;
    auto other = *SubstitutionEdgeContext::create(
        ceremony,
        *SubstitutionArtifact::create(art.retired_auth_key(), art.new_auth_key(), flipped_sig));
    EXPECT_NE(other.transition_payload_hash(), ctx.transition_payload_hash());
    // The edge digest does not look at the signature at all.
    const auto parent = filled<32>(1), child = filled<32>(2);
    // The signature is made over this digest, so the digest cannot depend on it. Two artifacts
    // with the same keys must therefore give the same digest even though their payload hashes
    // differ.
    EXPECT_EQ(substitution_edge_digest(parent, ceremony, child, art.retired_auth_key(),
                                       art.new_auth_key()),
              substitution_edge_digest(parent, ceremony, child, other.artifact().retired_auth_key(),
                                       other.artifact().new_auth_key()));
}

TEST(Substitution, PossessionSignature) {
    // The retired slot's share: secret scalar 7.
    crypto::ByteArray<32> secret{};
    // The secret is big-endian, so the last byte is the lowest and this is the same scalar 7 that
    // the public point is computed from.
    secret[31] = 7;
    const auto point = crypto::secp256k1::mul_base(crypto::secp256k1::Scalar::from_u64(7));
    const auto share = *point.to_compressed();
    auto other_parity = share;
    other_parity[0] ^= 0x01;  // 02 <-> 03: same x, and the x is what BIP-340 uses

    const auto parent = filled<32>(1), ceremony = filled<32>(3), child = filled<32>(2);
    const auto digest =
        substitution_edge_digest(parent, ceremony, child, p256_auth_key(1), p256_auth_key(2));
    const auto sig = *crypto::secp256k1::bip340::sign(secret, digest, filled<32>(0));
    EXPECT_TRUE(verify_possession_signature(share, digest, sig));
    EXPECT_TRUE(verify_possession_signature(other_parity, digest, sig));

    auto uncompressed_tag = share;
    uncompressed_tag[0] = 0x04;
    // The prefix 02 is allowed, so this gets past the prefix check; no secp256k1 point has x = 5,
    // so it fails at the next step instead.
    auto no_point =
        test::hex_array<33>("020000000000000000000000000000000000000000000000000000000000000005");
    auto r_too_big = sig;
    // The first 32 bytes of a BIP-340 signature are r. All ff is above the field prime, so the
    // signature is refused as malformed before any verification.
    std::fill(r_too_big.begin(), r_too_big.begin() + 32, 0xff);
    // Only the child differs (fill 4 instead of 2), showing that a signature is tied to one child
    // state.
    const auto other_digest = substitution_edge_digest(parent, ceremony, filled<32>(4),
                                                       p256_auth_key(1), p256_auth_key(2));
    struct Case {
        const char* name;
        crypto::ByteArray<33> share;
        crypto::ByteArray<32> digest;
        crypto::ByteArray<64> sig;
        std::string error;
    };
    const Case cases[] = {
        {"prefix 04", uncompressed_tag, digest, sig,
         "validation error (verifying_share): verifying share is not a compressed point encoding "
         "(expected SEC1 "
         "prefix 02 or 03, got prefix 04)"},
        {"no x-only key", no_point, digest, sig,
         "schnorr error: verifying share is not a valid x-only key"},
        {"r not a field element", share, digest, r_too_big,
         "schnorr error: malformed share-possession signature"},
        {"another child state", share, other_digest, sig,
         "schnorr error: share-possession proof does not verify"},
    };
    for (const auto& c : cases) {
        auto r = verify_possession_signature(c.share, c.digest, c.sig);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
}

}  // namespace
