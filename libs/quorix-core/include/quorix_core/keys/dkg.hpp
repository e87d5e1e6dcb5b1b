// The arithmetic of distributed key generation that needs no hash: secret
// polynomials and their commitments, derivatives for ranked shares (a member
// of rank r holds the r-th derivative of the group polynomial at its
// identifier), the check of one received share, and the rank map check. The
// steps that hash (proofs of knowledge, the three key-generation steps and
// the refresh) live with the ciphersuite.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "quorix_core/error.hpp"
#include "quorix_core/identifier.hpp"
#include "quorix_core/verifying_key.hpp"

namespace quorix_core {

// A uniformly random non-zero scalar: 32 bytes read big-endian, drawn again
// while not below n, and again when zero.
crypto::secp256k1::Scalar random_nonzero(crypto::RandomSource& rng);
// A uniformly random scalar in [0, n) (zero accepted), by the same rejection.
crypto::secp256k1::Scalar random_scalar(crypto::RandomSource& rng);

}  // namespace quorix_core

namespace quorix_core::keys {

using Scalar = crypto::secp256k1::Scalar;
using Point = crypto::secp256k1::Point;
using identifier::Identifier;

// A verifiable secret-sharing commitment: φ_k = a_k·G, constant term first.
using Commitment = std::vector<Point>;

// s·G for a member's signing share: its verifying share, public by design
// (every member's is in the group's public key package), so it leaves here
// declassified. Constant time in the share.
Point verifying_share_of(const Scalar& signing_share);
// Whether share·G equals `expected`, the point its dealer's public commitment
// gives for that share. share·G is public for the same reason (anyone can
// compute it from the commitment); only the share itself is secret.
bool share_matches(const Scalar& share, const Point& expected);

// A secret polynomial and its commitment.
struct SecretPolynomial {
    std::vector<Scalar> coefficients;  // wiped when dropped (each scalar wipes itself)
    Commitment commitment;
};

// Puts `secret` in front of the further coefficients (exactly min_signers − 1
// of them, else InvalidCoefficients) and commits to each. The counts are
// checked first: InvalidMinSigners, InvalidMaxSigners, InvalidMinSigners.
error::Result<SecretPolynomial> generate_secret_polynomial(const Scalar& secret,
                                                           std::uint16_t max_signers,
                                                           std::uint16_t min_signers,
                                                           std::vector<Scalar> coefficients);

// The entry-wise sum, as long as the first commitment. IncorrectNumberOfCommitments
// for an empty list or for a commitment shorter than the first.
error::Result<Commitment> sum_commitments(std::span<const Commitment> commitments);

// One received share, checked against its dealer's commitment.
class SecretShare {
public:
    static SecretShare create(const Identifier& identifier, const Scalar& signing_share,
                              Commitment commitment) {
        return SecretShare(identifier, signing_share, std::move(commitment));
    }

    SecretShare(SecretShare&&) noexcept = default;
    SecretShare& operator=(SecretShare&&) noexcept = default;
    SecretShare(const SecretShare&) = delete;
    SecretShare& operator=(const SecretShare&) = delete;
    ~SecretShare() = default;  // the share wipes itself

    std::uint8_t version() const noexcept { return version_; }
    const Identifier& identifier() const noexcept { return identifier_; }
    const Scalar& signing_share() const noexcept { return signing_share_; }
    const Commitment& commitment() const noexcept { return commitment_; }

    // share·G must equal Σ x^k·φ_k (InvalidSecretShare without a culprit
    // otherwise); an empty commitment gives MissingCommitment. Returns the
    // verifying share and the dealer's public contribution φ_0.
    error::Result<std::pair<Point, verifying_key::VerifyingKey>> verify() const;

private:
    SecretShare(const Identifier& identifier, const Scalar& s, Commitment commitment)
        : identifier_(identifier), signing_share_(s), commitment_(std::move(commitment)) {}
    std::uint8_t version_ = 0;
    Identifier identifier_;
    Scalar signing_share_;
    Commitment commitment_;
};

}  // namespace quorix_core::keys

namespace quorix_core::keys::dkg {

// Each member's rank: 0 signing share, 1 recovery share.
using Ranks = std::map<Identifier, std::uint32_t>;

// f^(r)(x) of the polynomial with these coefficients (constant term first);
// 0 when r is not below their count. Constant time in the coefficients.
Scalar evaluate_polynomial_derivative(const Identifier& x, std::span<const Scalar> coefficients,
                                      std::uint32_t rank);

// f^(r)(x)·G from the commitment alone: Σ_{k≥r} k!/(k−r)!·x^(k−r)·φ_k; the
// identity when r is not below the commitment's length.
Point evaluate_vss_derivative(const Identifier& x, std::span<const Point> commitment,
                              std::uint32_t rank);

// One rank per participant (max_signers entries), every rank below
// min_signers, and an effective threshold of exactly min_signers: otherwise
// IncorrectPackage.
error::Result<void> validate_hierarchical_ranks(const Ranks& ranks, std::uint16_t min_signers,
                                                std::uint16_t max_signers);

}  // namespace quorix_core::keys::dkg
