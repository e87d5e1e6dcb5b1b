/*
 * Gives the system clock's time in whole seconds since its epoch, or 0 for a time before it.
 */
#include "relvo_mac/helper/outcome.hpp"

#include <chrono>

namespace relvo_mac::helper {

std::uint64_t now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace relvo_mac::helper
