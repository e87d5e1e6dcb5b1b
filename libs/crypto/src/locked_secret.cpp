#include "crypto/locked_secret.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace crypto {

namespace {

// Each buffer gets whole pages of its own. Memory locks do not stack: one
// munlock unlocks every page it touches, so two buffers sharing a page would
// leave the survivor swappable once the other is dropped.
std::size_t mapped_size(std::size_t size) noexcept {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

}  // namespace

std::expected<LockedSecret, std::error_code> LockedSecret::create(std::size_t size) {
    if (size == 0) return LockedSecret{};
    if (size > SIZE_MAX / 2) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    // Anonymous mappings come filled with zeros.
    void* p = mmap(nullptr, mapped_size(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return std::unexpected(std::error_code(errno, std::system_category()));
    if (mlock(p, size) != 0) {
        const int err = errno;
        munmap(p, mapped_size(size));
        return std::unexpected(std::error_code(err, std::system_category()));
    }
    return LockedSecret(static_cast<std::uint8_t*>(p), size);
}

LockedSecret::LockedSecret(LockedSecret&& other) noexcept
    : buffer_(std::exchange(other.buffer_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      len_(std::exchange(other.len_, 0)) {}

LockedSecret& LockedSecret::operator=(LockedSecret&& other) noexcept {
    if (this != &other) {
        release();
        buffer_ = std::exchange(other.buffer_, nullptr);
        size_ = std::exchange(other.size_, 0);
        len_ = std::exchange(other.len_, 0);
    }
    return *this;
}

LockedSecret::~LockedSecret() { release(); }

void LockedSecret::release() noexcept {
    if (buffer_ == nullptr) return;
    // All of it, not only the bytes in use: the tail may hold stale secret
    // bytes from a longer fill.
    wipe(buffer_, size_);
    if (detail::free_observer != nullptr) detail::free_observer(buffer_, size_);
    munlock(buffer_, size_);
    munmap(buffer_, mapped_size(size_));
    buffer_ = nullptr;
    size_ = 0;
    len_ = 0;
}

}  // namespace crypto
