// Shared helpers of the constant-time check programs. Each program marks its
// secrets undefined for valgrind's memcheck, which then reports any branch or
// memory index computed from them; results are marked defined again (they
// are public by design) and compared with a variable-time or independent
// computation, so a run outside valgrind still checks the answers.
#pragma once

// Without valgrind's headers the programs still build (their CTest cases are
// then skipped); the marks become no-ops and only the answers are checked.
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_MAKE_MEM_UNDEFINED(data, size) 0
#define VALGRIND_MAKE_MEM_DEFINED(data, size) 0
#define RUNNING_ON_VALGRIND 0
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <span>
#include <utility>

#include "crypto/random.hpp"

namespace ct {

template <class T>
void secret(T& v) {
    (void)VALGRIND_MAKE_MEM_UNDEFINED(&v, sizeof v);
}
inline void secret_bytes(void* data, std::size_t size) {
    (void)VALGRIND_MAKE_MEM_UNDEFINED(data, size);
}
template <class T>
void public_(T& v) {
    (void)VALGRIND_MAKE_MEM_DEFINED(&v, sizeof v);
}
inline void public_bytes(const void* data, std::size_t size) {
    (void)VALGRIND_MAKE_MEM_DEFINED(data, size);
}

// A copy of a value, marked defined: for checking an answer after the
// operation under test has run.
template <class T>
T public_copy(const T& v) {
    T copy = v;
    public_(copy);
    return copy;
}

// A random source whose output is secret: a fixed stream, each draw marked
// undefined as it is handed out.
class SecretRandom final : public crypto::RandomSource {
public:
    explicit SecretRandom(std::uint64_t seed) : inner_(seed) {}
    void fill(std::span<std::uint8_t> out) override {
        inner_.fill(out);
        secret_bytes(out.data(), out.size());
    }

private:
    crypto::DeterministicRandom inner_;
};

// The value of a set-up step; a failed one stops the program (exit code 2),
// since the checks after it would have nothing to run on.
template <class T, class E>
T must(std::expected<T, E> r) {
    if (!r) {
        std::printf("set-up failed: %s\n", r.error().to_string().c_str());
        std::exit(2);
    }
    return std::move(*r);
}

inline int& failures() {
    static int n = 0;
    return n;
}

inline void check(const char* what, bool ok) {
    std::printf("%-60s %s\n", what, ok ? "ok" : "MISMATCH");
    if (!ok) ++failures();
}

inline void banner(const char* name) {
    std::printf("constant-time check of %s (meaningful under valgrind's memcheck: %s)\n", name,
                RUNNING_ON_VALGRIND ? "yes" : "no, only the answers are checked");
}

inline int finish(const char* name) {
    std::printf("%s: %s\n", name, failures() == 0 ? "all answers agree" : "answers disagree");
    return failures() == 0 ? 0 : 1;
}

}  // namespace ct
