// What a person must never be shown raw of a text that another party chose
// (a program's path, a device's name, a caller's words), wherever it is
// written: on screen, in the helper's log, in an error message. A control
// character or a line separator starts a line of its own ("relvo-helper:
// answered a request"); a bidirectional control or isolate turns the text
// around it ("/tmp/\u202Ehs.xif" reads as "/tmp/fix.sh"); a zero-width or
// other invisible character makes two texts look alike. Each writer shows
// such a character in a way of its own (an escape in the log and in error
// messages, a mark on screen); this is the one list of what counts.
#pragma once

#include <cstddef>
#include <string_view>

namespace crypto {

// Whether `c` is one a reader must not see raw: the controls (Cc: C0, DEL,
// C1), the line and paragraph separators (U+2028, U+2029), the format
// characters (Cf: the bidirectional marks, embeddings, overrides and
// isolates U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069, U+061C; the
// zero-width characters U+200B to U+200D, U+2060 to U+2064, U+FEFF;
// U+00AD, the tag characters and the rest), every other default-ignorable
// code point (the variation selectors, U+034F, U+17B4, U+17B5, the Hangul
// fillers U+115F, U+1160, U+3164 and U+FFA0, U+E0000 to U+E0FFF and the
// rest), and two that fonts draw as nothing: U+2800, the braille blank,
// and U+FFFC, the object replacement character. The spaces (Zs) are not
// among them: each shows as room a reader can see.
bool unseen(char32_t c) noexcept;

// The length of the valid UTF-8 sequence that begins at text[at] (no
// overlong form, no surrogate, nothing above U+10FFFF), or 0 when the byte
// there begins none.
std::size_t utf8_sequence(std::string_view text, std::size_t at) noexcept;

// The code point of one whole valid sequence.
char32_t code_point(std::string_view one) noexcept;

// Whether `text` holds a character that is unseen() or a byte that begins
// no valid UTF-8 sequence (which a reader's terminal or viewer may take
// for anything).
bool has_unseen(std::string_view text) noexcept;

}  // namespace crypto
