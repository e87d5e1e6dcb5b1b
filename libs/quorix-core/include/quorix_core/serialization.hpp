// The compact byte format of FROST objects: a 5-byte header (version 0 and the
// CRC-32 of the ciphersuite's context string), fixed-size scalars and
// elements, and little-endian base-128 counts. The scalar and element rules
// here are the ciphersuite's own encodings; every object reader goes through
// them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/cursor.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "quorix_core/error.hpp"
#include "quorix_core/identifier.hpp"

namespace quorix_core::serialization {

using Scalar = crypto::secp256k1::Scalar;
using Point = crypto::secp256k1::Point;

// The ciphersuite's context string; every hash label hangs off it and its
// CRC-32 ties each object's bytes to this ciphersuite.
inline constexpr std::string_view kContextString = "FROST-secp256k1-SHA256-TR-v1";

// CRC-32 (ISO-HDLC: reflected polynomial 0xEDB88320, initial and final
// value 0xFFFFFFFF), the checksum zlib and IEEE 802.3 use.
constexpr std::uint32_t crc32(std::string_view data) noexcept {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char ch : data) {
        crc ^= static_cast<std::uint8_t>(ch);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline constexpr std::uint8_t kVersion = 0;
inline constexpr std::uint32_t kCiphersuiteCheck = crc32(kContextString);
inline constexpr std::array<std::uint8_t, 5> kHeader = {
    kVersion, static_cast<std::uint8_t>(kCiphersuiteCheck >> 24),
    static_cast<std::uint8_t>(kCiphersuiteCheck >> 16),
    static_cast<std::uint8_t>(kCiphersuiteCheck >> 8),
    static_cast<std::uint8_t>(kCiphersuiteCheck)};

// ---- Scalar and element encodings -------------------------------------

crypto::ByteArray<32> serialize_scalar(const Scalar& s) noexcept;
// Exactly 32 bytes big-endian below n, else FieldError MalformedScalar. Zero is
// a valid scalar (identifiers refuse it separately).
error::Result<Scalar> deserialize_scalar(crypto::ByteView bytes) noexcept;
// 33 bytes SEC1 compressed; GroupError InvalidIdentityElement for the identity.
error::Result<crypto::ByteArray<33>> serialize_element(const Point& p) noexcept;
// Exactly 33 bytes: first byte 0x02 or 0x03, or 0x05 read as 0x02 (even y),
// then an x-coordinate of a curve point; anything else is GroupError
// MalformedElement. No input reads as the identity.
error::Result<Point> deserialize_element(crypto::ByteView bytes) noexcept;

// ---- Writer and reader of the building blocks ---------------------------

// Builds an object's bytes in a buffer that is wiped when released, since
// key packages carry a signing share.
class Writer {
public:
    void header();
    void byte(std::uint8_t b) { out_.u8(b); }
    void bytes(crypto::ByteView b) { out_.bytes(b); }
    // Shortest little-endian base-128 form.
    void varint(std::uint64_t v);
    void scalar(const Scalar& s);
    void identifier(const identifier::Identifier& id);
    // False (and nothing written) for the identity.
    [[nodiscard]] bool element(const Point& p);

    crypto::Bytes take_public() const {
        return crypto::Bytes(out_.buffer().begin(), out_.buffer().end());
    }
    crypto::SecretBytes take_secret() const { return crypto::SecretBytes(out_.view()); }

private:
    crypto::SecretByteWriter out_;
};

// The FROST encodings on top of the project's bounds-checked cursor. Every
// read gives none on any failure; object readers turn that into
// DeserializationError.
class Reader {
public:
    explicit Reader(crypto::ByteView input) noexcept : in_(input) {}

    std::optional<crypto::ByteView> take(std::size_t n) noexcept { return in_.take(n); }
    std::optional<std::uint8_t> byte() noexcept { return in_.u8(); }
    // Version 0 and the ciphersuite check.
    bool header() noexcept;
    // At most 10 bytes; a tenth byte may only be 0x00 or 0x01. Longer forms
    // than the shortest are accepted within that limit.
    std::optional<std::uint64_t> varint_u64() noexcept;
    // At most 3 bytes; a third byte may be at most 0x03.
    std::optional<std::uint16_t> varint_u16() noexcept;
    std::optional<Scalar> scalar() noexcept;
    std::optional<identifier::Identifier> identifier() noexcept;
    std::optional<Point> element() noexcept;

    std::size_t remaining() const noexcept { return in_.remaining(); }

private:
    crypto::ByteReader in_;
};

}  // namespace quorix_core::serialization
