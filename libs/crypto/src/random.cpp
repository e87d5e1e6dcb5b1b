/*
 * Fills buffers from the kernel's getrandom, where a failure aborts so that callers need no error
 * path, or from a reproducible stream. The stream gives out its script first, then SHA-256 blocks
 * of seed and counter.
 */
#include "crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "crypto/sha256.hpp"

namespace crypto {

void OsRandom::fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            // A signal is no failure, and getrandom may also return fewer bytes than asked; done
            // keeps the progress.
            if (errno == EINTR) continue;
            std::fputs("the operating system's random source failed\n", stderr);
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

RandomSource& os_random() {
    static OsRandom source;
    return source;
}

DeterministicRandom::DeterministicRandom(std::uint64_t seed) {
    append_u64_be(seed_, seed);
}

DeterministicRandom::DeterministicRandom(ByteView seed) : seed_(seed.begin(), seed.end()) {}

DeterministicRandom DeterministicRandom::scripted(ByteView script, std::uint64_t seed) {
    DeterministicRandom r(seed);
    r.script_.assign(script.begin(), script.end());
    return r;
}

void DeterministicRandom::fill(std::span<std::uint8_t> out) {
    for (auto& b : out) {
        if (script_pos_ < script_.size()) {
            b = script_[script_pos_++];
            continue;
        }
        // Leftover block bytes serve the next call: without a script, two fills of 16 bytes equal
        // one of 32.
        if (block_pos_ == block_.size()) {
            Sha256 h;
            h.update(seed_);
            Bytes ctr;
            append_u64_be(ctr, counter_++);
            h.update(ctr);
            block_ = h.finalize();
            block_pos_ = 0;
        }
        b = block_[block_pos_++];
    }
}

}  // namespace crypto
