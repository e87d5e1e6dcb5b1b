// Text as the app draws it: the one kind of text the app's widgets take.
//
// A `Shown` is made only by the display mapping (text::printable) or from a
// literal written in the app's own source, and grows only by joining two
// `Shown`s, so whatever a widget draws has been through the mapping: a new
// place that shows text from outside can't skip it, since it has no other
// way to make the text its widget takes.
//
// What another party chose is laid out on its own: `field()` puts one
// value (a device's name, a folder) in a left-to-right directional isolate,
// and `path()` does so for each component of a path or item reference, so
// that letters of another direction reorder nothing outside their own
// component ("op://Private/بنك/حساب" can't swap its vault and item). Inside
// a component that holds anything written right to left, a run of digits
// is isolated as well: a number keeps its place beside a right-to-left
// word, so "بنك 2024" and "2024 بنك" draw apart. Elsewhere digits go
// unisolated, since nothing could move them: each isolate is a run the
// shaper lays out on its own.
//
// A name in a sentence (a device, a program, a folder, an item) sits
// between quotation marks as well as in its isolate, the marks outside
// it: isolates draw as nothing, and "Replace a with b?" about a device
// named "a with b" would draw like the sentence about two devices. A value
// alone in its row is not quoted: nothing else shares its text.
// Between the marks, each quotation mark of the name's own, and each
// character drawn like one (″, ❞, ＂, ’), shows as U+FFFD, as the
// mapping shows what draws as nothing: a device named
// "a” and keep “b" can't close its marks and go on with the sentence.
// Only a single apostrophe (' ’ ʼ) between two letters stays, as in
// "Kim’s iPhone": a mark inside a word closes nothing.
// The isolates are the only characters the mapping would have shown as
// U+FFFD that a `Shown` holds, and the app puts them there itself.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevant_app::text {

class Shown {
public:
    Shown() = default;
    // The app's own words, written in its source.
    template <std::size_t N>
    consteval Shown(const char (&words)[N]) : words_(words, N - 1) {}

    // The text as UTF-8, isolates included.
    std::string_view utf8() const noexcept {
        return owned_.empty() ? words_ : std::string_view(owned_.data(), owned_.size());
    }
    bool empty() const noexcept { return utf8().empty(); }

    Shown& operator+=(const Shown& more);
    friend Shown operator+(Shown a, const Shown& b) { return a += b; }
    friend bool operator==(const Shown& a, const Shown& b) noexcept { return a.utf8() == b.utf8(); }

private:
    friend Shown shown(std::string_view outside);
    friend Shown field(std::string_view outside);
    friend Shown path(std::string_view outside);
    friend Shown name(std::string_view outside);
    friend Shown quoted(const Shown& value);
    friend Shown reason(std::string_view said);
    friend Shown lines(std::string_view outside);
    explicit Shown(std::string_view mapped) : owned_(mapped.begin(), mapped.end()) {}

    // A literal of the app's, or what the mapping made (a vector, not a
    // string: an empty one holds no pointer into itself, so a literal's
    // Shown can be made while compiling).
    std::string_view words_;
    std::vector<char> owned_;
};

// Any text, through the mapping: for running text that another party's
// words may be part of (a notice, installer output, PAM's messages), and
// for the app's own words made at run time.
Shown shown(std::string_view outside);
// One value another party chose, mapped and isolated.
Shown field(std::string_view outside);
// One value another party chose, named in a sentence: mapped, its
// quotation marks shown as U+FFFD, isolated and between quotation marks.
Shown name(std::string_view outside);
// A value laid out already (a path, a program's name) named in a
// sentence: its quotation marks shown as U+FFFD, in one isolate more,
// around its own, and between quotation marks. The outer isolate keeps the value one part of the sentence,
// which a confirmation's reason shortens as a whole.
Shown quoted(const Shown& value);
// A path or an item reference ("op://vault/item/field"), mapped, each
// component between slashes isolated on its own.
Shown path(std::string_view outside);
// Lines of output another program wrote (the installer's, pkexec's): each
// line mapped, the lines kept apart by the line feeds that parted them.
// A line feed is the one break kept: it breaks the line wherever the text
// goes (the page, the clipboard, a terminal), so what is drawn and what is
// copied read alike; every other break (U+2028, U+2029, a carriage
// return) shows as U+FFFD.
Shown lines(std::string_view outside);
// A confirmation's reason as it crossed PAM: a `Shown`'s UTF-8 from the
// app's own models. Mapped again whole, except for the isolates, which are
// kept where they open and close in pairs as `Shown` writes them; any other
// isolate character shows as U+FFFD like the rest.
Shown reason(std::string_view said);

// `parts` with `between` between each two.
Shown join(std::span<const Shown> parts, const Shown& between);

}  // namespace brevant_app::text
