/*
 * Builds and parses length-prefixed messages: a body is a kind byte followed by fields, each
 * behind a 32-bit big-endian length, and a frame is a body behind its own 32-bit length. Writing
 * goes through the body builder, which enforces the size limit. Reading takes its limit from the
 * caller and returns the raw body in locked memory, which the field parser can then split.
 */
#include "relvo_mac/frames/frames.hpp"

#include <limits>

#include "crypto/cursor.hpp"
#include "relvo_mac/io/fd.hpp"

namespace relvo_mac::frames {

namespace {

constexpr std::string_view kTooLarge = "frame too large";

}  // namespace

io::Result<crypto::Bytes> body(std::uint8_t kind, std::span<const crypto::ByteView> fields) {
    // Starts at 1 for the kind byte: fields of 3 and 5 bytes give 1 + 7 + 9 = 17.
    std::size_t total = 1;
    for (auto f : fields) {
        // Checked field by field, so neither a huge field nor many small
        // ones can wrap the sum.
        if (f.size() > std::numeric_limits<std::uint32_t>::max() || f.size() > kMaxBody)
            return io::fail(io::Error::invalid_data(kTooLarge));
        total += 4 + f.size();
        if (total > kMaxBody) return io::fail(io::Error::invalid_data(kTooLarge));
    }
    crypto::ByteWriter out(total);
    out.u8(kind);
    for (auto f : fields) out.u32_be(static_cast<std::uint32_t>(f.size())).bytes(f);
    return std::move(out).take();
}

// The views returned point into the body, which must outlive them. A kind byte alone gives an
// empty list; an empty body fails.
io::Result<std::vector<crypto::ByteView>> fields(crypto::ByteView body) {
    const auto bad = [] { return io::fail(io::Error::invalid_data("bad field")); };
    crypto::ByteReader in(body);
    if (!in.u8()) return bad();
    std::vector<crypto::ByteView> out;
    while (!in.at_end()) {
        const auto len = in.u32_be();
        if (!len) return bad();
        const auto field = in.take(*len);
        if (!field) return bad();
        out.push_back(*field);
    }
    return out;
}

io::Result<hardening::LockedSecret> read_frame(int stream, std::size_t limit) {
    crypto::ByteArray<4> word{};
    if (auto r = io::read_exact(stream, word); !r) return io::fail(r.error());
    const std::uint32_t n = *crypto::ByteReader(word).u32_be();
    // Checked before the buffer is made, so the peer's number can't reserve more than the limit.
    if (n == 0 || n > limit) return io::fail(io::Error::invalid_data("bad frame"));
    auto buffer = hardening::LockedSecret::create(n);
    if (!buffer) return io::fail(io::Error::os(buffer.error()));
    if (auto r = io::read_exact(stream, buffer->buffer()); !r) return io::fail(r.error());
    buffer->set_len(n);
    return std::move(*buffer);
}

io::Result<void> write_frame(int stream, std::uint8_t kind, std::span<const crypto::ByteView> fields) {
    auto b = body(kind, fields);
    if (!b) return io::fail(b.error());
    // Fields may carry secrets (the setup socket's sign-in): both copies are
    // wiped once written.
    crypto::SecretByteWriter framed(4 + b->size());
    framed.u32_be(static_cast<std::uint32_t>(b->size())).bytes(*b);
    crypto::wipe(*b);
    return io::write_all(stream, framed.view());
}

}  // namespace relvo_mac::frames
