// Pedersen commitments, piece cores, the transcript challenges and the norm
// argument's helpers.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/sha256.hpp"
#include "test_util.hpp"
#include "ve_capsule/proofs/challenges.hpp"
#include "ve_capsule/codec.hpp"
#include "ve_capsule/proofs/dleq.hpp"
#include "ve_capsule/generators.hpp"
#include "ve_capsule/msm.hpp"
#include "ve_capsule/proofs/norm_arg.hpp"
#include "ve_capsule/sealing/pedersen.hpp"
#include "ve_capsule/proofs/range_witness.hpp"
#include "ve_capsule/recovery/signature.hpp"
#include "ve_capsule/proofs/transcript.hpp"

namespace {

using namespace ve_capsule;
using namespace ve_capsule::testing;
using crypto::secp256k1::mul_base;
using error::Error;

// Checks that with_blinding keeps the value and blinding it was given next to the point it forms,
// since a later opening needs all three to agree.
TEST(Pedersen, Commitments) {
    // With both scalars zero neither term contributes, so the point is the identity and not an
    // error.
    EXPECT_TRUE(
        pedersen::Commitment::with_blinding(Scalar::zero(), Scalar::zero()).point.is_identity());
    crypto::DeterministicRandom rng(41);
    const Scalar v = random_scalar(rng), b = random_scalar(rng);
    const auto c = pedersen::Commitment::with_blinding(v, b);
    EXPECT_EQ(c.value, v);
    EXPECT_EQ(c.blinding, b);
    EXPECT_EQ(c.point, pedersen::Commitment::point_of(v, b));
    // The formula is rebuilt from two separate multiplications, so a fault shared by with_blinding
    // and point_of still shows. It also fixes the argument order: the value goes on the generator,
    // the blinding on h.
    EXPECT_EQ(c.point, mul_base(v) + crypto::secp256k1::mul_var(generators::h(), b));
}

// The digest is pinned to an exact byte layout: the encoded x first, then the limbs in order.
// Changing the order or the encoding changes every core.
TEST(Cores, DigestAndDuplicates) {
    crypto::DeterministicRandom rng(42);
    std::vector<elgamal::LimbCiphertext> cts;
    for (int k = 0; k < 11; ++k) cts.push_back({random_point(rng), random_point(rng)});
    cts[4].d = Point::identity();  // written as 33 zero bytes
    const Point x = random_point(rng);

    const auto x_bytes = codec::encode_point(x);
    Bytes hashed(x_bytes.begin(), x_bytes.end());
    // encode_limb appends to the buffer. Each limb adds two 33-byte points, so the total is 33 +
    // 11 * 66 = 759 bytes, the identity point included.
    for (const auto& ct : cts) elgamal::encode_limb(ct, hashed);
    ASSERT_EQ(hashed.size(), 759u);
    const auto core = signature::core_digest(cts, x);
    EXPECT_EQ(core, crypto::sha256(hashed));

    auto other = cts;
    // Only the second point of the last limb changes, so a digest that stopped short of the end of
    // the list would be caught here.
    other[10].e = other[10].e + Point::generator();
    const auto core2 = signature::core_digest(other, x);
    EXPECT_NE(core, core2);

    using Cores = std::vector<signature::CoreDigest>;
    EXPECT_TRUE(signature::reject_duplicate_cores(Cores{}));
    EXPECT_TRUE(signature::reject_duplicate_cores(Cores{core}));
    EXPECT_TRUE(signature::reject_duplicate_cores(Cores{core, core2}));
    // The repeats sit next to each other, at both ends and at the tail. In the middle case a check
    // that compared only neighbours in the given order would find nothing.
    for (const Cores& dup :
         {Cores{core, core}, Cores{core, core2, core}, Cores{core2, core, core}}) {
        auto r = signature::reject_duplicate_cores(dup);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::Verification("case contains duplicate piece cores"));
    }
}

// The squeeze, recomputed here from its definition: finalise the running
// hash to d, c = derive_labeled(L, d), and re-seed with the framed ratchet
// label, L, d and c.
struct Reference {
    crypto::Sha256 running;
    void absorb(crypto::ByteView b) { dleq::absorb_nonce_field(running, b); }
    void absorb(const Point& p) { absorb(codec::encode_point(p)); }
    // d and c both go back into the hash, so each later challenge depends on the ones before it
    // and on their order.
    Scalar squeeze(crypto::ByteView label) {
        const auto d = running.finalize();
        Scalar c = transcript::Transcript::derive_labeled(label, d);
        absorb(crypto::view("ve-capsule.ec-segve.secp256k1.v1.ratchet"));
        absorb(label);
        absorb(d);
        absorb(c.to_bytes());
        return c;
    }
};

