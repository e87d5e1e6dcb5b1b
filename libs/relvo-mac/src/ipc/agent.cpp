/*
 * Frames the messages exchanged over a connection, each led by a four-byte big-endian length. A
 * request carries its arguments as UTF-8 text joined by zero bytes, while a reply carries one kind
 * byte and then its payload. Both readers check the length against a limit before they allocate.
 * Reply payloads that hold a value, and those read back, sit in LockedSecret buffers.
 */
#include "relvo_mac/ipc/agent.hpp"

#include <algorithm>
#include <utility>

#include "crypto/cursor.hpp"
#include "pelu_types/cbor/io.hpp"
#include "relvo_mac/io/fd.hpp"

namespace relvo_mac::ipc {

namespace {

constexpr std::string_view kTooLarge = "frame too large";

io::Result<std::uint32_t> read_length(int connection) {
    crypto::ByteArray<4> word{};
    if (auto r = io::read_exact(connection, word); !r) return io::fail(r.error());
    return *crypto::ByteReader(word).u32_be();
}

}  // namespace

io::Result<std::vector<std::string>> read_request(int connection) {
    const auto n = read_length(connection);
    if (!n) return io::fail(n.error());
    // The length comes from the peer, so it is bounded before a buffer of that size is made.
    if (*n > kMaxRequest) return io::fail(io::Error::invalid_data(kTooLarge));
    crypto::Bytes text(*n);
    if (auto r = io::read_exact(connection, text); !r) return io::fail(r.error());
    return arguments(text);
}

io::Result<std::vector<std::string>> arguments(crypto::ByteView text) {
    if (auto at = pelu_types::cbor::text::first_invalid_utf8(text))
        return io::fail(io::Error::invalid_data("invalid utf-8 sequence from index " + std::to_string(*at)));
    std::vector<std::string> out;
    // Empty text means no arguments, not one empty argument.
    if (text.empty()) return out;
    crypto::ByteReader in(text);
    std::string piece;
    while (const auto b = in.u8()) {
        if (*b == 0) {
            out.push_back(std::move(piece));
            piece.clear();
        } else {
            piece.push_back(static_cast<char>(*b));
        }
    }
    // Zero bytes separate and don't terminate, so the last piece is added here: "a", 0, "b" gives
    // two arguments, and "a", 0 gives "a" and an empty one.
    out.push_back(std::move(piece));
    return out;
}

crypto::Bytes request(const std::vector<std::string>& arguments) {
    crypto::Bytes text;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) text.push_back(0);
        crypto::append(text, crypto::view(arguments[i]));
    }
    crypto::ByteWriter out(4 + text.size());
    out.u32_be(static_cast<std::uint32_t>(text.size())).bytes(text);
    return std::move(out).take();
}

crypto::ByteArray<5> reply_header(ReplyKind kind, std::size_t payload_size) {
    // The length counts the kind byte too: a payload of 3 bytes is announced as 4, and the frame
    // takes 8 bytes in all.
    const auto n = static_cast<std::uint32_t>(payload_size + 1);
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(kind)};
}

io::Result<hardening::LockedSecret> value_frame(crypto::ByteView value) {
    if (value.size() > kMaxPayload) return io::fail(io::Error::invalid_data(kTooLarge));
    // Header and value are built together in the locked buffer, so framing makes no copy of the
    // value in ordinary memory.
    auto frame = hardening::LockedSecret::create(5 + value.size());
    if (!frame) return io::fail(io::Error::os(frame.error()));
    const auto header = reply_header(ReplyKind::value, value.size());
    auto out = frame->buffer();
    std::ranges::copy(header, out.begin());
    std::ranges::copy(value, out.begin() + 5);
    frame->set_len(out.size());
    return std::move(*frame);
}

io::Result<void> write_progress(int connection, std::string_view line) {
    if (line.size() > kMaxPayload) return io::fail(io::Error::invalid_data(kTooLarge));
    crypto::ByteWriter out(5 + line.size());
    out.bytes(reply_header(ReplyKind::progress, line.size())).bytes(crypto::view(line));
    return io::write_all(connection, out.view());
}

io::Result<Reply> read_reply(int connection) {
    const auto n = read_length(connection);
    if (!n) return io::fail(n.error());
    const auto bad = [] { return io::fail(io::Error::invalid_data("bad reply")); };
    // A reply has at least its kind byte; a zero length let through would wrap around in the *n -
    // 1 below.
    if (*n == 0 || *n > kMaxPayload + 1) return bad();
    std::uint8_t kind = 0;
    if (auto r = io::read_exact(connection, {&kind, 1}); !r) return io::fail(r.error());
    // The byte is checked against the highest kind accepted before it is cast to ReplyKind.
    if (kind > static_cast<std::uint8_t>(ReplyKind::progress)) return bad();
    auto payload = hardening::LockedSecret::create(*n - 1);
    if (!payload) return io::fail(io::Error::os(payload.error()));
    if (auto r = io::read_exact(connection, payload->buffer()); !r) return io::fail(r.error());
    payload->set_len(*n - 1);
    return Reply{static_cast<ReplyKind>(kind), std::move(*payload)};
}

}  // namespace relvo_mac::ipc
