// A secret polynomial (key-generation and refresh shares are its derivatives
// at members' coordinates). Its coefficients are wiped when it is dropped.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/scalar.hpp"

namespace pelu_math::polynomial {

using Scalar = crypto::secp256k1::Scalar;

class Polynomial {
  public:
    using Coefficients = std::vector<Scalar, crypto::WipingAllocator<Scalar>>;

    Polynomial() = default;
    // Constant term first (index = power). Trailing zero coefficients are allowed.
    explicit Polynomial(std::span<const Scalar> coefficients);
    Polynomial(Polynomial&&) noexcept = default;
    Polynomial& operator=(Polynomial&&) noexcept;
    Polynomial(const Polynomial&) = delete;
    Polynomial& operator=(const Polynomial&) = delete;
    ~Polynomial();

    Polynomial clone() const { return Polynomial(coefficients()); }

    std::span<const Scalar> coefficients() const noexcept { return coefficients_; }
    std::size_t size() const noexcept { return coefficients_.size(); }

    // f^(r)(x): the r-th derivative at x (r = 0 is plain evaluation).
    Scalar evaluate_derivative(const Scalar& x, std::uint32_t order) const;

  private:
    void wipe() noexcept;
    Coefficients coefficients_;
};

}  // namespace pelu_math::polynomial
