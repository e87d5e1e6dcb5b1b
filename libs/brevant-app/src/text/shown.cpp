#include "brevant_app/text/shown.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "brevant_app/text/printable.hpp"
#include "brevant_app/text/utf8.hpp"

namespace brevant_app::text {

namespace {

// Left-to-right isolate and its end.
constexpr std::string_view kOpen = "\xE2\x81\xA6";   // U+2066
constexpr std::string_view kClose = "\xE2\x81\xA9";  // U+2069
// The quotation marks a name sits between.
constexpr std::string_view kQuoteOpen = "\xE2\x80\x9C";   // U+201C
constexpr std::string_view kQuoteClose = "\xE2\x80\x9D";  // U+201D

constexpr std::string_view kReplaced = "\xEF\xBF\xBD";  // U+FFFD

using utf8::code_point;
using utf8::sequence_size;

// The characters that could end or begin a quotation: Unicode's quotation
// marks (the Quotation_Mark property: the ASCII quote and apostrophe, the
// curly, low, high-reversed and angle marks, the corner brackets, the
// prime marks of CJK and the fullwidth and halfwidth forms), and what
// draws like one of them: the quotation-mark ornaments, the primes, the
// modifier letters and accents shaped as quotes, the ditto mark and
// Hebrew's geresh and gershayim.
bool quotation_mark(char32_t c) noexcept {
    constexpr std::pair<char32_t, char32_t> kMarks[] = {
        // Quotation_Mark.
        {0x0022, 0x0022}, {0x0027, 0x0027}, {0x00AB, 0x00AB}, {0x00BB, 0x00BB}, {0x2018, 0x201F},
        {0x2039, 0x203A}, {0x2E42, 0x2E42}, {0x300C, 0x300F}, {0x301D, 0x301F}, {0xFE41, 0xFE44},
        {0xFF02, 0xFF02}, {0xFF07, 0xFF07}, {0xFF62, 0xFF63},
        // Look-alikes.
        {0x0060, 0x0060}, {0x00B4, 0x00B4}, {0x02B9, 0x02BD}, {0x02C8, 0x02C8}, {0x02DD, 0x02DD},
        {0x02EE, 0x02EE}, {0x05F3, 0x05F4}, {0x2032, 0x2037}, {0x2057, 0x2057}, {0x275B, 0x2760},
        {0x3003, 0x3003}, {0x1F676, 0x1F678},
    };
    for (const auto& [first, last] : kMarks)
        if (c >= first && c <= last) return true;
    return false;
}

// Mapped text with each quotation mark shown as U+FFFD, as the mapping
// shows what draws as nothing: a value between quotation marks can't
// close them and write its own sentence after ("“a” and keep “b”").
std::string unquoted(std::string_view mapped) {
    std::string out;
    out.reserve(mapped.size());
    for (std::size_t i = 0; i < mapped.size();) {
        const std::size_t n = sequence_size(static_cast<unsigned char>(mapped[i]));
        const std::string_view one = mapped.substr(i, n);
        out += quotation_mark(code_point(one)) ? kReplaced : one;
        i += n;
    }
    return out;
}

// Digits that the bidirectional algorithm lets a right-to-left word pull
// across (European and Arabic numbers).
bool digit(char32_t c) noexcept {
    constexpr std::pair<char32_t, char32_t> kDigits[] = {
        {0x0030, 0x0039},   {0x00B2, 0x00B3},   {0x00B9, 0x00B9},   {0x0660, 0x0669},
        {0x066B, 0x066C},   {0x06F0, 0x06F9},   {0x07C0, 0x07C9},   {0x2070, 0x2070},
        {0x2074, 0x2079},   {0x2080, 0x2089},   {0x2488, 0x249B},   {0xFF10, 0xFF19},
        {0x10D30, 0x10D39}, {0x10E60, 0x10E7E}, {0x1D7CE, 0x1D7FF}, {0x1F100, 0x1F10A},
        {0x1FBF0, 0x1FBF9},
    };
    for (const auto& [first, last] : kDigits)
        if (c >= first && c <= last) return true;
    return false;
}

// Letters written right to left, and the Arabic digits, whose numbers the
// bidirectional algorithm lays out right to left: the blocks that hold
// them. Beside none of them a run of digits keeps its place unaided.
bool right_to_left(char32_t c) noexcept {
    constexpr std::pair<char32_t, char32_t> kBlocks[] = {
        {0x0590, 0x08FF}, {0xFB1D, 0xFDFF}, {0xFE70, 0xFEFF}, {0x10800, 0x10FFF}, {0x1E800, 0x1EFFF},
    };
    for (const auto& [first, last] : kBlocks)
        if (c >= first && c <= last) return true;
    return false;
}

// Whether anything in `mapped` is written right to left.
bool any_right_to_left(std::string_view mapped) {
    for (std::size_t i = 0; i < mapped.size();) {
        const std::size_t n = sequence_size(static_cast<unsigned char>(mapped[i]));
        if (right_to_left(code_point(mapped.substr(i, n)))) return true;
        i += n;
    }
    return false;
}

// One mapped component in its isolate; each run of digits in one of its
// own where something right to left could move it, and only there: every
// isolate is a run the shaper lays out apart.
void isolate(std::string& out, std::string_view mapped) {
    out += kOpen;
    if (!any_right_to_left(mapped)) {
        out += mapped;
        out += kClose;
        return;
    }
    bool in_digits = false;
    for (std::size_t i = 0; i < mapped.size();) {
        const std::size_t n = sequence_size(static_cast<unsigned char>(mapped[i]));
        const std::string_view one = mapped.substr(i, n);
        const bool d = digit(code_point(one));
        if (d != in_digits) out += d ? kOpen : kClose;
        in_digits = d;
        out += one;
        i += n;
    }
    if (in_digits) out += kClose;
    out += kClose;
}

}  // namespace

Shown& Shown::operator+=(const Shown& more) {
    if (owned_.empty()) owned_.assign(words_.begin(), words_.end());
    const auto add = more.utf8();
    owned_.insert(owned_.end(), add.begin(), add.end());
    words_ = {};
    return *this;
}

Shown shown(std::string_view outside) {
    return Shown(std::string_view(printable(outside)));
}

Shown field(std::string_view outside) {
    std::string out;
    isolate(out, printable(outside));
    return Shown(std::string_view(out));
}

Shown name(std::string_view outside) {
    std::string out(kQuoteOpen);
    isolate(out, unquoted(printable(outside)));
    out += kQuoteClose;
    return Shown(std::string_view(out));
}

Shown quoted(const Shown& value) {
    std::string out(kQuoteOpen);
    out += kOpen;
    out += unquoted(value.utf8());
    out += kClose;
    out += kQuoteClose;
    return Shown(std::string_view(out));
}

Shown path(std::string_view outside) {
    const std::string mapped = printable(outside);
    std::string out;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t slash = mapped.find('/', begin);
        const std::string_view component = std::string_view(mapped).substr(begin, slash - begin);
        if (!component.empty()) isolate(out, component);
        if (slash == std::string::npos) break;
        out += '/';
        begin = slash + 1;
    }
    return Shown(std::string_view(out));
}

