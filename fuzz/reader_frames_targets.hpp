// What the reader's fuzzer checks, shared with the test that replays its
// corpus: the bytes the helper's side of the reader socket might send, read
// as one message and as a stream of messages. A message is taken only when
// it is exactly a well-formed details (0x92) or received (0x93) frame: the
// details read back into the very same bytes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brevant_app/helper/frames.hpp"
#include "brevant_app/local/reader.hpp"
#include "crypto/bytes.hpp"

namespace brevant_fuzz {

inline std::optional<std::string> check_reader_message(crypto::ByteView input) {
    namespace reader = brevant_app::local::reader;
    const auto message = reader::read_message(input);
    if (!message) return std::nullopt;
    if (std::holds_alternative<reader::Received>(*message)) {
        if (input.size() != 1 || input[0] != reader::kReceived) return "a received frame with more than its kind";
        return std::nullopt;
    }
    const auto& details = std::get<reader::Details>(*message);
    if (details.op.empty()) return "details without a program";
    crypto::Bytes expiry;
    crypto::append_u64_be(expiry, details.expiry);
    std::vector<crypto::ByteView> parts{crypto::view(details.op), expiry};
    for (const auto& a : details.arguments) {
        if (a.find('\0') != std::string::npos) return "an argument with a NUL byte";
        parts.push_back(crypto::view(a));
    }
    if (details.op.find('\0') != std::string::npos) return "a program with a NUL byte";
    const auto again = brevant_app::helper::frames::frame(reader::kDetails, parts);
    if (!again || !crypto::ct_equal(*again, input)) return "details that don't write back to the input";
    return std::nullopt;
}

inline std::optional<std::string> check_reader_frames(const std::uint8_t* data, std::size_t size) {
    namespace reader = brevant_app::local::reader;
    const crypto::ByteView input(data, size);
    if (auto broken = check_reader_message(input)) return broken;

    // The same bytes as the stream from the helper, through the reader's own
    // receive: each message it takes is one a body check accepts.
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
    // Within what a pipe holds, so that the write never waits.
    const std::size_t n = std::min<std::size_t>(size, 60000);
    const bool written = n == 0 || ::write(p[1], data, n) == static_cast<ssize_t>(n);
    ::close(p[1]);
    std::size_t taken = 0;
    while (written && reader::receive(p[0])) {
        if (++taken > n / 5) {
            ::close(p[0]);
            return "more messages than the stream holds";
        }
    }
    ::close(p[0]);
    return std::nullopt;
}

}  // namespace brevant_fuzz
