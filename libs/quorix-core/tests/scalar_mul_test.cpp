/*
 * Checks the variable-time multiplication helpers against slower, simpler arithmetic. The
 * signed-digit form is summed back into its scalar, the multi-scalar product is compared with one
 * multiplication per term, and the lookup table is compared with direct multiples of its point.
 * Random inputs come from generators with fixed seeds, so a failure repeats on the next run.
 */
#include "quorix_core/scalar_mul.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/random.hpp"
#include "test_util.hpp"

namespace quorix_core::scalar_mul {
namespace {

Scalar random_scalar(crypto::RandomSource& rng) {
    return Scalar::reduce_be(rng.array<32>());
}

// The digits rebuild the scalar and keep the width-5 shape.
TEST(NonAdjacentForm, RebuildsTheScalar) {
    crypto::DeterministicRandom rng(1);
    // 31 becomes −1 at position 0 and +1 at position 5, since 32 − 1 = 31. n − 1 begins with a
    // long run of one bits, whose carry reaches position 256; that is why the loop below visits
    // 257 positions.
    std::vector<Scalar> cases = {Scalar::zero(), Scalar::one(), Scalar::from_u64(31),
                                 Scalar::from_u64(0xFFFFFFFFFFFFFFFFull), Scalar::one().negate()};
    for (int i = 0; i < 20; ++i) cases.push_back(random_scalar(rng));
    for (const auto& k : cases) {
        const auto naf = non_adjacent_form(k);
        Scalar rebuilt;
        Scalar power = Scalar::one();
        // Far enough below zero that a first digit at position 0 passes the spacing check.
        int last = -100;
        for (int pos = 0; pos < 257; ++pos) {
            const int d = naf[static_cast<std::size_t>(pos)];
            if (d != 0) {
                EXPECT_TRUE(d % 2 != 0 && d >= -15 && d <= 15) << d;
                EXPECT_GE(pos - last, 5);
                last = pos;
                // from_u64 takes an unsigned value, so the magnitude is converted first and the
                // sign applied to the product.
                const Scalar digit = Scalar::from_u64(static_cast<std::uint64_t>(d < 0 ? -d : d));
                rebuilt += d < 0 ? (digit * power).negate() : digit * power;
            }
            // Doubled at zero digits too, so power is 2^pos modulo n at every position.
            power += power;
        }
        EXPECT_EQ(rebuilt, k);
    }
}

// Against one product per term, with the edge scalars 0, 1 and n − 1, a
// repeated point and a point with its negation.
TEST(VartimeMultiscalarMul, EqualsTheSumOfProducts) {
    crypto::DeterministicRandom rng(2);
    EXPECT_TRUE(VartimeMultiscalarMul::vartime_multiscalar_mul({}, {}).is_identity());
    for (std::size_t n : {1u, 2u, 5u, 10u}) {
        std::vector<Scalar> scalars;
        std::vector<Point> points;
        for (std::size_t i = 0; i < n; ++i) {
            scalars.push_back(random_scalar(rng));
            points.push_back(crypto::secp256k1::mul_base(random_scalar(rng)));
        }
        // The edge cases use indices 0 to 4, so sizes 1 and 2 stay purely random; size 10 mixes
        // them with five random terms.
        if (n >= 5) {
            scalars[0] = Scalar::zero();
            scalars[1] = Scalar::one().negate();
            scalars[2] = Scalar::one();
            points[3] = points[2];
            points[4] = points[2].negate();
        }
        Point expected;
        for (std::size_t i = 0; i < n; ++i)
            expected += crypto::secp256k1::mul(points[i], scalars[i]);
        EXPECT_EQ(VartimeMultiscalarMul::vartime_multiscalar_mul(scalars, points), expected) << n;
    }
    const Point p = test::point(7);
    const auto table = LookupTable5::from(p);
    // Only odd multiples are looked up, matching the digits above, which are odd and at most 15 in
    // magnitude.
    for (unsigned x = 1; x <= 15; x += 2) {
        EXPECT_EQ(table.select(x), crypto::secp256k1::mul(p, Scalar::from_u64(x)));
    }
}

}  // namespace
}  // namespace quorix_core::scalar_mul
