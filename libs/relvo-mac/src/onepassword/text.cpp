#include "relvo_mac/onepassword/text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pelu_types/cbor/io.hpp"

namespace relvo_mac::onepassword {

namespace {

constexpr std::size_t kMaxLineChars = 300;
constexpr std::size_t kMinToken = 20;
constexpr std::size_t kMaxToken = 128;

struct Char {
    char32_t code;
    std::size_t size;
};

// Text already made valid UTF-8 as code points with their byte counts.
std::vector<Char> chars_of(std::string_view s) {
    std::vector<Char> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<std::uint8_t>(s[i]);
        const std::size_t n = b0 < 0x80 ? 1 : b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : 2;
        char32_t c = n == 1 ? b0 : b0 & (0x7f >> n);
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3f);
        out.push_back({c, n});
        i += n;
    }
    return out;
}

// Unicode White_Space.
bool white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// The bytes decoded with replacement characters and trimmed of white space,
// at most `limit` characters of it.
std::string trimmed_text(crypto::ByteView bytes, std::size_t limit) {
    const std::string text = pelu_types::cbor::text::lossy_utf8(bytes);
    const auto chars = chars_of(text);
    std::size_t first = 0, last = chars.size(), begin = 0, end = text.size();
    while (first < last && white_space(chars[first].code)) begin += chars[first++].size;
    while (last > first && white_space(chars[last - 1].code)) end -= chars[--last].size;
    if (last - first > limit) {
        end = begin;
        for (std::size_t k = first; k < first + limit; ++k) end += chars[k].size;
    }
    return text.substr(begin, end - begin);
}

bool line_break(std::uint8_t b) noexcept { return b == '\r' || b == '\n'; }

// Lines split at every carriage return and line feed, from the last one
// back; `visit` returns true to stop.
template <class Visit>
void lines_backwards(crypto::ByteView bytes, Visit visit) {
    std::size_t end = bytes.size();
    while (true) {
        std::size_t begin = end;
        while (begin > 0 && !line_break(bytes[begin - 1])) --begin;
        if (visit(bytes.subspan(begin, end - begin))) return;
        if (begin == 0) return;
        end = begin - 1;
    }
}

bool token_byte(std::uint8_t b) noexcept {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' || b == '-';
}

}  // namespace

std::string last_line(crypto::ByteView bytes) {
    // Lines here end after a line feed, so a carriage return before it is
    // part of the line and goes with the trimming.
    std::size_t end = bytes.size();
    while (end > 0) {
        std::size_t begin = end - 1;  // the line's own line feed, or its last byte
        while (begin > 0 && bytes[begin - 1] != '\n') --begin;
        auto line = trimmed_text(bytes.subspan(begin, end - begin), kMaxLineChars);
        if (!line.empty()) return line;
        end = begin;
    }
    return "no message";
}

std::string error_line(crypto::ByteView bytes) {
    static constexpr std::string_view kTag = "[ERROR]";
    std::string found;
    lines_backwards(bytes, [&](crypto::ByteView line) {
        if (line.size() < kTag.size() || !std::equal(kTag.begin(), kTag.end(), line.begin())) return false;
        found = trimmed_text(line, SIZE_MAX);
        return true;
    });
    return found.empty() ? "1Password refused the sign-in" : found;
}

OpResult<hardening::LockedSecret> token_from(crypto::ByteView bytes) {
    crypto::ByteView token;
    lines_backwards(bytes, [&](crypto::ByteView line) {
        token = line;
        return !line.empty();
    });
    if (token.size() < kMinToken || token.size() > kMaxToken || !std::all_of(token.begin(), token.end(), token_byte))
        return fail(OpError::sign_in("no session token came back"));
    auto locked = hardening::LockedSecret::create(token.size());
    if (!locked) return fail(io::Error::os(locked.error()));
    std::copy(token.begin(), token.end(), locked->buffer().begin());
    locked->set_len(token.size());
    return std::move(*locked);
}

}  // namespace relvo_mac::onepassword
