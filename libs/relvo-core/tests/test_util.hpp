// Helpers shared by the core's tests: hex, the known-answer files, and
// reading an expected failure in its debug form.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/testing.hpp"
#include "relvo_core/error.hpp"

namespace relvo_core::test {

using crypto::testing::ascii;
using crypto::testing::hex;

inline nlohmann::json read_json(const std::string& name) {
    return nlohmann::json::parse(crypto::testing::read_testdata(name));
}

// The debug form of a result's error, or "ok" when it holds a value.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("ok") : r.error().debug_string();
}

// A reader's refusal: the bytes given and the debug form of its error.
struct ReadCase {
    const char* name;
    crypto::Bytes bytes;
    const char* error;
};

// The debug form of a State error with this text.
inline std::string state_text(const char* text) {
    return std::string("State(\"") + text + "\")";
}

// The debug form of a Malformed error with this text.
inline std::string malformed_text(const char* text) {
    return std::string("Malformed(\"") + text + "\")";
}

// N bytes of `b`.
template <std::size_t N>
crypto::ByteArray<N> filled(std::uint8_t b) {
    crypto::ByteArray<N> a;
    a.fill(b);
    return a;
}

// The debug form of a step's error, or "ok".
inline std::string error_of_void(const Result<void>& r) {
    return r ? std::string("ok") : r.error().debug_string();
}

// The debug form of a Pairing error with this text.
inline std::string pairing_text(const char* text) {
    return std::string("Pairing(\"") + text + "\")";
}

inline constexpr const char* kOutOfOrder = R"(Pairing("a setup message out of order"))";
inline constexpr const char* kKeyPackageMismatch =
    R"(State("the group's key package doesn't match its members"))";

// The bytes of a text.
inline crypto::Bytes text_bytes(std::string_view text) {
    return crypto::Bytes(text.begin(), text.end());
}

// The value of a result that a test's set-up needs; a failure stops the test.
template <class T>
T must(Result<T> r) {
    if (!r) throw std::runtime_error("set-up failed: " + r.error().debug_string());
    return std::move(*r);
}

}  // namespace relvo_core::test
