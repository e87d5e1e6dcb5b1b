// FROST participant identifiers: non-zero scalars, ordered by value. In this
// system an identifier is the hash of a member's auth key and doubles as the
// member's Birkhoff coordinate.
#pragma once

#include <compare>
#include <expected>
#include <string>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/scalar.hpp"

namespace quorix_core::error {
class Error;
}

namespace quorix_core::identifier {

using Scalar = crypto::secp256k1::Scalar;

class Identifier {
  public:
    // FieldError InvalidZeroScalar for zero.
    static std::expected<Identifier, error::Error> create(const Scalar& value);
    // 32 bytes big-endian: MalformedIdentifier for another length, FieldError
    // MalformedScalar when not below n, InvalidZeroScalar for zero.
    static std::expected<Identifier, error::Error> deserialize(crypto::ByteView bytes);

    const Scalar& to_scalar() const noexcept { return value_; }
    crypto::ByteArray<32> serialize() const noexcept { return value_.to_bytes(); }

    // Order of the values as unsigned 256-bit integers: every identifier-keyed
    // map is kept and written in this order.
    std::strong_ordering operator<=>(const Identifier& other) const noexcept;
    bool operator==(const Identifier& other) const noexcept { return value_ == other.value_; }

    // Identifier("<64 lowercase hex digits>")
    std::string debug_string() const;

  private:
    explicit Identifier(const Scalar& value) noexcept : value_(value) {}
    Scalar value_;
};

}  // namespace quorix_core::identifier

// Identifier's factories return the error type, which in turn carries
// identifiers; including it here lets callers use both from either header.
#include "quorix_core/error.hpp"
