/*
 * Writes and reads the links that carry a kind and a room, and turns a list of small numbers into
 * emoji for people to compare. link and parse both take the kind's word from wire_name, so the two
 * directions can't drift apart. The emoji half shares no state with the links: emoji looks its
 * indices up in the fixed table that emoji_table returns.
 */
#include "relvo_core/device/codes/codes.hpp"

#include <algorithm>

namespace relvo_core::device::codes {

namespace {

constexpr std::string_view kScheme = "brevant://";
constexpr std::string_view kSeparator = "?room=";
constexpr std::string_view kHexDigits = "0123456789abcdef";

Error not_a_code() {
    return Error::malformed("not a Brevant code");
}

// The value of a lowercase hexadecimal digit, or none.
std::optional<std::uint8_t> nibble(char c) {
    const auto at = kHexDigits.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    return static_cast<std::uint8_t>(at);
}

}  // namespace

// A value outside the enum comes out as "pair".
std::string_view wire_name(CodeKind kind) noexcept {
    switch (kind) {
        case CodeKind::Pair:
            return "pair";
        case CodeKind::Join:
            return "join";
        case CodeKind::Deliver:
            return "deliver";
    }
    return "pair";
}

// parse takes lowercase digits only, so reading a link back depends on to_hex writing lowercase.
std::string Code::link() const {
    std::string out(kScheme);
    out += wire_name(kind);
    out += kSeparator;
    out += crypto::to_hex(room);
    return out;
}

// Takes exactly the form link() writes: no other case, no surrounding spaces and nothing after the
// room. Every refusal gives the same error.
Result<Code> Code::parse(std::string_view text) {
    if (!text.starts_with(kScheme)) return fail(not_a_code());
    const auto rest = text.substr(kScheme.size());
    // The first separator splits; a second one stays in the room text, which
    // then can't be 32 digits.
    const auto at = rest.find(kSeparator);
    if (at == std::string_view::npos) return fail(not_a_code());
    const auto word = rest.substr(0, at);
    const auto digits = rest.substr(at + kSeparator.size());

    Code code;
    if (word == wire_name(CodeKind::Pair))
        code.kind = CodeKind::Pair;
    else if (word == wire_name(CodeKind::Join))
        code.kind = CodeKind::Join;
    else if (word == wire_name(CodeKind::Deliver))
        code.kind = CodeKind::Deliver;
    else
        return fail(not_a_code());

    // The length is checked first, so the loop can index two digits for each byte without running
    // past the end.
    if (digits.size() != 2 * code.room.size()) return fail(not_a_code());
    for (std::size_t i = 0; i < code.room.size(); ++i) {
        const auto high = nibble(digits[2 * i]);
        const auto low = nibble(digits[2 * i + 1]);
        if (!high || !low) return fail(not_a_code());
        // The first digit is the high half: "a7" gives 10 and 7, so 10 * 16 + 7 = 167.
        code.room[i] = static_cast<std::uint8_t>((*high << 4) | *low);
    }
    return code;
}

// An index means its position here, so moving or replacing an entry changes what a given code
// shows, and two devices with different tables would show different emoji for equal indices.
// Entries ending in U+FE0F ask for the emoji form of a character that also has a plain text form;
// dropping it can change how they are drawn.
const std::array<std::string_view, kEmojiCount>& emoji_table() noexcept {
    // Written as code points so that no editor or compiler can normalise an
    // entry: the execution character set is UTF-8.
    // clang-format off
    static constexpr std::array<std::string_view, kEmojiCount> kTable{
        // 0 to 7
        "\U0001F436", "\U0001F431", "\U0001F981", "\U0001F434",
        "\U0001F984", "\U0001F437", "\U0001F418", "\U0001F430",
        // 8 to 15
        "\U0001F43C", "\U0001F414", "\U0001F427", "\U0001F422",
        "\U0001F41F", "\U0001F419", "\U0001F98B", "\U0001F337",
        // 16 to 23
        "\U0001F333", "\U0001F335", "\U0001F344", "\U0001F30F",
        "\U0001F319", "\u2601\uFE0F", "\U0001F525", "\U0001F34C",
        // 24 to 31
        "\U0001F34E", "\U0001F353", "\U0001F33D", "\U0001F355",
        "\U0001F382", "\u2764\uFE0F", "\U0001F600", "\U0001F916",
        // 32 to 39
        "\U0001F3A9", "\U0001F453", "\U0001F527", "\U0001F385",
        "\U0001F44D", "\u2602\uFE0F", "\u231B", "\u23F0",
        // 40 to 47
        "\U0001F381", "\U0001F4A1", "\U0001F4D5", "\u270F\uFE0F",
        "\U0001F4CE", "\u2702\uFE0F", "\U0001F512", "\U0001F511",
        // 48 to 55
        "\U0001F528", "\u260E\uFE0F", "\U0001F3C1", "\U0001F682",
        "\U0001F6B2", "\u2708\uFE0F", "\U0001F680", "\U0001F3C6",
        // 56 to 63
        "\u26BD", "\U0001F3B8", "\U0001F3BA", "\U0001F514",
        "\u2693", "\U0001F3A7", "\U0001F4C1", "\U0001F4CC",
    };
    // clang-format on
    return kTable;
}

std::optional<EmojiCode> emoji(const std::array<std::uint8_t, kCodeLength>& indices) {
    // All indices are checked before the first lookup, because the array's operator[] checks no
    // bounds. One index too high refuses the whole code rather than leaving a gap in it.
    if (std::ranges::any_of(indices, [](std::uint8_t i) { return i >= kEmojiCount; }))
        return std::nullopt;
    EmojiCode out;
    for (std::size_t i = 0; i < kCodeLength; ++i) out[i] = std::string(emoji_table()[indices[i]]);
    return out;
}

}  // namespace relvo_core::device::codes
