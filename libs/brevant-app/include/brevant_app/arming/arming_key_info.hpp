// Stand-in until the arming keys' own header lands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"

namespace brevant_app::arming {

enum class ArmingMode : std::uint8_t { anyFinger, enrolledFingers, password };

struct ArmingKeyInfo {
    std::string id;
    ArmingMode mode = ArmingMode::anyFinger;
    std::optional<std::string> replaces;
    std::optional<crypto::Bytes> fingers;
    bool operator==(const ArmingKeyInfo&) const = default;
};

}  // namespace brevant_app::arming
