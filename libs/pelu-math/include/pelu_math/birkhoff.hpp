// Birkhoff interpolation over the secp256k1 scalar field: ranked threshold
// keys where a member of rank r holds the r-th derivative of the secret
// polynomial at its coordinate x. Pure arithmetic on public coordinates;
// refusals are "none" or false, and callers attach their own texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "pelu_math/matrix.hpp"

namespace pelu_math::birkhoff {

using Scalar = crypto::secp256k1::Scalar;
using Point = crypto::secp256k1::Point;

// A ranked share coordinate: x (never zero; the member's FROST identifier)
// and the rank (0 signing share, 1 recovery share, higher allowed).
class BirkhoffParameter {
  public:
    // None when x is zero.
    static std::optional<BirkhoffParameter> try_create(const Scalar& x, std::uint32_t rank);

    const Scalar& x() const noexcept { return x_; }
    std::uint32_t rank() const noexcept { return rank_; }
    bool operator==(const BirkhoffParameter&) const = default;

  private:
    BirkhoffParameter(const Scalar& x, std::uint32_t rank) : x_(x), rank_(rank) {}
    Scalar x_;
    std::uint32_t rank_;
};

using Parameters = std::span<const BirkhoffParameter>;
using Weights = std::vector<Scalar>;

// The coefficients of the rank-th derivative at x of a polynomial with
// `columns` coefficients: entry k is 0 for k < rank, else
// falling_factorial(k, rank)·x^(k−rank).
std::vector<Scalar> birkhoff_row(const BirkhoffParameter& p, std::size_t columns);
// The n × n matrix of the n parameters' rows with n columns.
matrix::Matrix birkhoff_matrix(Parameters params);

// Tassa's rule (at least i + 1 members of rank at most i) and an invertible
// Birkhoff matrix. An empty list is valid.
bool check_valid(Parameters params);

// The smallest number of the parameters that reproduces the constant term of
// a polynomial with t coefficients; 0 when t = 0; none when fewer than t
// parameters are given or no subset can.
std::optional<std::size_t> effective_threshold(Parameters params, std::size_t t);

// Every t-subset (index lists, lexicographic order) that is valid and whose
// effective threshold is exactly t.
std::vector<std::vector<std::size_t>> accepted_signer_sets(Parameters params, std::size_t t);

// False when some accepted signer set has a proper part whose weighted shares
// carry only the constant term (or whose weights are all zero): such a part
// alone would yield a multiple of the secret.
bool is_non_composable(Parameters params, std::size_t t);

// The weights λ with a0 = Σ λi·share_i (first row of the inverse Birkhoff
// matrix); none when singular. Tassa's rule is not applied here.
std::optional<Weights> compute_coefficients(Parameters params);

// The weights c with f^(r_target)(x_target) = Σ ci·share_i; none when the list
// is empty, the target rank is not below the number of parameters, or the
// matrix is singular.
std::optional<Weights> compute_target_row_coefficients(Parameters params,
                                                       const BirkhoffParameter& target);

// Σ ci·Pi with the target-row weights; none when the counts differ or the
// weights do not exist.
std::optional<Point> interpolate_target_point(Parameters params, const BirkhoffParameter& target,
                                              std::span<const Point> points);
// Σ λi·Pi with the constant-term weights.
std::optional<Point> interpolate_constant_term_point(Parameters params,
                                                     std::span<const Point> points);

}  // namespace pelu_math::birkhoff
