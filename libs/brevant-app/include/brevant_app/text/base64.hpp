// Standard Base64 with padding, in constant time: the app stores private
// keys this way, so neither direction branches on or indexes by the bytes
// or the characters, only by their number.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"

namespace brevant_app::text {

// The Base64 text of `bytes`, written into `out` (which it replaces).
void base64_encode(crypto::ByteView bytes, std::string& out);
std::string base64_encode(crypto::ByteView bytes);

// The bytes of a padded standard Base64 text: its length a multiple of 4,
// "=" only as the last one or two characters, and no other character
// outside the alphabet. Nothing otherwise.
std::optional<crypto::SecretBytes> base64_decode(std::string_view text);

}  // namespace brevant_app::text
