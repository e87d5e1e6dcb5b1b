// The core's own binary codec, under every record that is not CBOR: heads,
// group records, histories, room lists, notices, catch-up, deliveries, the
// saved state and the group messages. Integers are big-endian; the field
// forms are
//   u8, u32          one or four bytes
//   fixed N          exactly N bytes, no prefix
//   bytes (cap N)    u32 length L, then L bytes; L > N is refused
//   text (cap N)     as bytes, and the bytes must be UTF-8
//   list (C, N)      u32 count K, then K texts (cap N); K > C is refused
// A cap equal to the length or count is accepted.
//
// Both halves sit on the project's one bounds-checked cursor and builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/cursor.hpp"
#include "relvo_core/error.hpp"

namespace relvo_core::wire {

// Appends fields to a growing byte string. No operation fails on a value a
// caller's caps allow; a length or count of 2^32 or more cannot be framed
// and stops the program ("field under 4 GiB", "list under 4 G items").
class Writer {
public:
    Writer() = default;
    explicit Writer(std::size_t reserve) : out_(reserve) {}

    Writer& u8(std::uint8_t v);
    Writer& u32(std::uint32_t v);
    // Eight bytes, big-endian: the times and counters that records carry.
    Writer& u64(std::uint64_t v);
    // The bytes as they are, no length.
    Writer& fixed(crypto::ByteView b);
    // The length as u32, then the bytes.
    Writer& bytes(crypto::ByteView b);
    // The number of items as u32, then each item as by bytes(). Items are
    // byte strings or texts.
    template <std::ranges::sized_range R>
    Writer& list(const R& items) {
        count(std::ranges::size(items));
        for (const auto& item : items) bytes(as_bytes(item));
        return *this;
    }

    std::size_t size() const noexcept { return out_.size(); }
    crypto::ByteView view() const noexcept { return out_.view(); }
    // The finished bytes, whole.
    crypto::Bytes take() && { return std::move(out_).take(); }

private:
    void count(std::size_t n);
    static crypto::ByteView as_bytes(crypto::ByteView b) noexcept { return b; }
    static crypto::ByteView as_bytes(std::string_view s) noexcept { return crypto::view(s); }

    crypto::ByteWriter out_;
};

// A cursor over borrowed bytes that takes fields off the front. Each read
// gives its value or Malformed ("truncated", "field too long", "text is not
// UTF-8", "list too long"); after a failure the position is unspecified and
// the caller abandons the record. Nothing is allocated for a field refused
// before its bytes are copied.
class Reader {
public:
    explicit Reader(crypto::ByteView input) noexcept : in_(input) {}
    // The reader borrows its input: a temporary would be gone before the
    // first read.
    explicit Reader(crypto::Bytes&&) = delete;
    // Passing a reader by value would read a copy and leave the caller's
    // position behind; readers are passed by reference.
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    Result<std::uint8_t> u8();
    Result<std::uint32_t> u32();
    // Eight bytes, big-endian.
    Result<std::uint64_t> u64();
    // Exactly N bytes.
    template <std::size_t N>
    Result<crypto::ByteArray<N>> fixed() {
        auto a = in_.array<N>();
        if (!a) return fail(truncated());
        return *a;
    }
    // The next n bytes, borrowed from the input.
    Result<crypto::ByteView> take(std::size_t n);
    // A u32 length of at most max, then that many bytes, copied.
    Result<crypto::Bytes> bytes(std::size_t max);
    // As bytes(), and the bytes must be UTF-8.
    Result<std::string> text(std::size_t max);
    // A u32 count of at most max_count, then that many texts of at most
    // max_item bytes each. The count is checked before any item is read.
    Result<std::vector<std::string>> list(std::size_t max_count, std::size_t max_item);

    // Every record ends here: bytes left over are Malformed "trailing bytes".
    Result<void> finish() const;

    std::size_t remaining() const noexcept { return in_.remaining(); }
    std::size_t position() const noexcept { return in_.position(); }
    bool at_end() const noexcept { return in_.at_end(); }

private:
    static Error truncated() noexcept { return Error::malformed("truncated"); }
    // The u32 length prefix of a bytes or text field, checked against max.
    Result<std::size_t> length(std::size_t max);

    crypto::ByteReader in_;
};

}  // namespace relvo_core::wire
