/*
 * Logs the reason, then aborts the process without running destructors.
 */
#include "relvo_mac/fatal.hpp"

#include <cstdlib>

#include "relvo_mac/log.hpp"

namespace relvo_mac {

void fatal(std::string_view text) noexcept {
    log(text);
    std::abort();
}

}  // namespace relvo_mac
