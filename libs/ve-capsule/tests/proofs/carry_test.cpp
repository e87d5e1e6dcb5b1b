// The carry proof.
#include <gtest/gtest.h>

#include <vector>

#include "test_util.hpp"
#include "ve_capsule/generators.hpp"
#include "ve_capsule/msm.hpp"
#include "ve_capsule/proofs/carry.hpp"
#include "ve_capsule/sealing/limbs.hpp"
#include "ve_capsule/sealing/pedersen.hpp"

namespace {

using namespace ve_capsule;
using namespace ve_capsule::testing;
using error::Error;

// A sealed core's limb and complement commitments with their blindings.
struct Fixture {
    // x is the sealed scalar. s blinds its limb commitments c, and t blinds the complement's
    // commitments c_bar, index by index.
    Scalar x;
    std::vector<Scalar> s, t;
    std::vector<Point> c, c_bar;

    // The two decomposed values add up to n - 1, the relation the carry proof is about. Each limb
    // has 24 bits, so eleven of them cover a 256-bit scalar.
    Fixture(const Scalar& value, crypto::RandomSource& rng) : x(value) {
        const auto a = limbs::decompose_secret(x);
        const auto b = limbs::decompose_secret(n_minus_1() - x);
        for (std::size_t j = 0; j < 11; ++j) {
            s.push_back(random_scalar(rng));
            t.push_back(random_scalar(rng));
            c.push_back(pedersen::Commitment::point_of(Scalar::from_u64(a[j]), s[j]));
            c_bar.push_back(pedersen::Commitment::point_of(Scalar::from_u64(b[j]), t[j]));
        }
    }
};

// A carry is 1 where limb j of x, limb j of the complement and the carry coming in add up to 2^24
// or more. Eleven limbs have ten carries, as nothing leaves the top limb.
TEST(Carry, CarriesOfEdgeValues) {
    crypto::DeterministicRandom rng(21);
    struct Case {
        const char* what;
        Scalar x;
        std::array<std::uint32_t, 10> carries;
    };
    // Empty braces stand for ten zero carries. For 2^24 the low limb of x is 0 and limb 1 is 1, so
    // no limb overflows; one less fills the low limb and gives the only carry in this table.
    const std::vector<Case> cases = {
        {"0", Scalar::zero(), {}},
        {"n - 1", n_minus_1(), {}},
        {"1", Scalar::one(), {}},
        {"2^24", Scalar::from_u64(1u << 24), {}},
        {"2^24 - 1", Scalar::from_u64((1u << 24) - 1), {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        Fixture f(c.x, rng);
        auto com = carry::carry_commit(f.x, f.s, f.t, rng);
        ASSERT_TRUE(com) << c.what << ": " << com.error().to_string();
        EXPECT_EQ(com->witness.carries, c.carries) << c.what;
        // Each carry commitment opens to its carry with its blinding.
        for (std::size_t j = 0; j < 10; ++j)
            EXPECT_EQ(com->commitment.carry_commitments[j],
                      pedersen::Commitment::point_of(Scalar::from_u64(c.carries[j]),
                                                     com->witness.blindings[j]));
    }
    // For 2^24 - 1 the complement's low limbs are 0x364141 and 0x5E8CCF:
    // 0xFFFFFF + 0x364141 = 0x1364140 leaves the carry 1 into limb 1.
    const auto b = limbs::decompose(n_minus_1() - Scalar::from_u64((1u << 24) - 1));
    // In limb 1 the sum is 0 + 0x5E8CCF + 1 = 0x5E8CD0, which stays below 2^24, so the carry stops
    // there and the other nine are zero.
    EXPECT_EQ(b[0], 0x364141u);
    EXPECT_EQ(b[1], 0x5E8CCFu);
    EXPECT_EQ(limbs::decompose(Scalar::zero() - Scalar::one() - n_minus_1()),
              limbs::LimbVector{});  // the complement of n - 1 is 0
}

TEST(Carry, ProofVerifiesAndEachFaultIsNamed) {
    crypto::DeterministicRandom rng(22);
    // Besides a random scalar, the values cover a sum with a carry and n - 1, whose complement has
    // only zero limbs.
    for (const Scalar& x : {random_scalar(rng), Scalar::from_u64((1u << 24) - 1), n_minus_1()}) {
        Fixture f(x, rng);
        auto com = carry::carry_commit(f.x, f.s, f.t, rng);
        ASSERT_TRUE(com);
        const Scalar e = random_scalar(rng);
        const carry::CarryCommitment commitment = com->commitment;
        // respond consumes the state, so its nonces answer a single challenge. Two answers made
        // with the same nonces would let the blindings be solved for.
        const std::vector<Scalar> z = std::move(com->state).respond(e);
        ASSERT_EQ(z.size(), 11u);
        EXPECT_TRUE(carry::carry_verify(f.c, f.c_bar, commitment, z, e));

        // Each verdict is also checked against the batched form of the
        // equations (random weights): refused where carry_verify stops
        // before its equations, the identity exactly when all hold.
        auto fails = [&](const std::vector<Point>& c, const std::vector<Point>& c_bar,
                         const carry::CarryCommitment& k, const std::vector<Scalar>& resp) {
            auto r = carry::carry_verify(c, c_bar, k, resp, e);
            std::vector<Scalar> w;
            // One random weight goes to each of the eleven equations. Without them, opposite
            // errors in two equations could cancel in the sum.
            for (std::size_t j = 0; j < 11; ++j) w.push_back(random_scalar(rng));
            msm::PublicTerms terms;
            const bool taken = carry::append_weighted_carry_terms(c, c_bar, k, resp, e, w, terms);
            // A refusal at the equations still counts as taken, because the batched form only
            // collects terms and leaves the verdict to their sum. Refusals for shape or an
            // identity announcement must stop it as well.
            const bool equations = !r && r.error().text() == "carry residual Schnorr failed";
            EXPECT_EQ(taken, r.has_value() || equations);
            if (taken) {
                EXPECT_EQ(terms.sum().is_identity(), r.has_value());
            }
            return r ? std::string("verified") : r.error().text();
        };
        EXPECT_EQ(fails(f.c, f.c_bar, commitment, z), "verified");
        std::vector<Scalar> swapped = z;
        // The sum of the responses is unchanged, so only a check that ties each response to its
        // own limb notices the swap.
        std::swap(swapped[2], swapped[3]);
        EXPECT_EQ(fails(f.c, f.c_bar, commitment, swapped), "carry residual Schnorr failed");
        std::vector<Point> c_moved = f.c;
        c_moved[10] = c_moved[10] + Point::generator();
        EXPECT_EQ(fails(c_moved, f.c_bar, commitment, z), "carry residual Schnorr failed");
        std::vector<Point> c_bar_moved = f.c_bar;
        // Moving by h keeps the committed value and changes only the blinding, so this shows that
        // the proof also binds the blindings.
        c_bar_moved[0] = c_bar_moved[0] + generators::h();
        EXPECT_EQ(fails(f.c, c_bar_moved, commitment, z), "carry residual Schnorr failed");
        // The first, a middle and the last carry are tried. A carry leaves limb j and enters limb
        // j + 1, so it matters to both limbs' equations.
        for (std::size_t j : {0u, 5u, 9u}) {
            carry::CarryCommitment k_moved = commitment;
            k_moved.carry_commitments[j] = k_moved.carry_commitments[j] + Point::generator();
            EXPECT_EQ(fails(f.c, f.c_bar, k_moved, z), "carry residual Schnorr failed") << j;
        }
        carry::CarryCommitment t_moved = commitment;
        t_moved.announcements[7] = t_moved.announcements[7] + generators::h();
        EXPECT_EQ(fails(f.c, f.c_bar, t_moved, z), "carry residual Schnorr failed");
        // The responses fit the challenge they were made for and no longer hold when it moves by
        // one.
        EXPECT_FALSE(carry::carry_verify(f.c, f.c_bar, commitment, z, e + Scalar::one()));

        // An identity announcement is refused before any residual is formed,
        // even with the other faults present.
        carry::CarryCommitment with_id = commitment;
        with_id.announcements[4] = Point::identity();
        EXPECT_EQ(fails(f.c, f.c_bar, with_id, swapped), "carry residual identity announcement");

        std::vector<Point> ten(f.c.begin(), f.c.begin() + 10);
        std::vector<Point> twelve = f.c;
        twelve.push_back(Point::generator());
        // with_id still has its identity announcement, so these results also show that the
        // commitment counts are checked before the announcements are.
        EXPECT_EQ(fails(ten, f.c_bar, with_id, z), "carry chain: commitment count != L");
        EXPECT_EQ(fails(f.c, twelve, with_id, z), "carry chain: commitment count != L");
        // Built from with_id too: the proof's own shape is also checked before an identity is
        // looked for.
        carry::CarryCommitment nine = with_id;
        nine.carry_commitments.pop_back();
        EXPECT_EQ(fails(f.c, f.c_bar, nine, z), "carry chain: proof shape mismatch");
        carry::CarryCommitment ten_ann = commitment;
        ten_ann.announcements.pop_back();
        EXPECT_EQ(fails(f.c, f.c_bar, ten_ann, z), "carry chain: proof shape mismatch");
        // One response too few is refused as a shape mismatch, so a missing response is not
        // skipped or read as zero.
        EXPECT_EQ(fails(f.c, f.c_bar, commitment, std::vector<Scalar>(z.begin(), z.end() - 1)),
                  "carry chain: proof shape mismatch");
    }
}

TEST(Carry, CommitRefusals) {
    crypto::DeterministicRandom rng(23);
    Fixture f(random_scalar(rng), rng);
    // Ten blindings for eleven limbs: the count is refused with an error instead of being read
    // past its end.
    std::vector<Scalar> short_s(f.s.begin(), f.s.end() - 1);
    auto r = carry::carry_commit(f.x, short_s, f.t, rng);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::DegenerateInput("carry chain: blinding count != L"));

    // The carry blindings may be zero; the residual nonces may not: ten
    // zero blindings, then only zeros.
    auto zeros = crypto::DeterministicRandom::scripted(Bytes(32 * (10 + 256), 0));
    // After the ten blindings the script still holds 256 draws of 32 zero bytes. Each gives a zero
    // nonce, so the commit has to give up with an error and not retry without end.
    auto ex = carry::carry_commit(f.x, f.s, f.t, zeros);
    ASSERT_FALSE(ex);
    EXPECT_EQ(ex.error(), Error::DegenerateInput("carry residual nonce generation exhausted"));
}

}  // namespace
