// A text as debug forms and error messages quote it: in double quotes, with
// quotes, backslashes and control characters escaped, so that whatever a peer
// or a caller sent shows up on one line and cannot pass for part of the form
// around it.
#pragma once

#include <string>
#include <string_view>

namespace crypto {

// `"` and `\` get a backslash; newline, carriage return, tab and NUL their
// short escapes (\n, \r, \t, \0); every other character a reader must not
// see raw (crypto::unseen: the other controls, the line and paragraph
// separators, the bidirectional controls and isolates, the zero-width and
// other invisible characters) becomes \u{hex}, and a byte that begins no
// valid UTF-8 sequence \xhh. Everything else is copied as it is.
std::string debug_quoted(std::string_view text);

}  // namespace crypto
