// Byte strings, secret buffers that wipe themselves, constant-time comparison
// and hex. Every module of the project takes and returns bytes in these shapes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
template <std::size_t N>
using ByteArray = std::array<std::uint8_t, N>;

// Overwrites memory with zeros in a way the compiler may not drop.
void wipe(void* data, std::size_t size) noexcept;
template <class T, std::size_t E>
void wipe(std::span<T, E> s) noexcept {
    wipe(s.data(), s.size_bytes());
}
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& a) noexcept {
    wipe(a.data(), a.size());
}
inline void wipe(Bytes& b) noexcept {
    // The whole allocation, spare capacity included.
    wipe(b.data(), b.capacity());
    b.clear();
}

// Equality whose running time depends only on the lengths.
bool ct_equal(ByteView a, ByteView b) noexcept;

std::string to_hex(ByteView bytes);
// Lower- or upper-case hex of even length; anything else gives nothing.
std::optional<Bytes> from_hex(std::string_view hex);
template <std::size_t N>
std::optional<ByteArray<N>> array_from_hex(std::string_view hex) {
    auto b = from_hex(hex);
    if (!b || b->size() != N) return std::nullopt;
    ByteArray<N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = (*b)[i];
    return out;
}

inline ByteView view(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

namespace detail {
// Test seam: when set, called with each wiped allocation just before it is
// given back, so that a test can observe that nothing secret remained.
using FreeObserver = void (*)(const void* data, std::size_t size);
inline thread_local FreeObserver free_observer = nullptr;
}  // namespace detail

// An allocator that wipes every allocation before giving it back, so that a
// container that grows leaves no stale copy of its contents behind.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        if (detail::free_observer != nullptr) detail::free_observer(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using WipingVector = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// A secret byte string. It owns its buffer, wipes all of it (spare capacity
// included) when destroyed and when its storage moves, and is copied only
// through clone().
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : data_(size, 0) {}
    explicit SecretBytes(ByteView bytes) : data_(bytes.begin(), bytes.end()) {}
    // Takes the bytes and wipes the source vector.
    static SecretBytes take(Bytes& source) {
        SecretBytes s{ByteView(source)};
        wipe(source);
        return s;
    }
    SecretBytes(SecretBytes&& other) noexcept = default;
    SecretBytes& operator=(SecretBytes&& other) noexcept = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() = default;  // the allocator wipes the buffer

    SecretBytes clone() const { return SecretBytes(view()); }

    std::uint8_t* data() noexcept { return data_.data(); }
    const std::uint8_t* data() const noexcept { return data_.data(); }
    std::size_t size() const noexcept { return data_.size(); }
    bool empty() const noexcept { return data_.empty(); }
    ByteView view() const noexcept { return {data_.data(), data_.size()}; }
    std::span<std::uint8_t> span() noexcept { return {data_.data(), data_.size()}; }
    std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

    void append(ByteView bytes) { data_.insert(data_.end(), bytes.begin(), bytes.end()); }
    void push_back(std::uint8_t b) { data_.push_back(b); }
    void reserve(std::size_t n) { data_.reserve(n); }
    void resize(std::size_t n) { data_.resize(n, 0); }
    // Wipes the contents and empties the buffer.
    void clear() noexcept {
        wipe(data_.data(), data_.capacity());
        data_.clear();
    }

    // Constant-time equality.
    bool equals(ByteView other) const noexcept { return ct_equal(view(), other); }

    WipingVector& storage() noexcept { return data_; }

private:
    WipingVector data_;
};

// A fixed-size secret, wiped when destroyed or moved from.
template <std::size_t N>
class SecretArray {
public:
    SecretArray() noexcept { bytes_.fill(0); }
    explicit SecretArray(const ByteArray<N>& bytes) noexcept : bytes_(bytes) {}
    SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_); }
    SecretArray& operator=(SecretArray&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            wipe(other.bytes_);
        }
        return *this;
    }
    SecretArray(const SecretArray&) = delete;
    SecretArray& operator=(const SecretArray&) = delete;
    ~SecretArray() { wipe(bytes_); }

    SecretArray clone() const noexcept { return SecretArray(bytes_); }
    ByteView view() const noexcept { return {bytes_.data(), N}; }
    std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
    const ByteArray<N>& array() const noexcept { return bytes_; }
    ByteArray<N>& array() noexcept { return bytes_; }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return N; }
    bool equals(ByteView other) const noexcept { return ct_equal(view(), other); }

private:
    ByteArray<N> bytes_;
};

// Concatenation helpers for building messages.
inline void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
inline void append_u16_be(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void append_u32_be(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void append_u64_be(Bytes& out, std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

}  // namespace crypto
