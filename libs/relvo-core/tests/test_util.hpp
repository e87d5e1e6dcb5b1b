// Helpers shared by the core's tests: hex, the known-answer files, and
// reading an expected failure in its debug form.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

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

}  // namespace relvo_core::test
