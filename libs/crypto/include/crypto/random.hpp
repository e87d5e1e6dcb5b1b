// Random sources. Everything that draws randomness takes a RandomSource so
// that tests can replay a fixed draw order; production code uses os_random().
#pragma once

#include <cstdint>
#include <span>

#include "crypto/bytes.hpp"

namespace crypto {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual void fill(std::span<std::uint8_t> out) = 0;

    template <std::size_t N>
    ByteArray<N> array() {
        ByteArray<N> a{};
        fill(a);
        return a;
    }
};

// The operating system's source (getrandom). Aborts if the kernel cannot
// provide randomness: continuing without it would be unsafe.
class OsRandom final : public RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override;
};

// The process-wide OS source.
RandomSource& os_random();

// A deterministic stream for tests: SHA-256(seed || counter) blocks, or, when
// built from a script, exactly the given bytes in order (then SHA-256 blocks).
class DeterministicRandom final : public RandomSource {
public:
    explicit DeterministicRandom(std::uint64_t seed);
    explicit DeterministicRandom(ByteView seed);
    // Returns the scripted bytes first, in order.
    static DeterministicRandom scripted(ByteView script, std::uint64_t seed = 0);
    void fill(std::span<std::uint8_t> out) override;

private:
    Bytes seed_;
    Bytes script_;
    std::size_t script_pos_ = 0;
    std::uint64_t counter_ = 0;
    ByteArray<32> block_{};
    std::size_t block_pos_ = 32;
};

}  // namespace crypto
