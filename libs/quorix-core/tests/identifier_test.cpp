/*
 * Checks identifiers and the Lagrange coefficients computed from them. Identifiers are non-zero
 * scalars below the group order n, ordered by numeric value, and the tests probe both ends of that
 * range. The coefficient tests first compare small hand-worked cases, then use the weights to
 * recover a polynomial's constant term from its values at three identifiers.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "quorix_core/frost.hpp"
#include "quorix_core/identifier.hpp"
#include "test_util.hpp"

namespace quorix_core {
namespace {

using crypto::secp256k1::Scalar;
using identifier::Identifier;
using test::id;
using test::scalar;

// n − 1, the largest valid identifier, and also how −1 is encoded.
const std::string kNMinus1Hex = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
// The group order n itself, the smallest 32-byte value that is out of range.
const std::string kNHex = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

TEST(Identifier, CreateAndReadRefuseZeroAndOutOfRange) {
    EXPECT_EQ(Identifier::create(Scalar::zero()).error(),
              Error::field(error::FieldError::InvalidZeroScalar));
    // The length is right here, so the refusal comes from the value; the 31-byte input below fails
    // on length and gets a different error.
    EXPECT_EQ(Identifier::deserialize(crypto::Bytes(32, 0)).error(),
              Error::field(error::FieldError::InvalidZeroScalar));
    EXPECT_EQ(Identifier::deserialize(test::hex(kNHex)).error(),
              Error::field(error::FieldError::MalformedScalar));
    EXPECT_EQ(Identifier::deserialize(crypto::Bytes(31, 1)).error(),
              Error(Error::Kind::MalformedIdentifier));
    const auto top = Identifier::deserialize(test::hex(kNMinus1Hex));
    ASSERT_TRUE(top);
    EXPECT_EQ(crypto::to_hex(top->serialize()), kNMinus1Hex);
}

TEST(Identifier, OrderedByValueNotByLowByte) {
    // 256 = 0x0100 has a smaller low byte than 255 = 0xff but sorts after it.
    EXPECT_LT(id(255), id(256));
    EXPECT_LT(id(1), id(2));
    const auto top = *Identifier::deserialize(test::hex(kNMinus1Hex));
    EXPECT_LT(id(256), top);
    // Inserted out of order on purpose; the mapped numbers play no part in the check.
    std::map<Identifier, int> m = {{id(256), 0}, {top, 1}, {id(255), 2}, {id(1), 3}};
    std::vector<Identifier> order;
    for (const auto& [k, v] : m) order.push_back(k);
    EXPECT_EQ(order, (std::vector<Identifier>{id(1), id(255), id(256), top}));
}

TEST(Identifier, DebugForm) {
    EXPECT_EQ(id(0xabcd).debug_string(),
              "Identifier(\"000000000000000000000000000000000000000000000000000000000000abcd\")");
}

TEST(Lagrange, CoefficientsAndRefusals) {
    const std::set<Identifier> set = {id(1), id(2)};
    // At zero over {1, 2}: 2 and −1 (that is, n − 1).
    EXPECT_EQ(*compute_lagrange_coefficient(set, std::nullopt, id(1)), scalar(2));
    const auto second = compute_lagrange_coefficient(set, std::nullopt, id(2));
    EXPECT_EQ(crypto::to_hex(second->to_bytes()), kNMinus1Hex);
    // At x = 3: (3 − 2)/(1 − 2) = −1 and (3 − 1)/(2 − 1) = 2.
    EXPECT_EQ(*compute_lagrange_coefficient(set, id(3), id(1)), -scalar(1));
    EXPECT_EQ(*compute_lagrange_coefficient(set, id(3), id(2)), scalar(2));

    // id(1) is not in the empty set either, so this also fixes which error wins: the count is
    // reported before membership.
    EXPECT_EQ(compute_lagrange_coefficient({}, std::nullopt, id(1)).error(),
              Error(Error::Kind::IncorrectNumberOfIdentifiers));
    EXPECT_EQ(compute_lagrange_coefficient(set, std::nullopt, id(3)).error(),
              Error(Error::Kind::UnknownIdentifier));
}

// The weights at zero recombine shares of a polynomial into its constant term.
TEST(Lagrange, RecombinesShares) {
    // Degree 2, so three shares are exactly enough to determine it.
    const std::vector<Scalar> f = {scalar(424242), scalar(17), scalar(99)};
    auto eval = [&](std::uint64_t x) {
        return f[0] + f[1] * scalar(x) + f[2] * scalar(x) * scalar(x);
    };
    const std::set<Identifier> set = {id(3), id(7), id(11)};
    Scalar sum;
    // The weights for 3, 7 and 11 are 77/32, −66/32 and 21/32. They add up to 1, and the x and x²
    // terms cancel: 3·77 − 7·66 + 11·21 = 0. Only f[0] is left.
    for (const auto& i : set) {
        const auto w = compute_lagrange_coefficient(set, std::nullopt, i);
        ASSERT_TRUE(w);
        // The lowest word holds the whole identifier because these values are small.
        sum += *w * eval(i.to_scalar().words()[0]);
    }
    EXPECT_EQ(sum, f[0]);
}

}  // namespace
}  // namespace quorix_core
