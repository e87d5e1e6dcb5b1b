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

}  // namespace

bool unprintable(char32_t c) noexcept { return crypto::unseen(c); }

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
