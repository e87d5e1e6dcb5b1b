// One bounds-checked cursor for reading binary formats from outside, and one
// builder for writing them. Every binary reader in the project goes through
// ByteReader: no index arithmetic on outside bytes anywhere else.
//
// A read that cannot be satisfied gives none and leaves the cursor where it
// was, so a caller can report the failure at the field it was reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "crypto/bytes.hpp"

namespace crypto {

class ByteReader {
public:
    explicit ByteReader(ByteView input) noexcept : in_(input) {}

    // The next n bytes, as a view into the input.
    std::optional<ByteView> take(std::size_t n) noexcept {
        if (n > remaining()) return std::nullopt;
        ByteView out = in_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    // The next N bytes, copied.
    template <std::size_t N>
    std::optional<ByteArray<N>> array() noexcept {
        auto b = take(N);
        if (!b) return std::nullopt;
        ByteArray<N> out{};
        for (std::size_t i = 0; i < N; ++i) out[i] = (*b)[i];
        return out;
    }
    std::optional<std::uint8_t> u8() noexcept {
        if (remaining() < 1) return std::nullopt;
        return in_[pos_++];
    }
    std::optional<std::uint16_t> u16_be() noexcept { return big_endian<std::uint16_t>(2); }
    std::optional<std::uint32_t> u32_be() noexcept { return big_endian<std::uint32_t>(4); }
    std::optional<std::uint64_t> u64_be() noexcept { return big_endian<std::uint64_t>(8); }
    // The next byte without consuming it.
    std::optional<std::uint8_t> peek() const noexcept {
        if (remaining() < 1) return std::nullopt;
        return in_[pos_];
    }
    // Everything not yet read; the cursor ends at the end.
    ByteView rest() noexcept {
        ByteView out = in_.subspan(pos_);
        pos_ = in_.size();
        return out;
    }

    std::size_t remaining() const noexcept { return in_.size() - pos_; }
    std::size_t position() const noexcept { return pos_; }
    bool at_end() const noexcept { return pos_ == in_.size(); }

private:
    template <class T>
    std::optional<T> big_endian(std::size_t n) noexcept {
        if (remaining() < n) return std::nullopt;
        T v = 0;
        for (std::size_t i = 0; i < n; ++i) v = static_cast<T>((v << 8) | in_[pos_ + i]);
        pos_ += n;
        return v;
    }

    ByteView in_;
    std::size_t pos_ = 0;
};

// Appends big-endian integers and byte strings to a buffer. Buffer is Bytes
// for public formats, WipingVector where the bytes carry a secret.
template <class Buffer>
class BasicByteWriter {
public:
    BasicByteWriter() = default;
    explicit BasicByteWriter(std::size_t reserve) { buf_.reserve(reserve); }

    BasicByteWriter& u8(std::uint8_t v) {
        buf_.push_back(v);
        return *this;
    }
    BasicByteWriter& u16_be(std::uint16_t v) { return big_endian(v, 2); }
    BasicByteWriter& u32_be(std::uint32_t v) { return big_endian(v, 4); }
    BasicByteWriter& u64_be(std::uint64_t v) { return big_endian(v, 8); }
    BasicByteWriter& bytes(ByteView b) {
        buf_.insert(buf_.end(), b.begin(), b.end());
        return *this;
    }

    std::size_t size() const noexcept { return buf_.size(); }
    const Buffer& buffer() const noexcept { return buf_; }
    ByteView view() const noexcept { return ByteView(buf_.data(), buf_.size()); }
    Buffer take() && { return std::move(buf_); }

private:
    BasicByteWriter& big_endian(std::uint64_t v, std::size_t n) {
        for (std::size_t i = n; i-- > 0;) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }

    Buffer buf_;
};

using ByteWriter = BasicByteWriter<Bytes>;
using SecretByteWriter = BasicByteWriter<WipingVector>;

}  // namespace crypto
