/*
 * Writes the text and a newline to stderr, flushes, then aborts without unwinding.
 */
#include "relvo_core/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace relvo_core {

void fatal(std::string_view text) noexcept {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace relvo_core
