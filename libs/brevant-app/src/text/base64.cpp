#include "brevant_app/text/base64.hpp"

#include <cstdint>

#include "crypto/declassify.hpp"

namespace brevant_app::text {
namespace {

// All ones when a < b, else zero; a and b below 2^16.
unsigned lt_mask(unsigned a, unsigned b) { return 0U - ((a - b) >> 31); }

// The character of a 6-bit value, by arithmetic alone.
char encode6(unsigned v) {
    unsigned c = v + 'A';
    c += lt_mask(25, v) & 6U;          // 26..51 -> 'a'..
    c -= lt_mask(51, v) & 75U;         // 52..61 -> '0'..
    c -= lt_mask(61, v) & 15U;         // 62 -> '+'
    c += lt_mask(62, v) & 3U;          // 63 -> '/'
    return static_cast<char>(c & 0xff);
}

// The value of a character, and all ones in `bad` when it is none.
unsigned decode6(unsigned c, unsigned& bad) {
    const auto in = [c](unsigned lo, unsigned hi) { return lt_mask(lo - 1, c) & lt_mask(c, hi + 1); };
    unsigned v = 0, any = 0;
    unsigned m = in('A', 'Z');
    v |= m & (c - 'A');
    any |= m;
    m = in('a', 'z');
    v |= m & (c - 'a' + 26);
    any |= m;
    m = in('0', '9');
    v |= m & (c - '0' + 52);
    any |= m;
    m = in('+', '+');
    v |= m & 62U;
    any |= m;
    m = in('/', '/');
    v |= m & 63U;
    any |= m;
    bad |= ~any;
    return v & 63U;
}

}  // namespace

void base64_encode(crypto::ByteView bytes, std::string& out) {
    out.assign(((bytes.size() + 2) / 3) * 4, '=');
    std::size_t o = 0, i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned w = static_cast<unsigned>(bytes[i]) << 16 | static_cast<unsigned>(bytes[i + 1]) << 8 | bytes[i + 2];
        out[o++] = encode6(w >> 18);
        out[o++] = encode6((w >> 12) & 63);
        out[o++] = encode6((w >> 6) & 63);
        out[o++] = encode6(w & 63);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned w = static_cast<unsigned>(bytes[i]) << 16;
        if (rest == 2) w |= static_cast<unsigned>(bytes[i + 1]) << 8;
        out[o++] = encode6(w >> 18);
        out[o++] = encode6((w >> 12) & 63);
        if (rest == 2) out[o++] = encode6((w >> 6) & 63);
    }
}

std::string base64_encode(crypto::ByteView bytes) {
    std::string out;
    base64_encode(bytes, out);
    return out;
}

std::optional<crypto::SecretBytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Padding is public: it says only how long the bytes are.
    std::size_t pad = 0;
    if (!text.empty() && crypto::declassified(text.back() == '='))
        pad = text.size() >= 2 && crypto::declassified(text[text.size() - 2] == '=') ? 2 : 1;
    crypto::SecretBytes out((text.size() / 4) * 3);
    unsigned bad = 0;
    std::size_t o = 0;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        unsigned v[4];
        for (std::size_t k = 0; k < 4; ++k) {
            // A padding character stands for zero bits.
            const bool padding = last && k >= 4 - pad;
            unsigned unused = 0;
            v[k] = padding ? 0 : decode6(static_cast<unsigned char>(text[i + k]), padding ? unused : bad);
        }
        const unsigned w = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
        out[o++] = static_cast<std::uint8_t>(w >> 16);
        out[o++] = static_cast<std::uint8_t>(w >> 8);
        out[o++] = static_cast<std::uint8_t>(w);
    }
    // Whether the text is Base64 at all is public.
    if (crypto::declassified(bad) != 0) return std::nullopt;
    out.resize(out.size() - pad);
    return out;
}

}  // namespace brevant_app::text
