// The range circuit: digits and multiplicities, the polynomial identity the
// prover solves its last blinding from (checked coefficient by coefficient
// and at the verifier's point), whole proofs, and every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "range_fixture.hpp"
#include "ve_capsule/generators.hpp"
#include "ve_capsule/msm.hpp"

namespace {

using namespace ve_capsule;
using namespace ve_capsule::testing;
using error::Error;
using rc::RangeProof;

TEST(RangeDigits, DigitsAndMultiplicities) {
    std::array<std::uint32_t, 32> v{};
    v[0] = 0xABCDEF;
    v[1] = 0xFFFFFF;
    v[21] = 0x000010;
    v[22] = 1;
    v[31] = 1;
    // Slots 0 to 21 give six base-16 digits each, lowest first, and slots 22 to 31 one bit each,
    // so there are 22*6 + 10 = 142 digits. Slot k < 22 starts at 6k, which puts slot 21 at 126;
    // bit slot k sits at 132 + (k - 22), which puts slot 31 at 141.
    const auto d = rc::digit_vector(v);
    EXPECT_EQ((std::vector<std::uint64_t>(d.begin(), d.begin() + 6)),
              (std::vector<std::uint64_t>{15, 14, 13, 12, 11, 10}));
    for (std::size_t p = 6; p < 12; ++p) EXPECT_EQ(d[p], 15u);
    EXPECT_EQ(d[126], 0u);
    EXPECT_EQ(d[127], 1u);  // 0x10: its second digit
    EXPECT_EQ(d[132], 1u);  // v_22
    EXPECT_EQ(d[141], 1u);  // v_31
    EXPECT_EQ(d[133], 0u);

    const auto m = rc::multiplicities(d);
    // m_1..m_15 count nibble digits 1..15, m_16 the bits set; zero digits
    // are counted nowhere.
    EXPECT_EQ(m[0], 1u);                                       // the 1 of 0x10
    EXPECT_EQ(m[14], 1u + 6);                                  // F of 0xABCDEF and six of 0xFFFFFF
    for (std::size_t k = 9; k < 14; ++k) EXPECT_EQ(m[k], 1u);  // A..E
    // The two bits of v_22 and v_31 are counted here and not in m[0], although their digit is 1 as
    // well.
    EXPECT_EQ(m[15], 2u);
    std::uint64_t total = 0;
    for (auto x : m) total += x;
    // The non-zero digits: one from 0x10, twelve from the first two values and two bits.
    EXPECT_EQ(total, 1u + 12 + 2);
}

TEST(RangeConstraints, Refusals) {
    crypto::DeterministicRandom rng(1);
    const Scalar lambda = random_scalar(rng), mu = random_scalar(rng);
    for (std::uint64_t i : {0, 1, 15}) {
        // alpha = -i makes the denominator alpha + i vanish for the symbol i. The loop tries both
        // ends of the digits 0 to 15 and one value between.
        auto k = rc::constraints(Scalar::zero() - Scalar::from_u64(i), lambda, mu);
        ASSERT_FALSE(k) << i;
        EXPECT_EQ(k.error(), Error::Verification("range pole challenge hit a symbol denominator"));
    }
    // 16 is the first number past the digit symbols, so alpha = -16 cancels no denominator and is
    // accepted.
    EXPECT_TRUE(rc::constraints(Scalar::zero() - Scalar::from_u64(16), lambda, mu));
    auto k = rc::constraints(random_scalar(rng), lambda, Scalar::zero());
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), Error::Verification("range mu challenge is zero"));
}