TEST(Challenges, FollowTheRatchetInOrder) {
    crypto::DeterministicRandom rng(43);
    const Point a = random_point(rng), b = random_point(rng), c = random_point(rng),
                d = random_point(rng), x = random_point(rng), r = random_point(rng);
    crypto::Sha256 running;
    dleq::absorb_nonce_field(running, "statement");
    Reference ref;
    ref.absorb(crypto::view("statement"));

    // The challenges work on the caller's hash, which already holds the statement; the last check
    // of this test relies on that.
    range_circuit::TranscriptChallenges ch(running);
    // The comma expression runs left to right and yields the squeeze, so both points are absorbed
    // before alpha is derived. The two sides keep separate hashes, so it does not matter which one
    // the macro evaluates first.
    EXPECT_EQ(ch.alpha(a, b), (ref.absorb(a), ref.absorb(b), ref.squeeze(crypto::view("alpha"))));
    const auto rlbd = ch.rho_lambda_beta_delta(c);
    // c is absorbed once and the four challenges are squeezed one after another with nothing
    // absorbed between them. They differ through their labels and the ratchet, so their order is
    // part of the transcript.
    ref.absorb(c);
    const char* labels[4] = {"rho", "lambda", "beta", "delta"};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(rlbd[i], ref.squeeze(crypto::view(labels[i]))) << labels[i];
    EXPECT_EQ(ch.tau(d), (ref.absorb(d), ref.squeeze(crypto::view("tau"))));
    // Round 1 absorbs 00 01 and squeezes the 7-byte label "gamma" 00 01.
    const Bytes j = {0x00, 0x01};
    ref.absorb(j);
    ref.absorb(x);
    ref.absorb(r);
    // The label is spelled out as bytes because it contains a zero byte, which would end a C
    // string early.
    const Bytes label = {'g', 'a', 'm', 'm', 'a', 0x00, 0x01};
    EXPECT_EQ(ch.gamma(1, x, r), ref.squeeze(label));
    // The running hash carries on from the same ratcheted state.
    EXPECT_EQ(running.finalize(), ref.running.finalize());
}

