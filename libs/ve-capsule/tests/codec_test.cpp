// The point codec, the error's display forms, capsule keys and the capsule
// prefix, parameter ids and transcript framing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "test_util.hpp"
#include "ve_capsule/sealing/capsule.hpp"
#include "ve_capsule/codec.hpp"
#include "ve_capsule/proofs/dleq.hpp"
#include "ve_capsule/error.hpp"
#include "ve_capsule/params.hpp"
#include "ve_capsule/proofs/transcript.hpp"

namespace {

using namespace ve_capsule;
using namespace ve_capsule::testing;
using crypto::ByteView;
using error::Error;

// Shared by the codec table and the capsule prefix table. The tests compare error texts in full,
// so a reworded message in the codec fails here too.
constexpr std::string_view kBadTag =
    "non-canonical SEC1 tag: identity is 33 zero bytes, points are compressed 0x02/0x03";
// One text covers two causes: an x for which the curve has no y, and an x that is not below the
// field prime.
constexpr std::string_view kOffCurve = "point is not on the secp256k1 curve or x >= p";

// G's compressed encoding and an x (= 5) with no curve point.
const std::string kGHex = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// The secp256k1 field prime p = 2^256 - 2^32 - 977, the smallest 32-byte value that is not a
// reduced coordinate.
const std::string kFieldP = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f";

TEST(Error, DisplaysPrefixAndText) {
    const Error e = Error::DegenerateInput("public key is the identity");
    EXPECT_EQ(e.to_string(), "degenerate input rejected: public key is the identity");
    EXPECT_EQ(e.debug_string(), "DegenerateInput(\"public key is the identity\")");
    EXPECT_EQ(Error::PointDecode("capsule: bad magic").to_string(),
              "SEC1 point decode failed: capsule: bad magic");
    EXPECT_EQ(Error::Verification("x").to_string(), "proof verification failed: x");
    // Pins the enumerator's number, so reordering the error kinds fails here even though the texts
    // stay the same.
    EXPECT_EQ(static_cast<int>(Error::Verification("x").kind()), 2);
}

TEST(Codec, EncodesIdentityAsZerosAndRoundTripsPoints) {
    EXPECT_EQ(codec::encode_point(Point::identity()), codec::EncodedPoint{});
    EXPECT_EQ(crypto::to_hex(codec::encode_point(Point::generator())), kGHex);
    crypto::DeterministicRandom rng(1);
    // G has an even y (tag 0x02) and its negation an odd one (0x03), so both tags occur. The batch
    // encoder shares one inversion between its points; putting the identity, which has no inverse,
    // first checks that it does not spoil those after it.
    std::vector<Point> pts = {Point::identity(), Point::generator(), Point::generator().negate()};
    for (int i = 0; i < 20; ++i) pts.push_back(random_point(rng));
    const auto batch = codec::encode_points_public(pts);
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const auto enc = codec::encode_point(pts[i]);
        EXPECT_EQ(batch[i], enc);
        // The identity is compared with 33 zero bytes directly, so to_compressed() is dereferenced
        // only for finite points.
        EXPECT_EQ(enc, pts[i].is_identity() ? codec::EncodedPoint{} : *pts[i].to_compressed());
        auto back = codec::decode_point(enc);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, pts[i]);
    }
}

TEST(Codec, RefusesEveryNonCanonicalForm) {
    const Bytes g = hex(kGHex);
    // Swaps only the tag and keeps G's valid x, so a refusal can only come from the tag byte.
    auto with_first = [&](std::uint8_t b) {
        Bytes v = g;
        v[0] = b;
        return v;
    };
    // Starts like the identity but ends in 1: the decoder has to look at all 33 bytes before it
    // accepts a leading 0x00.
    Bytes zero_but_last(33, 0);
    zero_but_last[32] = 1;
    const auto unc = *Point::generator().to_uncompressed();
    Bytes uncompressed(unc.begin(), unc.end());
    struct Case {
        const char* what;
        Bytes bytes;
        std::string_view text;
    };
    // The rows follow the decoder's order: length, tag, then x. The 32 and 34 zero bytes must fail
    // on length, not pass as an identity. x = 5 is well formed, but 5^3 + 7 = 132 has no square
    // root modulo p.
    const std::vector<Case> cases = {
        {"empty", {}, "SEC1 point must be exactly 33 bytes"},
        {"32 bytes", Bytes(32, 0), "SEC1 point must be exactly 33 bytes"},
        {"34 bytes", Bytes(34, 0), "SEC1 point must be exactly 33 bytes"},
        {"65-byte uncompressed G", uncompressed, "SEC1 point must be exactly 33 bytes"},
        {"0x00 with a non-zero byte", zero_but_last, kBadTag},
        {"tag 0x01", with_first(0x01), kBadTag},
        {"tag 0x04 at 33 bytes", with_first(0x04), kBadTag},
        {"tag 0x06", with_first(0x06), kBadTag},
        {"tag 0x07", with_first(0x07), kBadTag},
        {"tag 0xff", with_first(0xff), kBadTag},
        {"x = 5 has no point", hex("02" + std::string(62, '0') + "05"), kOffCurve},
        {"x = p", hex("03" + kFieldP), kOffCurve},
        {"x = 2^256 - 1", hex("02" + std::string(64, 'f')), kOffCurve},
    };
    for (const auto& c : cases) {
        auto r = codec::decode_point(c.bytes);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), Error::PointDecode(c.text)) << c.what;
    }
    // The single accepted encoding with a leading 0x00, one byte away from the refused row above.
    auto id = codec::decode_point(Bytes(33, 0));
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->is_identity());
}

