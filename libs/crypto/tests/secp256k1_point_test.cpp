// Points and multiplications against OpenSSL's secp256k1.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "crypto/secp256k1/point.hpp"
#include "secp256k1_reference.hpp"
#include "sum_forms.hpp"
#include "test_util.hpp"

namespace crypto::secp256k1 {
namespace {

using test::enc;

Scalar scalar_of(const ByteArray<32>& b) {
    return Scalar::from_bytes_reduce(b);
}

// The cube root of unity that acts on points as (x, y) -> (beta x, y).
Scalar lambda() {
    return *Scalar::from_bytes(
        *array_from_hex<32>("5363ad4cc05c30e0a5261c028812645a122e22ea20816678df02967c1b23bd72"));
}

// Scalars that stress the edges: 0, 1, 2, n - 1, n - 2, (n - 1)/2, values
// whose endomorphism split is degenerate (lambda, -lambda, 2^128) and random.
std::vector<Scalar> test_scalars(int random_count, std::uint64_t seed) {
    Scalar two128 = Scalar::one();
    for (int i = 0; i < 128; ++i) two128 = two128 + two128;
    std::vector<Scalar> v = {Scalar::zero(),
                             Scalar::one(),
                             Scalar::from_u64(2),
                             -Scalar::one(),
                             -Scalar::from_u64(2),
                             (-Scalar::one()) * Scalar::from_u64(2).inverse(),
                             Scalar::from_u64(15),
                             Scalar::from_u64(16),
                             lambda(),
                             -lambda(),
                             two128,
                             lambda() + Scalar::one()};
    DeterministicRandom rng = test::seeded_random(seed);
    for (int i = 0; i < random_count; ++i) v.push_back(scalar_of(rng.array<32>()));
    return v;
}

class PointTest : public ::testing::Test {
protected:
    test::OsslCurve ossl;
};

// The tests of the public sums, once in each form of their batched additions.
using SumTest = test::SumForms<PointTest>;
INSTANTIATE_TEST_SUITE_P(Forms, SumTest, ::testing::Bool(), test::sum_form_name);

TEST_F(PointTest, MultiplicationsAgreeWithOpenSsl) {
    BREVANT_SEEDED_RANDOM(rng, 10);
    Point p = mul_base(scalar_of(rng.array<32>()));
    Bytes p_enc = enc(p);
    for (const Scalar& k : test_scalars(40, 11)) {
        auto kb = k.to_bytes();
        Bytes kg = ossl.mul(kb);
        ASSERT_EQ(enc(mul_base(k)), kg);
        ASSERT_EQ(enc(mul(Point::generator(), k)), kg);
        ASSERT_EQ(enc(mul_var(Point::generator(), k)), kg);
        Bytes kp = ossl.mul({}, p_enc, kb);
        ASSERT_EQ(enc(mul(p, k)), kp);
        ASSERT_EQ(enc(mul_var(p, k)), kp);
        Scalar l = scalar_of(rng.array<32>());
        Bytes lin = ossl.mul(l.to_bytes(), p_enc, kb);
        ASSERT_EQ(enc(mul_base_add(l, p, k)), lin);
        ASSERT_EQ(enc(mul_base_add_var(l, p, k)), lin);
        ASSERT_EQ(enc(mul_base_add(k, p, l)), ossl.mul(kb, p_enc, l.to_bytes()));
        ASSERT_EQ(enc(mul_base_add_var(k, p, l)), ossl.mul(kb, p_enc, l.to_bytes()));
    }
    // The identity as the point.
    EXPECT_TRUE(mul(Point(), Scalar::from_u64(7)).is_identity());
    EXPECT_TRUE(mul_var(Point(), Scalar::from_u64(7)).is_identity());
    EXPECT_EQ(mul_base_add(Scalar::from_u64(3), Point(), Scalar::from_u64(7)),
              mul_base(Scalar::from_u64(3)));
}

TEST_F(PointTest, AdditionEdgesThroughTheFormulas) {
    BREVANT_SEEDED_RANDOM(rng, 12);
    const Point g = Point::generator();
    for (int i = 0; i < 30; ++i) {
        Point p = mul_base(scalar_of(rng.array<32>()));
        Point q = mul_var(g, scalar_of(rng.array<32>()));
        // Give p a non-trivial Z so the Jacobian paths are exercised.
        Point pj = p.dbl() - p;
        ASSERT_EQ(enc(pj), enc(p));
        ASSERT_EQ(enc(p + q), ossl.add(enc(p), enc(q)));
        ASSERT_EQ(enc(pj + pj), enc(p.dbl()));             // P + P
        ASSERT_EQ(enc(pj + p), ossl.add(enc(p), enc(p)));  // P + P, different Z
        ASSERT_TRUE((pj + (-p)).is_identity());            // P + (-P)
        ASSERT_TRUE((pj - pj).is_identity());
        ASSERT_EQ(pj + Point(), pj);  // P + O
        ASSERT_EQ(Point() + pj, pj);  // O + P
        AffinePoint a = p.to_affine();
        ASSERT_EQ(enc(pj.add_affine(a)), enc(p.dbl()));
        ASSERT_TRUE(pj.negate().add_affine(a).is_identity());
        ASSERT_EQ(Point().add_affine(a), p);
        ASSERT_EQ(pj.add_affine(AffinePoint{}), p);
        ASSERT_EQ(enc(pj.add_affine(q.to_affine())), ossl.add(enc(p), enc(q)));
        // The variable-time sums on the same cases.
        ASSERT_EQ(enc(pj.add_var(q)), ossl.add(enc(p), enc(q)));
        ASSERT_EQ(enc(pj.add_var(p)), enc(p.dbl()));
        ASSERT_TRUE(pj.add_var(-p).is_identity());
        ASSERT_EQ(Point().add_var(pj), pj);
        ASSERT_EQ(pj.add_var(Point()), pj);
        ASSERT_EQ(enc(pj.add_affine_var(a)), enc(p.dbl()));
        ASSERT_TRUE(pj.negate().add_affine_var(a).is_identity());
        ASSERT_EQ(Point().add_affine_var(a), p);
        ASSERT_EQ(pj.add_affine_var(AffinePoint{}), p);
        ASSERT_EQ(enc(pj.add_affine_var(q.to_affine())), ossl.add(enc(p), enc(q)));
        ASSERT_EQ(Point::select(p, q, 0), p);
        ASSERT_EQ(Point::select(p, q, 1), q);
        ASSERT_NE(p, q);
        ASSERT_NE(p, Point());
    }
    // Points related by the endomorphism share y (or -y): the unified sum's
    // numerator and denominator both vanish for P + (-lambda P).
    for (int i = 0; i < 5; ++i) {
        Point p = mul_base(scalar_of(rng.array<32>()));
        Point lp = mul_var(p, lambda());
        Point lpj = lp.dbl() - lp;  // same point, other Z
        for (const Point& q : {lp, -lp, lpj, -lpj}) {
            ASSERT_EQ(enc(p + q), ossl.add(enc(p), enc(q)));
            ASSERT_EQ(enc(p.add_affine(q.to_affine())), ossl.add(enc(p), enc(q)));
            ASSERT_EQ(enc(q + p), ossl.add(enc(p), enc(q)));
            ASSERT_EQ(enc(p.add_var(q)), ossl.add(enc(p), enc(q)));
        }
    }
    EXPECT_TRUE((Point() + Point()).is_identity());
    EXPECT_TRUE(Point().dbl().is_identity());
    EXPECT_TRUE(Point().negate().is_identity());
    EXPECT_EQ(Point(), Point::identity());
    EXPECT_TRUE(Point().to_affine().infinity);
    EXPECT_TRUE(Point().to_affine_var().infinity);
    EXPECT_FALSE(Point().to_compressed());
    EXPECT_FALSE(Point().to_uncompressed());
    EXPECT_EQ(Point().x_only(), ByteArray<32>{});
    EXPECT_FALSE(Point().has_even_y());
}

TEST_F(PointTest, Sec1EncodingsAgreeWithOpenSsl) {
    BREVANT_SEEDED_RANDOM(rng, 13);
    for (int i = 0; i < 40; ++i) {
        Point p = mul_base(scalar_of(rng.array<32>())).dbl();
        Bytes u = enc(p);
        auto c = p.to_compressed();
        ASSERT_TRUE(c);
        ASSERT_EQ(Bytes(c->begin(), c->end()), ossl.recode(u, true));
        ASSERT_EQ(Point::from_sec1(*c), p);
        ASSERT_EQ(Point::from_sec1(u), p);
        auto x = p.x_only();
        ASSERT_EQ(Bytes(x.begin(), x.end()), Bytes(u.begin() + 1, u.begin() + 33));
        ASSERT_EQ(p.has_even_y(), (u[64] & 1) == 0);
        auto lifted = Point::lift_x(p.x_only());
        ASSERT_TRUE(lifted);
        ASSERT_TRUE(lifted->has_even_y());
        ASSERT_TRUE(*lifted == p || *lifted == -p);
    }
    EXPECT_EQ(to_hex(*Point::generator().to_compressed()),
              "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
}

TEST_F(PointTest, CompactFormTakesTheSmallerY) {
    // 0x05 ‖ x names whichever of the two points with that x has the smaller
    // y; over a few points both the even and the odd y must come up.
    DeterministicRandom rng(29);
    bool saw_even = false, saw_odd = false;
    for (int i = 0; i < 16; ++i) {
        Point p = mul_base(scalar_of(rng.array<32>()));
        Bytes u = enc(p), v = enc(-p);
        Bytes y_p(u.begin() + 33, u.end()), y_n(v.begin() + 33, v.end());
        const Point expected = y_p < y_n ? p : -p;
        Bytes compact(u.begin(), u.begin() + 33);
        compact[0] = 0x05;
        auto got = Point::from_compact(compact);
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, expected);
        (expected.has_even_y() ? saw_even : saw_odd) = true;
        EXPECT_FALSE(Point::from_sec1(compact));  // SEC1 proper has no 0x05
    }
    EXPECT_TRUE(saw_even);
    EXPECT_TRUE(saw_odd);

    auto gc = *Point::generator().to_compressed();
    Bytes with_02(gc.begin(), gc.end());
    Bytes too_long = with_02;
    too_long[0] = 0x05;
    too_long.push_back(0);
    Bytes x_is_p = test::hex("05FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F");
    Bytes x_is_5(33, 0);
    x_is_5[0] = 0x05;
    x_is_5[32] = 5;
    for (const Bytes& b : {with_02, too_long, x_is_p, x_is_5, Bytes{0x05}, Bytes{}}) {
        EXPECT_FALSE(Point::from_compact(b)) << to_hex(b);
    }
}

TEST_F(PointTest, Sec1ParserRefusals) {
    Bytes g = enc(Point::generator());
    auto gc = *Point::generator().to_compressed();
    auto bad = [](Bytes b) { return !Point::from_sec1(b).has_value(); };
    EXPECT_TRUE(bad({}));
    EXPECT_TRUE(bad({0x00}));        // the identity
    EXPECT_TRUE(bad(Bytes(33, 0)));  // 33 zero bytes
    Bytes wrong_prefix(gc.begin(), gc.end());
    wrong_prefix[0] = 0x04;
    EXPECT_TRUE(bad(wrong_prefix));
    Bytes hybrid = g;
    hybrid[0] = 0x06;  // hybrid encodings are refused
    EXPECT_TRUE(bad(hybrid));
    Bytes off_curve = g;
    off_curve[64] ^= 1;
    EXPECT_TRUE(bad(off_curve));
    EXPECT_TRUE(bad(Bytes(g.begin(), g.end() - 1)));  // truncated
    Bytes x_is_p = test::hex("02FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F");
    EXPECT_TRUE(bad(x_is_p));
    // x = 5 has no point (5^3 + 7 = 132 is not a square mod p), while x = 1 has.
    ByteArray<32> five{};
    five[31] = 5;
    EXPECT_FALSE(Point::lift_x(five));
    Bytes c5(33, 0);
    c5[0] = 0x02;
    c5[32] = 5;
    EXPECT_TRUE(bad(c5));
    ByteArray<32> one{};
    one[31] = 1;
    EXPECT_TRUE(Point::lift_x(one));
    EXPECT_FALSE(Point::from_affine(FieldElement::one(), FieldElement::one()));
}

TEST_F(PointTest, LinearCombinationsAndMultiScalar) {
    BREVANT_SEEDED_RANDOM(rng, 14);
    for (std::size_t n : {0u, 1u, 2u, 3u, 15u, 16u, 130u}) {
        std::vector<Scalar> s;
        std::vector<Point> p;
        for (std::size_t i = 0; i < n; ++i) {
            s.push_back(i % 5 == 4 ? -Scalar::one() : scalar_of(rng.array<32>()));
            p.push_back(i % 7 == 3 ? Point() : mul_base(scalar_of(rng.array<32>())));
        }
        if (n >= 3) {
            p[1] = p[0];  // equal points in two terms
            p[2] = -p[0];
            s[2] = s[0];  // a cancelling pair
        }
        Point want;
        for (std::size_t i = 0; i < n; ++i) want = want + mul_var(p[i], s[i]);
        EXPECT_EQ(msm_var(s, p), want) << n;
        if (n <= 16) {
            EXPECT_EQ(lincomb(s, p), want) << n;
        }
    }
    // Zero scalars and identity points only; unequal lengths use the shorter.
    std::vector<Scalar> zs(4, Scalar::zero());
    std::vector<Point> gs(4, Point::generator());
    EXPECT_TRUE(msm_var(zs, gs).is_identity());
    EXPECT_TRUE(lincomb(zs, gs).is_identity());
    std::vector<Scalar> ones(5, Scalar::one());
    EXPECT_EQ(lincomb(ones, std::span<const Point>(gs).first(3)), mul_base(Scalar::from_u64(3)));
    EXPECT_EQ(msm_var(std::span<const Scalar>(ones).first(3), gs), mul_base(Scalar::from_u64(3)));
    std::vector<Point> identities(3);
    EXPECT_TRUE(lincomb(ones, identities).is_identity());
    EXPECT_TRUE(msm_var(ones, identities).is_identity());
    // A lincomb of two where both terms meet: G + G through the complete sum.
    std::vector<Scalar> two = {Scalar::one(), Scalar::one()};
    std::vector<Point> gg = {Point::generator(), Point::generator()};
    EXPECT_EQ(lincomb(two, gg), Point::generator().dbl());
}

// Tables built ahead for some of the terms (an identity among them, and one
// point twice) give the same sum as tables built on the fly; a shorter
// table list leaves the rest to be built.
TEST_F(PointTest, LinearCombinationsWithTablesBuiltAhead) {
    BREVANT_SEEDED_RANDOM(rng, 19);
    std::vector<Scalar> s;
    std::vector<Point> p;
    for (int i = 0; i < 12; ++i) {
        s.push_back(i == 3 ? Scalar::zero() : scalar_of(rng.array<32>()));
        p.push_back(i == 5 ? Point() : mul_base(scalar_of(rng.array<32>())));
    }
    p[7] = p[2];
    const std::vector<LincombTable> built = LincombTable::build(p);
    EXPECT_TRUE(built[5].is_identity());
    EXPECT_FALSE(built[2].is_identity());
    std::vector<const LincombTable*> tables;
    for (std::size_t i = 0; i < 10; ++i) tables.push_back(i % 3 == 1 ? nullptr : &built[i]);
    const Point want = lincomb(s, p);
    EXPECT_EQ(lincomb(s, p, tables), want);
    std::vector<const LincombTable*> all;
    for (const LincombTable& t : built) all.push_back(&t);
    EXPECT_EQ(lincomb(s, p, all), want);
    // One term, through its table.
    EXPECT_EQ(lincomb(std::span(s).first(1), std::span(p).first(1), std::span(all).first(1)),
              mul_var(p[0], s[0]));
}

// Bit-plane sums of small scalars: every value up to the bound, a point
// met twice and with its negation (complete additions), identities, and
// the shorter list deciding the length.
TEST_F(PointTest, SmallScalarCombinationsMatchTheGeneralSum) {
    BREVANT_SEEDED_RANDOM(rng, 18);
    for (const unsigned bits : {1u, 4u, 8u, 64u}) {
        std::vector<Scalar> s;
        std::vector<Point> p;
        for (std::uint64_t i = 0; i < 40; ++i) {
            const std::uint64_t top =
                bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
            s.push_back(Scalar::from_u64(i == 0 ? top : (i * 0x9E3779B97F4A7C15ULL) & top));
            p.push_back(i % 9 == 5 ? Point() : mul_base(scalar_of(rng.array<32>())));
        }
        p[2] = p[1];
        p[3] = p[1].negate();
        s[3] = s[1];
        Point want;
        for (std::size_t i = 0; i < s.size(); ++i) want = want + mul_var(p[i], s[i]);
        EXPECT_EQ(lincomb_small(s, p, bits), want) << bits;
        EXPECT_EQ(lincomb_small(s, std::span<const Point>(p).first(7), bits),
                  lincomb(std::span<const Scalar>(s).first(7), std::span<const Point>(p).first(7)))
            << bits;
    }
    EXPECT_TRUE(lincomb_small({}, {}, 4).is_identity());
}

TEST_P(SumTest, PippengerMatchesStraussOnManyTerms) {
    BREVANT_SEEDED_RANDOM(rng, 15);
    std::vector<Scalar> s;
    std::vector<Point> p;
    for (int i = 0; i < 300; ++i) {
        s.push_back(i == 0 ? -Scalar::one() : scalar_of(rng.array<32>()));
        p.push_back(mul_base(scalar_of(rng.array<32>())));
    }
    Point want;
    for (int i = 0; i < 300; ++i) want = want + mul_var(p[i], s[i]);
    EXPECT_EQ(msm_var(s, p), want);
}

// Public sums keep their working memory per thread between calls: sums of
// falling and rising sizes on one thread, and on several threads at once,
// each give the term-by-term sum.
TEST_P(SumTest, PippengerSumsReuseTheirScratchAcrossSizesAndThreads) {
    struct Case {
        std::vector<Scalar> s;
        std::vector<Point> p;
        Point want;
    };
    auto make = [](std::size_t n, std::uint64_t seed) {
        DeterministicRandom rng(seed);
        Case c;
        for (std::size_t i = 0; i < n; ++i) {
            c.s.push_back(scalar_of(rng.array<32>()));
            c.p.push_back(mul_base(scalar_of(rng.array<32>())));
            c.want = c.want + mul_var(c.p.back(), c.s.back());
        }
        return c;
    };
    std::vector<std::vector<Case>> per_thread;
    for (std::uint64_t t = 0; t < 3; ++t)
        per_thread.push_back({make(600, 100 + t), make(17, 200 + t), make(300, 300 + t)});
    std::vector<std::vector<Point>> got(per_thread.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < per_thread.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2; ++round)
                for (const Case& c : per_thread[t]) got[t].push_back(msm_var(c.s, c.p));
        });
    for (std::thread& th : threads) th.join();
    for (std::size_t t = 0; t < per_thread.size(); ++t)
        for (std::size_t i = 0; i < got[t].size(); ++i)
            EXPECT_EQ(got[t][i], per_thread[t][i % per_thread[t].size()].want) << t << " " << i;
}

