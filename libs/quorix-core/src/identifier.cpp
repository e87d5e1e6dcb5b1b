#include "quorix_core/identifier.hpp"

#include <algorithm>

#include "quorix_core/error.hpp"

namespace quorix_core::identifier {

std::expected<Identifier, error::Error> Identifier::create(const Scalar& value) {
    if (value.is_zero())
        return error::fail(error::Error::field(error::FieldError::InvalidZeroScalar));
    return Identifier(value);
}

std::expected<Identifier, error::Error> Identifier::deserialize(crypto::ByteView bytes) {
    if (bytes.size() != 32) return error::fail(error::Error::Kind::MalformedIdentifier);
    const auto value = Scalar::from_bytes(bytes);
    if (!value) return error::fail(error::Error::field(error::FieldError::MalformedScalar));
    return create(*value);
}

std::strong_ordering Identifier::operator<=>(const Identifier& other) const noexcept {
    // Identifiers are public, so a plain byte comparison is fine. Comparing
    // the big-endian encodings from the first byte is the same as comparing
    // the little-endian forms from their last byte: the order of the values.
    const auto a = serialize();
    const auto b = other.serialize();
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

std::string Identifier::debug_string() const {
    return "Identifier(\"" + crypto::to_hex(serialize()) + "\")";
}

}  // namespace quorix_core::identifier
