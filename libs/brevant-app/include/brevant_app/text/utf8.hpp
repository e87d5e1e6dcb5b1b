// Walking text that is valid UTF-8 (the mapping's output, or text after
// pelu_types::cbor::text::lossy_utf8) one code point at a time.
#pragma once

#include <cstddef>
#include <string_view>

#include "crypto/unseen.hpp"

namespace brevant_app::text::utf8 {

// The length of the sequence that `lead` begins.
inline std::size_t sequence_size(unsigned char lead) noexcept {
    return lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
}

// The code point of one whole sequence.
inline char32_t code_point(std::string_view one) noexcept { return crypto::code_point(one); }

}  // namespace brevant_app::text::utf8
