// Walking text that is valid UTF-8 (the mapping's output, or text after
// pelu_types::cbor::text::lossy_utf8) one code point at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace brevant_app::text::utf8 {

// The length of the sequence that `lead` begins.
inline std::size_t sequence_size(unsigned char lead) noexcept {
    return lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
}

// The code point of one whole sequence.
inline char32_t code_point(std::string_view one) noexcept {
    const auto b0 = static_cast<unsigned char>(one[0]);
    if (one.size() == 1) return b0;
    char32_t c = b0 & (0x7f >> one.size());
    for (std::size_t k = 1; k < one.size(); ++k)
        c = (c << 6) | (static_cast<unsigned char>(one[k]) & 0x3f);
    return c;
}

}  // namespace brevant_app::text::utf8
