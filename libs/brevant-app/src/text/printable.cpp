#include "brevant_app/text/printable.hpp"

#include <utility>

#include "brevant_app/text/utf8.hpp"
#include "crypto/bytes.hpp"
#include "pelu_types/cbor/io.hpp"

namespace brevant_app::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The controls (Cc), the line and paragraph separators (Zl, Zp), the format
// characters (Cf) and the default-ignorable code points of Unicode 15,
// first and last of each run; and the two that the app's fonts draw as
// nothing though Unicode gives them a picture: the braille blank U+2800
// (room and no dot, a space that isn't one of the spaces kept) and the
// object replacement character U+FFFC (Qt's mark for an embedded object,
// which plain text never has: it lays out to nothing at all). The app's
// tests scan every assigned code point through the app's fonts and fail on
// any other that draws no ink.
constexpr std::pair<char32_t, char32_t> kUnprintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x206F},   {0x2800, 0x2800},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
    {0xFFF0, 0xFFFC},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

using utf8::code_point;
using utf8::sequence_size;

}  // namespace

bool unprintable(char32_t c) noexcept {
    for (const auto& [first, last] : kUnprintable)
        if (c >= first && c <= last) return true;
    return false;
}

std::string printable(std::string_view text) {
    // Invalid bytes become U+FFFD first; what is left decodes cleanly.
    const std::string valid = pelu_types::cbor::text::lossy_utf8(crypto::view(text));
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const std::size_t n = sequence_size(static_cast<unsigned char>(valid[i]));
        const std::string_view one = std::string_view(valid).substr(i, n);
        if (unprintable(code_point(one)))
            out += kReplacement;
        else
            out += one;
        i += n;
    }
    return out;
}

}  // namespace brevant_app::text
