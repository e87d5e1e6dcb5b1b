// The helper's stop for what it cannot go on without (a thread that would
// not start): the text goes to the log behind the helper's prefix, then the
// process aborts and launchd starts it again.
#pragma once

#include <string_view>

namespace relvo_mac {

[[noreturn]] void fatal(std::string_view text) noexcept;

}  // namespace relvo_mac
