// The reader program's side of a read settled at this Mac. Started by the
// app with a one-time token on its standard input, it claims the read from
// the helper's reader service with it, runs the `op` the helper names as
// the person (without the app's group), hands what `op` wrote back and ends.
//
// Reader service messages, each a 4-byte big-endian length and a helper
// frame:
//   0x20 reader -> helper  the token (32 bytes)
//   0x92 helper -> reader  the op path, the expiry (8 bytes, big-endian Unix
//                          seconds), then op's arguments
//   0x21 reader -> helper  the value: exactly what op wrote
//   0x22 reader -> helper  no parts: the reader gives the read up
//   0x93 helper -> reader  no parts: the value or the give-up was received
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brevant_app/helper/frames.hpp"
#include "brevant_app/helper/trust.hpp"
#include "crypto/bytes.hpp"

namespace brevant_app::local::reader {

inline constexpr std::uint8_t kClaim = 0x20;
inline constexpr std::uint8_t kValue = 0x21;
inline constexpr std::uint8_t kGiveUp = 0x22;
inline constexpr std::uint8_t kDetails = 0x92;
inline constexpr std::uint8_t kReceived = 0x93;
// The most a value may hold: it travels on to the agent in one reply.
inline constexpr std::size_t kMaxValue = 65472;
// The most a message from the helper may hold.
inline constexpr std::size_t kMaxMessage = 1 << 20;

// Run this `op` with these arguments, and hand its output over by `expiry`.
struct Details {
    std::string op;
    std::uint64_t expiry = 0;
    std::vector<std::string> arguments;
    bool operator==(const Details&) const = default;
};
struct Received {
    bool operator==(const Received&) const = default;
};
using Message = std::variant<Details, Received>;

// One message body from the helper. A path or argument with a NUL byte
// could not reach `op` as written, so it is malformed too.
std::expected<Message, helper::frames::Malformed> read_message(crypto::ByteView body);

// The next message on the stream; Malformed also when the stream ends or a
// length is 0 or above kMaxMessage.
std::expected<Message, helper::frames::Malformed> receive(int stream);

// Where the reader finds the helper.
struct Setup {
    std::string service;
    std::optional<helper::HelperRequirement> requirement;
};

// The whole reader: the token from `token_stream`, then the claim, `op`,
// the hand-over. Its exit status: 0 once the helper received the value or
// the give-up, 1 otherwise.
int run(int token_stream, const Setup& setup);

}  // namespace brevant_app::local::reader
