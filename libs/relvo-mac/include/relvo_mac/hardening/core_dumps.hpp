#pragma once

#include "relvo_mac/io/error.hpp"

namespace relvo_mac::hardening {

// No core file for this process, ever: it would carry whatever secrets were
// in memory. Soft and hard limits both go to 0, so nothing can raise it again.
io::Result<void> disable_core_dumps();

}  // namespace relvo_mac::hardening