TEST(Keys, PrivateKeyTable) {
    Bytes n_bytes(crypto::secp256k1::kOrderBytes.begin(), crypto::secp256k1::kOrderBytes.end());
    Bytes n_minus_1_bytes = n_bytes;
    // The order ends in 0x41, so the subtraction gives 0x40 and needs no borrow from the byte
    // before.
    n_minus_1_bytes[31] -= 1;
    Bytes ff(32, 0xff);
    struct Case {
        const char* what;
        Bytes bytes;
        std::string_view text;  // empty: accepted
    };
    // Valid keys run from 1 to n - 1. The table takes both ends and the values just outside them,
    // 0 and n; zero has its own text, apart from the one for values of n or more.
    const std::vector<Case> cases = {
        {"31 bytes", Bytes(31, 1), "private key must be 32 bytes"},
        {"33 bytes", Bytes(33, 1), "private key must be 32 bytes"},
        {"zero", Bytes(32, 0), "private key is zero"},
        {"n", n_bytes, "private key is not a canonical scalar"},
        {"2^256 - 1", ff, "private key is not a canonical scalar"},
        {"n - 1", n_minus_1_bytes, ""},
        {"one", hex(std::string(62, '0') + "01"), ""},
    };
    for (const auto& c : cases) {
        auto k = capsule::PrivateKey::from_secret(c.bytes);
        if (c.text.empty()) {
            ASSERT_TRUE(k) << c.what;
            EXPECT_TRUE(k->to_secret_bytes().equals(c.bytes)) << c.what;
            // Recomputes the public key as scalar times G in the curve library, independently of
            // public_key().
            EXPECT_EQ(k->public_key().point(), crypto::secp256k1::mul_base(k->scalar()));
        } else {
            ASSERT_FALSE(k) << c.what;
            EXPECT_EQ(k.error(), Error::DegenerateInput(c.text)) << c.what;
        }
    }
}

TEST(Keys, PublicKeyBytes) {
    // The codec accepts these 33 zero bytes as the identity, so this refusal comes from the key
    // type, with kind DegenerateInput instead of PointDecode.
    auto id = capsule::PublicKey::from_canonical_bytes(Bytes(33, 0));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), Error::DegenerateInput("public key is the identity"));
    // The codec's own errors pass through unchanged.
    auto bad = capsule::PublicKey::from_canonical_bytes(Bytes(65, 4));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), Error::PointDecode("SEC1 point must be exactly 33 bytes"));
    auto g = capsule::PublicKey::from_canonical_bytes(hex(kGHex));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->point(), Point::generator());
    EXPECT_EQ(crypto::to_hex(g->to_canonical_bytes()), kGHex);
}

