/*
 * Turns text values into words or numbers by scanning left to right, giving up at the first thing
 * it can't read. The command-line reader hands what follows a backslash to the escape decoder,
 * which reports the byte and how far to advance; the assignment reader only cuts at blanks and
 * checks each word. Size parsing strips its suffix and leaves the digits to the general number
 * parser. Nothing is shared between calls, and a failure discards the words gathered so far.
 */
#include "unit_text.hpp"

#include <sys/resource.h>

#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

namespace fake_systemctl {

namespace {

std::optional<int> hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// A byte as a reason shows it: itself when printable ASCII, else \xHH.
std::string shown(char c) {
    // Where char is signed, a byte from 0x80 up would be negative and index kHex out of bounds. A
    // space fails the test below and shows as \x20.
    const auto u = static_cast<unsigned char>(c);
    if (u > 0x20 && u < 0x7f) return std::string(1, c);
    static constexpr char kHex[] = "0123456789abcdef";
    return {'\\', 'x', kHex[u >> 4], kHex[u & 15]};
}

// The escape after a backslash: the byte it stands for and how many bytes
// of `rest` it took.
std::expected<std::pair<char, std::size_t>, std::string> escape(std::string_view rest) {
    if (rest.empty()) return std::unexpected("ends in a backslash");
    switch (rest[0]) {
        case 'a': return std::pair{'\a', 1};
        case 'b': return std::pair{'\b', 1};
        case 'f': return std::pair{'\f', 1};
        case 'n': return std::pair{'\n', 1};
        case 'r': return std::pair{'\r', 1};
        case 't': return std::pair{'\t', 1};
        case 'v': return std::pair{'\v', 1};
        case 's': return std::pair{' ', 1};
        case '\\':
        case '"':
        case '\'': return std::pair{rest[0], 1};
        case 'x': {
            // The size checks keep a cut-off escape such as \x4 from reading past the end.
            const auto high = rest.size() > 1 ? hex_digit(rest[1]) : std::nullopt;
            const auto low = rest.size() > 2 ? hex_digit(rest[2]) : std::nullopt;
            if (!high || !low) return std::unexpected("has a \\x escape without two hexadecimal digits");
            // For \x41 this is 4 * 16 + 1 = 65, 'A', and three bytes are taken: the x and both
            // digits.
            const int value = *high * 16 + *low;
            if (value == 0) return std::unexpected("has a NUL byte");
            return std::pair{static_cast<char>(value), 3};
        }
        default: return std::unexpected("has an escape it doesn't read: \\" + shown(rest[0]));
    }
}

}  // namespace

std::expected<std::vector<std::string>, std::string> command_words(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::vector<std::string> out;
    std::size_t i = 0;
    while (true) {
        while (i < s.size() && blank(s[i])) ++i;
        if (i == s.size()) return out;
        std::string word;
        char quote = 0;
        // Blanks end a word only outside quotes, so a"b c"d is the single word ab cd, and "" gives
        // an empty word.
        while (i < s.size() && (quote != 0 || !blank(s[i]))) {
            const char c = s[i++];
            // This must come before the quote tests: with no quote open, quote is 0, so a NUL
            // would match it and vanish silently.
            if (c == '\0') return std::unexpected("has a NUL byte");
            if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (c == quote) {
                quote = 0;
            } else if (c == '%' || c == '$') {
                // The same character must follow, inside quotes too: %% gives one %, while %n and
                // $% are refused.
                if (i == s.size() || s[i] != c) return std::unexpected("has a specifier or variable it doesn't expand");
                word.push_back(c);
                ++i;
            } else if (c == '\\') {
                const auto e = escape(s.substr(i));
                if (!e) return std::unexpected(e.error());
                word.push_back(e->first);
                i += e->second;
            } else {
                word.push_back(c);
            }
        }
        if (quote != 0) return std::unexpected("has a quote that isn't closed");
        out.push_back(std::move(word));
    }
}

std::expected<std::vector<std::string>, std::string> assignments(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (true) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i == s.size()) return out;
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
        const std::string_view word = s.substr(start, i - start);
        // The explicit length 5 keeps the NUL in the set; a view built from the bare literal would
        // stop before it.
        if (word.find_first_of(std::string_view("\"'\\%\0", 5)) != std::string_view::npos)
            return std::unexpected("has quoting it doesn't read: " + std::string(word));
        // Only the first '=' matters: A= and A=b=c pass, =b doesn't.
        if (const auto eq = word.find('='); eq == 0 || eq == std::string_view::npos)
            return std::unexpected("has a word that isn't an assignment: " + std::string(word));
        out.emplace_back(word);
    }
}

std::optional<std::uint64_t> number(std::string_view text, int base, std::uint64_t most) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value, base);
    // from_chars stops quietly at the first non-digit, so 12x is caught by stop != end; overflow
    // shows in ec.
    if (text.empty() || ec != std::errc{} || stop != end || value > most) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> limit_size(std::string_view text) {
    if (text == "infinity") return RLIM_INFINITY;
    int shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K': shift = 10; break;
            case 'M': shift = 20; break;
            case 'G': shift = 30; break;
            default: break;
        }
    }
    // A lone K leaves empty text, which number refuses.
    if (shift != 0) text.remove_suffix(1);
    // Bounding the count before shifting means no high bits are lost: with G it is at most
    // 17179869183, and 64K gives 64 << 10 = 65536.
    const auto n = number(text, 10, std::numeric_limits<std::uint64_t>::max() >> shift);
    if (!n) return std::nullopt;
    return *n << shift;
}

}  // namespace fake_systemctl