TEST(RangePolys, VecPolyEvalAndInner) {
    crypto::DeterministicRandom rng(2);
    const Scalar x = random_scalar(rng), w = random_scalar(rng);
    const Scalar a0 = random_scalar(rng), a1 = random_scalar(rng), b0 = random_scalar(rng);
    rc::VecPoly a(2), b(2);
    // A VecPoly maps a degree, possibly negative, to a vector of coefficients. a is (a0, a1)*x^-1
    // + (a1, 0)*x^2, and b has a single entry at position 0.
    a.add(-1, std::vector<Scalar>{a0, a1});
    a.add(2, std::vector<Scalar>{a1});  // shorter than the dimension
    b.add(-1, std::vector<Scalar>{b0});
    // Passed along with x so that negative degrees can be evaluated without inverting again.
    const Scalar xi = x.inverse_var();
    const auto e = a.eval(x, xi);
    EXPECT_EQ(e[0], xi * a0 + x * x * a1);
    EXPECT_EQ(e[1], xi * a1);
    const rc::Poly p = rc::VecPoly::inner(a, b, w);
    // Degrees add, -1 + -1 = -2, and position 0 carries the weight w^1. The second entry of a
    // meets a zero in b and leaves no trace.
    EXPECT_EQ(p.coeff(-2), a0 * b0 * w);
    EXPECT_EQ(p.coeff(1), a1 * b0 * w);
    // Multiplying first and evaluating afterwards must equal evaluating both and then taking the
    // weighted product; the prover's polynomials depend on this.
    EXPECT_EQ(rc::eval_poly(p, x, xi), norm_arg::weighted_inner(e, b.eval(x, xi), w));
}

// Everything the prover's polynomials are built from, for given values and
// challenges; `digit_override` puts a digit outside its alphabet.
struct Algebra {
    Committed c;
    rc::Challenges ch;
    rc::Constraints k;
    // d holds the digits, m their counts and e the reciprocals 1/(alpha + d_i). ra, rb and rc_ are
    // blinding vectors of 8 slots; ls (16 entries) and ns (142) are random masks as long as m and
    // d.
    SecretScalars d, m, e, ra, rb, rc_, ls, ns;

    Algebra(const std::array<std::uint32_t, 32>& values, std::uint64_t seed,
            std::optional<std::pair<std::size_t, std::uint64_t>> digit_override = {}) {
        crypto::DeterministicRandom rng(seed);
        commit_values(c, values, rng);
        auto digits = rc::digit_vector(values);
        // Comes after the values are committed and before the counts and reciprocals are formed,
        // so the commitments keep the given value while the rest of the witness follows the
        // replaced digit.
        if (digit_override) digits[digit_override->first] = digit_override->second;
        const auto counts = rc::multiplicities(digits);
        for (auto x : digits) d.push_back(Scalar::from_u64(x));
        for (auto x : counts) m.push_back(Scalar::from_u64(x));
        ch.alpha = random_scalar(rng);
        ch.rho = random_scalar(rng);
        ch.lambda = random_scalar(rng);
        ch.beta = random_scalar(rng);
        ch.delta = random_scalar(rng);
        // mu is derived rather than drawn, which keeps the relation q = r^2 that the norm argument
        // folds by.
        ch.mu = ch.rho.square();
        ch.tau = random_scalar(rng);
        // Needs alpha, lambda and mu, so it cannot move above them. The result is used unchecked,
        // which relies on the seeded alpha missing the poles and on rho not being zero.
        k = *rc::constraints(ch.alpha, ch.lambda, ch.mu);
        for (const Scalar& x : d) e.push_back((ch.alpha + x).inverse_var());
        // used is a bit mask over the 8 slots: bit i set means slot i gets a random scalar, and
        // the other slots keep their initial value. A mask of 5 would fill slots 0 and 2.
        auto blinding = [&rng](std::uint8_t used) {
            SecretScalars r(8);
            for (std::size_t i = 0; i < 8; ++i)
                if (used >> i & 1) r[i] = random_scalar(rng);
            return r;
        };
        ra = blinding(rc::kUsedA);
        rb = blinding(rc::kUsedB);
        rc_ = blinding(rc::kUsedC);
        for (int i = 0; i < 16; ++i) ls.push_back(random_scalar(rng));
        for (int i = 0; i < 142; ++i) ns.push_back(random_scalar(rng));
    }
    rc::ProverVectors vectors() const { return {d, m, e, ra, rb, rc_, ls, ns}; }
};

