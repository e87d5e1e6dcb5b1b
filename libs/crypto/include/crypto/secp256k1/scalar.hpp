// Scalars modulo the group order n of secp256k1. Constant-time unless the
// name ends in _var. A scalar wipes itself when destroyed, since most of them
// are secret (shares, nonces, keys).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

#include "crypto/bytes.hpp"

namespace crypto::secp256k1 {

class Scalar {
public:
    constexpr Scalar() noexcept : d_{0, 0, 0, 0} {}
    Scalar(const Scalar&) noexcept = default;
    Scalar& operator=(const Scalar&) noexcept = default;
    ~Scalar();

    static Scalar zero() noexcept { return Scalar(); }
    static Scalar one() noexcept { return from_u64(1); }
    static Scalar from_u64(std::uint64_t v) noexcept;
    // Big-endian; refuses values at or above n.
    static std::optional<Scalar> from_bytes(const ByteArray<32>& bytes) noexcept;
    static std::optional<Scalar> from_bytes(ByteView bytes) noexcept;  // exactly 32 bytes
    // Big-endian, reduced modulo n; 32 or 64 bytes (a 64-byte input is the
    // wide reduction used by hash to field with L = 48 after padding, or by
    // callers that hash to 512 bits).
    static Scalar from_bytes_reduce(const ByteArray<32>& bytes) noexcept;
    static Scalar from_bytes_reduce_wide(const ByteArray<64>& bytes) noexcept;
    // Any length, big-endian, reduced modulo n.
    static Scalar reduce_be(ByteView bytes) noexcept;

    ByteArray<32> to_bytes() const noexcept;

    Scalar operator+(const Scalar& o) const noexcept;
    Scalar operator-(const Scalar& o) const noexcept;
    Scalar operator*(const Scalar& o) const noexcept;
    Scalar operator-() const noexcept { return negate(); }
    Scalar& operator+=(const Scalar& o) noexcept { return *this = *this + o; }
    Scalar& operator-=(const Scalar& o) noexcept { return *this = *this - o; }
    Scalar& operator*=(const Scalar& o) noexcept { return *this = *this * o; }
    Scalar negate() const noexcept;
    Scalar square() const noexcept { return *this * *this; }
    Scalar inverse() const noexcept;      // constant-time; 0 maps to 0
    Scalar inverse_var() const noexcept;  // for public values; 0 maps to 0
    bool is_zero() const noexcept;
    bool is_one() const noexcept;
    bool is_even() const noexcept;
    bool is_high() const noexcept;  // greater than n/2
    bool operator==(const Scalar& o) const noexcept;
    // Orders by value (for sorting public identifiers); variable-time.
    std::strong_ordering compare_var(const Scalar& o) const noexcept;

    static Scalar select(const Scalar& a, const Scalar& b, std::uint64_t flag) noexcept;  // b if flag
    void conditional_negate(std::uint64_t flag) noexcept;

    // Little-endian 64-bit words of the canonical value.
    const std::uint64_t* words() const noexcept { return d_; }
    // Bits [offset, offset + count) of the value, count <= 32; constant-time.
    std::uint32_t bits(unsigned offset, unsigned count) const noexcept;

    void wipe() noexcept;

private:
    std::uint64_t d_[4];  // little-endian words, always fully reduced
};

// The order n, big-endian.
extern const ByteArray<32> kOrderBytes;

}  // namespace crypto::secp256k1
