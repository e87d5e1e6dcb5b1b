// The weighted norm argument: its shape, proofs over several generator
// counts (odd splits among them), the prover's public-zero shortcut, and
// every verification failure in its order.
#include <gtest/gtest.h>

#include <vector>

#include "range_fixture.hpp"
#include "ve_capsule/generators.hpp"
#include "ve_capsule/msm.hpp"
#include "ve_capsule/proofs/norm_arg.hpp"

namespace {

using namespace ve_capsule;
using namespace ve_capsule::testing;
using error::Error;
using norm_arg::NormArg;
using norm_arg::NormProof;

TEST(NormShape, RoundsAndFinalLengths) {
    struct Case {
        std::size_t g, h, rounds, final_n, final_l;
    };
    // A round halves both lists, rounding up, and rounds go on while g + h is at least 6. From
    // (256, 32) come (128, 16), (64, 8), (32, 4), (16, 2), (8, 1) and (4, 1): six rounds, ending
    // at a total of 5. (7, 5) goes to (4, 3) and then (2, 2). A list of one entry stays at one,
    // and (5, 0) is already short enough.
    for (const Case& c : {Case{256, 32, 6, 4, 1}, Case{5, 0, 0, 5, 0}, Case{3, 2, 0, 3, 2},
                          Case{0, 0, 0, 0, 0}, Case{6, 0, 1, 3, 0}, Case{3, 3, 1, 2, 2},
                          Case{7, 5, 2, 2, 2}, Case{9, 4, 2, 3, 1}, Case{1, 1, 0, 1, 1}}) {
        const auto s = norm_arg::norm_shape(c.g, c.h);
        EXPECT_EQ(s.rounds, c.rounds) << c.g << "," << c.h;
        EXPECT_EQ(s.final_n, c.final_n) << c.g << "," << c.h;
        EXPECT_EQ(s.final_l, c.final_l) << c.g << "," << c.h;
    }
}

// Parameters over the first g and h frozen generators, with random weights
// and q = r^2 (the range proof's mu = rho^2).
NormArg params(std::size_t g, std::size_t h, crypto::RandomSource& rng) {
    const auto& gens = range_circuit::frozen_generators();
    NormArg p{{gens.g_vec.begin(), gens.g_vec.begin() + g},
              {gens.h_vec.begin(), gens.h_vec.begin() + h},
              {},
              Point::generator(),
              random_scalar(rng),
              {}};
    // One weight for each h generator, since c_vec is paired with l entry by entry.
    for (std::size_t i = 0; i < h; ++i) p.c_vec.push_back(random_scalar(rng));
    // Set last because it needs the r drawn above. The folding relies on q = r^2: it scales half
    // of n by the inverse of r to move from weight q to weight q^2.
    p.q = p.r.square();
    return p;
}

SecretScalars random_list(std::size_t n, crypto::RandomSource& rng) {
    SecretScalars v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(random_scalar(rng));
    return v;
}

struct Made {
    NormArg params;
    Point commitment;
    NormProof proof;
};

// Everything follows from the seed, so a shape gives the same parameters, witness and proof on
// each run.
Made make(std::size_t g, std::size_t h, std::uint64_t seed) {
    crypto::DeterministicRandom rng(seed);
    NormArg p = params(g, h, rng);
    SecretScalars l = random_list(h, rng), n = random_list(g, rng);
    // Must come before prove, which takes l and n by move.
    const Point c = NormArg::commit_public(p, l, n);
    auto running = seeded_transcript("norm");
    range_circuit::TranscriptChallenges ch(running);
    auto proof = NormArg::prove(p, ch, std::move(l), std::move(n));
    EXPECT_TRUE(proof) << proof.error().debug_string();
    return {std::move(p), c, std::move(*proof)};
}

error::Result<void> check(const Made& m, const Point& c, const NormProof& proof,
                          int* draws = nullptr) {
    // Starts again from the label that make used, so the verifier derives the prover's challenges.
    // A new transcript per call lets one proof be checked many times.
    auto running = seeded_transcript("norm");
    ScriptedChallenges ch(running);
    auto r = NormArg::verify(m.params, c, ch, proof);
    // Written on failure too, which lets tests tell how far the verifier got before it refused.
    if (draws) *draws = ch.draws;
    return r;
}

TEST(NormArg, ProvesAndVerifiesOverManyShapes) {
    // (256, 32) is the range proof's; the others split odd lists (5 into 3
    // and 2, 7 into 4 and 3) or stop with no round at all.
    for (auto [g, h] : {std::pair<std::size_t, std::size_t>{256, 32},
                        {7, 5},
                        {9, 4},
                        {11, 3},
                        {6, 0},
                        {5, 0},
                        {3, 2},
                        {1, 1}}) {
        const Made m = make(g, h, g * 100 + h);
        const auto shape = norm_arg::norm_shape(g, h);
        EXPECT_EQ(m.proof.x.size(), shape.rounds);
        EXPECT_EQ(m.proof.n.size(), shape.final_n);
        EXPECT_EQ(m.proof.l.size(), shape.final_l);
        int draws = 0;
        auto ok = check(m, m.commitment, m.proof, &draws);
        EXPECT_TRUE(ok) << g << "," << h << ": " << ok.error().debug_string();
        // Verification draws one challenge per round and no other, so a shape without rounds draws
        // none.
        EXPECT_EQ(draws, static_cast<int>(shape.rounds));
        // Another commitment, one G away, must not verify.
        auto bad = check(m, m.commitment + Point::generator(), m.proof);
        ASSERT_FALSE(bad) << g << "," << h;
        // The proof itself is well formed, so the changed commitment can come to light only in the
        // final equation.
        EXPECT_EQ(bad.error(), Error::Verification("norm base equation failed"));
    }
}

// With no round the proof is the witness itself.
TEST(NormArg, ZeroRoundsSendTheWitness) {
    crypto::DeterministicRandom rng(3);
    NormArg p = params(3, 2, rng);
    SecretScalars l = random_list(2, rng), n = random_list(3, rng);
    // Taken before prove, because l and n are moved into it.
    const std::vector<Scalar> l_copy(l.begin(), l.end()), n_copy(n.begin(), n.end());
    auto running = seeded_transcript("norm");
    range_circuit::TranscriptChallenges ch(running);
    auto proof = NormArg::prove(p, ch, std::move(l), std::move(n));
    ASSERT_TRUE(proof);
    EXPECT_TRUE(proof->x.empty());
    EXPECT_TRUE(proof->r.empty());
    EXPECT_EQ(proof->l, l_copy);
    EXPECT_EQ(proof->n, n_copy);
}

// Told that trailing entries are zero, the prover skips them and still
// sends the very proof it would have sent without the hint.
TEST(NormArg, PublicZeroSupportGivesTheSameProof) {
    // Each row is g, h, then how many leading entries of n and of l may be non-zero. The first row
    // has the range proof's numbers: 142 digits, and 23 = 7 + 16 entries in l. The last row's hint
    // covers the full lists and so leaves nothing to skip.
    for (auto [g, h, gs, hs] : {std::array<std::size_t, 4>{256, 32, 142, 23},
                                {256, 32, 40, 9},
                                {11, 7, 5, 3},
                                {9, 4, 9, 4}}) {
        crypto::DeterministicRandom rng(g + gs);
        NormArg p = params(g, h, rng);
        SecretScalars l = random_list(h, rng), n = random_list(g, rng);
        for (std::size_t i = hs; i < h; ++i) l[i] = Scalar::zero();
        for (std::size_t i = gs; i < g; ++i) n[i] = Scalar::zero();
        const Point c = NormArg::commit_public(p, l, n);

        auto t1 = seeded_transcript("norm");
        range_circuit::TranscriptChallenges ch1(t1);
        auto full = NormArg::prove(p, ch1, l, n);
        auto t2 = seeded_transcript("norm");
        range_circuit::TranscriptChallenges ch2(t2);
        // The hint takes the support of l first and that of n second, the reverse of the row
        // above. Entry i of a folded list comes from entries 2i and 2i + 1, so a support of 5 out
        // of 11 becomes 3 out of 6 and the zero tail stays a tail.
        auto cut = NormArg::prove(p, ch2, l, n, hs, gs);
        ASSERT_TRUE(full && cut);
        EXPECT_EQ(cut->x, full->x) << g << "," << gs;
        EXPECT_EQ(cut->r, full->r);
        EXPECT_EQ(cut->l, full->l);
        EXPECT_EQ(cut->n, full->n);
        auto ok = check({p, c, *cut}, c, *cut);
        EXPECT_TRUE(ok) << g << "," << gs << ": " << (ok ? "" : ok.error().debug_string());
    }
}

// The prover's steps written out plainly (folding every generator, summing
// in variable time): the prover, with its scaled folds and public-zero
// shortcut, must send the very same proof.
NormProof reference_prove(const NormArg& p, norm_arg::FoldChallenges& ch, std::vector<Scalar> l,
                          std::vector<Scalar> n) {
    using norm_arg::inner;
    using norm_arg::weighted_inner;
    auto split = []<class T>(const std::vector<T>& v) {
        std::pair<std::vector<T>, std::vector<T>> out;
        // Splits by parity of the index, not into front and back. The even part gets the extra
        // entry of an odd list, so 5 entries give 3 and 2, and the sums below are then handed
        // lists whose lengths differ by one.
        for (std::size_t i = 0; i < v.size(); ++i) (i % 2 ? out.second : out.first).push_back(v[i]);
        return out;
    };
    auto times = [](std::vector<Scalar> v, const Scalar& s) {
        for (Scalar& x : v) x *= s;
        return v;
    };
    auto sum = [](const std::vector<Point>& pts, const std::vector<Scalar>& scs) {
        return msm::msm_vartime_public(pts, scs);
    };
    std::vector<Point> g = p.g_vec, h = p.h_vec;
    std::vector<Scalar> c = p.c_vec;
    Scalar rho = p.r, mu = p.q;
    NormProof proof;
    // Rounds count from 1, and the number goes into the challenge call. The loop stops once at
    // most 5 scalars are left, the same bound that norm_shape gives.
    for (std::uint16_t round = 1; l.size() + n.size() >= 6; ++round) {
        // The weighted product gives entry i the weight mu^(i+1). Within one parity class the
        // weights step by mu^2, so mu2 is the weight of the folded list.
        const Scalar rho_inv = rho.inverse_var(), mu2 = mu.square();
        auto [c0, c1] = split(c);
        auto [l0, l1] = split(l);
        auto [n0, n1] = split(n);
        auto [g0, g1] = split(g);
        auto [h0, h1] = split(h);
        // After the fold, n is n0/rho + y*n1 and l is l0 + y*l1. vx gathers the terms of the new
        // inner value that are linear in y; the factor 2 comes from squaring the sum for n.
        const Scalar vx = Scalar::from_u64(2) * rho_inv * weighted_inner(n0, n1, mu2) +
                          inner(c0, l1) + inner(c1, l0);
        // The part that the fold multiplies by y^2: the odd halves paired with themselves.
        const Scalar vr = weighted_inner(n1, n1, mu2) + inner(c1, l1);
        // The same linear terms for the points. Folding G as rho*g0 + y*g1 against n0/rho + y*n1
        // leaves rho*<n1, g0> + <n0, g1>/rho beside y, while the factors of <n0, g0> cancel.
        const Point x = crypto::secp256k1::mul_var(p.base_point, vx) + sum(h0, l1) + sum(h1, l0) +
                        sum(g0, times(n1, rho)) + sum(g1, times(n0, rho_inv));
        const Point r = crypto::secp256k1::mul_var(p.base_point, vr) + sum(h1, l1) + sum(g1, n1);
        // x and r must be fixed before y is drawn, because y is derived from them.
        const Scalar y = ch.gamma(round, x, r);
        proof.x.push_back(x);
        proof.r.push_back(r);
        h = norm_arg::fold_points(h0, h1, Scalar::one(), y);
        g = norm_arg::fold_points(g0, g1, rho, y);
        c = norm_arg::fold_scalars(c0, c1, y);
        l = norm_arg::fold_scalars(l0, l1, y);
        // The even entries are divided by rho to suit the new weights. Entry 0 has weight mu =
        // rho^2 before the fold; afterwards (n0/rho)^2 * mu^2 is again rho^2 * n0^2. The odd
        // entries already fit mu^2 and stay unscaled.
        n = norm_arg::fold_scalars(times(n0, rho_inv), n1, y);
        // Keeps mu = rho^2 for the next round: the new pair is rho^2 and rho^4. mu has to be read
        // here before it is overwritten.
        rho = mu;
        mu = mu2;
    }
    proof.l = l;
    proof.n = n;
    return proof;
}

TEST(NormArg, ProverFollowsThePlainSteps) {
    struct Case {
        std::size_t g, h, g_support, h_support;
        bool zero_r;
    };
    for (const Case& k : {Case{256, 32, 142, 23, false}, Case{11, 7, 11, 7, false},
                          Case{13, 6, 7, 2, false}, Case{8, 4, 8, 4, true}}) {
        crypto::DeterministicRandom rng(k.g * 7 + k.h);
        NormArg p = params(k.g, k.h, rng);
        // The relation q = r^2 still holds with both at zero. This case compares the two provers'
        // output and does not verify the proof.
        if (k.zero_r) p.r = p.q = Scalar::zero();  // a degenerate weight, folded all the same
        SecretScalars l = random_list(k.h, rng), n = random_list(k.g, rng);
        for (std::size_t i = k.h_support; i < k.h; ++i) l[i] = Scalar::zero();
        for (std::size_t i = k.g_support; i < k.g; ++i) n[i] = Scalar::zero();

        auto t1 = seeded_transcript("norm");
        range_circuit::TranscriptChallenges ch1(t1);
        // The braces copy l and n into plain vectors, leaving the originals for the second prover.
        // Both provers start from equal transcripts, so a difference in an early x or r would
        // change the later challenges and show in what follows.
        const NormProof want = reference_prove(p, ch1, {l.begin(), l.end()}, {n.begin(), n.end()});
        auto t2 = seeded_transcript("norm");
        range_circuit::TranscriptChallenges ch2(t2);
        auto got = NormArg::prove(p, ch2, l, n, k.h_support, k.g_support);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->x, want.x) << k.g << "," << k.h;
        EXPECT_EQ(got->r, want.r) << k.g << "," << k.h;
        EXPECT_EQ(got->l, want.l) << k.g << "," << k.h;
        EXPECT_EQ(got->n, want.n) << k.g << "," << k.h;
    }
}

