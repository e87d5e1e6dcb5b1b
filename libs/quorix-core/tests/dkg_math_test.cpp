/*
 * Tests the polynomial arithmetic behind key generation and share repair with small numbers that
 * can be worked out by hand. Because point(k) is k·G, a result in the group can be compared with
 * the same calculation on plain integers. The key generation tests cover derivatives, summed
 * commitments, share checks and rank rules; the repair tests cover the input checks and the sum of
 * the deltas. Seeded random sources keep the runs repeatable.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "crypto/random.hpp"
#include "quorix_core/keys.hpp"
#include "quorix_core/keys/dkg.hpp"
#include "quorix_core/keys/repairable.hpp"
#include "test_util.hpp"

namespace quorix_core {
namespace {

using crypto::secp256k1::mul_base;
using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;
using identifier::Identifier;
using keys::Commitment;
using test::id;
using test::point;
using test::scalar;

// Entry i is coefficient i times G, so a commitment has the same length and order as its
// polynomial.
Commitment commit(const std::vector<Scalar>& coefficients) {
    Commitment c;
    for (const auto& a : coefficients) c.push_back(mul_base(a));
    return c;
}

TEST(DkgMath, DerivativeOnCommitmentMatchesDerivativeOfPolynomial) {
    crypto::DeterministicRandom rng(7);
    std::vector<Scalar> coefficients;
    // Four coefficients give degree 3, so ranks 4 and 5 in the loop go past the last non-zero
    // derivative.
    for (int i = 0; i < 4; ++i) coefficients.push_back(random_scalar(rng));
    const Commitment c = commit(coefficients);
    const auto x = id(0x1234567);
    for (std::uint32_t r = 0; r <= 5; ++r) {
        const Scalar value = keys::dkg::evaluate_polynomial_derivative(x, coefficients, r);
        // Multiplying by G keeps sums and scalar factors, so both ways must give the same point.
        EXPECT_EQ(mul_base(value), keys::dkg::evaluate_vss_derivative(x, c, r)) << "rank " << r;
    }
    // Beyond the degree the derivative vanishes on both sides.
    EXPECT_TRUE(keys::dkg::evaluate_polynomial_derivative(x, coefficients, 4).is_zero());
    EXPECT_TRUE(keys::dkg::evaluate_vss_derivative(x, c, 4).is_identity());
    // Rank 0 is Horner: 5 + 3x + 2x^2 at x = 10 is 235; its first derivative 3 + 4x is 43.
    const std::vector<Scalar> small = {scalar(5), scalar(3), scalar(2)};
    EXPECT_EQ(keys::dkg::evaluate_polynomial_derivative(id(10), small, 0), scalar(235));
    EXPECT_EQ(keys::dkg::evaluate_polynomial_derivative(id(10), small, 1), scalar(43));
    // The second derivative of 2x^2 is 4, whatever x is.
    EXPECT_EQ(keys::dkg::evaluate_polynomial_derivative(id(10), small, 2), scalar(4));
}

TEST(DkgMath, SumCommitments) {
    const Error wrong_count = Error::Kind::IncorrectNumberOfCommitments;
    EXPECT_EQ(keys::sum_commitments({}).error(), wrong_count);
    // The first commitment sets the length, so a shorter one after it is an error.
    const std::vector<Commitment> shorter_second = {{point(1), point(2)}, {point(3)}};
    EXPECT_EQ(keys::sum_commitments(shorter_second).error(), wrong_count);
    // Entries of a longer commitment beyond the first's length are ignored.
    const std::vector<Commitment> ok = {{point(1), point(2)}, {point(3), point(4), point(5)}};
    // 1 + 3 = 4 and 2 + 4 = 6; the 5 has no partner and drops out.
    EXPECT_EQ(*keys::sum_commitments(ok), (Commitment{point(4), point(6)}));
}

TEST(DkgMath, SecretShareVerify) {
    const std::vector<Scalar> coefficients = {scalar(11), scalar(22)};
    // The polynomial 11 + 22x at x = 3 gives 77.
    const auto good = keys::SecretShare::create(id(3), scalar(11 + 22 * 3), commit(coefficients));
    auto ok = good.verify();
    ASSERT_TRUE(ok);
    // Success returns the share times G and the group key, which is the constant-term commitment.
    EXPECT_EQ(ok->first, point(77));
    EXPECT_EQ(ok->second.element(), point(11));
    const auto bad = keys::SecretShare::create(id(3), scalar(78), commit(coefficients));
    EXPECT_EQ(bad.verify().error(), Error::invalid_secret_share(std::nullopt));
    EXPECT_FALSE(bad.verify().error().culprit().has_value());
    // Only a zero share matches an empty commitment.
    EXPECT_EQ(keys::SecretShare::create(id(3), scalar(0), {}).verify().error(),
              Error(Error::Kind::MissingCommitment));
}

TEST(DkgMath, GenerateSecretPolynomialChecks) {
    // The coefficients must number min in total, the secret included, so further has to be min −
    // 1.
    const auto run = [](std::uint16_t max, std::uint16_t min, std::size_t further) {
        return keys::generate_secret_polynomial(scalar(9), max, min,
                                                std::vector<Scalar>(further, scalar(1)));
    };
    EXPECT_EQ(run(3, 1, 0).error(), Error(Error::Kind::InvalidMinSigners));
    // Here min is also above max, yet the error names max, so max is checked before the two are
    // compared.
    EXPECT_EQ(run(1, 2, 1).error(), Error(Error::Kind::InvalidMaxSigners));
    EXPECT_EQ(run(2, 3, 2).error(), Error(Error::Kind::InvalidMinSigners));
    EXPECT_EQ(run(3, 2, 2).error(), Error(Error::Kind::InvalidCoefficients));
    auto poly = run(3, 2, 1);
    ASSERT_TRUE(poly);
    EXPECT_EQ(poly->coefficients, (std::vector<Scalar>{scalar(9), scalar(1)}));
    EXPECT_EQ(poly->commitment, (Commitment{point(9), point(1)}));
}

TEST(DkgMath, FromDkgCommitments) {
    // The polynomials 10 + x and 20 + 2x add up to 30 + 3x: the key is 30G, and the shares at 1
    // and 2 are 33G and 36G.
    std::map<Identifier, std::vector<Point>> commitments = {{id(1), {point(10), point(1)}},
                                                            {id(2), {point(20), point(2)}}};
    auto pkp = keys::PublicKeyPackage::from_dkg_commitments(commitments);
    ASSERT_TRUE(pkp);
    EXPECT_EQ(pkp->verifying_key().element(), point(30));
    // The threshold is taken from the commitment length, 2.
    EXPECT_EQ(pkp->min_signers(), std::optional<std::uint16_t>(2));
    EXPECT_EQ(pkp->verifying_shares().at(id(1)), point(33));
    EXPECT_EQ(pkp->verifying_shares().at(id(2)), point(36));
    EXPECT_EQ(keys::PublicKeyPackage::from_dkg_commitments({}).error(),
              Error(Error::Kind::IncorrectNumberOfCommitments));
    EXPECT_EQ(keys::PublicKeyPackage::from_dkg_commitments({{id(1), {}}}).error(),
              Error(Error::Kind::IncorrectCommitment));
}

TEST(DkgMath, ValidateHierarchicalRanks) {
    using Ranks = keys::dkg::Ranks;
    const Error incorrect = Error::Kind::IncorrectPackage;
    struct Case {
        const char* name;
        Ranks ranks;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"flat", {{id(1), 0}, {id(2), 0}, {id(3), 0}}, true},
        {"one recovery share", {{id(1), 0}, {id(2), 0}, {id(3), 1}}, true},
        {"one entry short", {{id(1), 0}, {id(2), 0}}, false},
        {"rank equal to min_signers", {{id(1), 0}, {id(2), 0}, {id(3), 2}}, false},
        // No subset reaches the constant term.
        {"all rank 1", {{id(1), 1}, {id(2), 1}, {id(3), 1}}, false},
    };
    for (const auto& c : cases) {
        // The threshold is 2 and there are 3 signers, so three entries are needed and each rank
        // must be below 2.
        auto r = keys::dkg::validate_hierarchical_ranks(c.ranks, 2, 3);
        if (c.ok)
            EXPECT_TRUE(r) << c.name;
        else
            EXPECT_EQ(r.error(), incorrect) << c.name;
    }
}

TEST(Repairable, Part1Checks) {
    crypto::DeterministicRandom rng(1);
    // The own identifier is 1; share and coefficient do not matter, since every case fails before
    // they are used.
    const auto run = [&](std::vector<Identifier> helpers) {
        return keys::repairable::repair_share_part1_with_coefficient(helpers, id(1), scalar(5), rng,
                                                                     scalar(3));
    };
    EXPECT_EQ(run({id(1)}).error(), Error(Error::Kind::IncorrectNumberOfIdentifiers));
    EXPECT_EQ(run({id(1), id(1)}).error(), Error(Error::Kind::DuplicatedIdentifier));
    EXPECT_EQ(run({id(2), id(3)}).error(), Error(Error::Kind::UnknownIdentifier));
    EXPECT_EQ(keys::repairable::distribute_weighted_share({}, {}, scalar(1)).error(),
              Error(Error::Kind::IncorrectNumberOfIdentifiers));
}

TEST(Repairable, DeltasAddUpToTheWeightedShare) {
    crypto::DeterministicRandom rng(2);
    // The deltas must add up to 15 and then to 0; with coefficient 0 they are still random but
    // cancel out.
    for (std::uint64_t xi : {3u, 0u}) {
        auto deltas = keys::repairable::repair_share_part1_with_coefficient(
            {id(4), id(1), id(9)}, id(1), scalar(5), rng, scalar(xi));
        ASSERT_TRUE(deltas);
        ASSERT_EQ(deltas->size(), 3u);
        Scalar sum = Scalar::zero();
        for (const auto& [helper, d] : *deltas) sum += d;
        EXPECT_EQ(sum, scalar(5 * xi));
    }
}

}  // namespace
}  // namespace quorix_core
