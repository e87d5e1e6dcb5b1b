/*
 * Tests the field checks used for certified-state records: P-256 auth keys, sorted key lists, byte
 * lengths, group counts and compressed secp256k1 points. Refusals are compared by their full error
 * text, which also shows which check spoke first when an input has two faults. bad_key and
 * auth_key_error supply the faulty key and its expected text to both the single-key and the list
 * test.
 */
#include "pelu_types/types/field_checks.hpp"

#include <gtest/gtest.h>

#include "domain_test_util.hpp"
#include "pelu_types/types/identifiers.hpp"

namespace {

using namespace pelu_types::types::certified_state;
using pelu_types::test::hex_array;
using pelu_types::test::p256_auth_key;
using Key = crypto::ByteArray<33>;

// A 33-byte value with the uncompressed tag: never a compressed key.
Key bad_key() {
    Key k = p256_auth_key(5);
    // Just the tag changes and the x still belongs to a real key, so the refusal rests on this
    // byte. In SEC1, 0x04 announces a 65-byte form with both coordinates.
    k[0] = 0x04;
    return k;
}

// The field name "keys" is fixed in this text, so callers must pass the same name to the check.
// The key's prefix appears twice, in the message and as the party.
std::string auth_key_error(const Key& k) {
    const std::string p = hex_prefix(k);
    return "validation error (keys): auth key " + p +
           " is not a valid compressed P-256 point: signature error (expected valid compressed "
           "P-256 auth key, got "
           "invalid SEC1 point) [party " +
           p + "]";
}

TEST(FieldChecks, AuthKeys) {
    EXPECT_TRUE(validate_auth_key("auth_key", pelu_types::test::kP256Generator));
    // An x at or above the field prime, and an x with no curve point.
    Key above_p = pelu_types::test::filled<33>(0xff);
    // With a valid tag in front, the other 32 bytes of 0xff make x equal to 2^256 - 1, which is
    // above the P-256 prime, so the tag cannot be the cause of the refusal.
    above_p[0] = 0x02;
    for (const Key& k : {bad_key(), above_p}) {
        auto r = validate_auth_key("keys", k);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), auth_key_error(k));
    }
}

TEST(FieldChecks, SortedUniqueKeyLists) {
    Key a = p256_auth_key(1), b = p256_auth_key(2), c = p256_auth_key(3);
    // Scalars 1, 2, 3 say nothing about the byte order of their compressed keys, so the list is
    // sorted before the cases index it as lowest to highest.
    std::vector<Key> sorted{a, b, c};
    std::sort(sorted.begin(), sorted.end());
    const std::string order_error =
        "validation error (keys): auth keys must be strictly sorted and unique";
    struct Case {
        const char* name;
        std::vector<Key> keys;
        std::string error;  // empty: accepted
    };
    // An empty list and a single key pass because they hold no pair to compare. In the last row
    // the first two keys already descend before the bad key is reached, so key validity must take
    // precedence over order.
    const Case cases[] = {
        {"empty", {}, ""},
        {"one", {sorted[0]}, ""},
        {"ascending", sorted, ""},
        {"equal neighbours", {sorted[0], sorted[0]}, order_error},
        {"descending", {sorted[2], sorted[1], sorted[0]}, order_error},
        // The key error wins even though the list is also out of order.
        {"invalid and out of order",
         {sorted[2], sorted[1], bad_key(), sorted[0]},
         auth_key_error(bad_key())},
    };
    for (const auto& c : cases) {
        auto r = validate_sorted_unique_auth_keys("keys", c.keys);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name;
        } else {
            // Must stop the test on success, because the next line reads the error.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        }
    }
}

TEST(FieldChecks, BoundedBytes) {
    // The check takes a length and a maximum, not the bytes: 1 and 80 of 80 pass, 0 and 81 fail.
    EXPECT_TRUE(validate_nonempty_bounded_bytes("blob", 80, 80, "a blob"));
    EXPECT_TRUE(validate_nonempty_bounded_bytes("blob", 1, 80, "a blob"));
    // The description is used just for the empty case; the oversize text below builds "<= 80
    // bytes" from the limit itself.
    auto empty = validate_nonempty_bounded_bytes("blob", 0, 80, "a non-empty blob", "0a0b0c0d");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(),
              "validation error (blob): blob must not be empty (expected a non-empty blob, got "
              "empty) [party 0a0b0c0d]");
    auto big = validate_nonempty_bounded_bytes("blob", 81, 80, "a blob");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().to_string(),
              "validation error (blob): blob exceeds maximum supported size (expected <= 80 bytes, "
              "got 81)");
}

TEST(FieldChecks, GroupCounts) {
    EXPECT_EQ(checked_group_count("participants", 0), std::uint16_t{0});
    EXPECT_EQ(checked_group_count("participants", 10), std::uint16_t{10});
    // These counts fit in 16 bits, up to the largest, 65535, so the refusal comes from the bound
    // of 10.
    for (std::size_t n : {std::size_t{11}, std::size_t{255}, std::size_t{65535}}) {
        auto r = checked_group_count("participants", n);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "validation error (participants): group count exceeds the certified-state "
                  "bound (expected <= 10, got " +
                      std::to_string(n) + ")");
    }
    // Both values would become 0 if cut to 16 bits, and 0 is an accepted count. The width must
    // therefore be checked on the full value before narrowing, and the separate message shows that
    // it was.
    for (std::size_t n : {std::size_t{65536}, std::size_t{1} << 40}) {
        auto r = checked_group_count("participants", n);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "validation error (participants): group count does not fit the "
                  "certified-state wire type (expected <= 10, got " +
                      std::to_string(n) + ")");
    }
}

TEST(FieldChecks, CompressedSecp256k1Points) {
    const auto g =
        hex_array<33>("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    auto p = secp256k1_point_from_compressed("point", g);
    ASSERT_TRUE(p);
    // The round trip must return the same 33 bytes, including the 0x02 tag that records an even y.
    EXPECT_EQ(p->to_compressed(), std::optional(g));

    auto tag04 = g;
    tag04[0] = 0x04;
    // x = 5: 5^3 + 7 is not a square modulo p.
    const auto off_curve =
        hex_array<33>("020000000000000000000000000000000000000000000000000000000000000005");
    // Both inputs have the right length, and their details differ, so a wrong tag stays
    // distinguishable from an x that is not on the curve.
    const std::pair<crypto::ByteArray<33>, std::string> cases[] = {
        {tag04, "compressed SEC1 point must start with 0x02 or 0x03"},
        {off_curve, "SEC1 bytes do not decode to a valid secp256k1 curve point"},
    };
    for (const auto& [bytes, detail] : cases) {
        auto r = secp256k1_point_from_compressed("point", bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "validation error (point): invalid compressed secp256k1 point: invalid point: " +
                      detail);
    }
}

}  // namespace
