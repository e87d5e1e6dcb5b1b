// Known answers: RFC 9380 expand_message_xmd and secp256k1 hash to curve,
// BIP-340 signatures and BIP-341 key tweaks.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/secp256k1/hash_to_curve.hpp"
#include "crypto/secp256k1/schnorr.hpp"
#include "test_util.hpp"

namespace crypto::secp256k1 {
namespace {

using nlohmann::json;

json load(const std::string& name) {
    return json::parse(test::read_testdata(name));
}

// A refused encoding makes value() throw, so a bad vector fails its test instead of being
// compared.
FieldElement fe_hex(const std::string& h) {
    return FieldElement::from_bytes(test::hex(h)).value();
}

// Joins x and y with no separator, which is why the expected values below are two JSON strings
// concatenated.
std::string point_hex(const Point& p) {
    AffinePoint a = p.to_affine();
    return to_hex(a.x.to_bytes()) + to_hex(a.y.to_bytes());
}

TEST(ExpandMessageXmd, Rfc9380Vectors) {
    json doc = load("expand_message_xmd_sha256.json");
    int count = 0;
    for (const auto& group : doc["groups"]) {
        std::string dst = group["DST"];
        for (const auto& t : group["tests"]) {
            // The length is hexadecimal text; base 16 lets stoul accept an optional 0x prefix, so
            // "0x80" is read as 128.
            std::size_t len = std::stoul(t["len_in_bytes"].get<std::string>(), nullptr, 16);
            auto out = expand_message_xmd(view(t["msg"].get<std::string>()), view(dst), len);
            ASSERT_TRUE(out);
            EXPECT_EQ(to_hex(*out), t["uniform_bytes"].get<std::string>())
                << group["appendix"] << " " << t["msg"];
            ++count;
        }
    }
    // A loop over a file that lost its groups would pass without checking anything; the total
    // catches that.
    EXPECT_EQ(count, 20);
}

// SHA-256 yields 32 bytes a block and the block counter is one byte, so 255 * 32 = 8160 bytes is
// the largest output. The test asks for 8160, which must succeed, and 8161, which must not; a
// length of zero is legal and gives an empty result.
TEST(ExpandMessageXmd, RefusesBadLengthsAndTags) {
    auto empty_dst = expand_message_xmd(view("msg"), {}, 32);
    ASSERT_FALSE(empty_dst);
    EXPECT_EQ(empty_dst.error().message, "expand_message_xmd: empty domain separation tag");
    auto too_long = expand_message_xmd(view("msg"), view("DST"), 255 * 32 + 1);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message, "expand_message_xmd: requested length too large");
    EXPECT_EQ(expand_message_xmd(view("msg"), view("DST"), 255 * 32)->size(), 8160u);
    EXPECT_EQ(expand_message_xmd(view("msg"), view("DST"), 0)->size(), 0u);
    // The refusal of an empty tag has to reach callers of the top-level function as well.
    EXPECT_FALSE(hash_to_curve(view("msg"), {}));

