/*
 * Checks how members' messages are framed, signed and verified, and how their keys and secrets are
 * read from bytes. typed_message builds the bytes that a MemberSecret signs, and verify_signature
 * takes the 33-byte public key, the message and the DER signature and accepts only low-S ones.
 * Published vectors fix the results, while hand-made cases pin the error text of each refusal,
 * with "ok" standing for success. The tests share no state. Secrets from secret_of depend only on
 * the number given, so runs repeat exactly.
 */
#include "relvo_core/member/member.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "crypto/sha256.hpp"
#include "hand_made.hpp"
#include "test_util.hpp"

namespace {

using namespace relvo_core::member;
using relvo_core::test::ascii;
using relvo_core::test::error_of;
using relvo_core::test::hex;
using relvo_core::test::secret_of;

// The order n of the P-256 group, big-endian. A secret must lie from 1 to n - 1, and s and n - s
// are the two halves of a signature's twin pair.
constexpr const char* kP256OrderHex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// n − s, for the high-S twin of a signature.
crypto::ByteArray<32> negate(const crypto::ByteArray<32>& s) {
    // Subtracts from the last byte to the first, carrying a borrow. n ends in 25 51, so for an s
    // ending in 60 the last step is 0x51 - 0x60 = -15: 241 is stored and the next byte gives up
    // one. s must lie from 1 to n - 1; zero would give n itself, which is no valid s.
    const auto n = hex(kP256OrderHex);
    crypto::ByteArray<32> out{};
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        // d is never below -256, so adding 256 once always brings it back into a byte.
        int d = n[i] - s[i] - borrow;
        borrow = d < 0;
        out[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    return out;
}

TEST(TypedMessage, Framing) {
    // 49 bytes are a 30-byte prefix, a 2-byte label length (000d = 13), the 13-byte label and a
    // 4-byte payload length, here zero. An empty payload still has its length field.
    const auto m = typed_message("relvo.v1.seal", {});
    EXPECT_EQ(m.size(), 49u);
    EXPECT_EQ(m, hex("70656c752f703235362d63616e6f6e6963616c2d6d6573736167652f7631"  // prefix
                     "000d72656c766f2e76312e7365616c00000000"));
    // Pins the whole framing by its digest. Signatures cover these bytes, so a change in the
    // framing would make the signatures already given fail.
    EXPECT_EQ(crypto::to_hex(crypto::sha256(m)),
              "d1557c10ab17854e6dc2f58c5656f3daae1af7baacc923d161f0fde66b371758");
    const auto body = crypto::Bytes(300, 0xab);
    const auto framed = typed_message("relvo.v1.updated", body);
    // The fixed part is 36 bytes: 30 of prefix, 2 and 4 of lengths. With a 16-byte label the
    // payload length starts at offset 30 + 2 + 16 = 48, and 0000012c is 300.
    EXPECT_EQ(framed.size(), 36u + 16u + 300u);
    EXPECT_EQ(crypto::Bytes(framed.begin() + 48, framed.begin() + 54), hex("0000012cabab"));
}

TEST(TypedMessageDeathTest, OversizedLabelOrPayloadStops) {
    // One more than the 2-byte length field can hold, whose limit is 65535.
    const std::string long_label(65536, 'l');
    EXPECT_DEATH(typed_message(long_label, {}), "a short domain");
    static const std::uint8_t one = 0;
    // 2^32 is one more than the 4-byte length can hold. The span claims that size over a single
    // byte to avoid allocating 4 GiB, so the length has to be checked before the payload is read.
    const std::span<const std::uint8_t> huge(&one, std::size_t{1} << 32);
    EXPECT_DEATH(typed_message("relvo.v1.seal", huge), "a bounded payload");
}

// RFC 6979 A.2.5 through the member secret: the RFC's r, and its s made low.
TEST(MemberSecret, SignsWithRfc6979LowS) {
    const auto doc = relvo_core::test::read_json("rfc6979_p256_sha256.json");
    auto secret = MemberSecret::from_bytes(hex(doc["x"].get<std::string>()));
    ASSERT_TRUE(secret);
    // The vector gives the point as two coordinates. 04 in front makes it the uncompressed form,
    // which is then compressed to compare with the secret's own key.
    const auto uncompressed =
        hex("04" + doc["Ux"].get<std::string>() + doc["Uy"].get<std::string>());
    EXPECT_EQ(secret->public_(), crypto::p256::PublicKey::from_sec1(uncompressed)->compressed());
    EXPECT_EQ(secret->public_key(), secret->public_());
    int high = 0;
    for (const auto& v : doc["signatures"]) {
        const auto message = ascii(v["message"].get<std::string>());
        const auto der = secret->sign(message);
        ASSERT_TRUE(der);
        auto sig = crypto::p256::parse_der(*der);
        ASSERT_TRUE(sig);
        // Making s low leaves r alone, so r must match the RFC in both cases.
        EXPECT_EQ(crypto::Bytes(sig->r.begin(), sig->r.end()), hex(v["r"].get<std::string>()));
        const auto rfc_s = *crypto::array_from_hex<32>(v["s"].get<std::string>());
        // A signature made only to ask whether the RFC's s is low. n is odd, so exactly one of s
        // and n - s is in the lower half, and that one is expected from sign.
        const bool rfc_s_is_low = crypto::p256::Signature{sig->r, rfc_s}.is_low_s();
        if (!rfc_s_is_low) ++high;
        EXPECT_EQ(sig->s, rfc_s_is_low ? rfc_s : negate(rfc_s)) << v["message"];
        // Deterministic: the same secret and message give the same bytes.
        EXPECT_EQ(*secret->sign(message), *der);
        EXPECT_EQ(error_of(verify_signature(secret->public_(), message, *der)), "ok");
    }
    // Shows that both branches above were taken, so the negation was really tested.
    EXPECT_EQ(high, 1);  // "sample" has a high s in the RFC, "test" a low one
}

// Over every Wycheproof ECDSA P-256 SHA-256 case, exactly the valid low-S
// signatures are accepted; the valid high-S ones are refused for their form.
TEST(VerifySignature, Wycheproof) {
    const auto doc = relvo_core::test::read_json("wycheproof_ecdsa_secp256r1_sha256_test.json");
    int accepted = 0, high_s = 0, total = 0;
    for (const auto& group : doc["testGroups"]) {
        auto point = crypto::p256::PublicKey::from_sec1(
            hex(group["publicKey"]["uncompressed"].get<std::string>()));
        ASSERT_TRUE(point);
        // The vectors give uncompressed keys, while verify_signature takes the compressed 33
        // bytes.
        const KeyBytes key = point->compressed();
        for (const auto& t : group["tests"]) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
            const auto msg = hex(t["msg"].get<std::string>());
            const auto sig = hex(t["sig"].get<std::string>());
            const bool valid = t["result"].get<std::string>() == "valid";
            const auto result = verify_signature(key, msg, sig);
            ++total;
            // The order of the two conditions matters: the parsed signature is dereferenced only
            // for valid cases, as the bytes of an invalid one may not parse at all.
            if (valid && crypto::p256::parse_der(sig)->is_low_s()) {
                EXPECT_EQ(error_of(result), "ok");
                ++accepted;
            } else {
                // For invalid cases just the refusal is checked, since the reason differs from
                // case to case. The valid high-S ones must fail by their form.
                EXPECT_FALSE(result);
                if (valid) {
                    EXPECT_EQ(error_of(result), R"(State("a signature isn't low-S DER"))");
                    ++high_s;
                }
            }
        }
    }
    EXPECT_EQ(total, 484);
    EXPECT_GT(accepted, 0);
    EXPECT_GT(high_s, 0);
    // Each valid case is counted as accepted or as high-S, so the sum is the number of valid ones:
    // 174 of 484, leaving 310 that must be refused. A vector file cut short or replaced would show
    // up here.
    EXPECT_EQ(accepted + high_s, 174);
}

TEST(VerifySignature, ChecksInOrder) {
    const auto secret = secret_of(1);
    const auto message = typed_message("relvo.v1.start", ascii("go"));
    const auto der = *secret.sign(message);
    auto sig = *crypto::p256::parse_der(der);

    // A compressed key starts with 02 or 03, so 33 bytes starting with 04 can't be a point.
    KeyBytes not_a_point = secret.public_();
    not_a_point[0] = 0x04;
    const auto high = crypto::p256::Signature{sig.r, negate(sig.s)}.to_der();
    // r with a redundant leading zero byte: a longer DER of the same value.
    crypto::Bytes padded_r = {0x30, static_cast<std::uint8_t>(der[1] + 1), 0x02,
                              static_cast<std::uint8_t>(der[3] + 1), 0x00};
    // r's own bytes start at offset 4, after 30, the body length, 02 and r's length. With r and s
    // of 32 bytes each, the body length goes from 0x44 to 0x45 and r's from 0x20 to 0x21. A P-256
    // body is at most 70 bytes, so one length byte is enough.
    padded_r.insert(padded_r.end(), der.begin() + 4, der.end());

    struct Case {
        const char* name;
        KeyBytes key;
        crypto::Bytes message;
        crypto::Bytes sig;
        std::string expect;
    };
    // The last two cases have a good key and a low-S signature in proper form, so they get past
    // the earlier checks and fail only in the verification itself.
    const Case cases[] = {
        {"good", secret.public_(), message, der, "ok"},
        // The key is checked first, whatever the signature.
        {"key not a point", not_a_point, message, {}, R"(State("bad member key"))"},
        {"high s that would verify", secret.public_(), message, high,
         R"(State("a signature isn't low-S DER"))"},
        {"redundant zero in r", secret.public_(), message, padded_r,
         R"(State("a signature isn't low-S DER"))"},
        {"another message", secret.public_(), typed_message("relvo.v1.start", ascii("no")), der,
         R"(State("a signature doesn't verify"))"},
        {"another key", secret_of(2).public_(), message, der,
         R"(State("a signature doesn't verify"))"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(verify_signature(c.key, c.message, c.sig)), c.expect) << c.name;
    // The high-S twin is a valid signature; only its form is refused.
    EXPECT_TRUE(crypto::p256::verify_der(*crypto::p256::PublicKey::from_sec1(secret.public_()),
                                         message, high));
}

TEST(MemberKey, Parsing) {
    const auto secret = secret_of(3);
    const auto point = *crypto::p256::PublicKey::from_sec1(secret.public_());
    const auto& full = point.uncompressed();
    const KeyBytes pub = secret.public_();
    const crypto::Bytes compressed(pub.begin(), pub.end());
    // Changes only the first byte of a real point's encoding, so a refusal is due to the prefix
    // and not the coordinates. A size of 33 picks the compressed form, and any other the 65-byte
    // one.
    auto with_prefix = [&](std::uint8_t p, std::size_t size) {
        crypto::Bytes b = size == 33 ? compressed : crypto::Bytes(full.begin(), full.end());
        b[0] = p;
        return b;
    };
    crypto::Bytes off_curve = compressed;
    off_curve[0] = 0x02;
    std::fill(off_curve.begin() + 1, off_curve.end(), 0xff);  // x above the field prime

    struct Case {
        const char* name;
        crypto::Bytes bytes;
        std::string expect;
    };
    // A valid uncompressed point gets its own error, while the hybrid forms, also 65 bytes long,
    // count as bad keys. The text therefore depends on more than the length.
    const Case cases[] = {
        {"compressed", compressed, "ok"},
        {"uncompressed, a valid point", crypto::Bytes(full.begin(), full.end()),
         R"(State("member key isn't compressed"))"},
        {"33 bytes starting 04", with_prefix(0x04, 33), R"(State("bad member key"))"},
        {"compact form (05)", with_prefix(0x05, 33), R"(State("bad member key"))"},
        {"hybrid 06", with_prefix(0x06, 65), R"(State("bad member key"))"},
        {"hybrid 07", with_prefix(0x07, 65), R"(State("bad member key"))"},
        {"point at infinity", hex("00"), R"(State("bad member key"))"},
        {"x not on the curve", off_curve, R"(State("bad member key"))"},
        {"32 bytes", crypto::Bytes(compressed.begin(), compressed.end() - 1),
         R"(State("bad member key"))"},
        {"empty", {}, R"(State("bad member key"))"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(MemberKey::from_bytes(c.bytes)), c.expect) << c.name;

    auto key = MemberKey::from_bytes(compressed);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->bytes(), secret.public_());
    EXPECT_EQ(key->point(), point);
    // Member keys order by their 33 bytes.
    auto other = *MemberKey::from_bytes(secret_of(4).public_());
    // Compares the two orderings with each other, so it holds whichever key happens to be smaller.
    EXPECT_EQ(*key < other, secret.public_() < other.bytes());
}

TEST(MemberSecret, FromBytes) {
    const auto n = hex(kP256OrderHex);
    crypto::Bytes above = n;
    // The last byte goes from 51 to 52 without a carry, giving n + 1.
    above[31] += 1;
    struct Case {
        const char* name;
        crypto::Bytes bytes;
        std::string expect;
    };
    // The accepted range is 1 to n - 1 in value and 24 to 32 bytes in length, tried on both sides
    // of its edges. n - 1 is made by replacing the final 51 of the order with 50. Zero is refused
    // in the short form too.
    const Case cases[] = {
        {"one", hex(std::string(62, '0') + "01"), "ok"},
        {"n - 1", hex(std::string(kP256OrderHex).substr(0, 62) + "50"), "ok"},
        {"zero", crypto::Bytes(32, 0), R"(State("bad member secret"))"},
        {"the group order", n, R"(State("bad member secret"))"},
        {"above the order", above, R"(State("bad member secret"))"},
        {"24 bytes", crypto::Bytes(24, 0x11), "ok"},
        {"23 bytes", crypto::Bytes(23, 0x11), R"(State("bad member secret"))"},
        {"33 bytes", crypto::Bytes(33, 0x00), R"(State("bad member secret"))"},
        {"24 zero bytes", crypto::Bytes(24, 0), R"(State("bad member secret"))"},
        {"empty", {}, R"(State("bad member secret"))"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(MemberSecret::from_bytes(c.bytes)), c.expect) << c.name;

    // A short form is the same number with its leading zeros left off.
    const auto short_form = hex("7a" + std::string(60, 'c'));
    // 7a and 60 more digits are 31 bytes, and one zero byte in front makes the full 32.
    auto a = MemberSecret::from_bytes(short_form);
    crypto::Bytes padded = {0x00};
    padded.insert(padded.end(), short_form.begin(), short_form.end());
    auto b = MemberSecret::from_bytes(padded);
    ASSERT_TRUE(a && b);
    // to_bytes gives the full 32 bytes even for a secret read from 31, so the stored form doesn't
    // depend on the form it came in.
    const auto stored = a->to_bytes();
    EXPECT_EQ(crypto::Bytes(stored.view().begin(), stored.view().end()), padded);
    EXPECT_EQ(a->public_(), b->public_());
}

TEST(MemberSecret, RandomStoredAndReloaded) {
    const auto a = secret_of(7);
    EXPECT_EQ(a.public_(), secret_of(7).public_());  // the draw is the source's
    EXPECT_NE(a.public_(), secret_of(8).public_());
    // The stored bytes are a temporary that is gone after this statement, yet the reloaded secret
    // is used below, so it can't rely on that view.
    auto reloaded = MemberSecret::from_bytes(a.to_bytes().view());
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->public_(), a.public_());
    // Equal signatures can be expected only because signing is deterministic; with a random nonce
    // the two would differ though the secret is the same.
    EXPECT_EQ(*reloaded->sign(ascii("m")), *a.sign(ascii("m")));
    const auto m = MemberKey::from_bytes(a.public_());
    EXPECT_TRUE(m);
}

TEST(MemberSecret, EcdhAgreesBothWays) {
    const auto a = secret_of(11);
    const auto b = secret_of(12);
    const Identity& ia = a;
    const Identity& ib = b;
    // Each side multiplies its own secret by the other's public point, and both reach the same
    // point. The calls go through Identity, which gives the public key as bytes, so the point is
    // parsed first.
    auto ab = ia.ecdh(*crypto::p256::PublicKey::from_sec1(ib.public_key()));
    auto ba = ib.ecdh(*crypto::p256::PublicKey::from_sec1(ia.public_key()));
    ASSERT_TRUE(ab && ba);
    EXPECT_TRUE(ab->equals(ba->view()));
    // The x coordinate of d·Q, as the primitive computes it.
    auto direct = crypto::p256::PrivateKey::from_bytes(a.to_bytes().view())
                      ->ecdh(crypto::ByteView(b.public_()));
    ASSERT_TRUE(direct);
    EXPECT_TRUE(ab->equals(direct->view()));
    // A third party's key must give another result; otherwise the equalities above would also hold
    // for an ecdh that ignored its peer.
    auto ac = ia.ecdh(*crypto::p256::PublicKey::from_sec1(secret_of(13).public_()));
    EXPECT_FALSE(ab->equals(ac->view()));
}

}  // namespace
