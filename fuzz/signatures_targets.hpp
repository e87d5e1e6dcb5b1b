// What the signatures file's fuzzer checks, shared with the test that
// replays its corpus. Returns a description of the broken property, or
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "relvo_mac/onepassword/checks.hpp"

namespace brevant_fuzz {

// A file that parses lists every digest of its lines under the line's word,
// and its lines are exactly "word digest" (so nothing is read past a line
// or skipped); a refused file is refused as "bad signatures file".
inline std::optional<std::string> check_signatures(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = relvo_mac::onepassword::Signatures::parse(text);
    if (!parsed) {
        if (parsed.error().to_string() != "bad signatures file") return "unexpected error: " + parsed.error().to_string();
        return std::nullopt;
    }
    if (text.ends_with('\n')) text.remove_suffix(1);
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        const auto blank = line.find(' ');
        if (blank == std::string_view::npos) return "a line without a blank was accepted";
        const auto digest = crypto::array_from_hex<32>(line.substr(blank + 1));
        if (!digest || crypto::to_hex(*digest) != line.substr(blank + 1)) return "a digest that is not lowercase hex";
        if (!parsed->lists(line.substr(0, blank), *digest)) return "an accepted line is not listed";
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
        if (text.empty()) return "a blank last line was accepted";
    }
    return std::nullopt;
}

}  // namespace brevant_fuzz
