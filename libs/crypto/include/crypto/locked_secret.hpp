// Secret bytes held in memory that is locked (never swapped out) and zeroed
// before it is given back: a password, an item's value, a frame read from a
// socket. There is no unlocked fallback: when the memory cannot be locked,
// making the buffer fails with the operating system's error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

#include "crypto/bytes.hpp"

namespace crypto {

class LockedSecret {
public:
    // `size` zeroed, locked bytes with none of them in use yet. The size is
    // fixed for the life of the value, so users size it once from a limit
    // they know in advance and then write into it.
    static std::expected<LockedSecret, std::error_code> create(std::size_t size);

    LockedSecret() noexcept = default;
    LockedSecret(LockedSecret&& other) noexcept;
    LockedSecret& operator=(LockedSecret&& other) noexcept;
    LockedSecret(const LockedSecret&) = delete;
    LockedSecret& operator=(const LockedSecret&) = delete;
    ~LockedSecret();

    // The bytes in use; nothing past them is ever handed out.
    ByteView as_bytes() const noexcept { return {buffer_, len_}; }
    // The whole buffer, for filling it; set_len() then says how much is used.
    std::span<std::uint8_t> buffer() noexcept { return {buffer_, size_}; }
    void set_len(std::size_t len) noexcept { len_ = len <= size_ ? len : size_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t len() const noexcept { return len_; }

private:
    LockedSecret(std::uint8_t* buffer, std::size_t size) noexcept : buffer_(buffer), size_(size) {}
    void release() noexcept;

    std::uint8_t* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::size_t len_ = 0;
};

}  // namespace crypto
