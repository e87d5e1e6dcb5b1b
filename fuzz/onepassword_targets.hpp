// What the fuzzer of 1Password's output checks, shared with the test that
// replays its corpus: the line shown for a failed run and the session token
// taken from a sign-in, for any bytes `op` may print.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "pelu_types/cbor/io.hpp"
#include "relvo_mac/onepassword/text.hpp"

namespace brevant_fuzz {

namespace detail {

inline crypto::ByteView view_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::size_t code_points(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xc0) != 0x80;
    return n;
}

}  // namespace detail

inline std::optional<std::string> check_op_output(const std::uint8_t* data, std::size_t size) {
    const crypto::ByteView input(data, size);

    // A token taken is a whole line of token characters, and it is taken
    // again, unchanged, from itself alone or followed by a line end.
    auto token = relvo_mac::onepassword::token_from(input);
    if (token) {
        const auto t = token->as_bytes();
        if (t.size() < 20 || t.size() > 128) return "a token of the wrong length";
        for (std::uint8_t b : t)
            if (!(std::isalnum(b) || b == '_' || b == '-')) return "a token with a byte outside its alphabet";
        crypto::Bytes again(t.begin(), t.end());
        again.push_back('\r');
        auto back = relvo_mac::onepassword::token_from(again);
        if (!back || !crypto::ct_equal(back->as_bytes(), t)) return "a token does not read back from its own line";
    } else if (token.error().to_string() != "1Password sign-in failed: no session token came back") {
        return "unexpected error text: " + token.error().to_string();
    }

    // The shown lines are UTF-8 without a line end; the last line is at
    // most 300 characters and begins with no white space.
    const auto last = relvo_mac::onepassword::last_line(input);
    if (!pelu_types::cbor::text::valid_utf8(detail::view_of(last))) return "last_line is not UTF-8";
    if (last.empty() || last.find('\n') != std::string::npos) return "last_line is empty or holds a line feed";
    if (detail::code_points(last) > 300) return "last_line is longer than 300 characters";
    if (std::isspace(static_cast<unsigned char>(last.front()))) return "last_line begins with white space";

    const auto error = relvo_mac::onepassword::error_line(input);
    if (error != "1Password refused the sign-in") {
        if (!error.starts_with("[ERROR]")) return "error_line is not an error line";
        if (error.find_first_of("\r\n") != std::string::npos) return "error_line holds a line end";
        if (!pelu_types::cbor::text::valid_utf8(detail::view_of(error))) return "error_line is not UTF-8";
    }
    return std::nullopt;
}

}  // namespace brevant_fuzz
