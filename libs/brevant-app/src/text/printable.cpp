#include "brevant_app/text/printable.hpp"

#include <algorithm>
#include <vector>

#include "brevant_app/text/utf8.hpp"
#include "crypto/bytes.hpp"
#include "crypto/unseen.hpp"
#include "pelu_types/cbor/io.hpp"
#include "text/emoji.hpp"

namespace brevant_app::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

using utf8::code_point;
using utf8::sequence_size;

// Qt keeps no measure of a colour emoji between layouts, so each picture
// in a text decodes its bitmap again at every measure and draw (tens of
// microseconds each); past the first few, each shows as U+FFFD, so that
// no text another party chose can make a frame wait on its emoji.
constexpr std::size_t kPictures = 8;

}  // namespace

bool unprintable(char32_t c) noexcept { return crypto::unseen(c); }

std::string printable(std::string_view text) {
    std::size_t pictures = 0;
    return printable(text, pictures);
}

std::string printable(std::string_view text, std::size_t& pictures) {
    // Invalid bytes become U+FFFD first; what is left decodes cleanly.
    const std::string valid = pelu_types::cbor::text::lossy_utf8(crypto::view(text));
    std::vector<char32_t> chars;
    std::vector<std::string_view> bytes;
    chars.reserve(valid.size());
    bytes.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const std::size_t n = sequence_size(static_cast<unsigned char>(valid[i]));
        bytes.push_back(std::string_view(valid).substr(i, n));
        chars.push_back(code_point(bytes.back()));
        i += n;
    }
    std::string out;
    out.reserve(valid.size());
    for (std::size_t k = 0; k < chars.size();) {
        // A picture past the first few shows as one U+FFFD, whatever it is
        // made of; one kept is mapped like any other text.
        const std::size_t n = emoji::picture(chars, k);
        if (n > 0 && ++pictures > kPictures) {
            out += kReplacement;
            k += n;
            continue;
        }
        for (const std::size_t end = k + std::max<std::size_t>(n, 1); k < end; ++k)
            out += unprintable(chars[k]) ? kReplacement : bytes[k];
    }
    return out;
}

}  // namespace brevant_app::text
