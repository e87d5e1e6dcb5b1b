// The capsule's strict 33-byte point codec. Every transcript, digest and byte
// format of the library writes points through encode_point and reads them
// through decode_point, so one encoding of each point exists: the identity is
// 33 zero bytes, every other point compressed SEC1 (0x02/0x03 by the parity
// of y, then x big-endian).
#pragma once

#include <span>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "ve_capsule/error.hpp"

namespace ve_capsule::codec {

using EncodedPoint = crypto::ByteArray<33>;

// Never fails. Constant-time in the point (its affine form is found with the
// constant-time inversion), so it may encode a point derived from a secret.
EncodedPoint encode_point(const crypto::secp256k1::Point& point) noexcept;

// The encodings of many public points with one shared inversion; the same
// bytes as encode_point, in order. For public points only (variable time).
std::vector<EncodedPoint> encode_points_public(std::span<const crypto::secp256k1::Point> points);

// Exactly 33 bytes to a point; 33 zero bytes are the identity. Errors
// (PointDecode), checked in this order: "SEC1 point must be exactly 33 bytes";
// a first byte other than 0x02/0x03, or 0x00 with a non-zero byte after it:
// "non-canonical SEC1 tag: identity is 33 zero bytes, points are compressed
// 0x02/0x03"; x >= p or no curve point with that x: "point is not on the
// secp256k1 curve or x >= p".
error::Result<crypto::secp256k1::Point> decode_point(crypto::ByteView bytes);

}  // namespace ve_capsule::codec