// Degrees where the two sides of the norm relation differ.
std::set<std::int32_t> mismatched_degrees(const Algebra& a) {
    auto polys = rc::prover_polys(a.c.witness, a.vectors(), a.k, a.ch);
    EXPECT_TRUE(polys);
    const auto [left, right] = rc::norm_relation(*polys, a.k, a.ch);
    // Degrees are collected from both sides, so a term that is present on one side and absent on
    // the other is compared too.
    std::set<std::int32_t> degrees, bad;
    for (const auto& [d, c] : left.terms()) degrees.insert(d);
    for (const auto& [d, c] : right.terms()) degrees.insert(d);
    for (std::int32_t d : degrees)
        if (!(left.coeff(d) == right.coeff(d))) bad.insert(d);
    return bad;
}

// For valid witnesses the solved r^D makes the relation hold in every
// degree; a witness outside the ranges breaks exactly the x^3 coefficient
// (recomposition, reciprocals and multiplicities all meet there), which
// r^D cannot reach.
TEST(RangePolys, NormRelationHoldsExactlyForValidWitnesses) {
    crypto::DeterministicRandom rng(5);
    std::array<std::uint32_t, 32> max{}, zero{};
    // The largest valid witness: 24 one-bits in slots 0 to 21 and a 1 in the ten bit slots.
    for (std::size_t k = 0; k < 32; ++k) max[k] = k < 22 ? 0xFFFFFF : 1;
    for (std::uint64_t seed = 0; seed < 3; ++seed)
        EXPECT_EQ(mismatched_degrees(Algebra(random_values(rng), seed)), std::set<std::int32_t>{});
    EXPECT_EQ(mismatched_degrees(Algebra(max, 3)), std::set<std::int32_t>{});
    EXPECT_EQ(mismatched_degrees(Algebra(zero, 4)), std::set<std::int32_t>{});

    const std::set<std::int32_t> x3{3};
    auto values = random_values(rng);
    // 2^24 needs a seventh base-16 digit. The six that are kept are all 0 and recompose to 0, not
    // to the committed value.
    values[4] = 1u << 24;  // its digits drop the top bit: no recomposition
    EXPECT_EQ(mismatched_degrees(Algebra(values, 5)), x3);
    values = random_values(rng);
    values[25] = 2;  // a "bit" of 2
    EXPECT_EQ(mismatched_degrees(Algebra(values, 6)), x3);
    // Value 16 with digits (16, 0, ...) recomposes, but 16 is no base-16 digit.
    values = random_values(rng);
    values[0] = 16;
    // The override puts 16 into digit 0. The digit's weight there is 1, so the value 16 is still
    // met and the failure comes from the digit's range alone.
    EXPECT_EQ(mismatched_degrees(Algebra(values, 7, std::pair<std::size_t, std::uint64_t>{0, 16})),
              x3);
    // A bit slot whose digit is 3 (value 3 as well).
    values[30] = 3;
    // Slot 30 is digit 132 + 8 = 140. values[0] is still 16, but without an override it splits
    // into the digits 0 and 1, which are valid, so the bit slot is the sole cause of this failure.
    EXPECT_EQ(mismatched_degrees(Algebra(values, 8, std::pair<std::size_t, std::uint64_t>{140, 3})),
              x3);
}