// The offsets used here give the layout: magic in bytes 0 to 16, version at 17, and the 33-byte
// commitment from 18 to 50, 51 bytes in all.
TEST(CapsulePrefix, ReaderChecksInOrder) {
    const Bytes good = capsule::encode_capsule_prefix(Point::generator());
    // Stops the test on a wrong size, since the edits and cuts below index into this buffer.
    ASSERT_EQ(good.size(), capsule::kCapsulePrefixSize);
    auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + n); };
    Bytes bad_version = good;
    bad_version[17] = 0x02;
    Bytes bad_magic = good;
    bad_magic[3] ^= 1;
    Bytes bad_point = good;
    bad_point[18] = 0x04;
    struct Case {
        const char* what;
        Bytes bytes;
        Error error;
    };
    // Each check comes before the next one's length test. 16 bytes cannot hold the magic and
    // report it as bad; 17 hold it but lack the version; 20 bytes with version 2 report the
    // version, not the missing commitment.
    const std::vector<Case> cases = {
        {"16 bytes", cut(16), Error::PointDecode("capsule: bad magic")},
        {"other magic", bad_magic, Error::PointDecode("capsule: bad magic")},
        {"17 bytes", cut(17), Error::PointDecode("capsule: truncated header")},
        {"version 2", bad_version, Error::PointDecode("capsule: unsupported version")},
        {"version 2, short", Bytes(bad_version.begin(), bad_version.begin() + 20),
         Error::PointDecode("capsule: unsupported version")},
        {"18 bytes", cut(18), Error::PointDecode("capsule: truncated commitment")},
        {"50 bytes", cut(50), Error::PointDecode("capsule: truncated commitment")},
        {"uncompressed tag", bad_point, Error::PointDecode(kBadTag)},
    };
    for (const auto& c : cases) {
        auto r = capsule::decode_capsule_prefix(c.bytes);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
    // Header faults share the PointDecode kind, so even a bad magic is displayed with the SEC1
    // prefix.
    EXPECT_EQ(capsule::decode_capsule_prefix(cut(16)).error().to_string(),
              "SEC1 point decode failed: capsule: bad magic");

    Bytes with_proof = capsule::encode_capsule_prefix(Point::identity());
    // Whatever follows the 51-byte prefix is handed back as proof bytes, here exactly one.
    with_proof.push_back(0xab);
    auto r = capsule::decode_capsule_prefix(with_proof);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->commitment.is_identity());  // accepted here; the proof decides
    ASSERT_EQ(r->proof_bytes.size(), 1u);
    EXPECT_EQ(r->proof_bytes[0], 0xab);
}

TEST(Params, PinnedProfileId) {
    // A literal id, so a change to the profile's values or to how they are hashed shows up here.
    EXPECT_EQ(crypto::to_hex(params::kV1.id()),
              "e04bf2759873bd2ffb93101e5b958d443059d4752751adda5666f70226e171ab");
    EXPECT_NE(params::Params({24, 11, 16, 7}).id(), params::kV1.id());
}

TEST(Transcript, FramingAndLabeledChallenges) {
    Bytes buf;
    transcript::push_framed(buf, "abc");
    transcript::push_framed(buf, ByteView{});
    // "abc" becomes the length 00 00 00 03 and its three bytes. An empty field still leaves four
    // zero bytes, so it cannot vanish from a transcript.
    EXPECT_EQ(buf, hex("00000003616263"
                       "00000000"));
    // Lengths saturate instead of wrapping: 2^32 gives ff ff ff ff, where plain truncation would
    // give 0, the frame of an empty field.
    EXPECT_EQ(transcript::frame_length(0x1'0000'0000ULL),
              (crypto::ByteArray<4>{0xff, 0xff, 0xff, 0xff}));
    // Just under the cap, the length is still written exactly.
    EXPECT_EQ(transcript::frame_length(0xffff'fffeULL),
              (crypto::ByteArray<4>{0xff, 0xff, 0xff, 0xfe}));

    // absorb_nonce_field frames exactly as push_framed does.
    crypto::Sha256 h;
    dleq::absorb_nonce_field(h, "abc");
    dleq::absorb_nonce_field(h, ByteView{});
    EXPECT_EQ(h.finalize(), crypto::sha256(buf));

    // Values computed with Python's hashlib: SHA-256 over the framed label
    // "ve-capsule.ec-segve.secp256k1.v1.challenge", the framed label and the
    // framed state 00 01 .. 1f, reduced modulo n. The empty label is still
    // framed (four zero bytes).
    crypto::ByteArray<32> state{};
    for (std::size_t i = 0; i < 32; ++i) state[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(crypto::to_hex(transcript::Transcript::derive_labeled("", state).to_bytes()),
              "6f1da826710fec6f545b76e863fc9f8a056cd2d3462b52067205615cc4a28311");
    // This is the label sigma_challenge uses, so the value pins that derivation; the same state
    // under the empty label gives a different scalar.
    EXPECT_EQ(crypto::to_hex(transcript::Transcript::derive_labeled("sigma.x", state).to_bytes()),
              "194f6a318cfd645923352ff180c98e0e4b0b592b2edd9fd0e4016754fce099cb");
}

}  // namespace
