// What the fuzzer of the room readers checks (the relay's answer texts,
// room moves and notices), shared with the test that replays its corpus.
// The first byte picks the reader; the rest is its input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "relvo_core/moves/moves.hpp"
#include "relvo_core/notice/notice.hpp"
#include "relvo_core/rooms/answer.hpp"
#include "relvo_core/wire/wire.hpp"

namespace brevant_fuzz {

// Registered only for the one text, and the prefixes decide the rest.
inline std::optional<std::string> check_answer(crypto::ByteView in) {
    using Kind = relvo_core::rooms::Answer::Kind;
    const auto kind = relvo_core::rooms::Answer::read(in);
    const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
    // The comparison runs both ways: this exact text must give Registered, and no other text may,
    // so the same text with one more byte has to give another kind.
    if ((kind == Kind::Registered) != (text == "OK:registered"))
        return "answer: registered for another text";
    // Checked one way only: a text with this prefix that gets another kind isn't reported here.
    if (kind == Kind::RoomAuthFailed && !text.starts_with("ERR:room auth failed: "))
        return "answer: room auth failure without its prefix";
    if (kind == Kind::CannotResolve && !text.starts_with("ERR:cannot resolve group for "))
        return "answer: cannot resolve without its prefix";
    // Unreadable passes with any text. Empty input starts with neither prefix, so it has to come
    // back Unreadable.
    if (kind != Kind::Unreadable && !text.starts_with("OK:") && !text.starts_with("ERR:"))
        return "answer: read a text the relay doesn't begin so";
    return std::nullopt;
}

inline std::optional<std::string> check_move(crypto::ByteView in) {
    auto move = relvo_core::moves::Move::from_bytes(in);
    if (!move) return std::nullopt;
    const auto out = move->to_bytes();
    // The comparison is with the whole input, so a reader that accepted and dropped trailing bytes
    // would be caught here.
    if (!std::ranges::equal(out, in)) return "move: read then written differs";
    const auto band = move->sideband();
    if (band[0] != 0xff || band[1] != 0x03 || !std::equal(out.begin(), out.end(), band.begin() + 2))
        return "move: side-band form isn't FF 03 and the move";
    return std::nullopt;
}

inline std::optional<std::string> check_notice(crypto::ByteView in) {
    relvo_core::wire::Reader r(in);
    auto notice = relvo_core::notice::Notice::read(r);
    // Input counts as a notice only if the reader also finishes, since the write-back below is
    // compared with all of it.
    if (!notice || !r.finish()) return std::nullopt;
    if (notice->item.body.size() > 32) return "notice: body over its cap read";
    if (!std::ranges::equal(notice->to_bytes(), in)) return "notice: read then written differs";
    return std::nullopt;
}

inline std::optional<std::string> check_rooms(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return std::nullopt;
    // The size check above keeps size - 1 from wrapping; a single byte still runs its reader, on
    // empty input.
    const crypto::ByteView in(data + 1, size - 1);
    // First byte 7 gives 1, a move; 255 gives 0, an answer. Changing the divisor or the cases
    // would send saved corpus inputs to other readers.
    switch (data[0] % 3) {
        case 0:
            return check_answer(in);
        case 1:
            return check_move(in);
        default:
            return check_notice(in);
    }
}

}  // namespace brevant_fuzz