// At tau, the verifier's P is the norm argument's commitment to the
// prover's norm witness: v*G + <l, H_vec> + <n, G_vec> with
// v = <c, l> + |n|^2_mu.
TEST(RangePolys, FoldedCommitmentOpensToTheNormWitness) {
    crypto::DeterministicRandom rng(9);
    const Algebra a(random_values(rng), 9);
    auto polys = rc::prover_polys(a.c.witness, a.vectors(), a.k, a.ch);
    ASSERT_TRUE(polys);
    RangeProof proof;
    // The last two arguments are the parts laid on H_vec and G_vec: the counts with the digits in
    // A, the reciprocals in C, the masks in D. B carries blinding only. D uses all eight slots
    // because the solved r^D may need any of them.
    proof.a = rc::commit_layout(a.ra, rc::kUsedA, a.m, a.d);
    proof.b = rc::commit_layout(a.rb, rc::kUsedB, {}, {});
    proof.c = rc::commit_layout(a.rc_, rc::kUsedC, {}, a.e);
    proof.d = rc::commit_layout(polys->r_d, 0xFF, a.ls, a.ns);

    const Scalar tau = a.ch.tau, tau_inv = tau.inverse_var();
    std::vector<Scalar> l, n;
    // Starts at 1 because slot 0 belongs to G and is accounted for in v further down. The other
    // seven slots take the front of l, ahead of the 16 entries of l_poly.
    for (std::size_t i = 1; i < 8; ++i) l.push_back(rc::eval_poly(polys->t[i], tau, tau_inv));
    for (const Scalar& x : polys->l_poly.eval(tau, tau_inv)) l.push_back(x);
    // 7 + 16 = 23 entries are filled and the rest of the 32 are zero, just as 142 of the 256
    // entries of n are. These are the public zeros that the norm prover can skip.
    l.resize(32);
    for (const Scalar& x : polys->n_poly.eval(tau, tau_inv)) n.push_back(x);
    n.resize(256);
    const auto& gens = rc::frozen_generators();
    const norm_arg::NormArg params{{gens.g_vec.begin(), gens.g_vec.end()},
                                   {gens.h_vec.begin(), gens.h_vec.end()},
                                   rc::wnla_c(a.k, a.ch.lambda, a.ch.beta, tau),
                                   Point::generator(),
                                   a.ch.rho,
                                   a.ch.mu};
    // Computed from the commitments, the proof's points and the challenges, without the witness.
    // Agreement with commit_public ties the verifier's view to the prover's.
    const Point p = rc::folded_commitment(a.c.commitments, proof, a.k, a.ch);
    EXPECT_EQ(p, norm_arg::NormArg::commit_public(params, l, n));
    // and t_0(tau) + p_s(tau) is that v.
    const Scalar v = norm_arg::inner(params.c_vec, l) + norm_arg::weighted_inner(n, n, a.ch.mu);
    EXPECT_EQ(v, rc::eval_poly(polys->t[0], tau, tau_inv) +
                     rc::eval_poly(rc::p_s_poly(a.k, a.ch.mu), tau, tau_inv));
    // v_hat = 2 sum lambda^(16k) V_k, term by term.
    Point v_hat;
    Scalar weight = Scalar::from_u64(2), l16 = a.ch.lambda;
    // Four squarings take lambda to lambda^2, lambda^4, lambda^8 and lambda^16, the step between
    // the weights of neighbouring commitments.
    for (int i = 0; i < 4; ++i) l16 = l16.square();
    for (const Point& vk : a.c.commitments) {
        v_hat += crypto::secp256k1::mul_var(vk, weight);
        // Updated after use, so V_0 gets the weight 2, V_1 gets 2*lambda^16 and V_2 gets
        // 2*lambda^32.
        weight *= l16;
    }
    EXPECT_EQ(rc::v_hat_point(a.c.commitments, a.ch.lambda), v_hat);
}

