// Helpers shared by the tests of this library: hex inputs and the known-answer files.
#pragma once

#include "crypto/testing.hpp"

namespace quorix_secp256k1_tr::test {

using crypto::testing::concat;
using crypto::testing::hex;
using crypto::testing::read_testdata;

}  // namespace quorix_secp256k1_tr::test
