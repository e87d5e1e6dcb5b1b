// Framing and challenge derivation shared by every transcript of the capsule.
// A framed item is its length as a 4-byte big-endian integer (saturated at
// 2^32 - 1 for items that long or longer) followed by all of its bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/scalar.hpp"

namespace ve_capsule::transcript {

// The 4-byte length prefix of an item of `size` bytes.
crypto::ByteArray<4> frame_length(std::size_t size) noexcept;

// Appends the framed item to a byte buffer.
void push_framed(crypto::Bytes& buffer, crypto::ByteView bytes);
inline void push_framed(crypto::Bytes& buffer, std::string_view text) {
    push_framed(buffer, crypto::view(text));
}

struct Transcript {
    // SHA-256(framed "ve-capsule.ec-segve.secp256k1.v1.challenge", framed
    // label, framed state) read big-endian and reduced modulo n. Zero is a
    // possible result; each caller says how it treats it.
    static crypto::secp256k1::Scalar derive_labeled(crypto::ByteView label,
                                                    const crypto::ByteArray<32>& state);
    static crypto::secp256k1::Scalar derive_labeled(std::string_view label,
                                                    const crypto::ByteArray<32>& state) {
        return derive_labeled(crypto::view(label), state);
    }
};

}  // namespace ve_capsule::transcript
