/*
 * Converts scalars, points, identifiers and integers to and from the byte layout of the serialized
 * objects. The free functions report a specific error, while Reader's field methods reduce a
 * failure to an empty optional. Writer appends fields in call order, and they must be read in that
 * same order because no field names are stored.
 */
#include "quorix_core/serialization.hpp"

#include <algorithm>

namespace quorix_core::serialization {

// Pins the checksum at compile time; the codec tests compute the same value from the context
// string.
static_assert(kCiphersuiteCheck == 0x230F8AB3u);

crypto::ByteArray<32> serialize_scalar(const Scalar& s) noexcept {
    return s.to_bytes();
}

error::Result<Scalar> deserialize_scalar(crypto::ByteView bytes) noexcept {
    // The length is tested first; from_bytes then refuses values of the group order or more, while
    // zero is accepted.
    auto s = bytes.size() == 32 ? Scalar::from_bytes(bytes) : std::nullopt;
    if (!s) return error::fail(error::Error::field(error::FieldError::MalformedScalar));
    return *s;
}

error::Result<crypto::ByteArray<33>> serialize_element(const Point& p) noexcept {
    // Every point of a FROST object is public (keys, verifying shares,
    // commitments, a signature's R).
    auto enc = p.to_compressed_var();
    if (!enc) return error::fail(error::Error::group(error::GroupError::InvalidIdentityElement));
    return *enc;
}

error::Result<Point> deserialize_element(crypto::ByteView bytes) noexcept {
    const auto malformed = error::Error::group(error::GroupError::MalformedElement);
    if (bytes.size() != 33) return error::fail(malformed);
    crypto::ByteArray<33> enc{};
    // Works on a copy because the prefix may be rewritten below.
    std::copy(bytes.begin(), bytes.end(), enc.begin());
    // 0x05 is an accepted alias of 0x02: the point with this x and even y.
    if (enc[0] == 0x05) enc[0] = 0x02;
    if (enc[0] != 0x02 && enc[0] != 0x03) return error::fail(malformed);
    auto p = Point::from_sec1(enc);
    if (!p) return error::fail(malformed);
    if (p->is_identity())
        return error::fail(error::Error::group(error::GroupError::InvalidIdentityElement));
    return *p;
}

void Writer::header() {
    bytes(kHeader);
}

// Writes seven bits per byte, lowest group first, with the top bit set on every byte but the last:
// 300 becomes ac 02.
void Writer::varint(std::uint64_t v) {
    while (v >= 0x80) {
        out_.u8(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out_.u8(static_cast<std::uint8_t>(v));
}

void Writer::scalar(const Scalar& s) {
    auto b = s.to_bytes();
    bytes(b);
    // The local copy may hold a secret share, so it is cleared once written.
    crypto::wipe(b);
}

void Writer::identifier(const identifier::Identifier& id) {
    bytes(id.serialize());
}

// Returns false and writes nothing for the identity, which has no 33-byte form, so the caller must
// check the result.
bool Writer::element(const Point& p) {
    auto enc = p.to_compressed_var();
    if (!enc) return false;
    bytes(*enc);
    return true;
}

bool Reader::header() noexcept {
    auto h = take(kHeader.size());
    return h && std::equal(h->begin(), h->end(), kHeader.begin());
}

std::optional<std::uint64_t> Reader::varint_u64() noexcept {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 10; ++i) {
        auto b = byte();
        if (!b) return std::nullopt;
        // The tenth byte holds bit 63 only.
        if (i == 9 && *b > 0x01) return std::nullopt;
        // The cast comes before the shift because the last group moves by 63 bits, too far for an
        // int.
        value |= static_cast<std::uint64_t>(*b & 0x7F) << (7 * i);
        if ((*b & 0x80) == 0) return value;
    }
    return std::nullopt;
}

// Accepts longer forms within three bytes, so ac 82 00 reads as 300 just like ac 02.
std::optional<std::uint16_t> Reader::varint_u16() noexcept {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < 3; ++i) {
        auto b = byte();
        if (!b) return std::nullopt;
        // The third byte holds bits 14 and 15 only (and no continuation).
        if (i == 2 && *b > 0x03) return std::nullopt;
        value |= static_cast<std::uint32_t>(*b & 0x7F) << (7 * i);
        if ((*b & 0x80) == 0) return static_cast<std::uint16_t>(value);
    }
    return std::nullopt;
}

std::optional<Scalar> Reader::scalar() noexcept {
    auto b = take(32);
    if (!b) return std::nullopt;
    auto s = deserialize_scalar(*b);
    if (!s) return std::nullopt;
    return *s;
}

std::optional<identifier::Identifier> Reader::identifier() noexcept {
    auto b = take(32);
    if (!b) return std::nullopt;
    auto id = identifier::Identifier::deserialize(*b);
    if (!id) return std::nullopt;
    return *id;
}

std::optional<Point> Reader::element() noexcept {
    auto b = take(33);
    if (!b) return std::nullopt;
    auto p = deserialize_element(*b);
    if (!p) return std::nullopt;
    return *p;
}

}  // namespace quorix_core::serialization