// The bucket method adds affine points in batches: buckets full of one
// point (doublings), of a point and its negation (sums to the identity) and
// of the endomorphism's images of one point meet every exceptional case.
TEST_P(SumTest, PippengerExceptionalBuckets) {
    DeterministicRandom rng(16);
    const Point p = mul_base(scalar_of(rng.array<32>()));
    const Scalar k = scalar_of(rng.array<32>());
    auto check = [](const std::vector<Scalar>& s, const std::vector<Point>& pts, const char* what) {
        Point want;
        for (std::size_t i = 0; i < s.size(); ++i) want = want + mul_var(pts[i], s[i]);
        EXPECT_EQ(msm_var(s, pts), want) << what;
    };
    // One point with one scalar throughout: every bucket holds copies of P.
    check(std::vector<Scalar>(300, k), std::vector<Point>(300, p), "same point, same scalar");
    // One point, random scalars.
    std::vector<Scalar> s;
    for (int i = 0; i < 300; ++i) s.push_back(scalar_of(rng.array<32>()));
    check(s, std::vector<Point>(300, p), "same point");
    // P and -P with equal scalars cancel pairwise; one extra term remains.
    std::vector<Point> pts;
    for (int i = 0; i < 150; ++i) {
        pts.push_back(i % 2 ? p : -p);
        pts.push_back(i % 2 ? -p : p);
    }
    pts.push_back(Point::generator());
    std::vector<Scalar> same(301, k);
    check(same, pts, "cancelling pairs");
    // Scalars 1, lambda and their negatives over one point: halves that are
    // one or zero, with equal x across the two bases.
    const Scalar lambda = *Scalar::from_bytes(
        *array_from_hex<32>("5363ad4cc05c30e0a5261c028812645a122e22ea20816678df02967c1b23bd72"));
    std::vector<Scalar> ends;
    for (int i = 0; i < 300; ++i) {
        const Scalar base = i % 3 == 0 ? Scalar::one() : i % 3 == 1 ? lambda : lambda * lambda;
        ends.push_back(i % 2 ? base : -base);
    }
    check(ends, std::vector<Point>(300, p), "endomorphism multiples");
}