TEST(NormArgHelpers, InnerProductsAndFolds) {
    auto s = [](std::uint64_t v) { return Scalar::from_u64(v); };
    const std::vector<Scalar> a = {s(1), s(2), s(3)}, b = {s(4), s(5)};
    // The longer vector's tail is ignored: 1 * 4 + 2 * 5 = 14, and the 3 has no partner.
    EXPECT_EQ(norm_arg::inner(a, b), s(14));
    EXPECT_TRUE(norm_arg::inner(a, {}).is_zero());
    // The weights are powers that start at the first, not at one: 4 * 10 + 10 * 100 = 1040.
    EXPECT_EQ(norm_arg::weighted_inner(a, b, s(10)), s(1 * 4 * 10 + 2 * 5 * 100));
    EXPECT_TRUE(norm_arg::weighted_inner({}, b, s(10)).is_zero());
    // Each entry is a + 2b, with the shorter side padded by zeros: 1 + 8 = 9, 2 + 10 = 12, and 3
    // stays. With the sides exchanged the last entry is 0 + 2 * 3 = 6.
    EXPECT_EQ(norm_arg::fold_scalars(a, b, s(2)), (std::vector<Scalar>{s(9), s(12), s(3)}));
    EXPECT_EQ(norm_arg::fold_scalars(b, a, s(2)), (std::vector<Scalar>{s(6), s(9), s(6)}));

    crypto::DeterministicRandom rng(44);
    const std::vector<Point> p = {random_point(rng), random_point(rng), random_point(rng)};
    const std::vector<Point> q = {random_point(rng), random_point(rng)};
    const Scalar u = random_scalar(rng), t = random_scalar(rng);
    const auto folded = norm_arg::fold_points(p, q, u, t);
    ASSERT_EQ(folded.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(folded[i], crypto::secp256k1::mul(p[i], u) + crypto::secp256k1::mul(q[i], t));
    EXPECT_EQ(folded[2], crypto::secp256k1::mul(p[2], u));
    // Now the first list is the short one, so the leftover point takes the second scalar, which is
    // u in this call.
    EXPECT_EQ(norm_arg::fold_points(q, p, t, u)[2], crypto::secp256k1::mul(p[2], u));

    // Length 5 splits into three even and two odd entries. Counting starts at 0, so an odd length
    // leaves the extra entry on the even side.
    for (std::size_t len : {0u, 1u, 5u}) {
        std::vector<Scalar> v;
        for (std::size_t i = 0; i < len; ++i) v.push_back(s(i + 1));
        auto [even, odd] = norm_arg::split_secret_scalars(v);
        EXPECT_EQ(even.size(), (len + 1) / 2);
        EXPECT_EQ(odd.size(), len / 2);
        for (std::size_t i = 0; i < len; ++i)
            EXPECT_EQ(i % 2 == 0 ? even[i / 2] : odd[i / 2], v[i]);
    }
}

TEST(NormArgHelpers, CommitPublic) {
    crypto::DeterministicRandom rng(45);
    norm_arg::NormArg params;
    for (int i = 0; i < 4; ++i) params.g_vec.push_back(random_point(rng));
    for (int i = 0; i < 2; ++i) params.h_vec.push_back(random_point(rng));
    params.c_vec = {random_scalar(rng), random_scalar(rng)};
    params.base_point = Point::generator();
    params.r = random_scalar(rng);
    params.q = random_scalar(rng);
    const std::vector<Scalar> l = {random_scalar(rng), random_scalar(rng)};
    std::vector<Scalar> n;
    for (int i = 0; i < 4; ++i) n.push_back(random_scalar(rng));

    const Scalar& q = params.q;
    // v is c·l plus the squares of n weighted by q, q^2, q^3 and q^4. commit_public is not given v
    // and must arrive at this same value itself.
    const Scalar v = params.c_vec[0] * l[0] + params.c_vec[1] * l[1] + q * n[0] * n[0] +
                     q * q * n[1] * n[1] + q * q * q * n[2] * n[2] + q * q * q * q * n[3] * n[3];
    Point want = mul_base(v);
    for (int i = 0; i < 2; ++i) want += crypto::secp256k1::mul(params.h_vec[i], l[i]);
    for (int i = 0; i < 4; ++i) want += crypto::secp256k1::mul(params.g_vec[i], n[i]);
    EXPECT_EQ(norm_arg::NormArg::commit_public(params, l, n), want);
    EXPECT_EQ(norm_arg::NormArg::commit_with_msm(params, l, n, v, msm::msm), want);

    // Another base point carries v through the summing routine.
    params.base_point = random_point(rng);
    const Point other = norm_arg::NormArg::commit_with_msm(params, l, n, v, msm::msm);
    // Only the v term depends on the base point, so the expected result takes v off the generator
    // and puts it on the new base.
    EXPECT_EQ(other, want - mul_base(v) + crypto::secp256k1::mul(params.base_point, v));
}

// Adding twice at one exponent sums the coefficients, 2 + 3 = 5, so three additions leave two
// terms. An exponent that was not added reads as zero.
TEST(RangeWitness, PolyCoefficientsAndWitnessWipe) {
    range_circuit::Poly p;
    p.add(-1, Scalar::from_u64(2));
    p.add(-1, Scalar::from_u64(3));
    p.add(3, Scalar::one());
    EXPECT_EQ(p.coeff(-1), Scalar::from_u64(5));
    EXPECT_TRUE(p.coeff(0).is_zero());
    EXPECT_EQ(p.terms().size(), 2u);
    // A witness built in a buffer of our own leaves only zeros there once
    // destroyed: its values and blindings are wiped, not just released.
    alignas(range_circuit::RangeWitness) unsigned char buf[sizeof(range_circuit::RangeWitness)];
    // Placement new keeps the storage alive after the object is gone, so its bytes can still be
    // inspected; the destructor must then be called by hand.
    auto* w = new (buf) range_circuit::RangeWitness();
    w->values.fill(0xabcdef);
    for (auto& b : w->blindings) b = Scalar::from_u64(77);
    w->~RangeWitness();
    // Every byte of the object is checked, so a field added to the witness must also end up as
    // zeros.
    EXPECT_TRUE(
        std::all_of(std::begin(buf), std::end(buf), [](unsigned char c) { return c == 0; }));
}

}  // namespace
