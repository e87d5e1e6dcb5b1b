// Pairing codes and the emoji check. Two devices meet in a relay setup room
// through a code: one shows it as a link (a QR code), the other scans it.
//
//   brevant://<word>?room=<32 lowercase hexadecimal digits>
//
// with the word "pair" (kind 0), "join" (1) or "deliver" (2). Once the two
// devices agree on what they are about to sign, each shows eight emoji drawn
// from its digest and the people compare them. Both devices must show the
// same emoji, so the table is fixed, entry for entry, byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "relvo_core/error.hpp"

namespace relvo_core::device::codes {

enum class CodeKind : std::uint8_t {
    Pair = 0,
    Join = 1,
    Deliver = 2,
};

// The kind's word in a link ("pair", "join", "deliver").
std::string_view wire_name(CodeKind kind) noexcept;

struct Code {
    CodeKind kind = CodeKind::Pair;
    crypto::ByteArray<16> room{};  // the relay setup room's id

    // "brevant://", the kind's word, "?room=", the room in lowercase hex.
    std::string link() const;
    // The code of a link, or Malformed "not a Brevant code" for any text
    // that isn't exactly one (the scheme, the word and the digits are all
    // matched case-sensitively).
    static Result<Code> parse(std::string_view text);

    bool operator==(const Code&) const = default;
};

inline constexpr std::size_t kEmojiCount = 64;
inline constexpr std::size_t kCodeLength = 8;

// The 64 entries, each exactly its code points in UTF-8 (seven of them a
// symbol and the emoji variation selector U+FE0F).
const std::array<std::string_view, kEmojiCount>& emoji_table() noexcept;

using EmojiCode = std::array<std::string, kCodeLength>;

// The table's entries at eight indices, in order (the indices come from the
// fingerprint of a digest: `sas_indices` of the pairing transcript or the
// admission). None when an index is 64 or more, which the fingerprint never
// gives.
std::optional<EmojiCode> emoji(const std::array<std::uint8_t, kCodeLength>& indices);

}  // namespace relvo_core::device::codes