// Three whole proofs: all-maximum, all-zero and random values.
class RangeProofs : public ::testing::Test {
protected:
    struct Made {
        Committed c;
        RangeProof proof;
    };
    static const std::vector<Made>& made() {
        // Built on the first call and then shared by the tests that ask for it, since proving is
        // the costly part. It is const, so tests that change a proof or a commitment work on
        // copies.
        static const std::vector<Made> m = [] {
            std::vector<Made> out(3);
            // One generator runs through all three proofs, so a change in how much randomness one
            // of them uses also changes those after it.
            crypto::DeterministicRandom rng(20);
            std::array<std::uint32_t, 32> max{};
            for (std::size_t k = 0; k < 32; ++k) max[k] = k < 22 ? 0xFFFFFF : 1;
            for (std::size_t i = 0; i < 3; ++i) {
                commit_values(out[i].c,
                              i == 0   ? max
                              : i == 1 ? decltype(max){}
                                       : random_values(rng),
                              rng);
                auto running = seeded_transcript("range");
                rc::TranscriptChallenges ch(running);
                auto p = rc::prove(out[i].c.commitments, out[i].c.witness, ch, rng);
                EXPECT_TRUE(p) << p.error().debug_string();
                out[i].proof = std::move(*p);
            }
            return out;
        }();
        return m;
    }
    static error::Result<void> check(const rc::ValueCommitments& v, const RangeProof& p,
                                     int* draws = nullptr, std::string_view seed = "range") {
        auto running = seeded_transcript(seed);
        ScriptedChallenges ch(running);
        // ch is passed twice because it serves both the range challenges and the fold challenges,
        // and its counter therefore covers both.
        auto r = rc::verify(v, p, ch, ch);
        if (draws) *draws = ch.draws;
        return r;
    }
};

TEST_F(RangeProofs, ProveAndVerify) {
    for (const Made& m : made()) {
        // The sizes that norm_shape gives for 256 and 32 generators: six rounds, one scalar left
        // in l and four in n.
        EXPECT_EQ(m.proof.norm.x.size(), 6u);
        EXPECT_EQ(m.proof.norm.r.size(), 6u);
        EXPECT_EQ(m.proof.norm.l.size(), 1u);
        EXPECT_EQ(m.proof.norm.n.size(), 4u);
        int draws = 0;
        auto r = check(m.c.commitments, m.proof, &draws);
        EXPECT_TRUE(r) << r.error().debug_string();
        EXPECT_EQ(draws, 3 + 6);  // alpha, rho..delta, tau, then one gamma per round
    }
    // The verifier leaves the transcript where the prover left it, so the
    // sigma challenge drawn next agrees on both sides.
    const Made& m = made()[2];
    crypto::DeterministicRandom rng(21);
    auto prover_side = seeded_transcript("range");
    rc::TranscriptChallenges pc(prover_side);
    auto p = rc::prove(m.c.commitments, m.c.witness, pc, rng);
    ASSERT_TRUE(p);
    auto verifier_side = seeded_transcript("range");
    rc::TranscriptChallenges vc(verifier_side);
    ASSERT_TRUE(rc::verify(m.c.commitments, *p, vc));
    // Equal digests mean that both sides absorbed the same data in the same order, which checking
    // a proof alone would not show for data absorbed after the last challenge.
    EXPECT_EQ(prover_side.finalize(), verifier_side.finalize());
}

TEST_F(RangeProofs, OutOfRangeValuesAreRefusedBeforeAnyDraw) {
    std::array<std::uint32_t, 32> base{};
    // Covers the first and the last slot of both kinds, 0 and 21 for 24-bit values and 22 and 31
    // for bits, with the smallest value that is too large. Slots 11 and 27 take values with high
    // bits set.
    for (auto [slot, value] : {std::pair<std::size_t, std::uint32_t>{0, 1u << 24},
                               {21, 1u << 24},
                               {11, 0xFFFFFFFF},
                               {22, 2},
                               {31, 2},
                               {27, 0x80000000}}) {
        Committed c;
        crypto::DeterministicRandom rng(slot);
        auto values = base;
        values[slot] = value;
        commit_values(c, values, rng);
        // Created after the commitments, which use rng, so the count covers nothing but prove.
        CountingRandom counting(1);
        auto running = seeded_transcript("range");
        ScriptedChallenges ch(running);
        auto r = rc::prove(c.commitments, c.witness, ch, ch, counting);
        ASSERT_FALSE(r) << slot;
        EXPECT_EQ(r.error(), Error::DegenerateInput("range witness value out of range"));
        // No random bytes taken and no challenge drawn: the range check comes before both.
        EXPECT_EQ(counting.filled, 0u);
        EXPECT_EQ(ch.draws, 0);
    }
}

