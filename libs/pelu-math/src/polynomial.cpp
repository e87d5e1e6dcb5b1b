#include "pelu_math/polynomial.hpp"

#include "pelu_math/scalar.hpp"

namespace pelu_math::polynomial {

Polynomial::Polynomial(std::span<const Scalar> coefficients)
    : coefficients_(coefficients.begin(), coefficients.end()) {}

Polynomial& Polynomial::operator=(Polynomial&& other) noexcept {
    if (this != &other) {
        wipe();
        coefficients_ = std::move(other.coefficients_);
    }
    return *this;
}

Polynomial::~Polynomial() {
    wipe();
}

void Polynomial::wipe() noexcept {
    // The allocator wipes the whole allocation (spare capacity included) when
    // it is released; zeroing each coefficient first covers the live part
    // even while the buffer is kept.
    for (auto& c : coefficients_) c.wipe();
    coefficients_.clear();
}

Scalar Polynomial::evaluate_derivative(const Scalar& x, std::uint32_t order) const {
    // Horner's scheme over every stored coefficient from the top. Leading
    // zero coefficients contribute nothing, so the result equals evaluating
    // from the true degree, without branching on which secret coefficients
    // are zero.
    Scalar acc = Scalar::zero();
    const std::size_t n = coefficients_.size();
    for (std::size_t i = n; i > order; --i) {
        const std::size_t c = i - 1;
        const Scalar factor = order == 0
                                  ? Scalar::one()
                                  : scalar::falling_factorial(static_cast<std::uint32_t>(c), order);
        acc = acc * x + factor * coefficients_[c];
    }
    return acc;
}

}  // namespace pelu_math::polynomial
