// The few helpers that more than one of the test headers of this library
// needs, defined once here so that a test may include any mix of those
// headers.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "pelu_types/error.hpp"

namespace pelu_types::test {

// Hex digits to bytes; spaces and newlines are ignored so that long values
// can be laid out over several lines.
inline crypto::Bytes hex(std::string_view h) {
    std::string clean;
    for (char c : h)
        if (c != ' ' && c != '\n') clean += c;
    auto b = crypto::from_hex(clean);
    if (!b) throw std::runtime_error("bad hex in test: " + std::string(h));
    return *b;
}

// The bytes of an ASCII text.
inline crypto::Bytes ascii(std::string_view s) {
    return crypto::Bytes(s.begin(), s.end());
}

// Concatenation of byte strings.
inline crypto::Bytes join(std::initializer_list<crypto::ByteView> parts) {
    crypto::Bytes out;
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The display text of a failed result, or "<ok>".
template <class T>
std::string error_text(const error::Result<T>& r) {
    return r ? std::string("<ok>") : r.error().to_string();
}

}  // namespace pelu_types::test
