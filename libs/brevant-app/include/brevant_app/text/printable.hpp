// How text that another party chose is written on screen: device names from
// the helper and the group, a read's program, folder and item from an agent,
// op's accounts, the helper's notices, and every sentence, title, row,
// accessible name and confirmation reason built around them.
//
// A line or paragraph separator would let a name write a line of its own
// ("Pat's iPhone" + U+2028 + "It can: approve requests" reads as two rows);
// a bidirectional mark would let "evil\u202Egnp.sh" draw as "evilhs.png";
// a zero-width or otherwise invisible character would let two names draw
// alike. Each such character is drawn as U+FFFD instead, so that it shows.
#pragma once

#include <string>
#include <string_view>

namespace brevant_app::text {

// `text` with each character a reader must not see raw shown as U+FFFD:
// those of crypto::unseen (every control, the line and paragraph
// separators, every format character, every default-ignorable code point,
// U+2800 and U+FFFC, which the app's fonts draw as nothing), the list the
// helper's log and error messages escape too; and each byte that begins no
// valid UTF-8 sequence. The spaces (Zs) stay: each draws room a person can
// see. Of what the colour emoji font draws, the first 8 pictures stay and
// each after them shows as one U+FFFD: each colour emoji costs a decode at
// every layout, and a text of thousands would hold the screen for
// seconds. A picture is what the font draws as one (a flag, a base with
// its skin tone, a keycap, a character with U+FE0F; text/emoji.hpp), and
// is kept or cut whole; a character a text face draws (✓ ★ ➜ ☺) is none.
// Nothing else changes, and U+FFFD stays itself: a text goes through this
// once or twice alike. For showing only: what is stored stays as it came.
std::string printable(std::string_view text);
// The same for one of the pieces of a text mapped piece by piece: the
// pictures shown so far in the text are counted in `pictures`.
std::string printable(std::string_view text, std::size_t& pictures);

// Whether `c` is one that printable() shows as U+FFFD.
bool unprintable(char32_t c) noexcept;

}  // namespace brevant_app::text
