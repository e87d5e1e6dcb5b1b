// Point encodings as keys of the screens' sets and maps. The encodings of
// the screened points are uniformly distributed, so a few bytes of x serve
// as the hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ve_capsule/codec.hpp"

namespace ve_capsule::point_keys {

struct EncodingHash {
    std::size_t operator()(const codec::EncodedPoint& e) const noexcept {
        std::uint64_t h = 0;
        std::memcpy(&h, e.data() + 1, sizeof h);
        return static_cast<std::size_t>(h ^ e[0]);
    }
};

// The encoding of -P from that of P: the parity tag flips (2 <-> 3); the
// identity's 33 zero bytes stay as they are.
inline codec::EncodedPoint negated_encoding(codec::EncodedPoint e) noexcept {
    if (e[0] == 0x02 || e[0] == 0x03) e[0] ^= 0x01;
    return e;
}

}  // namespace ve_capsule::point_keys