TEST_F(RangeProofs, TamperedProofsFailWithTheirText) {
    const Made& m = made()[2];
    const Point g = Point::generator();
    struct Case {
        const char* name;
        std::function<void(RangeProof&)> tamper;
        const char* text;
        // 0 means refused on A to D before the transcript gave a challenge. 3 means that alpha,
        // the group from rho to delta and tau were drawn and the norm proof was then refused for
        // its shape or an identity point. 9 adds the six fold challenges, after which only the
        // final equation is left.
        int draws;  // challenges drawn before the failure
    };
    // The last final n entry is zero in an honest proof: the 142 used entries shrink to 71, 36,
    // 18, 9, 5 and 3, so three of the four are in use. Setting the fourth must still be noticed.
    // Negating n[2] leaves its square alone, so that change is caught through the generators and
    // not through the weighted norm.
    const std::vector<Case> cases = {
        {"A identity", [](RangeProof& p) { p.a = Point::identity(); },
         "range identity flight point", 0},
        {"B identity", [](RangeProof& p) { p.b = Point::identity(); },
         "range identity flight point", 0},
        {"C identity", [](RangeProof& p) { p.c = Point::identity(); },
         "range identity flight point", 0},
        {"D identity", [](RangeProof& p) { p.d = Point::identity(); },
         "range identity flight point", 0},
        {"A moved", [g](RangeProof& p) { p.a += g; }, "norm base equation failed", 9},
        {"B moved", [g](RangeProof& p) { p.b += g; }, "norm base equation failed", 9},
        {"C moved", [g](RangeProof& p) { p.c += g; }, "norm base equation failed", 9},
        {"D moved", [g](RangeProof& p) { p.d += g; }, "norm base equation failed", 9},
        {"A and B swapped", [](RangeProof& p) { std::swap(p.a, p.b); }, "norm base equation failed",
         9},
        {"an X identity", [](RangeProof& p) { p.norm.x[0] = Point::identity(); },
         "norm identity flight point", 3},
        {"an R identity", [](RangeProof& p) { p.norm.r[4] = Point::identity(); },
         "norm identity flight point", 3},
        {"an X moved", [g](RangeProof& p) { p.norm.x[5] += g; }, "norm base equation failed", 9},
        {"an R moved", [g](RangeProof& p) { p.norm.r[0] += g; }, "norm base equation failed", 9},
        {"final l changed", [](RangeProof& p) { p.norm.l[0] += Scalar::one(); },
         "norm base equation failed", 9},
        {"final n changed", [](RangeProof& p) { p.norm.n[2] = p.norm.n[2].negate(); },
         "norm base equation failed", 9},
        {"the zero final n entry set", [](RangeProof& p) { p.norm.n[3] = Scalar::one(); },
         "norm base equation failed", 9},
        {"seven rounds", [](RangeProof& p) { p.norm.x.push_back(p.norm.x[0]); },
         "norm fold count mismatch", 3},
        {"R list one short", [](RangeProof& p) { p.norm.r.pop_back(); }, "norm fold count mismatch",
         3},
        {"final n of 3", [](RangeProof& p) { p.norm.n.pop_back(); },
         "norm residual length mismatch", 3},
        {"final l of 2", [](RangeProof& p) { p.norm.l.push_back(Scalar::one()); },
         "norm residual length mismatch", 3},
    };
    for (const Case& c : cases) {
        RangeProof p = m.proof;
        c.tamper(p);
        int draws = -1;
        auto r = check(m.c.commitments, p, &draws);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), Error::Verification(c.text)) << c.name;
        EXPECT_EQ(draws, c.draws) << c.name;
    }

    // Other commitments, another transcript, another proof's commitments.
    auto v = m.c.commitments;
    v[31] += g;
    EXPECT_EQ(check(v, m.proof).error(), Error::Verification("norm base equation failed"));
    // The copy still holds the moved commitment, now in slot 0, so this checks a wrong order and a
    // wrong point together.
    std::swap(v[31], v[0]);
    EXPECT_EQ(check(v, m.proof).error(), Error::Verification("norm base equation failed"));
    // The label seeds the transcript, so the verifier derives other challenges than the prover
    // had.
    EXPECT_EQ(check(m.c.commitments, m.proof, nullptr, "another").error(),
              Error::Verification("norm base equation failed"));
    EXPECT_EQ(check(made()[0].c.commitments, m.proof).error(),
              Error::Verification("norm base equation failed"));
}

