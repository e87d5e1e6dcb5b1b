/*
 * Draws random scalars, builds a dealer's secret polynomial with its public commitment, and checks
 * shares against such commitments. A commitment holds one point per coefficient, constant term
 * first, so its front entry is the public key of the secret. Evaluating it at an identifier gives
 * the point that the matching share must produce. Share verification and the building of a public
 * key package both rest on that evaluation, the latter after adding up the participants'
 * commitments.
 */
#include "quorix_core/keys/dkg.hpp"

#include "crypto/declassify.hpp"
#include "pelu_math/birkhoff.hpp"
#include "pelu_math/polynomial.hpp"
#include "pelu_math/scalar.hpp"
#include "quorix_core/keys.hpp"

namespace quorix_core {

using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;

Scalar random_scalar(crypto::RandomSource& rng) {
    // Bytes that from_bytes refuses are dropped and drawn again. Reducing them instead would make
    // some scalars more likely than others. The wipe comes before the test, so a refused draw is
    // cleared too.
    for (;;) {
        auto bytes = rng.array<32>();
        auto s = Scalar::from_bytes(bytes);
        crypto::wipe(bytes);
        if (s) return *s;
    }
}

Scalar random_nonzero(crypto::RandomSource& rng) {
    for (;;) {
        Scalar s = random_scalar(rng);
        // A zero draw is drawn again in plain sight; whether it happened is
        // public (and, at 1 in n, it never does).
        if (!crypto::declassified(s.is_zero())) return s;
    }
}

namespace {

// The order of the tests decides which error a caller sees: 1 of 1 gives InvalidMinSigners, 2 of 1
// gives InvalidMaxSigners, and 3 of 2 gives InvalidMinSigners.
error::Result<void> check_counts(std::uint16_t max_signers, std::uint16_t min_signers) {
    if (min_signers < 2) return error::fail(Error::Kind::InvalidMinSigners);
    if (max_signers < 2) return error::fail(Error::Kind::InvalidMaxSigners);
    if (min_signers > max_signers) return error::fail(Error::Kind::InvalidMinSigners);
    return {};
}

}  // namespace

namespace keys {

error::Result<SecretPolynomial> generate_secret_polynomial(const Scalar& secret,
                                                           std::uint16_t max_signers,
                                                           std::uint16_t min_signers,
                                                           std::vector<Scalar> coefficients) {
    if (auto ok = check_counts(max_signers, min_signers); !ok) return error::fail(ok.error());
    // The secret itself is the missing constant term: a threshold of 3 takes 2 coefficients here
    // and yields 3 commitment points.
    if (coefficients.size() != static_cast<std::size_t>(min_signers) - 1)
        return error::fail(Error::Kind::InvalidCoefficients);
    SecretPolynomial out;
    out.coefficients.reserve(coefficients.size() + 1);
    out.coefficients.push_back(secret);
    for (const auto& c : coefficients) out.coefficients.push_back(c);
    out.commitment.reserve(out.coefficients.size());
    for (const auto& c : out.coefficients) {
        // The commitment is public: it is broadcast in round one.
        out.commitment.push_back(crypto::declassified(crypto::secp256k1::mul_base(c)));
    }
    return out;
}

Point verifying_share_of(const Scalar& signing_share) {
    return crypto::declassified(crypto::secp256k1::mul_base(signing_share));
}

bool share_matches(const Scalar& share, const Point& expected) {
    return verifying_share_of(share) == expected;
}

// Adds the commitments position by position, with the first one setting the length. Entry k then
// commits to coefficient k of the sum of all the polynomials.
error::Result<Commitment> sum_commitments(std::span<const Commitment> commitments) {
    if (commitments.empty()) return error::fail(Error::Kind::IncorrectNumberOfCommitments);
    Commitment sum(commitments.front().size(), Point::identity());
    for (const auto& c : commitments) {
        if (c.size() < sum.size()) return error::fail(Error::Kind::IncorrectNumberOfCommitments);
        for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += c[k];
    }
    return sum;
}

error::Result<std::pair<Point, verifying_key::VerifyingKey>> SecretShare::verify() const {
    // Rank 0 is the plain value of the polynomial, so this is the point an honest share times the
    // generator must equal. The error names no culprit.
    const Point result = dkg::evaluate_vss_derivative(identifier_, commitment_, 0);
    if (!share_matches(signing_share_, result))
        return error::fail(Error::invalid_secret_share(std::nullopt));
    if (commitment_.empty()) return error::fail(Error::Kind::MissingCommitment);
    return std::pair{result, verifying_key::VerifyingKey(commitment_.front())};
}

error::Result<PublicKeyPackage> PublicKeyPackage::from_dkg_commitments(
    const std::map<Identifier, std::vector<Point>>& commitments) {
    std::vector<Commitment> list;
    list.reserve(commitments.size());
    for (const auto& [id, c] : commitments) list.push_back(c);
    // Summing first means one evaluation per participant on the group commitment, instead of one
    // for every pair of participants.
    auto group = sum_commitments(list);
    if (!group) return error::fail(group.error());
    // A first commitment without entries gives an empty sum, and front() below needs at least one.
    if (group->empty()) return error::fail(Error::Kind::IncorrectCommitment);
    VerifyingShares shares;
    for (const auto& [id, c] : commitments)
        shares.emplace(id, dkg::evaluate_vss_derivative(id, *group, 0));
    return PublicKeyPackage(std::move(shares), VerifyingKey(group->front()),
                            static_cast<std::uint16_t>(group->size()));
}

}  // namespace keys

namespace keys::dkg {

Scalar evaluate_polynomial_derivative(const Identifier& x, std::span<const Scalar> coefficients,
                                      std::uint32_t rank) {
    if (rank == 0) {
        // Horner's rule from the top coefficient down.
        if (coefficients.empty()) return Scalar::zero();
        Scalar value = Scalar::zero();
        // Coefficients 5, 3, 2 at x = 4 go 0, 8, 44, and adding the 5 gives 49. The empty case has
        // to return earlier, because size() - 1 would wrap around.
        for (std::size_t k = coefficients.size() - 1; k >= 1; --k)
            value = (value + coefficients[k]) * x.to_scalar();
        return value + coefficients[0];
    }
    // The temporary polynomial wipes its copy of the coefficients when dropped.
    const pelu_math::polynomial::Polynomial poly(coefficients);
    return poly.evaluate_derivative(x.to_scalar(), rank);
}

// Entry k gets the weight k(k-1)...(k-rank+1) times x^(k-rank), the derivative of x^k. With three
// entries, rank 1 and x = 4 the weights are 1 and 8, giving commitment[1] + 8 * commitment[2].
Point evaluate_vss_derivative(const Identifier& x, std::span<const Point> commitment,
                              std::uint32_t rank) {
    // Differentiating more often than the degree leaves zero, here the identity. The test also
    // keeps the size subtraction below from wrapping.
    if (rank >= commitment.size()) return Point::identity();
    // The commitment and the identifier are public: one variable-time sum.
    std::vector<Scalar> weights;
    weights.reserve(commitment.size() - rank);
    Scalar power = Scalar::one();
    for (std::size_t k = rank; k < commitment.size(); ++k) {
        const Scalar ff =
            rank == 0 ? Scalar::one()
                      : pelu_math::scalar::falling_factorial(static_cast<std::uint32_t>(k), rank);
        weights.push_back(ff * power);
        power *= x.to_scalar();
    }
    return crypto::secp256k1::msm_var(weights, commitment.subspan(rank));
}

error::Result<void> validate_hierarchical_ranks(const Ranks& ranks, std::uint16_t min_signers,
                                                std::uint16_t max_signers) {
    const auto incorrect = error::fail(Error::Kind::IncorrectPackage);
    if (ranks.size() != max_signers) return incorrect;
    // The polynomial has degree min_signers - 1, so a derivative of rank min_signers or more is
    // zero and such a share would carry nothing.
    for (const auto& [id, rank] : ranks)
        if (rank >= min_signers) return incorrect;
    std::vector<pelu_math::birkhoff::BirkhoffParameter> params;
    params.reserve(ranks.size());
    for (const auto& [id, rank] : ranks) {
        auto p = pelu_math::birkhoff::BirkhoffParameter::try_create(id.to_scalar(), rank);
        if (!p) return incorrect;
        params.push_back(*p);
    }
    // Ranks that pass one by one must also work together: the effective threshold computed over
    // the whole set has to come out as exactly min_signers.
    const auto effective = pelu_math::birkhoff::effective_threshold(params, min_signers);
    if (!effective || *effective != min_signers) return incorrect;
    return {};
}

}  // namespace keys::dkg
}  // namespace quorix_core
