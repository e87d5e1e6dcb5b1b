#include "brevant_app/text/printable.hpp"

#include "brevant_app/text/utf8.hpp"
#include "crypto/bytes.hpp"
#include "crypto/unseen.hpp"
#include "pelu_types/cbor/io.hpp"

namespace brevant_app::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

using utf8::code_point;
using utf8::sequence_size;

// The emoji blocks: the pictographs a colour emoji font draws. Qt keeps no
// measure of a colour emoji between layouts, so each one in a text decodes
// its bitmap again at every measure and draw (tens of microseconds each);
// past the first few, each shows as U+FFFD, so that no text another party
// chose can make a frame wait on its emoji.
bool pictograph(char32_t c) noexcept { return (c >= 0x2600 && c <= 0x27BF) || (c >= 0x1F000 && c <= 0x1FAFF); }
constexpr std::size_t kPictographs = 8;

}  // namespace

bool unprintable(char32_t c) noexcept { return crypto::unseen(c); }

std::string printable(std::string_view text) {
    std::size_t pictographs = 0;
    return printable(text, pictographs);
}

std::string printable(std::string_view text, std::size_t& pictographs) {
    // Invalid bytes become U+FFFD first; what is left decodes cleanly.
    const std::string valid = pelu_types::cbor::text::lossy_utf8(crypto::view(text));
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const std::size_t n = sequence_size(static_cast<unsigned char>(valid[i]));
        const std::string_view one = std::string_view(valid).substr(i, n);
        const char32_t c = code_point(one);
        if (unprintable(c) || (pictograph(c) && ++pictographs > kPictographs))
            out += kReplacement;
        else
            out += one;
        i += n;
    }
    return out;
}

}  // namespace brevant_app::text
