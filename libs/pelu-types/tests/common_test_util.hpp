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
using crypto::testing::error_text;
using crypto::testing::hex;
using crypto::testing::must;

}  // namespace pelu_types::test
