// Helpers shared by the tests of this library: reading the known-answer files.
#pragma once

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "crypto/bytes.hpp"

namespace crypto::test {

inline std::string read_testdata(const std::string& name) {
    std::ifstream in(std::string(BREVANT_TESTDATA_DIR) + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing test data file " + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline nlohmann::json read_json(const std::string& name) {
    return nlohmann::json::parse(read_testdata(name));
}

inline Bytes hex(std::string_view h) {
    auto b = from_hex(h);
    if (!b) throw std::runtime_error("bad hex in test: " + std::string(h));
    return *b;
}

}  // namespace crypto::test
