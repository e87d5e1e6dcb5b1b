// Hashing to secp256k1 with SHA-256: expand_message_xmd, hash to field and
// the secp256k1_XMD:SHA-256_SSWU_RO_ suite (simplified SWU on the
// 3-isogenous curve, then the isogeny map).
#pragma once

#include <vector>

#include "crypto/error.hpp"
#include "crypto/secp256k1/point.hpp"

namespace crypto::secp256k1 {

// len_in_bytes at most 8160 and 65535; a DST longer than 255 bytes is first
// hashed to "H2C-OVERSIZE-DST-" || msg as the standard requires.
Result<Bytes> expand_message_xmd(ByteView msg, ByteView dst, std::size_t len_in_bytes);
// count elements of L = 48 bytes each, reduced modulo p.
Result<std::vector<FieldElement>> hash_to_field(ByteView msg, ByteView dst, std::size_t count);
// count elements of L = 48 bytes each, reduced modulo n.
Result<std::vector<Scalar>> hash_to_scalar_field(ByteView msg, ByteView dst, std::size_t count);
// map_to_curve: simplified SWU to the isogenous curve and the 3-isogeny.
Point map_to_curve(const FieldElement& u) noexcept;
// hash_to_curve of the random-oracle suite.
Result<Point> hash_to_curve(ByteView msg, ByteView dst);

}  // namespace crypto::secp256k1
