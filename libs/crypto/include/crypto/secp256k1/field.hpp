// Field elements modulo p = 2^256 - 2^32 - 977, the base field of secp256k1.
//
// Values are kept in five 52-bit limbs and may be partially reduced between
// operations; every comparison, encoding and parity test normalises first.
// All operations are constant-time unless their name ends in _var.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "crypto/bytes.hpp"

namespace crypto::secp256k1 {

class FieldElement {
public:
    constexpr FieldElement() noexcept : n_{0, 0, 0, 0, 0} {}
    static FieldElement zero() noexcept { return FieldElement(); }
    static FieldElement one() noexcept { return from_u64(1); }
    static FieldElement from_u64(std::uint64_t v) noexcept;
    // Big-endian; refuses values at or above p.
    static std::optional<FieldElement> from_bytes(const ByteArray<32>& bytes) noexcept;
    static std::optional<FieldElement> from_bytes(ByteView bytes) noexcept;  // exactly 32 bytes
    // Big-endian; reduces modulo p.
    static FieldElement from_bytes_reduce(const ByteArray<32>& bytes) noexcept;

    ByteArray<32> to_bytes() const noexcept;  // canonical big-endian

    FieldElement operator+(const FieldElement& o) const noexcept;
    FieldElement operator-(const FieldElement& o) const noexcept;
    FieldElement operator*(const FieldElement& o) const noexcept;
    FieldElement operator-() const noexcept { return negate(); }
    FieldElement& operator+=(const FieldElement& o) noexcept { return *this = *this + o; }
    FieldElement& operator-=(const FieldElement& o) noexcept { return *this = *this - o; }
    FieldElement& operator*=(const FieldElement& o) noexcept { return *this = *this * o; }
    FieldElement negate() const noexcept;
    FieldElement square() const noexcept;
    FieldElement mul_small(std::uint32_t k) const noexcept;  // k < 2^16
    FieldElement inverse() const noexcept;      // constant-time; 0 maps to 0
    FieldElement inverse_var() const noexcept;  // for public values; 0 maps to 0
    // The square root if one exists (the one that is a square itself is not
    // promised; callers that need a parity pick it with is_odd()).
    std::optional<FieldElement> sqrt() const noexcept;
    bool is_square_var() const noexcept;  // Legendre symbol is 0 or 1
    FieldElement normalized() const noexcept;
    bool is_zero() const noexcept;
    bool is_odd() const noexcept;
    bool operator==(const FieldElement& o) const noexcept;

    // Constant-time select: returns b when flag is 1, a when flag is 0.
    static FieldElement select(const FieldElement& a, const FieldElement& b, std::uint64_t flag) noexcept;
    void conditional_assign(const FieldElement& o, std::uint64_t flag) noexcept { *this = select(*this, o, flag); }

    // Inverts every element in place with one inversion (Montgomery's trick).
    // Zeros stay zero. Variable-time in the number of elements only when
    // constant_time is false (uses inverse_var).
    static void batch_inverse(std::span<FieldElement> elements, bool constant_time = false);

    const std::uint64_t* limbs() const noexcept { return n_; }

private:
    friend struct FieldAccess;
    std::uint64_t n_[5];
};

}  // namespace crypto::secp256k1
