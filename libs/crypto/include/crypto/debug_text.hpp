// A text as debug forms and error messages quote it: in double quotes, with
// quotes, backslashes and control characters escaped, so that whatever a peer
// or a caller sent shows up on one line and cannot pass for part of the form
// around it.
#pragma once

#include <string>
#include <string_view>

namespace crypto {

// `"` and `\` get a backslash; newline, carriage return, tab and NUL their
// short escapes (\n, \r, \t, \0); the other C0 controls, DEL and the C1
// controls (U+0080 to U+009F, as UTF-8) and the line and paragraph
// separators (U+2028, U+2029) become \u{hex}. Everything else is copied as
// it is.
std::string debug_quoted(std::string_view text);

}  // namespace crypto
