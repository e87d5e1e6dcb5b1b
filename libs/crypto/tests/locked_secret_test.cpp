/*
 * Checks how LockedSecret handles its memory: the whole buffer is zeroed and given back once,
 * moves pass the same buffer on, and dropping one secret leaves another locked. The first test
 * watches releases through a global observer hook, the second reads the kernel's count of locked
 * memory, and the third provokes a locking failure in a child process.
 */
#include "crypto/locked_secret.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace crypto {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLockingIsReal = false;  // AddressSanitizer makes mlock a no-op
#else
constexpr bool kLockingIsReal = true;
#endif

// One released buffer. `data` serves only for comparing addresses, as the memory is gone by the
// time the test looks at it.
struct Freed {
    const void* data;
    std::size_t size;
    bool all_zero;
};
std::vector<Freed> g_freed;
// Reads the buffer's contents, so it has to be called after the wipe and before the memory is
// released.
void record_freed(const void* data, std::size_t size) {
    auto* bytes = static_cast<const std::uint8_t*>(data);
    g_freed.push_back({data, size, std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; })});
}

TEST(LockedSecret, DropZeroesTheWholeBufferOnceAndMovesHandOverOwnership) {
    g_freed.clear();
    detail::free_observer = record_freed;
    const void* where = nullptr;
    {
        // `made` and `s` outlive the moves and are destroyed in this block too. The count of one
        // release below shows that they no longer own the buffer.
        auto made = LockedSecret::create(100);
        ASSERT_TRUE(made.has_value());
        LockedSecret s = std::move(*made);
        EXPECT_TRUE(s.as_bytes().empty());
        std::ranges::fill(s.buffer(), 0xAA);
        // Only 3 bytes count as content now, but the wipe has to cover all 100.
        s.set_len(3);  // the other 97 bytes are stale secret bytes
        EXPECT_EQ(s.as_bytes().size(), 3u);
        EXPECT_EQ(s.as_bytes()[2], 0xAA);
        where = s.as_bytes().data();

        LockedSecret moved = std::move(s);
        EXPECT_EQ(s.size(), 0u);
        EXPECT_TRUE(s.as_bytes().empty());
        EXPECT_EQ(moved.as_bytes().data(), where);
    }
    detail::free_observer = nullptr;
    ASSERT_EQ(g_freed.size(), 1u);
    EXPECT_EQ(g_freed[0].data, where);
    EXPECT_EQ(g_freed[0].size, 100u);
    EXPECT_TRUE(g_freed[0].all_zero);

    auto empty = LockedSecret::create(0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->as_bytes().empty());
}

// Returns the process's locked memory in KiB. stoul skips the blanks after the label and stops
// before the unit.
std::size_t locked_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmLck:")) return std::stoul(line.substr(6));
    ADD_FAILURE() << "no VmLck line";
    return 0;
}

// Two small buffers would share a page if they came from the heap, and the
// first munlock would unlock the page under the one still alive.
TEST(LockedSecret, DroppingOneLeavesAnotherLocked) {
    if (!kLockingIsReal) GTEST_SKIP() << "AddressSanitizer turns mlock into a no-op";
    // Compared with a starting value, since the process may already hold locked pages.
    const std::size_t before = locked_kib();
    auto a = LockedSecret::create(16);
    auto b = LockedSecret::create(16);
    ASSERT_TRUE(a && b);
    const std::size_t both = locked_kib();
    EXPECT_GT(both, before);
    *a = LockedSecret{};
    const std::size_t one = locked_kib();
    EXPECT_GT(one, before);
    EXPECT_LT(one, both);
}

// Without CAP_IPC_LOCK (which lets root ignore the limit) and with a locked
// memory limit of 0, locking fails and the buffer is not made at all.
TEST(LockedSecret, LockingFailureIsTheSystemsError) {
    if (!kLockingIsReal) GTEST_SKIP() << "AddressSanitizer turns mlock into a no-op";
    // The dropped capability and the lowered limit would otherwise stay in force for the tests
    // that follow. The child reports by exit code: 10 to 12 for a failed setup step, 1 to 3 for a
    // failed check. _exit keeps it from running the test program's exit handlers.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        if (syscall(SYS_capget, &header, caps) != 0) _exit(10);
        // Capabilities are spread over 32-bit words. CAP_IPC_LOCK is number 14, so this clears bit
        // 14 of word 0.
        caps[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
        if (syscall(SYS_capset, &header, caps) != 0) _exit(11);
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_MEMLOCK, &none) != 0) _exit(12);
        auto made = LockedSecret::create(32);
        if (made) _exit(1);
        if (made.error() != std::error_code(EPERM, std::system_category())) _exit(2);
        if (made.error().message() != "Operation not permitted") _exit(3);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status has a meaning only if the child ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace crypto
