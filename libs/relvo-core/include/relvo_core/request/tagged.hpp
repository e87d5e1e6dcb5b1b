// The core's tagged hash, under which it names requests, starts and sealed
// passwords (and under which other parts of the core name their own
// records): SHA-256(SHA-256(tag) ‖ SHA-256(tag) ‖ message), as BIP-340
// defines it. A hash made under one tag never stands for a hash under
// another.
#pragma once

#include <string_view>

#include "crypto/bytes.hpp"

namespace relvo_core::request {

// The 32-byte tagged hash of the message under the tag.
crypto::ByteArray<32> tagged(std::string_view tag, crypto::ByteView message);

}  // namespace relvo_core::request
