// Helpers shared by the core's tests: hex, the known-answer files, and
// reading an expected failure in its debug form.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "relvo_core/error.hpp"

namespace relvo_core::test {

inline crypto::Bytes hex(std::string_view h) {
    auto b = crypto::from_hex(h);
    if (!b) throw std::runtime_error("bad hex in test: " + std::string(h));
    return *b;
}

inline crypto::Bytes ascii(std::string_view s) {
    return crypto::Bytes(s.begin(), s.end());
}

inline nlohmann::json read_json(const std::string& name) {
    std::ifstream in(std::string(BREVANT_TESTDATA_DIR) + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing test data file " + name);
    std::stringstream s;
    s << in.rdbuf();
    return nlohmann::json::parse(s.str());
}

// The debug form of a result's error, or "ok" when it holds a value.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("ok") : r.error().debug_string();
}

}  // namespace relvo_core::test
