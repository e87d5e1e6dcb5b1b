// A refusal that more than one step of a change gives.
#pragma once

#include "relvo_core/error.hpp"

namespace relvo_core::change::internal {

// An agent host is added only from a device that approves.
inline Error agent_host_elsewhere() {
    return Error::state("Approve on one of your approving devices to add an agent host.");
}

}  // namespace relvo_core::change::internal
