// What the systemctl stand-in reads of a unit file's values: command lines
// as systemd splits them, and the numbers of its settings. Every value is
// read whole or refused with the reason; no byte of a unit makes either
// reader crash or read something other than systemd would.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_systemctl {

// A command line as systemd splits it: words between blanks (spaces and
// tabs), double or single quotes around any part of a word, the backslash
// escapes \a \b \f \n \r \t \v \s \\ \" \' and \xHH (two hexadecimal
// digits, not 00), and "%%" and "$$" for '%' and '$'. Anything else is
// refused with the reason, as "ExecStart" would finish it: a lone
// backslash at the end, a \x escape without two hexadecimal digits, a NUL
// byte (raw or escaped), an escape systemd reads and this doesn't (octal,
// \u), any other specifier or variable, a quote that isn't closed.
std::expected<std::vector<std::string>, std::string> command_words(std::string_view line);

// Environment='s assignments: NAME=VALUE words between blanks. Quotes,
// backslashes and specifiers, which systemd would read and this doesn't,
// are refused with the reason, as is a word without a name and '='.
std::expected<std::vector<std::string>, std::string> assignments(std::string_view line);

// A setting's number: nothing but digits of `base` (no sign, no blanks, no
// prefix), at least one, and at most `most`; nothing otherwise.
std::optional<std::uint64_t> number(std::string_view text, int base, std::uint64_t most);

// A size such as LimitMEMLOCK takes: "infinity", or a decimal number with
// an optional K, M or G (powers of 1024) that fits in 64 bits.
std::optional<std::uint64_t> limit_size(std::string_view text);

}  // namespace fake_systemctl
