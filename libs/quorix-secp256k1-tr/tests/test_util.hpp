// Helpers shared by the tests of this library: hex inputs and the known-answer files.
#pragma once

#include <cstdint>

#include "crypto/testing.hpp"
#include "quorix_secp256k1_tr/ciphersuite.hpp"

namespace quorix_secp256k1_tr::test {

using crypto::testing::concat;
using crypto::testing::hex;
using crypto::testing::read_testdata;

inline Scalar scalar(std::uint64_t v) {
    return Scalar::from_u64(v);
}

}  // namespace quorix_secp256k1_tr::test
