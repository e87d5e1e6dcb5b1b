// The transition a reconfiguration's child state records, and the capability
// its preparation asks of the members.
#pragma once

#include <string_view>

namespace pelu_sessions::sessions::reconfigure_group::internal {

inline constexpr std::string_view kTransitionKind = "reconfigure_roster_v1";
inline constexpr std::string_view kPrepareCapability = "reconfigure-group-prepare-flat-v1";

}  // namespace pelu_sessions::sessions::reconfigure_group::internal
