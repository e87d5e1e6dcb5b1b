// Helpers shared by the tests of this library: hex inputs and the known-answer files.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"

namespace quorix_secp256k1_tr::test {

inline crypto::Bytes hex(std::string_view h) {
    auto b = crypto::from_hex(h);
    if (!b) throw std::runtime_error("bad hex in test: " + std::string(h));
    return *b;
}

inline std::string read_testdata(const std::string& name) {
    std::ifstream in(std::string(BREVANT_TESTDATA_DIR) + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing test data file " + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace quorix_secp256k1_tr::test