TEST_F(PointTest, WnafDigitsRebuildTheScalar) {
    for (unsigned w : {2u, 4u, 5u, 8u, 16u}) {
        for (const Scalar& k : test_scalars(20, 16)) {
            std::array<int, 257> d{};
            wnaf(k, w, d);
            Scalar sum;
            Scalar pow2 = Scalar::one();
            int last_nonzero = -1000;
            for (int i = 0; i < 257; ++i) {
                if (d[i] != 0) {
                    ASSERT_NE(d[i] % 2, 0) << "odd digit";
                    ASSERT_LT(std::abs(d[i]), 1 << (w - 1));
                    ASSERT_GE(i - last_nonzero, static_cast<int>(w)) << "digits at least w apart";
                    last_nonzero = i;
                    Scalar m = Scalar::from_u64(static_cast<std::uint64_t>(std::abs(d[i])));
                    sum = d[i] > 0 ? sum + m * pow2 : sum - m * pow2;
                }
                pow2 = pow2 + pow2;
            }
            // Odd digits below 2^(w-1), w apart, summing to k: that is the
            // width-w NAF, which is unique.
            ASSERT_EQ(sum, k);
        }
    }
}

TEST_F(PointTest, BatchToAffineMatchesSinglePoints) {
    BREVANT_SEEDED_RANDOM(rng, 17);
    std::vector<Point> pts;
    for (int i = 0; i < 20; ++i)
        pts.push_back(i % 6 == 2 ? Point()
                                 : mul_var(Point::generator(), scalar_of(rng.array<32>())).dbl());
    std::vector<AffinePoint> out(pts.size());
    Point::batch_to_affine(pts, out);
    for (std::size_t i = 0; i < pts.size(); ++i) {
        EXPECT_EQ(out[i], pts[i].to_affine());
        EXPECT_EQ(out[i].infinity, pts[i].is_identity());
        if (!out[i].infinity) {
            EXPECT_EQ(Point::from_affine(out[i]), pts[i]);
        }
        // The encoders of public points, through either inversion or the
        // batch, agree with the constant-time ones (the identity included).
        EXPECT_EQ(out[i].to_compressed(), pts[i].to_compressed());
        EXPECT_EQ(pts[i].to_compressed_var(), pts[i].to_compressed());
        EXPECT_EQ(pts[i].x_only_var(), pts[i].x_only());
        EXPECT_EQ(pts[i].has_even_y_var(), pts[i].has_even_y());
    }
}

