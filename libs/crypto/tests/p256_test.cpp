/*
 * Tests P-256 keys, ECDH and ECDSA with fixed points, seeded random keys and published vectors.
 * The key tests pin down which encodings and scalars are accepted and the exact error for the
 * others. The signature tests follow a signature through signing, DER or raw encoding, parsing and
 * verification, and hold that signing yields the low-S form while verification takes both forms.
 * The Wycheproof tests run whole vector files and count the cases, so a file that is only partly
 * read does not pass.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/p256.hpp"
#include "test_util.hpp"

namespace crypto::p256 {
namespace {

// Coordinates of the base point G as 32 big-endian bytes in hex. The y value ends in an odd digit,
// which is why G compresses with prefix 03.
const std::string kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const std::string kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// The field prime p. A coordinate has to be below it, so p itself serves as the smallest x that is
// out of range.
const std::string kP256Prime = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
// The group order n. Private keys and signature values run from 1 to n − 1.
const std::string kP256Order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// Makes a 32-byte big-endian scalar with a small value: scalar_bytes(1) is 31 zero bytes followed
// by 01.
Bytes scalar_bytes(std::uint8_t last) {
    Bytes b(32, 0);
    b[31] = last;
    return b;
}

TEST(P256PublicKey, ReadsBothFormsAndWritesBoth) {
    auto from_u = PublicKey::from_sec1(test::hex("04" + kGx + kGy));
    auto from_c = PublicKey::from_sec1(test::hex("03" + kGx));  // Gy is odd
    ASSERT_TRUE(from_u);
    ASSERT_TRUE(from_c);
    EXPECT_EQ(*from_u, *from_c);
    EXPECT_EQ(to_hex(from_c->uncompressed()), "04" + kGx + kGy);
    EXPECT_EQ(to_hex(from_u->compressed()), "03" + kGx);
    // −G has the same x and the even y.
    auto neg = PublicKey::from_sec1(test::hex("02" + kGx));
    // The prefix alone picks the root: 02 asks for the even y, 03 for the odd one.
    ASSERT_TRUE(neg);
    EXPECT_EQ(to_hex(neg->uncompressed()),
              "04" + kGx + "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a");
    EXPECT_EQ(to_hex(neg->compressed()), "02" + kGx);
}

TEST(P256PublicKey, CompactFormTakesTheSmallerY) {
    // For G the odd y (0x4fe3…) is below p − y, so 05 ‖ Gx names G itself.
    auto g = PublicKey::from_compact(test::hex("05" + kGx));
    ASSERT_TRUE(g);
    // The compact form carries no parity, so the odd y found by the smaller-y rule has to come
    // back as prefix 03.
    EXPECT_EQ(to_hex(g->compressed()), "03" + kGx);
    auto either = PublicKey::from_sec1_or_compact(test::hex("05" + kGx));
    ASSERT_TRUE(either);
    EXPECT_EQ(*either, *g);
    // 7G: here the even y is the smaller one, so 05 ‖ x names 02 ‖ x.
    const std::string x7 = "8e533b6fa0bf7b4625bb30667c01fb607ef9f8b8a80fef5b300628703187b2a3";
    auto seven = PublicKey::from_compact(test::hex("05" + x7));
    ASSERT_TRUE(seven);
    EXPECT_EQ(to_hex(seven->uncompressed()),
              "04" + x7 + "73eb1dbde03318366d069f83a6f5900053c73633cb041b21c55e1a86c1f400b4");
    // In turn: two SEC1 prefixes that the compact reader does not take, one byte too many, and an
    // x equal to p.
    for (const std::string& bad : {"04" + kGx, "02" + kGx, "05" + kGx + "00", "05" + kP256Prime}) {
        EXPECT_FALSE(PublicKey::from_compact(test::hex(bad))) << bad;
    }
    // The compact prefix stays out of the plain SEC1 reader; a caller has to ask for it through
    // one of the other two functions.
    EXPECT_FALSE(PublicKey::from_sec1(test::hex("05" + kGx)));
    EXPECT_FALSE(PublicKey::from_sec1_or_compact(test::hex("06" + kGx + kGy)));
}

TEST(P256PublicKey, RefusesEveryOtherEncoding) {
    // Turning the last digit from 5 to 6 adds one to y. The result is still below p, but for a
    // given x only y and p − y lie on the curve.
    std::string gy_plus_one = kGy;
    gy_plus_one.back() = '6';
    // Matching the full message shows which check refused the input. "x only with 04" has a
    // compressed key's length but gets the uncompressed message, so the prefix is judged before
    // the length.
    const struct {
        const char* what;
        std::string hex;
        const char* message;
    } cases[] = {
        {"empty", "", "P-256 public key is empty"},
        {"identity", "00", "P-256 public key is the identity"},
        {"hybrid 06", "06" + kGx + kGy, "P-256 public key has an unknown prefix"},
        {"hybrid 07", "07" + kGx + kGy, "P-256 public key has an unknown prefix"},
        {"prefix 05", "05" + kGx, "P-256 public key has an unknown prefix"},
        {"compressed, 32 bytes", "03" + kGx.substr(2),
         "compressed P-256 public key must be 33 bytes"},
        {"compressed, 34 bytes", "03" + kGx + "00", "compressed P-256 public key must be 33 bytes"},
        {"compressed form of a full point", "03" + kGx + kGy,
         "compressed P-256 public key must be 33 bytes"},
        {"uncompressed, 64 bytes", "04" + kGx + kGy.substr(2),
         "uncompressed P-256 public key must be 65 bytes"},
        {"uncompressed, 66 bytes", "04" + kGx + kGy + "00",
         "uncompressed P-256 public key must be 65 bytes"},
        {"x only with 04", "04" + kGx, "uncompressed P-256 public key must be 65 bytes"},
        {"off the curve", "04" + kGx + gy_plus_one, "P-256 public key is not a point of the curve"},
        {"x = p", "02" + kP256Prime, "P-256 public key is not a point of the curve"},
        {"x without a point", "02" + std::string(62, '0') + "01",
         "P-256 public key is not a point of the curve"},
        {"all zero uncompressed", "04" + std::string(128, '0'),
         "P-256 public key is not a point of the curve"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = PublicKey::from_sec1(test::hex(c.hex));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Errc::invalid_point);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(P256PrivateKey, RangeAndPublicKey) {
    auto one = PrivateKey::from_bytes(scalar_bytes(1));
    ASSERT_TRUE(one);
    EXPECT_EQ(to_hex(one->public_key().uncompressed()), "04" + kGx + kGy);
    Bytes n_minus_1 = test::hex(kP256Order);
    // The order ends in 0x51, so this gives 0x50 and needs no borrow from the byte before.
    n_minus_1[31] -= 1;
    auto last = PrivateKey::from_bytes(n_minus_1);
    ASSERT_TRUE(last);
    // (n − 1)·G is −G, which has the x of G and the even y.
    EXPECT_EQ(to_hex(last->public_key().compressed()), "02" + kGx);
    EXPECT_TRUE(last->to_bytes().equals(n_minus_1));

    // Both edges of the range and the far end: 0, n, and 32 bytes of ff.
    for (const auto& bad : {scalar_bytes(0), test::hex(kP256Order), test::hex(std::string(64, 'f'))}) {
        auto r = PrivateKey::from_bytes(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Errc::invalid_key);
        EXPECT_EQ(r.error().message, "P-256 private key out of range");
    }
    // The length has a message of its own, so a short key is not reported as out of range.
    auto short_key = PrivateKey::from_bytes(ByteView(n_minus_1).first(31));
    ASSERT_FALSE(short_key);
    EXPECT_EQ(short_key.error().message, "P-256 private key must be 32 bytes");
}

TEST(P256PrivateKey, GenerateSkipsOutOfRangeDraws) {
    // The first draw is n (refused), the second 0 (refused), the third 1.
    Bytes script = test::hex(kP256Order);
    append(script, scalar_bytes(0));
    append(script, scalar_bytes(1));
    // The script holds exactly three 32-byte draws. Getting G as the public key shows that
    // generate consumed the first two whole and used the third.
    auto rng = DeterministicRandom::scripted(script);
    PrivateKey key = PrivateKey::generate(rng);
    EXPECT_EQ(to_hex(key.public_key().uncompressed()), "04" + kGx + kGy);

    DeterministicRandom a(5), b(5);
    EXPECT_EQ(PrivateKey::generate(a).public_key(), PrivateKey::generate(b).public_key());
    // Without a generator argument, two calls must not give the same key.
    EXPECT_NE(PrivateKey::generate().public_key(), PrivateKey::generate().public_key());
}

TEST(P256Ecdh, BothSidesAgreeWithEitherPeerForm) {
    BREVANT_SEEDED_RANDOM(rng, 11);
    PrivateKey a = PrivateKey::generate(rng);
    PrivateKey b = PrivateKey::generate(rng);
    auto ab = a.ecdh(b.public_key());
    auto ba = b.ecdh(a.public_key());
    // This overload takes the peer's key as bytes and parses it first; either SEC1 form has to
    // lead to the same secret.
    auto ba_compressed = b.ecdh(a.public_key().compressed());
    auto ba_uncompressed = b.ecdh(a.public_key().uncompressed());
    ASSERT_TRUE(ab && ba && ba_compressed && ba_uncompressed);
    EXPECT_TRUE(ab->equals(ba->view()));
    EXPECT_TRUE(ab->equals(ba_compressed->view()));
    EXPECT_TRUE(ab->equals(ba_uncompressed->view()));
    // A peer key that does not parse comes back as an error from ecdh, with the same code as from
    // the key reader.
    auto bad = a.ecdh(test::hex("06" + kGx + kGy));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, Errc::invalid_point);
}

// ---- ECDSA ---------------------------------------------------------------

TEST(P256Ecdsa, Rfc6979SampleAndTest) {
    const auto doc = test::read_json("rfc6979_p256_sha256.json");
    auto key = PrivateKey::from_bytes(test::hex(doc["x"].get<std::string>()));
    ASSERT_TRUE(key);
    const auto pub = PublicKey::from_sec1(
        test::hex("04" + doc["Ux"].get<std::string>() + doc["Uy"].get<std::string>()));
    ASSERT_TRUE(pub);
    // Ties the file's private key to its public key before either is used for signatures.
    EXPECT_EQ(key->public_key(), *pub);

    ASSERT_EQ(doc["signatures"].size(), 2u);
    for (const auto& v : doc["signatures"]) {
        const std::string message = v["message"].get<std::string>();
        SCOPED_TRACE(message);
        const Digest32 digest = sha256(message);
        // The nonce is compared on its own, so a fault in deriving it shows up apart from a fault
        // in the signing arithmetic.
        EXPECT_TRUE(
            rfc6979_nonce_for_test(*key, digest).equals(test::hex(v["k"].get<std::string>())));

        Signature rfc;
        // The copies start at the front and add no padding, so the file has to give r and s as
        // full 32-byte values.
        std::ranges::copy(test::hex(v["r"].get<std::string>()), rfc.r.begin());
        std::ranges::copy(test::hex(v["s"].get<std::string>()), rfc.s.begin());
        const Signature sig = key->sign(view(message));
        // Choosing low-S replaces s by n − s and leaves r alone, so r matches the printed value in
        // both cases.
        EXPECT_EQ(sig.r, rfc.r);
        EXPECT_EQ(sig, rfc.low_s());
        EXPECT_TRUE(sig.is_low_s());
        // "sample" comes out high-S in the RFC, so ours is its low-S twin.
        EXPECT_EQ(sig.s == rfc.s, message == "test");

        EXPECT_TRUE(verify(*pub, view(message), sig));
        EXPECT_TRUE(verify(*pub, view(message), rfc));  // high-S still verifies
        EXPECT_FALSE(verify(*pub, view(message + "."), sig));

        const Bytes der = key->sign_der(view(message));
        EXPECT_EQ(der, sig.to_der());
        EXPECT_EQ(der, key->sign_der(view(message)));  // deterministic
        auto parsed = parse_der(der);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, sig);
        EXPECT_TRUE(verify_der(*pub, view(message), der));
    }
}

TEST(P256Ecdsa, SignaturesAreLowSMinimalDerAndVerify) {
    BREVANT_SEEDED_RANDOM(rng, 3);
    for (int i = 0; i < 40; ++i) {
        PrivateKey key = PrivateKey::generate(rng);
        const Bytes message = {static_cast<std::uint8_t>(i)};
        const Bytes der = key.sign_der(message);
        auto sig = parse_der(der);
        ASSERT_TRUE(sig);
        EXPECT_TRUE(sig->is_low_s());
        // Strict DER allows one encoding per signature, so writing out the parsed values must give
        // the same bytes.
        EXPECT_EQ(sig->to_der(), der);
        // 72 is 2 header bytes plus two INTEGERs of 35 bytes, each with a leading zero. A low s
        // has its top bit clear and needs no such zero, so these signatures reach 71 at most.
        EXPECT_LE(der.size(), 72u);
        EXPECT_TRUE(verify_der(key.public_key(), message, der));
        // Sends the values through the fixed-width form as well: r and s as 32 bytes each, without
        // DER's length rules.
        auto raw = Signature::from_raw(sig->to_raw());
        ASSERT_TRUE(raw);
        EXPECT_EQ(*raw, *sig);
    }
}

TEST(P256Ecdsa, StrictDerReader) {
    const auto doc = test::read_json("rfc6979_p256_sha256.json");
    auto key = PrivateKey::from_bytes(test::hex(doc["x"].get<std::string>())).value();
    const Signature sig = key.sign(view("sample"));
    const Bytes good = sig.to_der();
    ASSERT_EQ(good[0], 0x30);

    // The high-S twin (s replaced by n − s) is well-formed DER; a canonical
    // check refuses it by is_low_s().
    Signature twin = sig;
    // Subtracts s from n byte by byte, starting at the last and least significant one. For 0x51 −
    // 0x60 the unsigned result wraps to 0xfffffff1: the low byte f1 is stored, and bit 8 is set,
    // so 1 is borrowed from the next byte.
    unsigned borrow = 0;
    for (int i = 31; i >= 0; --i) {
        unsigned d = unsigned(order()[i]) - unsigned(sig.s[i]) - borrow;
        twin.s[i] = static_cast<std::uint8_t>(d);
        borrow = (d >> 8) & 1;
    }
    auto parsed_twin = parse_der(twin.to_der());
    ASSERT_TRUE(parsed_twin);
    EXPECT_FALSE(parsed_twin->is_low_s());
    // Taking the low form of the twin subtracts from n once more and leads back to the original
    // signature.
    EXPECT_EQ(parsed_twin->low_s(), sig);

    const auto r_hex = to_hex(sig.r);  // top bit set: encoded with a leading zero
    // The offsets below depend on this: with the top bit set, r takes 35 bytes in DER, namely tag,
    // length, a zero and 32 value bytes.
    ASSERT_GE(sig.r[0], 0x80);
    // Skips the 2-byte SEQUENCE header and the 35 bytes of r, which leaves the complete INTEGER
    // for s.
    const std::string s_der = to_hex(ByteView(good).subspan(2 + 35));
    // A SEQUENCE header for the signature's content grown by `delta` bytes.
    auto seq = [&](int delta) {
        // Keeps the outer length right after r is re-encoded, so the reader gets as far as the
        // INTEGER under test. A long-form length or a second zero adds one byte (delta 1);
        // dropping the required zero removes one (delta −1).
        return "30" + to_hex(ByteArray<1>{static_cast<std::uint8_t>(good[1] + delta)});
    };
    // Each case breaks one rule. In "33-byte value" the extra leading byte is 0x77, whose top bit
    // is clear, so the INTEGER is well-formed and is refused for its size alone.
    const struct {
        const char* what;
        std::string hex;
        const char* message;
    } cases[] = {
        {"empty", "", "DER signature: expected a SEQUENCE"},
        {"not a SEQUENCE", "31" + to_hex(ByteView(good).subspan(1)),
         "DER signature: expected a SEQUENCE"},
        {"trailing byte", to_hex(good) + "00", "DER signature: trailing bytes"},
        {"truncated", to_hex(ByteView(good).first(good.size() - 1)), "DER signature: truncated"},
        {"long-form SEQUENCE length", "3081" + to_hex(ByteView(good).subspan(1)),
         "DER signature: length not in short form"},
        {"long-form INTEGER length", seq(1) + "02812100" + r_hex + s_der,
         "DER signature: length not in short form"},
        {"redundant leading zero", seq(1) + "02220000" + r_hex + s_der,
         "DER signature: redundant leading zero"},
        {"missing zero (negative r)", seq(-1) + "0220" + r_hex + s_der,
         "DER signature: negative INTEGER"},
        {"r = 0", "3006020100020101", "signature value out of range"},
        {"s = 0", "3006020101020100", "signature value out of range"},
        {"r = n", "3026022100" + kP256Order + "020101", "signature value out of range"},
        {"33-byte value", "30260221" + std::string(2, '7') + kP256Order + "020101",
         "signature value out of range"},
        {"empty INTEGER", "30050200020101", "DER signature: empty INTEGER"},
        {"one INTEGER only", "3003020101", "DER signature: expected an INTEGER"},
        {"three INTEGERs", "3009020101020101020101", "DER signature: extra data in the SEQUENCE"},
        {"wrong inner tag", "3006030101020101", "DER signature: expected an INTEGER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parse_der(test::hex(c.hex));
        ASSERT_FALSE(r);
        // Faults in the structure and values out of range share this code; only the message tells
        // them apart.
        EXPECT_EQ(r.error().code, Errc::invalid_input);
        EXPECT_EQ(r.error().message, c.message);
    }
    // The smallest well-formed signature parses.
    auto tiny = parse_der(test::hex("3006020101020101"));
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->to_der(), test::hex("3006020101020101"));
}

TEST(P256Ecdsa, RawFormRange) {
    Bytes raw(64, 0);
    // Bytes 0 to 31 hold r and 32 to 63 hold s, so this and the next line set both to 1, the
    // smallest value allowed.
    raw[31] = 1;
    raw[63] = 1;
    EXPECT_TRUE(Signature::from_raw(raw));
    // Now s is 0 while r is still valid: the range applies to each value on its own.
    raw[63] = 0;
    EXPECT_FALSE(Signature::from_raw(raw));
    EXPECT_FALSE(Signature::from_raw(ByteView(raw).first(63)));
}

// Wycheproof: every valid DER signature verifies and re-encodes to itself;
// every invalid one is refused by the strict reader or by verification.
TEST(P256Ecdsa, WycheproofDer) {
    const auto doc = test::read_json("wycheproof_ecdsa_secp256r1_sha256_test.json");
    int valid = 0, invalid = 0;
    for (const auto& group : doc["testGroups"]) {
        auto key =
            PublicKey::from_sec1(test::hex(group["publicKey"]["uncompressed"].get<std::string>()));
        ASSERT_TRUE(key);
        for (const auto& t : group["tests"]) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
            const Bytes msg = test::hex(t["msg"].get<std::string>());
            const Bytes sig = test::hex(t["sig"].get<std::string>());
            const std::string result = t["result"].get<std::string>();
            const bool accepted = verify_der(*key, msg, sig);
            if (result == "valid") {
                EXPECT_TRUE(accepted);
                // Verification has succeeded, but the bytes are parsed again to show that an
                // accepted signature was already in its only DER form.
                auto parsed = parse_der(sig);
                ASSERT_TRUE(parsed);
                EXPECT_EQ(parsed->to_der(), sig);
                ++valid;
            } else {
                // A verdict other than these two ends the test here, so it cannot slip through
                // uncounted.
                ASSERT_EQ(result, "invalid");
                EXPECT_FALSE(accepted);
                ++invalid;
            }
        }
    }
    // Exact counts make the test fail if the vector file changes or some of its cases are skipped.
    EXPECT_EQ(valid, 174);
    EXPECT_EQ(invalid, 310);
}

TEST(P256Ecdsa, WycheproofRaw) {
    const auto doc = test::read_json("wycheproof_ecdsa_secp256r1_sha256_p1363_test.json");
    int count = 0;
    for (const auto& group : doc["testGroups"]) {
        auto key =
            PublicKey::from_sec1(test::hex(group["publicKey"]["uncompressed"].get<std::string>()));
        ASSERT_TRUE(key);
        for (const auto& t : group["tests"]) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
            auto sig = Signature::from_raw(test::hex(t["sig"].get<std::string>()));
            // A signature that does not parse counts as refused, just like one that fails
            // verification. The check on `sig` also guards the dereference after it.
            const bool accepted = sig && verify(*key, test::hex(t["msg"].get<std::string>()), *sig);
            EXPECT_EQ(accepted, t["result"].get<std::string>() == "valid");
            ++count;
        }
    }
    EXPECT_EQ(count, 262);
}

// The system takes raw SEC1 points, never SubjectPublicKeyInfo; the test reads
// the point out of the named-curve P-256 form and treats any other form
// (explicit parameters, other curves, malformed ASN.1) as refused.
std::optional<Bytes> named_p256_point(const Bytes& spki) {
    // Everything that comes before the point in the accepted form, one constant for each point
    // size. Any difference in these bytes means the key is treated as refused.
    static const Bytes uncompressed_prefix =
        test::hex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
    static const Bytes compressed_prefix =
        test::hex("3039301306072a8648ce3d020106082a8648ce3d030107032200");
    for (const auto* prefix : {&uncompressed_prefix, &compressed_prefix}) {
        const std::size_t point_size = prefix == &uncompressed_prefix ? 65 : 33;
        // The total size is compared first, so std::equal does not read past the end of a short
        // input. The point itself is not examined here; that is left to ecdh.
        if (spki.size() == prefix->size() + point_size &&
            std::equal(prefix->begin(), prefix->end(), spki.begin()))
            return Bytes(spki.begin() + static_cast<std::ptrdiff_t>(prefix->size()), spki.end());
    }
    return std::nullopt;
}

TEST(P256Ecdh, Wycheproof) {
    const auto doc = test::read_json("wycheproof_ecdh_secp256r1_test.json");
    int valid = 0, refused_points = 0;
    for (const auto& group : doc["testGroups"]) {
        for (const auto& t : group["tests"]) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
            const std::string result = t["result"].get<std::string>();
            // The private key is a big-endian integer of any length.
            Bytes priv = test::hex(t["private"].get<std::string>());
            while (priv.size() > 32 && priv.front() == 0) priv.erase(priv.begin());
            ASSERT_LE(priv.size(), 32u);
            // Together with the loop above this brings the key to exactly 32 bytes: a 33-byte
            // value with a leading zero loses it, and a 31-byte value gets one zero in front.
            priv.insert(priv.begin(), 32 - priv.size(), 0);
            auto key = PrivateKey::from_bytes(priv);
            ASSERT_TRUE(key);

            auto point = named_p256_point(test::hex(t["public"].get<std::string>()));
            // Starts out as a failure, so a public key in another form counts as refused without a
            // call to ecdh.
            Result<SecretArray<32>> shared = fail(Errc::invalid_input, "not a named P-256 key");
            if (point) {
                shared = key->ecdh(*point);
                // Counts only the points that ecdh itself refused, not the keys sorted out by
                // their form.
                if (!shared) ++refused_points;
            }
            if (result == "valid") {
                ASSERT_TRUE(shared);
                EXPECT_TRUE(shared->equals(test::hex(t["shared"].get<std::string>())));
                ++valid;
            } else if (result == "invalid") {
                // Covers both ways to be refused, by form or by the point check.
                EXPECT_FALSE(shared);
            } else if (shared) {  // acceptable: either refused or right
                EXPECT_TRUE(shared->equals(test::hex(t["shared"].get<std::string>())));
            }
        }
    }
    EXPECT_EQ(valid, 330);
    // The invalid-curve and malformed points in named P-256 form reach the
    // point check and are refused there.
    EXPECT_GE(refused_points, 20);
}

}  // namespace
}  // namespace crypto::p256
