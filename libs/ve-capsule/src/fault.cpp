/*
 * Prints a fault's text to stderr, flushes it and aborts, never returning to the caller.
 */
#include "fault.hpp"

#include <cstdio>
#include <cstdlib>

namespace ve_capsule::internal {

void fatal(std::string_view text) noexcept {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace ve_capsule::internal
