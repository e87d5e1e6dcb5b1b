// What the arming-key fuzzer checks, shared with the test that replays its
// corpus. Returns a description of the broken property, or nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "crypto/sha256.hpp"
#include "relvo_mac/armed/sealing_key.hpp"

namespace brevant_fuzz {

// The app's arming key as it arrives: a taken key is exactly the bytes given,
// named by their hash; anything else is "not an arming key".
inline std::optional<std::string> check_arming_key(const std::uint8_t* data, std::size_t size) {
    const crypto::ByteView input(data, size);
    auto key = relvo_mac::armed::SealingKey::from_x963(input);
    if (!key) {
        if (key.error().to_string() != "not an arming key")
            return "unexpected error text: " + key.error().to_string();
        return std::nullopt;
    }
    if (!crypto::ct_equal(key->point().uncompressed(), input))
        return "a taken key is not the bytes given";
    if (key->id() != crypto::sha256(input)) return "the id is not the hash of the bytes";
    return std::nullopt;
}

}  // namespace brevant_fuzz
