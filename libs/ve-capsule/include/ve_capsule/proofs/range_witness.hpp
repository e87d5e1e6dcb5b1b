// The range prover's secret working values: its witness (the 32 committed
// values and their blindings) and its polynomials. Both are wiped when
// dropped, on success and on every error path.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/scalar.hpp"

namespace ve_capsule::range_circuit {

inline constexpr std::size_t kRangeValues = 32;

// Values in the order of the range statement: the 11 limbs of x, the 11
// limbs of n - 1 - x, then the 10 carry bits; each with its blinding.
struct RangeWitness {
    std::array<crypto::secp256k1::Scalar, kRangeValues> blindings;
    std::array<std::uint32_t, kRangeValues> values{};

    RangeWitness() = default;
    RangeWitness(const RangeWitness&) = delete;
    RangeWitness& operator=(const RangeWitness&) = delete;
    ~RangeWitness() {
        for (auto& b : blindings) b.wipe();
        crypto::wipe(values.data(), sizeof values);
    }
};

// A Laurent polynomial with scalar coefficients: degree -> coefficient.
class Poly {
public:
    Poly() = default;
    Poly(const Poly&) = default;
    Poly& operator=(const Poly&) = default;
    Poly(Poly&&) noexcept = default;
    Poly& operator=(Poly&&) noexcept = default;
    ~Poly() {
        for (auto& [degree, c] : coeffs_) c.wipe();
    }

    // Adds into the coefficient of x^degree (created as zero).
    void add(std::int32_t degree, const crypto::secp256k1::Scalar& value) {
        coeffs_[degree] += value;
    }
    // The coefficient of x^degree; zero when absent.
    crypto::secp256k1::Scalar coeff(std::int32_t degree) const {
        auto it = coeffs_.find(degree);
        return it == coeffs_.end() ? crypto::secp256k1::Scalar::zero() : it->second;
    }
    const std::map<std::int32_t, crypto::secp256k1::Scalar>& terms() const noexcept {
        return coeffs_;
    }

private:
    std::map<std::int32_t, crypto::secp256k1::Scalar> coeffs_;
};

}  // namespace ve_capsule::range_circuit
