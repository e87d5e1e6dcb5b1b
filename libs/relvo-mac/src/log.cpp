#include "relvo_mac/log.hpp"

#include <unistd.h>

#include <string>

namespace relvo_mac {

void log(std::string_view text) noexcept {
    try {
        std::string line = "relvo-helper: ";
        line.append(text);
        line.push_back('\n');
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    } catch (...) {
        // Out of memory for a log line: the line is lost, nothing else.
    }
}

}  // namespace relvo_mac
