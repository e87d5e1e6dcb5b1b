// A child program run to its end with both of its output pipes read
// together, so that one filling up never blocks the other.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brevant_app/setup/install.hpp"

namespace brevant_app::setup::detail {

// Starts `program` (argv[0] its path) with `arguments`, standard input from
// /dev/null, through process::spawn; reads standard output and standard
// error until both end, then waits for it. Both are decoded as UTF-8 with
// invalid sequences replaced. The system's text when it can't be started.
std::expected<ChildRun, std::string> run_child(const std::string& program, std::span<const std::string> arguments);

// The text cut into lines at CR, LF and CRLF.
std::vector<std::string_view> lines(std::string_view text);
// Without blanks, tabs, line ends, vertical tabs and form feeds at either
// end.
std::string_view trim(std::string_view text);

}  // namespace brevant_app::setup::detail
