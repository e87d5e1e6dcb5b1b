// The display text's checks, shared by the fuzz target and the corpus
// replay in brevant-app's tests: whatever bytes come, the mapping and the
// display text made from it hold nothing the mapping shows as U+FFFD but
// the isolates they write themselves, a reason reads back as written, and
// mapping twice changes nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brevant_app/text/printable.hpp"
#include "brevant_app/text/shown.hpp"
#include "brevant_app/text/utf8.hpp"
#include "pelu_types/cbor/io.hpp"

namespace brevant_fuzz {

namespace display_text_detail {

// Whether `text` is valid UTF-8 whose only unprintable characters are
// those in `allowed`.
inline bool clean(std::string_view text, std::u32string_view allowed) {
    if (pelu_types::cbor::text::lossy_utf8(crypto::view(text)) != text) return false;
    namespace u = brevant_app::text::utf8;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = u::sequence_size(static_cast<unsigned char>(text[i]));
        const char32_t c = u::code_point(text.substr(i, n));
        if (brevant_app::text::unprintable(c) && allowed.find(c) == std::u32string_view::npos) return false;
        i += n;
    }
    return true;
}

}  // namespace display_text_detail

inline std::optional<std::string> check_display_text(const std::uint8_t* data, std::size_t size) {
    namespace t = brevant_app::text;
    using display_text_detail::clean;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string mapped = t::printable(in);
    if (!clean(mapped, U"")) return "printable left an unprintable character";
    if (t::printable(mapped) != mapped) return "printable changed its own output";
    if (t::shown(in).utf8() != mapped) return "shown differs from printable";
    for (const auto& made : {t::field(in), t::path(in)}) {
        if (!clean(made.utf8(), U"\u2066\u2069")) return "a field or path holds an unprintable character";
        if (t::reason(made.utf8()) != made) return "a field or path didn't read back as a reason";
    }
    if (!clean(t::lines(in).utf8(), U"\n")) return "lines holds an unprintable character";
    if (!clean(t::reason(in).utf8(), U"\u2066\u2069")) return "a reason holds an unprintable character";
    if (t::reason(t::reason(in).utf8()) != t::reason(in)) return "a reason changed when read again";
    return std::nullopt;
}

}  // namespace brevant_fuzz