TEST(NormArg, WitnessShapeMismatch) {
    crypto::DeterministicRandom rng(4);
    const NormArg p = params(8, 4, rng);
    // Pairs are (l, n), where (4, 8) would fit: first l is one short, then n is one long, then
    // both are empty. The order in which the two random lists are drawn below does not matter,
    // since only their lengths are tested.
    for (auto [l, n] : {std::pair<std::size_t, std::size_t>{3, 8}, {4, 9}, {0, 0}}) {
        auto running = seeded_transcript("norm");
        range_circuit::TranscriptChallenges ch(running);
        auto r = NormArg::prove(p, ch, random_list(l, rng), random_list(n, rng));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::DegenerateInput("norm witness shape mismatch"));
    }
}

TEST(NormArg, VerificationFailuresInOrder) {
    const Made m = make(256, 32, 7);
    struct Case {
        const char* name;
        void (*tamper)(NormProof&);
        const char* text;
        // 0 shows that the refusal came from the shape or an identity point, before the transcript
        // was used; 6 shows that all rounds were replayed and the equation itself failed.
        int draws;  // challenges drawn before the failure
    };
    const Case cases[] = {
        {"one X too many", [](NormProof& p) { p.x.push_back(p.x[0]); }, "norm fold count mismatch",
         0},
        {"R one short", [](NormProof& p) { p.r.pop_back(); }, "norm fold count mismatch", 0},
        {"no rounds at all",
         [](NormProof& p) {
             p.x.clear();
             p.r.clear();
         },
         "norm fold count mismatch", 0},
        {"final n one short", [](NormProof& p) { p.n.pop_back(); }, "norm residual length mismatch",
         0},
        {"final l one long", [](NormProof& p) { p.l.push_back(p.l[0]); },
         "norm residual length mismatch", 0},
        {"counts before lengths",
         [](NormProof& p) {
             // Both checks would fail here, and the fold count text shows which one runs first.
             p.x.pop_back();
             p.n.clear();
         },
         "norm fold count mismatch", 0},
        {"an X is the identity", [](NormProof& p) { p.x[2] = Point::identity(); },
         "norm identity flight point", 0},
        {"an R is the identity", [](NormProof& p) { p.r[5] = Point::identity(); },
         "norm identity flight point", 0},
        {"an X moved", [](NormProof& p) { p.x[0] = p.x[0] + Point::generator(); },
         "norm base equation failed", 6},
        {"X and R swapped", [](NormProof& p) { std::swap(p.x[3], p.r[3]); },
         "norm base equation failed", 6},
        {"final l changed", [](NormProof& p) { p.l[0] += Scalar::one(); },
         "norm base equation failed", 6},
        {"final n changed", [](NormProof& p) { p.n[3] += Scalar::one(); },
         "norm base equation failed", 6},
    };
    for (const Case& c : cases) {
        NormProof p = m.proof;
        c.tamper(p);
        // A value the verifier cannot report, so an expected 0 is met only when check really wrote
        // it.
        int draws = -1;
        auto r = check(m, m.commitment, p, &draws);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), Error::Verification(c.text)) << c.name;
        EXPECT_EQ(draws, c.draws) << c.name;
    }
}

// The commitment as a sum of terms checks exactly like the point itself.
TEST(NormArg, VerifySumAgreesWithVerify) {
    const Made m = make(9, 4, 11);
    crypto::DeterministicRandom rng(12);
    const Point a = random_point(rng);
    const Scalar s = random_scalar(rng);
    // m.commitment = (m.commitment - s*a) + s*a, given as two terms.
    const Point rest = m.commitment - crypto::secp256k1::mul_var(a, s);
    const Point pts[2] = {rest, a};
    // With t = s the two terms add up to the commitment. With s + 1 the sum is off by exactly one
    // a, and the same proof has to fail.
    for (const Scalar& t : {s, s + Scalar::one()}) {
        const Scalar scs[2] = {Scalar::one(), t};
        auto running = seeded_transcript("norm");
        range_circuit::TranscriptChallenges ch(running);
        const bool ok = NormArg::verify_sum(m.params, pts, scs, ch, m.proof).has_value();
        EXPECT_EQ(ok, t == s);
    }
}

}  // namespace
