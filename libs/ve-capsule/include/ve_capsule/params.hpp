// The parameter profile of a capsule: limb width and count and the range
// proof's digit base and digits per limb. One profile is pinned; its id is
// what the admission library publishes as the recovery descriptors'
// parameter hash.
#pragma once

#include <cstdint>

#include "crypto/bytes.hpp"

namespace ve_capsule::params {

struct Params {
    std::uint32_t limb_bits = 0;
    std::uint32_t limb_count = 0;
    std::uint32_t digit_base = 0;
    std::uint32_t digits_per_limb = 0;

    // SHA-256 over the framed label "ve-capsule.params-id.v1" and the four
    // fields in order, each framed as a 4-byte big-endian integer.
    crypto::ByteArray<32> id() const;

    bool operator==(const Params&) const = default;
};

// The pinned v1 profile: 24-bit limbs, 11 of them (ten of 24 bits and a top
// limb of 16 make 256), range-proof digits of base 16, six per limb.
inline constexpr Params kV1{24, 11, 16, 6};

}  // namespace ve_capsule::params