    // Element counts: 170 of 48 bytes fill the largest expansion; more are
    // refused, including counts whose byte length would wrap around.
    EXPECT_EQ(hash_to_field(view("msg"), view("DST"), 170)->size(), 170u);
    EXPECT_EQ(hash_to_scalar_field(view("msg"), view("DST"), 170)->size(), 170u);
    // In 64 bits the product leaves just 16, so a limit checked after multiplying would let this
    // count through. The first refused count, 171, needs 171 * 48 = 8208 bytes and does not wrap.
    const std::size_t wraps = ((std::size_t{1} << 61) + 1) / 3;  // times 48 is 2^65 + 16
    for (std::size_t count : {std::size_t{171}, wraps, SIZE_MAX}) {
        SCOPED_TRACE(count);
        auto field = hash_to_field(view("msg"), view("DST"), count);
        ASSERT_FALSE(field);
        EXPECT_EQ(field.error().message, "expand_message_xmd: requested length too large");
        auto scalars = hash_to_scalar_field(view("msg"), view("DST"), count);
        ASSERT_FALSE(scalars);
        EXPECT_EQ(scalars.error().message, "expand_message_xmd: requested length too large");
    }
}

// Checks each stage in turn, the field elements, the two mapped points and then the final point,
// so the first mismatch shows which stage went wrong. The final point is the sum of the two mapped
// ones.
TEST(HashToCurve, Rfc9380RandomOracleVectors) {
    json doc = load("h2c_secp256k1_xmd_sha256_sswu_ro.json");
    std::string dst = doc["dst"];
    ASSERT_EQ(doc["vectors"].size(), 5u);
    for (const auto& v : doc["vectors"]) {
        std::string msg = v["msg"];
        auto u = hash_to_field(view(msg), view(dst), 2);
        ASSERT_TRUE(u);
        EXPECT_EQ((*u)[0], fe_hex(v["u0"]));
        EXPECT_EQ((*u)[1], fe_hex(v["u1"]));
        EXPECT_EQ(point_hex(map_to_curve((*u)[0])),
                  v["Q0.x"].get<std::string>() + v["Q0.y"].get<std::string>());
        EXPECT_EQ(point_hex(map_to_curve((*u)[1])),
                  v["Q1.x"].get<std::string>() + v["Q1.y"].get<std::string>());
        auto p = hash_to_curve(view(msg), view(dst));
        ASSERT_TRUE(p);
        EXPECT_EQ(point_hex(*p), v["P.x"].get<std::string>() + v["P.y"].get<std::string>()) << msg;
    }
}

// This variant hashes to one field element and maps it once. The curve's cofactor is 1, so there
// is nothing to clear and the mapped point must equal both Q and P.
TEST(HashToCurve, Rfc9380NonUniformVectors) {
    json doc = load("h2c_secp256k1_xmd_sha256_sswu_nu.json");
    std::string dst = doc["dst"];
    ASSERT_EQ(doc["vectors"].size(), 5u);
    for (const auto& v : doc["vectors"]) {
        std::string msg = v["msg"];
        auto u = hash_to_field(view(msg), view(dst), 1);
        ASSERT_TRUE(u);
        EXPECT_EQ((*u)[0], fe_hex(v["u0"]));
        Point q = map_to_curve((*u)[0]);
        EXPECT_EQ(point_hex(q), v["Q.x"].get<std::string>() + v["Q.y"].get<std::string>());
        EXPECT_EQ(point_hex(q), v["P.x"].get<std::string>() + v["P.y"].get<std::string>());
    }
}

TEST(HashToCurve, MapsEdgeInputsOntoTheCurve) {
    // u = 0 takes the exceptional branch of the SWU map (Z^2 u^4 + Z u^2 = 0).
    for (const FieldElement& u :
         {FieldElement::zero(), FieldElement::one(), FieldElement::one().negate()}) {
        AffinePoint a = map_to_curve(u).to_affine();
        ASSERT_FALSE(a.infinity);
        EXPECT_TRUE(Point::from_affine(a.x, a.y).has_value());
    }
}

// Two scalars take 2 * 48 = 96 bytes: the first is reduced from bytes 0 to 47 and the second from
// bytes 48 to 95. Reducing 384 bits rather than 256 keeps the bias modulo n negligible.
TEST(HashToScalarField, ReducesFortyEightBytesModuloN) {
    auto bytes = expand_message_xmd(view("abc"), view("FROST-secp256k1-SHA256-TR-v1rho"), 96);
    ASSERT_TRUE(bytes);
    auto s = hash_to_scalar_field(view("abc"), view("FROST-secp256k1-SHA256-TR-v1rho"), 2);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 2u);
    EXPECT_EQ((*s)[0], Scalar::reduce_be(ByteView(bytes->data(), 48)));
    EXPECT_EQ((*s)[1], Scalar::reduce_be(ByteView(bytes->data() + 48, 48)));
}

struct Bip340Row {
    // The members follow the column order of the CSV, since bip340_rows fills them by position. An
    // empty cell stays an empty string.
    std::string index, secret_key, public_key, aux_rand, message, signature, result, comment;
};

std::vector<Bip340Row> bip340_rows() {
    std::istringstream in(test::read_testdata("bip340_test_vectors.csv"));
    std::string line;
    std::getline(in, line);  // header
    std::vector<Bip340Row> rows;
    while (std::getline(in, line)) {
        // Files with CRLF line ends leave a carriage return behind getline; it must go before the
        // empty-line test and before it can stick to the last cell.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::vector<std::string> f;
        // Quotes are not interpreted, so text after a comma inside the comment column lands in a
        // ninth cell and is dropped. getline yields no cell after a trailing comma, so a row
        // ending in "TRUE," gives seven cells and is padded to eight.
        std::stringstream ls(line);
        std::string cell;
        while (std::getline(ls, cell, ',')) f.push_back(cell);
        while (f.size() < 8) f.emplace_back();
        rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
    }
    return rows;
}

// Rows with a secret key are checked for key derivation and exact signature bytes, then verified
// like the rest. Rows without one go straight to verification, and many of those must fail.
TEST(Bip340, EveryRowOfTheTestVectors) {
    auto rows = bip340_rows();
    ASSERT_EQ(rows.size(), 19u);
    int signed_rows = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE("row " + r.index + " " + r.comment);
        Bytes msg = test::hex(r.message);
        if (!r.secret_key.empty()) {
            auto sk = *array_from_hex<32>(r.secret_key);
            auto pk = bip340::xonly_public_key(sk);
            ASSERT_TRUE(pk);
            // Decoding and encoding the expected hex again makes the comparison independent of
            // letter case.
            EXPECT_EQ(to_hex(*pk), to_hex(test::hex(r.public_key)));
            auto sig = bip340::sign(sk, msg, *array_from_hex<32>(r.aux_rand));
            ASSERT_TRUE(sig);
            EXPECT_EQ(to_hex(*sig), to_hex(test::hex(r.signature)));
            ++signed_rows;
        }
        auto pk = array_from_hex<32>(r.public_key);
        auto sig = array_from_hex<64>(r.signature);
        // Even rows that must be rejected have to decode to 32 and 64 bytes, so the rejection
        // comes from verify and not from parsing.
        ASSERT_TRUE(pk && sig);
        EXPECT_EQ(bip340::verify(*pk, msg, *sig), r.result == "TRUE");
    }
    // Without this count, a parser that lost the secret-key column would silently skip the signing
    // checks.
    EXPECT_EQ(signed_rows, 8);
}

