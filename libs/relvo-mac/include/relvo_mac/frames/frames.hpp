// The helper frame, which the helper shares with the app: one kind byte,
// then fields, each a 4-byte big-endian length and its bytes, up to the end
// of the body. A body is at most 1 MiB, kind byte included. On a stream it
// travels behind a 4-byte big-endian length that is never 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_mac/hardening/locked_secret.hpp"
#include "relvo_mac/io/error.hpp"

namespace relvo_mac::frames {

inline constexpr std::size_t kMaxBody = 1 << 20;

// "frame too large" when the body would pass kMaxBody.
io::Result<crypto::Bytes> body(std::uint8_t kind, std::span<const crypto::ByteView> fields);

// The fields after the kind byte, as views into the body; "bad field" when
// the last one does not end exactly at the end of the body. Callers read the
// kind byte themselves.
io::Result<std::vector<crypto::ByteView>> fields(crypto::ByteView body);

// One body from a stream, in a locked buffer of exactly its length: "bad
// frame" for a length word of 0 or above `limit`; the read's error when the
// stream ends early (the buffer is zeroed before it goes).
io::Result<hardening::LockedSecret> read_frame(int stream, std::size_t limit);

io::Result<void> write_frame(int stream, std::uint8_t kind, std::span<const crypto::ByteView> fields);

}  // namespace relvo_mac::frames
