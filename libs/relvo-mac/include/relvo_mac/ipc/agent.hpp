// The agent socket: one request from the asking program (the `op`
// look-alike, or the app's status query), then any number of progress
// replies and exactly one value or refusal from the helper.
//
// request: 4-byte big-endian length (0 to 65536), then UTF-8 text whose
//          arguments are joined by NUL bytes
// reply:   4-byte big-endian length (payload + 1), a kind byte, the payload
//          (at most 65535 bytes)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_mac/hardening/locked_secret.hpp"
#include "relvo_mac/io/error.hpp"

namespace relvo_mac::ipc {

inline constexpr std::size_t kMaxRequest = 65536;
inline constexpr std::size_t kMaxPayload = 65535;

enum class ReplyKind : std::uint8_t { value = 0, refusal = 1, progress = 2 };

// The arguments of a request: "frame too large" for a length word above
// kMaxRequest, before any text is read; the read's error when the
// connection ends early; the UTF-8 error for text that is not UTF-8.
io::Result<std::vector<std::string>> read_request(int connection);

// The request's text split at every NUL, empty pieces kept; no text is no
// arguments at all.
io::Result<std::vector<std::string>> arguments(crypto::ByteView text);

// The request an asking program sends for these arguments.
crypto::Bytes request(const std::vector<std::string>& arguments);

// The whole value reply, built in locked memory; "frame too large" for a
// value of kMaxPayload + 1 bytes or more. Writing it is the caller's.
io::Result<hardening::LockedSecret> value_frame(crypto::ByteView value);

// One progress reply, written whole; "frame too large" for a line longer
// than kMaxPayload.
io::Result<void> write_progress(int connection, std::string_view line);

// The 5 bytes in front of a reply's payload.
crypto::ByteArray<5> reply_header(ReplyKind kind, std::size_t payload_size);

// One reply as the asking program reads it. The payload is held in locked
// memory, since a value is an item's secret.
struct Reply {
    ReplyKind kind;
    hardening::LockedSecret payload;
};
// "bad reply" for a length word of 0 or above kMaxPayload + 1 or an unknown
// kind; the read's error when the connection ends early.
io::Result<Reply> read_reply(int connection);

}  // namespace relvo_mac::ipc
