// generator_mul, msm and msm_vartime_public against a naive sum.
#include <gtest/gtest.h>

#include <vector>

#include "test_util.hpp"
#include "ve_capsule/generators.hpp"
#include "ve_capsule/msm.hpp"

namespace {

using namespace ve_capsule;
using namespace ve_capsule::testing;

// Sum of s_i * P_i by plain double-and-add over the bits of each scalar,
// sharing no code with the routines under test beyond point addition.
Point naive(const std::vector<Point>& pts, const std::vector<Scalar>& sc) {
    Point total;
    for (std::size_t i = 0; i < std::min(pts.size(), sc.size()); ++i) {
        const auto b = sc[i].to_bytes();
        Point acc;
        for (std::uint8_t byte : b)
            for (int bit = 7; bit >= 0; --bit) {
                acc = acc.dbl();
                if ((byte >> bit) & 1) acc = acc + pts[i];
            }
        total = total + acc;
    }
    return total;
}

struct Terms {
    std::vector<Point> points;
    std::vector<Scalar> scalars;
};

// Random terms with identity points, zero scalars, n - 1, repeated and
// opposite points mixed in at fixed positions.
Terms make_terms(std::size_t n, std::uint64_t seed) {
    crypto::DeterministicRandom rng(seed);
    Terms t;
    for (std::size_t i = 0; i < n; ++i) {
        Point p = random_point(rng);
        Scalar s = random_scalar(rng);
        switch (i % 7) {
            case 1:
                p = Point::identity();
                break;
            case 2:
                s = Scalar::zero();
                break;
            case 3:
                s = n_minus_1();
                break;
            case 4:
                if (i > 0) p = t.points[i - 1];
                break;  // repeated point
            case 5:
                if (i > 0) p = t.points[i - 1].negate();
                break;  // opposite point
            default:
                break;
        }
        t.points.push_back(p);
        t.scalars.push_back(s);
    }
    return t;
}

TEST(Msm, AgreesWithNaiveSumAtEverySize) {
    for (std::size_t n : {0, 1, 2, 3, 15, 16, 31, 32, 127, 128, 300}) {
        Terms t = make_terms(n, 1000 + n);
        const Point want = naive(t.points, t.scalars);
        EXPECT_EQ(msm::msm(t.points, t.scalars), want) << n << " terms";
        EXPECT_EQ(msm::msm_vartime_public(t.points, t.scalars), want) << n << " terms";
    }
}

TEST(Msm, EdgeInputs) {
    crypto::DeterministicRandom rng(5);
    const Point p = random_point(rng), q = random_point(rng);
    const Scalar a = random_scalar(rng), b = random_scalar(rng);
    // All scalars zero, and all points the identity.
    for (std::size_t n : {3, 16, 300}) {
        std::vector<Point> pts(n, p);
        std::vector<Scalar> zeros(n, Scalar::zero());
        EXPECT_TRUE(msm::msm(pts, zeros).is_identity());
        EXPECT_TRUE(msm::msm_vartime_public(pts, zeros).is_identity());
        std::vector<Point> ids(n);
        std::vector<Scalar> sc(n, a);
        EXPECT_TRUE(msm::msm(ids, sc).is_identity());
        EXPECT_TRUE(msm::msm_vartime_public(ids, sc).is_identity());
    }
    // Three points, one the identity: the sum of the other two terms.
    EXPECT_EQ(msm::msm(std::vector<Point>{p, Point::identity(), q}, std::vector<Scalar>{a, b, b}),
              naive({p, q}, {a, b}));
    // Unequal lengths are cut to the shorter list, either way round.
    Terms t = make_terms(40, 77);
    for (auto [np, ns] : {std::pair{5, 3}, {3, 5}, {40, 17}, {17, 40}}) {
        std::vector<Point> pts(t.points.begin(), t.points.begin() + np);
        std::vector<Scalar> sc(t.scalars.begin(), t.scalars.begin() + ns);
        const Point want = naive(pts, sc);
        EXPECT_EQ(msm::msm(pts, sc), want) << np << "/" << ns;
        EXPECT_EQ(msm::msm_vartime_public(pts, sc), want) << np << "/" << ns;
    }
    EXPECT_EQ(msm::generator_mul(a), naive({Point::generator()}, {a}));
    EXPECT_TRUE(msm::generator_mul(Scalar::zero()).is_identity());
}

// n - 1 in every term fills the top window of the bucket method; the term
// counts run from the wNAF sum below 16 terms through every bucket width the
// public sum picks (4 at 16 terms up to 10 at 3000).
TEST(Msm, LargestScalarAtEveryWindowWidth) {
    for (std::size_t n : {8, 15, 16, 31, 32, 64, 127, 128, 200, 512, 1024, 2048, 3000}) {
        crypto::DeterministicRandom rng(n);
        std::vector<Point> pts;
        for (std::size_t i = 0; i < n; ++i) pts.push_back(random_point(rng));
        std::vector<Scalar> sc(n, n_minus_1());
        Point sum;
        for (const Point& p : pts) sum = sum + p;
        EXPECT_EQ(msm::msm_vartime_public(pts, sc), sum.negate()) << n;
        if (n <= 128) {
            EXPECT_EQ(msm::msm(pts, sc), sum.negate()) << n;
        }
    }
}

// Public sums with many terms on the fixed generators take their kept
// table: every generator once, generators named twice (their scalars
// added), too few of them for the table, and other points (repeated,
// opposite, identities) and the edge scalars mixed in.
TEST(Msm, PublicSumsOverTheFixedGenerators) {
    const auto& gens = range_circuit::frozen_generators();
    std::vector<Point> fixed{Point::generator()};
    fixed.insert(fixed.end(), gens.g_vec.begin(), gens.g_vec.end());
    fixed.insert(fixed.end(), gens.h_vec.begin(), gens.h_vec.end());
    crypto::DeterministicRandom rng(31);
    const Terms others = make_terms(40, 32);
    for (std::size_t count : {fixed.size(), std::size_t{61}, std::size_t{62}, std::size_t{150}}) {
        Terms t;
        for (std::size_t i = 0; i < count; ++i) {
            t.points.push_back(fixed[(i * 7) % fixed.size()]);
            t.scalars.push_back(i % 5 == 0   ? n_minus_1()
                                : i % 5 == 1 ? Scalar::zero()
                                             : random_scalar(rng));
        }
        // Generators again, one of them cancelling its first term.
        t.points.push_back(fixed[0]);
        t.scalars.push_back(t.scalars[0].negate());
        t.points.push_back(fixed[7]);
        t.scalars.push_back(random_scalar(rng));
        EXPECT_EQ(msm::msm_vartime_public(t.points, t.scalars), naive(t.points, t.scalars))
            << count;
        // Other points, each named twice (their scalars merged as well).
        for (int twice = 0; twice < 2; ++twice) {
            t.points.insert(t.points.end(), others.points.begin(), others.points.end());
            t.scalars.insert(t.scalars.end(), others.scalars.begin(), others.scalars.end());
        }
        EXPECT_EQ(msm::msm_vartime_public(t.points, t.scalars), naive(t.points, t.scalars))
            << count;
    }
    // Every generator with the same scalar, as a sum that cancels to the identity.
    std::vector<Point> both(fixed);
    for (const Point& p : fixed) both.push_back(p.negate());
    const std::vector<Scalar> same(both.size(), random_scalar(rng));
    EXPECT_TRUE(msm::msm_vartime_public(both, same).is_identity());
}

}  // namespace
