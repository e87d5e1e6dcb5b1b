/*
 * Checks Birkhoff interpolation, and the matrix, polynomial and falling-factorial arithmetic under
 * it, against small cases worked by hand. Helpers turn signed integers, fractions and (x, rank)
 * pairs into scalars and parameters, so expected weights read as ordinary rationals. A table
 * drives the main Birkhoff calls, and a round trip then derives shares from a polynomial and
 * recombines them. The storage test fills a global list through a free hook, which must be set
 * before the buffers exist and removed after they are gone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "crypto/secp256k1/point.hpp"
#include "pelu_math/birkhoff.hpp"
#include "pelu_math/matrix.hpp"
#include "pelu_math/polynomial.hpp"
#include "pelu_math/scalar.hpp"

namespace pelu_math {
namespace {

using birkhoff::BirkhoffParameter;
using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;
using scalar::falling_factorial;

// Negation happens in the field, so s(-4) is the scalar that adds to 4 to give zero. INT64_MIN
// must not be passed, because -v would overflow.
Scalar s(std::int64_t v) {
    Scalar a = Scalar::from_u64(static_cast<std::uint64_t>(v < 0 ? -v : v));
    return v < 0 ? -a : a;
}
// The quotient is exact modulo the group order: frac(12, 5) is the scalar that gives 12 when
// multiplied by 5. den must not be zero, which has no inverse.
Scalar frac(std::int64_t num, std::int64_t den) {
    return s(num) * s(den).inverse();
}

// x must be non-zero: try_create returns nothing for zero, and the result is dereferenced
// unchecked.
BirkhoffParameter param(std::uint64_t x, std::uint32_t rank) {
    return *BirkhoffParameter::try_create(Scalar::from_u64(x), rank);
}
std::vector<BirkhoffParameter> params(std::vector<std::pair<std::uint64_t, std::uint32_t>> list) {
    std::vector<BirkhoffParameter> out;
    for (auto [x, r] : list) out.push_back(param(x, r));
    return out;
}

// Cofactor expansion along the first row. Rows [1,1,1], [1,2,4], [0,1,8] give 1·(16-4) - 1·(8-0) +
// 1·(1-0) = 5.
Scalar det3(const matrix::Matrix& m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

struct Frac {
    std::int64_t num, den = 1;
};
std::vector<Scalar> fracs(const std::vector<Frac>& f) {
    std::vector<Scalar> out;
    for (auto v : f) out.push_back(frac(v.num, v.den));
    return out;
}

// The worked examples: each row gives a ranked set with its validity, the
// threshold it reaches, the accepted signer sets, the constant-term weights
// and, where listed, the weights for a target coordinate.
struct WorkedCase {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> set;
    bool valid;
    std::optional<std::int64_t> determinant;  // for 3 × 3 matrices
    std::size_t t;
    // Can be below t: with ranks 1, 0, 1 at x = 1, 2, 3, a quadratic satisfies f(0) = f(2) -
    // 2f'(1), so two shares already reach the secret and the value is 2 for t = 3.
    std::optional<std::size_t> threshold;
    std::vector<std::vector<std::size_t>> accepted;
    // nullopt means that no weights may come back, while an empty vector means success with no
    // weights, as for the empty list.
    std::optional<std::vector<Frac>> lambda;
    std::optional<std::pair<std::uint64_t, std::uint32_t>> target = std::nullopt;
    // With a target given, nullopt demands a refusal; with no target, this field is not read.
    std::optional<std::vector<Frac>> target_weights = std::nullopt;
};

TEST(Birkhoff, WorkedExamples) {
    using V = std::vector<Frac>;
    const auto none = std::nullopt;
    // clang-format off
    const std::vector<WorkedCase> cases = {
        // name                                                    set                        valid  det   t  thr   accepted                  λ                         target        target weights
        {"rows [1,1,1] [1,2,4] [0,1,8]: valid, determinant 5",     {{1, 0}, {2, 0}, {4, 1}},  true,  5,    3, 3,    {{0, 1, 2}},              V{{12, 5}, {-7, 5}, {2, 5}}, std::pair{2ull, 0u}, V{{0}, {1}, {0}}},
        {"derivative at the midpoint: ranks pass, matrix singular", {{1, 0}, {3, 0}, {2, 1}},  false, 0,    3, none, {},                       none},
        {"all rank 1: nothing reaches the secret",                 {{1, 1}, {2, 1}},          false, none, 2, none, {},                       none},
        {"three rank-0 members, t = 2",                            {{1, 0}, {2, 0}, {3, 0}},  true,  2,    2, 2,    {{0, 1}, {0, 2}, {1, 2}}, V{{3}, {-3}, {1}},         std::pair{3ull, 0u}, V{{0}, {0}, {1}}},
        {"ranks [1,0,1] pass; a pair already reaches t = 3",       {{1, 1}, {2, 0}, {3, 1}},  true,  -4,   3, 2,    {},                       V{{-2}, {1}, {0}},         std::pair{3ull, 1u}, V{{0}, {0}, {1}}},
        {"same x, ranks 0 and 1",                                  {{5, 0}, {5, 1}},          true,  none, 2, 2,    {{0, 1}},                 V{{1}, {-5}},              std::pair{7ull, 0u}, V{{1}, {2}}},
        {"same x, same rank: singular",                            {{5, 0}, {5, 0}},          false, none, 2, none, {},                       none},
        {"ranks [0,2,2] break the rank rule",                      {{1, 0}, {2, 2}, {3, 2}},  false, none, 3, none, {},                       none},
        {"target rank equal to the number of parameters",          {{1, 0}, {2, 0}},          true,  none, 2, 2,    {{0, 1}},                 V{{2}, {-1}},              std::pair{3ull, 2u}, none},
        {"empty list",                                             {},                        true,  none, 0, 0,    {},                       V{}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = params(c.set);
        EXPECT_EQ(birkhoff::check_valid(p), c.valid);
        if (c.determinant) {
            EXPECT_EQ(det3(birkhoff::birkhoff_matrix(p)), s(*c.determinant));
        }
        EXPECT_EQ(birkhoff::effective_threshold(p, c.t), c.threshold);
        EXPECT_EQ(birkhoff::accepted_signer_sets(p, c.t), c.accepted);
        const auto lambda = birkhoff::compute_coefficients(p);
        ASSERT_EQ(lambda.has_value(), c.lambda.has_value());
        if (lambda) {
            EXPECT_EQ(*lambda, fracs(*c.lambda));
        }
        if (c.target) {
            const auto w = birkhoff::compute_target_row_coefficients(
                p, param(c.target->first, c.target->second));
            ASSERT_EQ(w.has_value(), c.target_weights.has_value());
            if (w) {
                EXPECT_EQ(*w, fracs(*c.target_weights));
            }
        }
    }
}

// first_row_of_inverse solves the transposed system for one column while inverse reduces against
// the whole identity, so agreement checks two separate set-ups of the same elimination.
TEST(Birkhoff, FirstRowMatchesTheFirstRowOfTheFullInverse) {
    const auto m = birkhoff::birkhoff_matrix(params({{1, 0}, {2, 0}, {4, 1}}));
    const auto inv = m.inverse();
    ASSERT_TRUE(inv);
    EXPECT_EQ(*m.first_row_of_inverse(), (*inv)[0]);
    // M · M⁻¹ = I.
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            // Relies on default construction giving zero, as Matrix::inverse does for the
            // off-diagonal part of its right half.
            Scalar sum;
            for (std::size_t k = 0; k < 3; ++k) sum += m[i][k] * (*inv)[k][j];
            EXPECT_EQ(sum, i == j ? Scalar::one() : Scalar::zero());
        }
    // Zero dimension counts as invertible: both calls return an engaged optional holding something
    // empty.
    EXPECT_EQ(matrix::Matrix().inverse()->dimension(), 0u);
    EXPECT_TRUE(matrix::Matrix().first_row_of_inverse()->empty());
}

// Ragged or short systems are refused, not indexed past their rows' ends.
TEST(Matrix, MalformedSystemsHaveNoPivots) {
    const Scalar one = Scalar::one();
    std::vector<matrix::Row> ragged = {{one, one, one}, {one}};
    EXPECT_FALSE(matrix::gauss_jordan_reduce(ragged, 2));
    std::vector<matrix::Row> narrow = {{one}, {one}};
    EXPECT_FALSE(matrix::gauss_jordan_reduce(narrow, 2));
    std::vector<matrix::Row> too_few = {{one, one}};
    EXPECT_FALSE(matrix::gauss_jordan_reduce(too_few, 2));
    std::vector<matrix::Row> identity = {{one, Scalar::zero()}, {Scalar::zero(), one}};
    EXPECT_TRUE(matrix::gauss_jordan_reduce(identity, 2));

    // Two rows make the dimension 2, and is_square stops at the short second row before either
    // method copies elements from it.
    const matrix::Matrix not_square({{one, one}, {one}});
    EXPECT_FALSE(not_square.inverse());
    EXPECT_FALSE(not_square.first_row_of_inverse());
}

// The secret lies at x = 0, so a rank-0 share there would be f(0) itself. Rank 7 passes at this
// stage, with no set of parameters to compare it to.
TEST(Birkhoff, TryCreateRefusesZeroOnly) {
    EXPECT_FALSE(BirkhoffParameter::try_create(Scalar::zero(), 0));
    const auto p = BirkhoffParameter::try_create(Scalar::from_u64(9), 7);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->x(), Scalar::from_u64(9));
    EXPECT_EQ(p->rank(), 7u);
}

// A threshold of 0 needs nobody, yet it yields no accepted set, not even the empty one; t = 5
// exceeds the four members and has no threshold.
TEST(Birkhoff, ThresholdEdges) {
    const auto flat = params({{1, 0}, {2, 0}, {3, 0}, {4, 0}});
    EXPECT_EQ(birkhoff::effective_threshold(flat, 0), 0u);
    EXPECT_EQ(birkhoff::effective_threshold(flat, 4), 4u);
    EXPECT_EQ(birkhoff::effective_threshold(flat, 5), std::nullopt);
    EXPECT_TRUE(birkhoff::accepted_signer_sets(flat, 0).empty());
    EXPECT_TRUE(birkhoff::accepted_signer_sets(flat, 5).empty());
}

TEST(Birkhoff, NonComposable) {
    // No accepted set at all.
    EXPECT_TRUE(birkhoff::is_non_composable(params({{1, 1}, {2, 1}}), 2));
    // Threshold-2 topologies whose accepted sets have non-zero weights.
    EXPECT_TRUE(birkhoff::is_non_composable(params({{1, 0}, {2, 0}, {3, 0}}), 2));
    // For a line f, f(0) = f(1) - f'(2) and f(0) = f(3) - 3f'(2), so the rank-1 member carries
    // non-zero weight with either partner.
    EXPECT_TRUE(birkhoff::is_non_composable(params({{1, 0}, {2, 1}, {3, 0}}), 2));
    EXPECT_TRUE(birkhoff::is_non_composable(params({{1, 0}, {2, 0}, {4, 1}, {5, 1}}), 3));
}

// Shares of a random-looking polynomial, recombined with the weights, give
// back its constant term and the value at a target row; the same weights
// combine the public points.
TEST(Birkhoff, WeightsRecombineSharesAndPoints) {
    // Four coefficients for four parameters: the weights are exact up to degree 3, and a higher
    // term could break the equalities below.
    const std::vector<Scalar> coeffs = {s(1234567), s(-89), s(4242), s(77)};
    const polynomial::Polynomial f(coeffs);
    const auto p = params({{11, 0}, {12, 0}, {13, 1}, {14, 2}});
    ASSERT_TRUE(birkhoff::check_valid(p));
    std::vector<Scalar> shares;
    std::vector<Point> points;
    for (const auto& q : p) {
        // A member of rank r holds the r-th derivative, so x = 13 contributes f'(13) and x = 14
        // contributes f''(14).
        shares.push_back(f.evaluate_derivative(q.x(), q.rank()));
        points.push_back(crypto::secp256k1::mul_base(shares.back()));
    }
    const auto lambda = birkhoff::compute_coefficients(p);
    ASSERT_TRUE(lambda);
    Scalar a0;
    for (std::size_t i = 0; i < p.size(); ++i) a0 += (*lambda)[i] * shares[i];
    EXPECT_EQ(a0, coeffs[0]);
    EXPECT_EQ(*birkhoff::interpolate_constant_term_point(p, points),
              crypto::secp256k1::mul_base(coeffs[0]));

    const auto target = param(20, 1);
    const auto want = f.evaluate_derivative(target.x(), 1);
    EXPECT_EQ(*birkhoff::interpolate_target_point(p, target, points),
              crypto::secp256k1::mul_base(want));

    points.pop_back();
    EXPECT_FALSE(birkhoff::interpolate_constant_term_point(p, points));
    EXPECT_FALSE(birkhoff::interpolate_target_point(p, target, points));
}

// 5·4 = 20; k = 0 leaves the empty product 1; k > n gives 0, as differentiating past the degree
// leaves nothing.
TEST(Scalar, FallingFactorial) {
    EXPECT_EQ(falling_factorial(5, 2), s(20));
    EXPECT_EQ(falling_factorial(5, 0), s(1));
    EXPECT_EQ(falling_factorial(3, 5), s(0));
    EXPECT_EQ(falling_factorial(4, 4), s(24));
}

TEST(Polynomial, EvaluateDerivative) {
    // f(z) = 3 + 5z + 7z^2; f'(z) = 5 + 14z; f''(z) = 14.
    const std::vector<Scalar> c = {s(3), s(5), s(7)};
    const polynomial::Polynomial f(c);
    const Scalar x = s(10);
    EXPECT_EQ(f.evaluate_derivative(x, 0), s(753));
    // Horner runs from the top: z^2 gives 2·7 = 14, then 14·10 + 1·5 = 145, and the constant is
    // skipped because the loop ends at the order.
    EXPECT_EQ(f.evaluate_derivative(x, 1), s(145));
    EXPECT_EQ(f.evaluate_derivative(x, 2), s(14));
    EXPECT_EQ(f.evaluate_derivative(x, 3), s(0));

    const std::vector<Scalar> padded = {s(3), s(5), s(7), s(0), s(0)};
    const polynomial::Polynomial g(padded);
    // Orders 3 and 4 run over the padding in g but not at all in f, and both come to zero.
    for (std::uint32_t r = 0; r < 5; ++r)
        EXPECT_EQ(g.evaluate_derivative(x, r), f.evaluate_derivative(x, r));

    const polynomial::Polynomial zero;
    const std::vector<Scalar> zeros = {s(0), s(0)};
    for (std::uint32_t r = 0; r < 3; ++r) {
        EXPECT_EQ(zero.evaluate_derivative(x, r), s(0));
        EXPECT_EQ(polynomial::Polynomial(zeros).evaluate_derivative(x, r), s(0));
    }
}

// Records, for each allocation given back, whether it held only zeros.
std::vector<bool> g_freed_clean;
void record_freed(const void* data, std::size_t size) {
    auto* bytes = static_cast<const std::uint8_t*>(data);
    bool all_zero = true;
    for (std::size_t i = 0; i < size; ++i) all_zero &= bytes[i] == 0;
    g_freed_clean.push_back(all_zero);
}

TEST(Polynomial, StorageIsWipedWhenDropped) {
    g_freed_clean.clear();
    crypto::detail::free_observer = record_freed;
    {
        const std::vector<Scalar> c = {s(0x1111), s(0x2222), s(0x3333)};
        polynomial::Polynomial f(c);
        polynomial::Polynomial moved = std::move(f);
        polynomial::Polynomial copy = moved.clone();
        // Assigning over a live polynomial drops the clone's coefficients, which have to be zeroed
        // before their buffer goes.
        copy = std::move(moved);
    }
    crypto::detail::free_observer = nullptr;
    // Without a recorded release the loop below would pass having checked nothing.
    ASSERT_FALSE(g_freed_clean.empty());
    for (bool clean : g_freed_clean) EXPECT_TRUE(clean);
}

}  // namespace
}  // namespace pelu_math
