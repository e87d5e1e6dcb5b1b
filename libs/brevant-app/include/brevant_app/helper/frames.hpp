// The app's writer and reader of helper frames: one kind byte, then parts,
// each a 4-byte big-endian length and its bytes, up to the end. The layout
// and its limits are the helper's own (relvo_mac::frames); this is the
// app's face of them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "crypto/bytes.hpp"

namespace brevant_app::helper::frames {

// The reader's one error; it says nothing more.
struct Malformed {
    bool operator==(const Malformed&) const = default;
};

struct Frame {
    std::uint8_t kind = 0;
    // Views into the bytes that were read: copy what outlives them.
    std::vector<crypto::ByteView> parts;
};

// The frame's bytes. Nothing for a frame above 1,048,576 bytes, the most
// the helper takes: such a frame is never sent.
std::optional<crypto::Bytes> frame(std::uint8_t kind, std::span<const crypto::ByteView> parts);

// The kind and parts of a frame whose parts fill it exactly.
std::expected<Frame, Malformed> read(crypto::ByteView data);

// Writes one message on a stream socket: the body's length as 4 bytes
// big-endian, then the body, with no copy of it made (it may hold
// secrets). False when a write failed (a peer that went away included;
// it raises no signal).
bool write_message(int fd, crypto::ByteView body);

}  // namespace brevant_app::helper::frames
