#include "relvo_mac/trace/trace.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "relvo_core/protocol/frame.hpp"

namespace relvo_mac::trace {

namespace {

// The file, opened once: -1 when tracing is off. Never closed; marks may
// come from detached threads up to the process's end.
int trace_fd() noexcept {
    static const int fd = [] {
        // secure_getenv: a set-id program that links this never takes a file from
        // its caller's environment.
        const char* path = ::secure_getenv("RELVO_READ_TRACE");
        if (path == nullptr || *path == '\0') return -1;
        return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }();
    return fd;
}

void write_mark(std::string_view stage, const std::uint64_t* number) noexcept {
    const int fd = trace_fd();
    if (fd < 0) return;
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[256];
    const int n =
        number
            ? std::snprintf(line, sizeof line, "%lld.%09ld %s %ld %.*s %llu\n",
                            static_cast<long long>(ts.tv_sec), ts.tv_nsec,
                            program_invocation_short_name, static_cast<long>(::syscall(SYS_gettid)),
                            static_cast<int>(stage.size()), stage.data(),
                            static_cast<unsigned long long>(*number))
            : std::snprintf(line, sizeof line, "%lld.%09ld %s %ld %.*s\n",
                            static_cast<long long>(ts.tv_sec), ts.tv_nsec,
                            program_invocation_short_name, static_cast<long>(::syscall(SYS_gettid)),
                            static_cast<int>(stage.size()), stage.data());
    if (n <= 0) return;
    // One write a line: appends of this size don't interleave.
    (void)!::write(fd, line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}

}  // namespace

bool on() noexcept {
    return trace_fd() >= 0;
}

void mark(std::string_view stage) noexcept {
    write_mark(stage, nullptr);
}

void mark(std::string_view stage, std::uint64_t number) noexcept {
    write_mark(stage, &number);
}

unsigned frame_kind(const std::uint8_t* data, std::size_t size) noexcept {
    if (!on()) return 0;
    const auto outer =
        relvo_core::protocol::Outer::parse({data, size}, relvo_core::protocol::kLargeFrameCap);
    if (!outer) return 0;
    const auto decoded = relvo_core::protocol::decode(outer->envelope);
    if (!decoded) return 0;
    return static_cast<unsigned>(decoded->kind);
}

}  // namespace relvo_mac::trace
