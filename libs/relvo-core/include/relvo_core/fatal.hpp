// The stop for a broken invariant of the core: a caller handed the core
// something its own caps rule out, so going on would write or sign bytes
// that no reader accepts. Bad input from outside never gets here; it gets a
// relvo_core::Error.
#pragma once

#include <string_view>

namespace relvo_core {

// Writes the text to standard error and aborts.
[[noreturn]] void fatal(std::string_view text) noexcept;

}  // namespace relvo_core
