// What an approving device shows its person for a membership change. The
// runtime refreshes the panel only when it changes, so it compares field by
// field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "relvo_core/member/member.hpp"

namespace relvo_core::change {

// The kind of device a change adds, as a change statement writes it.
enum class DeviceKind : std::uint8_t {
    Approver = 1,
    AgentHost = 2,
};

struct Approval {
    // The added device's name, cleaned for its kind.
    std::string name;
    DeviceKind kind = DeviceKind::Approver;
    member::KeyBytes joining{};
    // The devices the change retires, in the statement's order.
    std::vector<member::KeyBytes> retired;
    // The threshold and the number of members at the head the change
    // starts from, and the number of members after it.
    std::uint16_t threshold = 0;
    std::size_t members = 0;
    std::size_t members_after = 0;

    bool operator==(const Approval&) const = default;
};

}  // namespace relvo_core::change
