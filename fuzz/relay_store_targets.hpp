// What the fuzzer of the relay store's row reader checks, shared with the
// relay's test that replays its corpus. The input is three length bytes (of
// the room id, the output key and the maker's address), those three fields,
// and the frame. A row the reader takes names the room its frame makes, in
// the group of its output key, and its frame reads back the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/cursor.hpp"
#include "relvo_relay/store.hpp"

namespace brevant_fuzz {

struct StoredRow {
    crypto::ByteView id, output_key, maker, frame;
};

inline std::optional<StoredRow> split_stored_row(crypto::ByteView input) {
    crypto::ByteReader r(input);
    auto id_size = r.u8();
    auto key_size = r.u8();
    auto maker_size = r.u8();
    if (!id_size || !key_size || !maker_size) return std::nullopt;
    auto id = r.take(*id_size);
    auto key = r.take(*key_size);
    auto maker = r.take(*maker_size);
    if (!id || !key || !maker) return std::nullopt;
    return StoredRow{*id, *key, *maker, r.rest()};
}

inline std::optional<std::string> check_relay_store_rows(const std::uint8_t* data, std::size_t size) {
    namespace f = relvo_relay::frames;
    const auto row = split_stored_row(crypto::ByteView(data, size));
    if (!row) return std::nullopt;
    const auto room = relvo_relay::read_stored_room(row->id, row->output_key, row->frame, row->maker);
    if (!room) return std::nullopt;
    if (f::room_id(room->output_key, room->room_key) != room->id) return "a room under another room's id";
    const crypto::Bytes frame(row->frame.begin(), row->frame.end());
    if (auto init = f::read_room_init(frame)) {
        if (f::write(*init) != frame || init->room_key != room->room_key || room->position != 0) return "an init row";
    } else if (auto mv = f::read_move(frame)) {
        if (f::write(*mv) != frame || mv->to != room->room_key || room->position != mv->epoch) return "a move row";
    } else {
        return "a row whose frame is neither an init nor a move";
    }
    if (!std::equal(row->id.begin(), row->id.end(), room->id.begin()) ||
        !std::equal(row->maker.begin(), row->maker.end(), room->maker.begin())) {
        return "a row read as another";
    }
    return std::nullopt;
}

}  // namespace brevant_fuzz
