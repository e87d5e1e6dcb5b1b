// Multiplications and multi-scalar sums against the packaged libsecp256k1,
// through its public API only: k * P by tweaking a public key, sums by
// combining public keys. The scalars stress the endomorphism split (lambda,
// the halves at their bounds) and the sums every bucket case (repeated
// points, a point and its negation, identities, zero scalars).
#include <gtest/gtest.h>
#include <secp256k1.h>

#include <cstring>
#include <vector>

#include "crypto/secp256k1/point.hpp"
#include "sum_forms.hpp"
#include "test_util.hpp"

namespace crypto::secp256k1 {
namespace {

const secp256k1_context* lib() {
    static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    return ctx;
}

using test::enc;

// k * P by libsecp256k1, as an uncompressed encoding; empty for the identity.
Bytes lib_mul(const Point& p, const Scalar& k) {
    if (p.is_identity() || k.is_zero()) return {};
    const Bytes pe = enc(p);
    secp256k1_pubkey pk;
    EXPECT_EQ(secp256k1_ec_pubkey_parse(lib(), &pk, pe.data(), pe.size()), 1);
    const ByteArray<32> kb = k.to_bytes();
    EXPECT_EQ(secp256k1_ec_pubkey_tweak_mul(lib(), &pk, kb.data()), 1);
    Bytes out(65);
    std::size_t len = out.size();
    secp256k1_ec_pubkey_serialize(lib(), out.data(), &len, &pk, SECP256K1_EC_UNCOMPRESSED);
    return out;
}

// The naive sum of k_i * P_i by libsecp256k1: every product on its own,
// then one combination of them all.
Bytes lib_sum(std::span<const Scalar> k, std::span<const Point> p) {
    std::vector<secp256k1_pubkey> keys;
    keys.reserve(k.size());
    for (std::size_t i = 0; i < k.size(); ++i) {
        const Bytes term = lib_mul(p[i], k[i]);
        if (term.empty()) continue;
        secp256k1_pubkey pk;
        EXPECT_EQ(secp256k1_ec_pubkey_parse(lib(), &pk, term.data(), term.size()), 1);
        keys.push_back(pk);
    }
    if (keys.empty()) return {};
    std::vector<const secp256k1_pubkey*> ptrs;
    for (const auto& key : keys) ptrs.push_back(&key);
    secp256k1_pubkey sum;
    // Refused exactly when the sum is the identity.
    if (secp256k1_ec_pubkey_combine(lib(), &sum, ptrs.data(), ptrs.size()) != 1) return {};
    Bytes out(65);
    std::size_t len = out.size();
    secp256k1_ec_pubkey_serialize(lib(), out.data(), &len, &sum, SECP256K1_EC_UNCOMPRESSED);
    return out;
}

Scalar hex_scalar(const char* h) {
    return *Scalar::from_bytes(*array_from_hex<32>(h));
}

// 0, 1, n - 1, lambda and its relatives, and scalars k1 + k2 lambda whose
// halves sit at the split's bounds (2^128 - 1 and its neighbours, with
// either sign), where a split or a signed-digit carry is most likely to
// slip.
std::vector<Scalar> edge_scalars() {
    const Scalar lambda =
        hex_scalar("5363ad4cc05c30e0a5261c028812645a122e22ea20816678df02967c1b23bd72");
    Scalar two128 = Scalar::one();
    for (int i = 0; i < 128; ++i) two128 += two128;
    const Scalar top = two128 - Scalar::one();
    std::vector<Scalar> v = {Scalar::zero(),
                             Scalar::one(),
                             -Scalar::one(),
                             Scalar::from_u64(2),
                             lambda,
                             -lambda,
                             lambda * lambda,
                             lambda + Scalar::one(),
                             lambda - Scalar::one(),
                             two128,
                             top,
                             -top};
    for (const Scalar& k1 : {top, two128, top - Scalar::one(), -top, Scalar::zero()})
        for (const Scalar& k2 : {top, -top, two128, Scalar::one()}) v.push_back(k1 + k2 * lambda);
    // The halves of n/2 and its neighbours.
    const Scalar half = -Scalar::one() * Scalar::from_u64(2).inverse();
    v.push_back(half);
    v.push_back(half + Scalar::one());
    return v;
}

TEST(LibsecpAgreement, SingleMultiplicationsOnEdgeScalars) {
    BREVANT_SEEDED_RANDOM(rng, 40);
    const Point p = mul_base(Scalar::from_bytes_reduce(rng.array<32>()));
    std::vector<Scalar> scalars = edge_scalars();
    for (int i = 0; i < 16; ++i) scalars.push_back(Scalar::from_bytes_reduce(rng.array<32>()));
    // a + b lambda with small halves, even and odd, of equal and opposite
    // signs: with a = -b the top window meets the endomorphism image of the
    // entry's negation, and the small parts run through every window.
    const Scalar lambda = edge_scalars()[4];
    for (std::int64_t a : {1, 2, 3, 31, 32, 33})
        for (std::int64_t sign : {1, -1}) {
            const Scalar s = Scalar::from_u64(static_cast<std::uint64_t>(a));
            scalars.push_back(s + (sign > 0 ? s : -s) * lambda);
            scalars.push_back(-s + (sign > 0 ? s : -s) * lambda);
        }
    for (const Point& base : {Point::generator(), p}) {
        for (const Scalar& k : scalars) {
            const Bytes want = lib_mul(base, k);
            ASSERT_EQ(enc(mul(base, k)), want);
            ASSERT_EQ(enc(mul_var(base, k)), want);
            ASSERT_EQ(enc(mul_base(k)), lib_mul(Point::generator(), k));
            const Scalar a = Scalar::from_bytes_reduce(rng.array<32>());
            const Point sums[2] = {Point::generator(), base};
            const Scalar both[2] = {a, k};
            ASSERT_EQ(enc(mul_base_add_var(a, base, k)), lib_sum(both, sums));
            ASSERT_EQ(enc(mul_base_add(a, base, k)), lib_sum(both, sums));
        }
    }
}

// Sums of 0 to 1,100 terms, across the change from Strauss to the bucket
// method and the bucket method's chunks of windows: edge scalars mixed with
// random ones, points repeated (so that buckets meet doublings), negated
// (cancellations), identities and zero scalars.
using LibsecpSums = test::SumForms<>;
INSTANTIATE_TEST_SUITE_P(Forms, LibsecpSums, ::testing::Bool(), test::sum_form_name);

TEST_P(LibsecpSums, MultiScalarSumsOfManyTerms) {
    BREVANT_SEEDED_RANDOM(rng, 41);
    const std::vector<Scalar> edges = edge_scalars();
    std::vector<Point> pool;
    for (int i = 0; i < 40; ++i)
        pool.push_back(mul_base(Scalar::from_bytes_reduce(rng.array<32>())));
    for (std::size_t n : {0u, 1u, 2u, 15u, 16u, 17u, 64u, 288u, 600u, 1100u}) {
        std::vector<Scalar> s;
        std::vector<Point> p;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t pick = rng.array<1>()[0];
            s.push_back(pick % 4 == 0 ? edges[pick % edges.size()]
                                      : Scalar::from_bytes_reduce(rng.array<32>()));
            // Points from a small pool repeat often; some are negated or the identity.
            const Point& q = pool[rng.array<1>()[0] % pool.size()];
            p.push_back(pick % 11 == 5 ? Point() : pick % 5 == 1 ? q.negate() : q);
        }
        const Bytes want = lib_sum(s, p);
        EXPECT_EQ(enc(msm_var(s, p)), want) << n;
        EXPECT_EQ(enc(lincomb(s, p)), want) << n;
        // The same bases as fixed ones, and sums over a prefix of them or
        // with scalars past the last base (ignored).
        const FixedBaseMsm fixed(p);
        EXPECT_EQ(enc(fixed.sum_var(s)), want) << n;
        const std::size_t half = n / 2;
        EXPECT_EQ(enc(fixed.sum_var(std::span(s).first(half))),
                  lib_sum(std::span(s).first(half), std::span(p).first(half)))
            << n;
        std::vector<Scalar> longer = s;
        longer.push_back(Scalar::one());
        EXPECT_EQ(enc(fixed.sum_var(longer)), want) << n;
    }
}

// Sums that come out as the identity or hinge on one point: every term the
// same point and scalar, and pairs that cancel but for one term.
TEST_P(LibsecpSums, MultiScalarSumsThatCollapse) {
    BREVANT_SEEDED_RANDOM(rng, 42);
    const Point q = mul_base(Scalar::from_bytes_reduce(rng.array<32>()));
    const Scalar k = Scalar::from_bytes_reduce(rng.array<32>());
    for (std::size_t n : {2u, 40u, 500u}) {
        std::vector<Scalar> same(n, k);
        std::vector<Point> repeated(n, q);
        EXPECT_EQ(enc(msm_var(same, repeated)), lib_sum(same, repeated)) << n;
        EXPECT_EQ(enc(FixedBaseMsm(repeated).sum_var(same)), lib_sum(same, repeated)) << n;
        std::vector<Point> cancelling;
        for (std::size_t i = 0; i < n; ++i) cancelling.push_back(i % 2 ? q.negate() : q);
        EXPECT_TRUE(msm_var(same, cancelling).is_identity()) << n;
        EXPECT_TRUE(FixedBaseMsm(cancelling).sum_var(same).is_identity()) << n;
        EXPECT_TRUE(lib_sum(same, cancelling).empty()) << n;
        cancelling.back() = Point::generator();
        EXPECT_EQ(enc(msm_var(same, cancelling)), lib_sum(same, cancelling)) << n;
        EXPECT_EQ(enc(FixedBaseMsm(cancelling).sum_var(same)), lib_sum(same, cancelling)) << n;
    }
}

}  // namespace
}  // namespace crypto::secp256k1
