// The few helpers that more than one of the test headers of this library
// needs, defined once here so that a test may include any mix of those
// headers.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

#include "crypto/testing.hpp"
#include "pelu_types/error.hpp"

namespace pelu_types::test {

using crypto::testing::ascii;
using crypto::testing::concat;
using crypto::testing::hex;

// The display text of a failed result, or "<ok>".
template <class T>
std::string error_text(const error::Result<T>& r) {
    return r ? std::string("<ok>") : r.error().to_string();
}

// The value of a result that a fixture needs; a failure stops the test.
template <class T, class E>
T must(std::expected<T, E> r) {
    if (!r) throw std::runtime_error("fixture failed: " + r.error().to_string());
    return std::move(*r);
}

}  // namespace pelu_types::test
