#include "ve_capsule/codec.hpp"

#include <algorithm>

namespace ve_capsule::codec {

using crypto::secp256k1::AffinePoint;
using crypto::secp256k1::Point;

namespace {

constexpr std::string_view kBadTag =
    "non-canonical SEC1 tag: identity is 33 zero bytes, points are compressed 0x02/0x03";

// Without a branch on the point: encode_point may be handed a point derived
// from a secret, and the identity is masked to zeros rather than tested.
EncodedPoint encode_affine(const AffinePoint& a) noexcept {
    const auto keep = static_cast<std::uint8_t>(0u - static_cast<unsigned>(!a.infinity));
    const auto x = a.x.to_bytes();
    EncodedPoint out{};
    out[0] = static_cast<std::uint8_t>((0x02u | static_cast<unsigned>(a.y.is_odd())) & keep);
    for (std::size_t i = 0; i < 32; ++i) out[i + 1] = x[i] & keep;
    return out;
}

}  // namespace

EncodedPoint encode_point(const Point& point) noexcept {
    return encode_affine(point.to_affine());
}

std::vector<EncodedPoint> encode_points_public(std::span<const Point> points) {
    std::vector<AffinePoint> affine(points.size());
    Point::batch_to_affine(points, affine);
    std::vector<EncodedPoint> out;
    out.reserve(points.size());
    for (const AffinePoint& a : affine) out.push_back(encode_affine(a));
    return out;
}

error::Result<Point> decode_point(crypto::ByteView bytes) {
    if (bytes.size() != 33) return error::point_decode("SEC1 point must be exactly 33 bytes");
    if (bytes[0] == 0x00) {
        if (std::any_of(bytes.begin() + 1, bytes.end(), [](std::uint8_t b) { return b != 0; }))
            return error::point_decode(kBadTag);
        return Point::identity();
    }
    if (bytes[0] != 0x02 && bytes[0] != 0x03) return error::point_decode(kBadTag);
    auto p = Point::from_sec1(bytes);
    if (!p) return error::point_decode("point is not on the secp256k1 curve or x >= p");
    // A compressed encoding never lifts to the identity; kept so that the
    // identity can only ever come from the 33-zero-byte form.
    if (p->is_identity())
        return error::point_decode("identity must use the canonical 33-zero-byte encoding");
    return *p;
}

}  // namespace ve_capsule::codec