TEST(Bip340, RefusesInvalidSecretKeysAndTamperedSignatures) {
    ByteArray<32> aux{};
    EXPECT_FALSE(bip340::sign(ByteArray<32>{}, view("m"), aux));
    EXPECT_FALSE(bip340::sign(kOrderBytes, view("m"), aux));
    EXPECT_FALSE(bip340::xonly_public_key(ByteArray<32>{}));
    EXPECT_FALSE(bip340::xonly_public_key(kOrderBytes));
    ByteArray<32> sk{};
    // Keys are big-endian, so setting the last byte makes the secret the number 3.
    sk[31] = 3;
    auto pk = *bip340::xonly_public_key(sk);
    auto sig = *bip340::sign(sk, view("message"), aux);
    EXPECT_TRUE(bip340::verify(pk, view("message"), sig));
    EXPECT_FALSE(bip340::verify(pk, view("messagf"), sig));
    // Bytes 0 and 31 are the ends of the nonce point's x, and 32 and 63 the ends of the scalar s;
    // flipping one bit in either half must break the signature.
    for (int byte : {0, 31, 32, 63}) {
        auto bad = sig;
        bad[byte] ^= 0x01;
        EXPECT_FALSE(bip340::verify(pk, view("message"), bad)) << byte;
    }
}

// Rebuilds the definition by hand: the 32-byte tag hash twice, then the message, 67 bytes in all
// for "abc".
TEST(Bip340, TaggedHashIsDoubleTagPrefix) {
    Digest32 tag = sha256("BIP0340/challenge");
    Bytes pre(tag.begin(), tag.end());
    append(pre, tag);
    append(pre, view("abc"));
    EXPECT_EQ(tagged_hash("BIP0340/challenge", view("abc")), sha256(pre));
}

std::optional<ByteArray<32>> merkle_root(const json& v) {
    // A JSON null means the output has no script tree, which the tweak functions take as an absent
    // root.
    if (v.is_null()) return std::nullopt;
    return array_from_hex<32>(v.get<std::string>());
}

// The first list checks the tweak and the tweaked public key from the public side; the second
// starts from secrets and checks that both sides meet in the same key.
TEST(Bip341, KeyTweakVectors) {
    json doc = load("bip341_tweak_vectors.json");
    ASSERT_EQ(doc["scriptPubKey"].size(), 7u);
    for (const auto& v : doc["scriptPubKey"]) {
        auto internal = *array_from_hex<32>(v["internalPubkey"].get<std::string>());
        auto root = merkle_root(v["merkleRoot"]);
        auto t = bip341::tweak_scalar(internal, root);
        ASSERT_TRUE(t);
        EXPECT_EQ(to_hex(t->to_bytes()), v["tweak"].get<std::string>());
        auto q = bip341::tweak_public_key(internal, root);
        ASSERT_TRUE(q);
        EXPECT_EQ(to_hex(q->xonly), v["tweakedPubkey"].get<std::string>());
    }
    ASSERT_EQ(doc["keyPathSpending"].size(), 7u);
    for (const auto& v : doc["keyPathSpending"]) {
        auto secret = *array_from_hex<32>(v["internalPrivkey"].get<std::string>());
        auto root = merkle_root(v["merkleRoot"]);
        EXPECT_EQ(to_hex(*bip340::xonly_public_key(secret)),
                  v["internalPubkey"].get<std::string>());
        // An x-only key stands for the point with even y, so a secret whose point has odd y must
        // be negated before the tweak is added.
        auto tweaked = bip341::tweak_secret_key(secret, root);
        ASSERT_TRUE(tweaked);
        EXPECT_EQ(to_hex(*tweaked), v["tweakedPrivkey"].get<std::string>());
        // The tweaked secret signs for the tweaked public key.
        auto q = bip341::tweak_public_key(
            *array_from_hex<32>(v["internalPubkey"].get<std::string>()), root);
        EXPECT_EQ(*bip340::xonly_public_key(*tweaked), q->xonly);
    }
    // x = 5 gives x^3 + 7 = 132, which has no square root modulo p, so no point has this x.
    ByteArray<32> not_on_curve{};
    not_on_curve[31] = 5;
    EXPECT_FALSE(bip341::tweak_public_key(not_on_curve, std::nullopt));
}

}  // namespace
}  // namespace crypto::secp256k1
