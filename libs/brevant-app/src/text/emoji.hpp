// What a colour emoji font draws as one picture.
//
// Each colour emoji costs its font a decode at every measure and draw, so
// the display mapping (printable.hpp) keeps only the first few pictures of
// a text. It counts what the colour font draws, as the font draws it: a
// flag of two regional indicators, a base with its skin tone, a keycap
// sequence, a character with U+FE0F, a tag sequence, each is one picture;
// a check mark or a star that a text face draws is none.
#pragma once

#include <cstddef>
#include <span>

namespace brevant_app::text::emoji {

// How many characters of `text`, from `at`, the colour font draws as one
// picture; 0 when no picture begins there. A picture is one of:
// - a character drawn in colour on its own: one whose default presentation
//   is emoji (Unicode's Emoji_Presentation: 😀, a lone regional indicator,
//   a lone skin tone), or an emoji of text presentation that none of the
//   app's text faces draws (🌡, ⛰), or another character only the colour
//   font has (the keycap mark U+20E3 on its own, its private-use glyphs);
// - a pair of regional indicators (a flag), counted from the start of
//   their run;
// - an Emoji_Modifier_Base with an Emoji_Modifier after it;
// - 0-9, # or * with U+FE0F, U+20E3 or both, in that order (a keycap);
// - any other Emoji character with U+FE0F after it (✔️, ☺️);
// and any of these but a flag and a keycap may carry a tag sequence
// (U+E0020-E007E, then U+E007F) after it, as England's flag does.
// A zero-width joiner ends a picture: the mapping shows it as U+FFFD, so
// the pieces of a joined sequence draw apart.
std::size_t picture(std::span<const char32_t> text, std::size_t at) noexcept;

}  // namespace brevant_app::text::emoji
