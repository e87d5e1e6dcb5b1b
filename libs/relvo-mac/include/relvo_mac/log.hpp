// The helper's log: plain lines on standard error, each behind
// "relvo-helper: ", which the service manager sends to the log file in the
// state folder. Never give it a secret.
#pragma once

#include <string_view>

namespace relvo_mac {

// One line, written with one call so that threads never tear each other's.
void log(std::string_view text) noexcept;

}  // namespace relvo_mac