// Whether the limbs are those of the normalised value.
bool canonical(const FieldElement& f) {
    const FieldElement n = f.normalized();
    return std::equal(f.limbs(), f.limbs() + 5, n.limbs());
}

// Random points beside the cases each formula must catch: identities on
// either side, a point added to itself, to its negation and to its image
// under the endomorphism (same y, other x) and its negated image (where the
// chord and the tangent slopes meet).
TEST_P(SumTest, BatchAffineSumsMatchJacobianSums) {
    BREVANT_SEEDED_RANDOM(rng, 23);
    auto random_point = [&] { return mul_base(scalar_of(rng.array<32>())); };
    const Point a = random_point();
    const Point endo = mul_var(a, lambda());
    std::vector<std::pair<Point, Point>> cases = {
        {Point(), Point()}, {Point(), a}, {a, Point()},      {a, a},
        {a, a.negate()},    {a, endo},    {a, endo.negate()}};
    for (int i = 0; i < 9; ++i) cases.emplace_back(random_point(), random_point());
    std::vector<AffinePoint> p, q;
    for (const auto& [x, y] : cases) {
        p.push_back(x.to_affine());
        q.push_back(y.to_affine());
    }
    std::vector<AffinePoint> out(p.size());
    batch_add_affine(p, q, out);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(out[i], (cases[i].first + cases[i].second).to_affine()) << i;

    // One point added to every entry, the output written over the input.
    std::vector<AffinePoint> inplace = p;
    batch_add_affine(inplace, std::span<const AffinePoint>(&q[3], 1), inplace);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(inplace[i], (cases[i].first + cases[3].second).to_affine()) << i;
    // Normalised coordinates, as to_affine gives them.
    for (const AffinePoint& o : out) {
        EXPECT_TRUE(canonical(o.x));
        EXPECT_TRUE(canonical(o.y));
    }

    // A batch with no shared x-coordinate, long enough for whole groups of
    // eight and a part: identities on either side are copied beside the
    // sums, and sums written over their first input stay correct.
    std::vector<AffinePoint> lp, lq;
    std::vector<Point> want;
    for (int i = 0; i < 29; ++i) {
        const Point x = i % 7 == 3 ? Point() : random_point();
        const Point y = i % 9 == 5 ? Point() : random_point();
        lp.push_back(x.to_affine());
        lq.push_back(y.to_affine());
        want.push_back(x + y);
    }
    std::vector<AffinePoint> lout(lp.size());
    batch_add_affine(lp, lq, lout);
    batch_add_affine(lp, lq, lp);
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(lout[i], want[i].to_affine()) << i;
        EXPECT_EQ(lp[i], want[i].to_affine()) << i;
        EXPECT_TRUE(canonical(lout[i].x) && canonical(lout[i].y)) << i;
    }
}

