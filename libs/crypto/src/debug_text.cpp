/*
 * Renders arbitrary bytes as a double-quoted string in which no unseen character appears raw.
 * Quotes, backslashes and a few control bytes get short escapes. Other valid UTF-8 is copied,
 * unless unseen() flags it and escape_code writes its code point instead; a byte that begins no
 * valid sequence is written in hex.
 */
#include "crypto/debug_text.hpp"

#include "crypto/unseen.hpp"

namespace crypto {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

void escape_code(std::string& out, char32_t code) {
    out += "\\u{";
    bool started = false;
    for (int shift = 28; shift >= 0; shift -= 4) {
        const unsigned nibble = (code >> shift) & 0xf;
        if (nibble != 0 || started || shift == 0) {
            out.push_back(kDigits[nibble]);
            started = true;
        }
    }
    out.push_back('}');
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The loop header has no step, so each case advances i itself. The backslash is escaped
        // too, or a literal backslash followed by n would read like an escaped newline.
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            case '\0':
                out += "\\0";
                ++i;
                continue;
            default:
                break;
        }
        const std::size_t n = utf8_sequence(text, i);
        if (n == 0) {
            // A byte that begins no character: its value, never the byte.
            out += "\\x";
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0xf]);
            // Only one byte is passed over, so a valid character right after a stray byte is still
            // recognised.
            ++i;
            continue;
        }
        const std::string_view one = text.substr(i, n);
        if (const char32_t code = code_point(one); unseen(code))
            escape_code(out, code);
        else
            out += one;
        i += n;
    }
    out.push_back('"');
    return out;
}

}  // namespace crypto
