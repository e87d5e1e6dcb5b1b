// The few helpers that more than one of the test headers of this library
// needs, defined once here so that a test may include any mix of those
// headers.
#pragma once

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

// The display text of a failed result, or "<ok>".
template <class T>
std::string error_text(const error::Result<T>& r) {
    return r ? std::string("<ok>") : r.error().to_string();
}

}  // namespace pelu_types::test