TEST_P(SumTest, BatchMultiplesOfSeveralBasesInDoublingBatches) {
    BREVANT_SEEDED_RANDOM(rng, 43);
    const std::vector<Point> bases = {mul_base(scalar_of(rng.array<32>())), Point::generator(),
                                      mul_base(scalar_of(rng.array<32>()))};
    std::vector<AffinePoint> affine;
    for (const Point& b : bases) affine.push_back(b.to_affine());
    for (const std::size_t count : {1u, 2u, 7u, 64u}) {
        const auto m = batch_multiples_affine(affine, count);
        ASSERT_EQ(m.size(), bases.size() * count);
        for (std::size_t a = 0; a < bases.size(); ++a)
            for (std::size_t k = 1; k <= count; ++k)
                EXPECT_EQ(m[a * count + k - 1], mul_var(bases[a], Scalar::from_u64(k)).to_affine())
                    << a << " " << k;
    }
    EXPECT_TRUE(batch_multiples_affine(affine, 0).empty());
}

TEST_P(SumTest, BatchSumAndDifferenceXMatchJacobianSums) {
    BREVANT_SEEDED_RANDOM(rng, 29);
    auto random_point = [&] { return mul_base(scalar_of(rng.array<32>())); };
    const Point q = random_point();
    // q itself and -q share its x (flagged, nothing formed); the endomorphism
    // images share its y; the rest are random, enough to fill both chains.
    std::vector<Point> ps = {mul_var(q, lambda()), q, random_point(), q.negate(),
                             mul_var(q, lambda()).negate()};
    for (int i = 0; i < 22; ++i) ps.push_back(random_point());
    // One q for every entry, with and without entries that share its x, then
    // a q of its own per entry (the second one, -q against q, sharing x, or
    // none sharing). The batches without a shared x (modes 1 and 3) are long
    // enough for whole groups of eight and a part.
    for (const int mode : {0, 1, 2, 3}) {
        std::vector<AffinePoint> p, qs;
        for (std::size_t i = 0; i < ps.size(); ++i)
            if (mode % 2 == 0 || (i != 1 && i != 3)) p.push_back(ps[i].to_affine());
        if (mode >= 2) {
            for (std::size_t i = 0; i < p.size(); ++i)
                qs.push_back(i == 1 && mode == 2 ? q.negate().to_affine()
                                                 : random_point().to_affine());
        } else {
            qs.push_back(q.to_affine());
        }
        std::vector<FieldElement> sum(p.size()), difference(p.size());
        std::vector<std::uint8_t> same(p.size(), 7);
        batch_sum_difference_x(p, qs, sum, difference, same);
        for (std::size_t i = 0; i < p.size(); ++i) {
            const Point pi = Point::from_affine(p[i]);
            const Point qi = Point::from_affine(qs[qs.size() == 1 ? 0 : i]);
            const bool shares_x = pi == qi || pi == qi.negate();
            ASSERT_EQ(same[i], shares_x ? 1 : 0) << i;
            if (shares_x) continue;
            EXPECT_EQ(sum[i].to_bytes(), (pi + qi).x_only()) << i;
            EXPECT_EQ(difference[i].to_bytes(), (pi - qi).x_only()) << i;
            EXPECT_TRUE(canonical(sum[i]) && canonical(difference[i])) << i;
        }
    }
}

}  // namespace
}  // namespace crypto::secp256k1