// Challenges a transcript gives with negligible chance, forced: the prover
// and the verifier each refuse with their own text.
TEST_F(RangeProofs, DegenerateChallenges) {
    const Made& m = made()[2];  // random values: their digits include 0 and 15
    const auto& digits = rc::digit_vector(m.c.witness.values);
    // The alpha = -15 case needs this. The prover inverts alpha + d_i for its own digits, so
    // without a 15 among them it would get past the reciprocals and fail with a different text.
    ASSERT_TRUE(std::find(digits.begin(), digits.end(), 15u) != digits.end());
    const Scalar minus15 = Scalar::zero() - Scalar::from_u64(15);
    struct Case {
        const char* name;
        std::function<void(ScriptedChallenges&)> force;
        const char* prover_text;    // the prover's refusal
        const char* verifier_text;  // the verifier's, on the stored proof
    };
    // The two sides notice alpha = -15 at different points: the prover while inverting for its
    // digits, the verifier, which has no digits, while building the constraints. rho = 0 makes mu
    // = rho^2 zero, and both report that from the same check. For beta and tau the verifier uses
    // one common text.
    const std::vector<Case> cases = {
        {"alpha = -15", [&](ScriptedChallenges& c) { c.alpha_value = minus15; },
         "range prover hit a reciprocal pole", "range pole challenge hit a symbol denominator"},
        {"rho = 0", [](ScriptedChallenges& c) { c.rho_value = Scalar::zero(); },
         "range mu challenge is zero", "range mu challenge is zero"},
        {"beta = 0", [](ScriptedChallenges& c) { c.beta_value = Scalar::zero(); },
         "range beta challenge is zero", "range challenge is zero"},
        {"tau = 0", [](ScriptedChallenges& c) { c.tau_value = Scalar::zero(); },
         "range tau challenge is zero", "range challenge is zero"},
    };
    for (const Case& c : cases) {
        crypto::DeterministicRandom rng(30);
        auto running = seeded_transcript("range");
        ScriptedChallenges prover(running);
        c.force(prover);
        auto p = rc::prove(m.c.commitments, m.c.witness, prover, prover, rng);
        ASSERT_FALSE(p) << c.name;
        EXPECT_EQ(p.error(), Error::Verification(c.prover_text)) << c.name;

        auto running2 = seeded_transcript("range");
        ScriptedChallenges verifier(running2);
        // The same value is forced on the verifier's own transcript. The stored proof was made
        // with ordinary challenges, but the refusal comes before its equation could matter.
        c.force(verifier);
        auto r = rc::verify(m.c.commitments, m.proof, verifier, verifier);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), Error::Verification(c.verifier_text)) << c.name;
    }

    // A pole on a symbol that no digit takes passes the reciprocals and is
    // then refused by the constraints. The all-maximum values have no digit 0.
    const Made& max = made()[0];
    crypto::DeterministicRandom rng(31);
    auto running = seeded_transcript("range");
    ScriptedChallenges prover(running);
    // alpha = 0 is the pole of symbol 0. The digits here are 15 and 1, so alpha + d_i is never
    // zero and the reciprocals exist, but the constraints cover the whole alphabet and refuse.
    prover.alpha_value = Scalar::zero();
    auto p = rc::prove(max.c.commitments, max.c.witness, prover, prover, rng);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), Error::Verification("range pole challenge hit a symbol denominator"));
}

}  // namespace
