// The capsule's generators besides G: the hiding generator H of every
// Pedersen commitment and the vector generators of the range proof. Each is
// the RFC 9380 hash to curve (secp256k1_XMD:SHA-256_SSWU_RO_) of a fixed
// message under a fixed tag, so nobody knows a discrete logarithm between
// any two of them or between them and G. Both sets are built once per
// process on first use (concurrent first callers wait for one build) and
// then shared read-only by every thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"

namespace ve_capsule::generators {

inline constexpr std::string_view kHidingMessage = "hiding-generator";
inline constexpr std::string_view kHidingDst =
    "ec-segve-secp256k1-v1:NUMS:H:RFC9380:secp256k1_XMD:SHA-256_SSWU_RO_";
inline constexpr std::string_view kGVecDst =
    "ec-segve-secp256k1-v1:NUMS:GVEC:RFC9380:secp256k1_XMD:SHA-256_SSWU_RO_";
inline constexpr std::string_view kHVecDst =
    "ec-segve-secp256k1-v1:NUMS:HVEC:RFC9380:secp256k1_XMD:SHA-256_SSWU_RO_";
inline constexpr std::string_view kGVecPrefix = "vector-generator-g-";
inline constexpr std::string_view kHVecPrefix = "vector-generator-h-";

// H, from the process-wide cache (built on first use).
const crypto::secp256k1::Point& h();
// H computed from scratch (the cache's initialiser).
crypto::secp256k1::Point derive_h();
// hash_to_curve(prefix || index as 2 bytes big-endian, dst).
crypto::secp256k1::Point derive_vector_generator(crypto::ByteView dst, crypto::ByteView prefix,
                                                 std::uint16_t index);

}  // namespace ve_capsule::generators

namespace ve_capsule::range_circuit {

inline constexpr std::size_t kGVecLen = 256;
inline constexpr std::size_t kHVecLen = 32;

// The frozen generator set of the range proof.
struct FrozenGenerators {
    // G_i = derive_vector_generator(kGVecDst, kGVecPrefix, i), i = 0..255.
    std::array<crypto::secp256k1::Point, kGVecLen> g_vec;
    // H_0 = H; H_j = derive_vector_generator(kHVecDst, kHVecPrefix, j), j = 1..31.
    std::array<crypto::secp256k1::Point, kHVecLen> h_vec;
    // SHA-256 over the framed label "ve-capsule.bppp.generators-digest.v1",
    // the count 256 and each G_i framed, the count 32 and each H_j framed
    // (counts as bare 4-byte big-endian integers). The statement transcript
    // binds it.
    crypto::ByteArray<32> digest;
};

// The set, built on first use (287 hashes to curve) and never changed.
const FrozenGenerators& frozen_generators();

}  // namespace ve_capsule::range_circuit
