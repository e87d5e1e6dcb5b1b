#include "crypto/unseen.hpp"

#include <utility>

namespace crypto {

namespace {

// The controls (Cc), the line and paragraph separators (Zl, Zp), the format
// characters (Cf) and the default-ignorable code points of Unicode 15,
// first and last of each run; and the braille blank U+2800 (room and no
// dot, a space that isn't one of the spaces) and the object replacement
// character U+FFFC (Qt's mark for an embedded object, which plain text
// never has: it lays out to nothing at all). The app's tests scan every
// assigned code point through the app's fonts and fail on any other that
// draws no ink.
constexpr std::pair<char32_t, char32_t> kUnseen[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x206F},   {0x2800, 0x2800},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFC},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

}  // namespace

bool unseen(char32_t c) noexcept {
    for (const auto& [first, last] : kUnseen)
        if (c >= first && c <= last) return true;
    return false;
}

std::size_t utf8_sequence(std::string_view text, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(at);
    if (b0 < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        if (b0 == 0xe0) lo = 0xa0;  // no overlong forms
        if (b0 == 0xed) hi = 0x9f;  // no surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - at < len) return 0;
    if (byte(at + 1) < lo || byte(at + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (byte(at + k) < 0x80 || byte(at + k) > 0xbf) return 0;
    return len;
}

char32_t code_point(std::string_view one) noexcept {
    const auto b0 = static_cast<unsigned char>(one[0]);
    if (one.size() == 1) return b0;
    char32_t c = b0 & (0x7f >> one.size());
    for (std::size_t k = 1; k < one.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(one[k]) & 0x3f);
    return c;
}

bool has_unseen(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence(text, i);
        if (n == 0 || unseen(code_point(text.substr(i, n)))) return true;
        i += n;
    }
    return false;
}

}  // namespace crypto