Shown lines(std::string_view outside) {
    std::string out;
    for (std::size_t begin = 0;;) {
        const std::size_t end = outside.find('\n', begin);
        out += printable(outside.substr(begin, end == std::string_view::npos ? end : end - begin));
        if (end == std::string_view::npos) break;
        out += '\n';
        begin = end + 1;
    }
    return Shown(std::string_view(out));
}

Shown reason(std::string_view said) {
    // Map each stretch between isolate characters, keeping an isolate only
    // where it opens one that closes before the end, nested as written.
    std::string out;
    std::size_t at = 0;
    std::vector<std::size_t> opens;  // where each open isolate began in `out`
    while (at <= said.size()) {
        const std::size_t open = said.find(kOpen, at);
        const std::size_t close = said.find(kClose, at);
        const std::size_t next = std::min(open, close);
        out += printable(said.substr(at, next == std::string_view::npos ? next : next - at));
        if (next == std::string_view::npos) break;
        if (next == open) {
            opens.push_back(out.size());
            out += kOpen;
        } else if (!opens.empty()) {
            out += kClose;
            opens.pop_back();
        } else {
            out += kReplaced;
        }
        at = next + 3;
    }
    // Isolates never closed show as U+FFFD, innermost last.
    for (auto it = opens.rbegin(); it != opens.rend(); ++it)
        out.replace(*it, kOpen.size(), kReplaced);
    return Shown(std::string_view(out));
}

Shown join(std::span<const Shown> parts, const Shown& between) {
    Shown out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += between;
        out += parts[i];
    }
    return out;
}

}  // namespace brevant_app::text
