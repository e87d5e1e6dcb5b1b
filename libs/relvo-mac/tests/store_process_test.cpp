// The store between real processes: a writer killed at any moment leaves one
// whole content, and the lock serialises read-change-write across processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "relvo_mac/store/store.hpp"
#include "temp_folder.hpp"

namespace relvo_mac::store {
namespace {

constexpr Limit kAnyLimit{1 << 20, "too large"};

using test::TempFolder;

// Runs `body` in a child process, which ends with the status body returns.
template <class Body>
pid_t spawn(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    EXPECT_GT(pid, 0);
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

crypto::Bytes content(std::uint64_t seed) {
    crypto::Bytes b(1 << 20);
    crypto::DeterministicRandom(seed).fill(b);
    return b;
}

bool is_temporary(const std::string& entry) {
    return entry.starts_with(".state.") && entry.ends_with(".tmp");
}

TEST(StoreProcesses, AWriterKilledAtAnyMomentLeavesOneWholeContent) {
    TempFolder dir;
    const Store store(dir.path(), "state");
    const crypto::Bytes contents[2] = {content(1), content(2)};
    // Before the child's first rename there would otherwise be no file at all.
    ASSERT_TRUE(store.write(contents[0]).has_value());

    std::mt19937_64 moments(74);
    std::uniform_int_distribution<int> delay_us(0, 25'000);
    int kills_mid_write = 0;
    for (int round = 0; round < 200; ++round) {
        const pid_t child = spawn([&] {
            for (std::size_t i = 1;; ++i) {
                auto held = store.lock();
                if (!held) return 2;
                if (!store.write(contents[i % 2])) return 3;
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(moments)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        const int status = wait_for(child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the writer stopped by itself: " << status;

        const std::string own_prefix = ".state." + std::to_string(child) + ".";
        const auto before = dir.entries();
        kills_mid_write += std::ranges::any_of(
            before, [&](const std::string& e) { return e.starts_with(own_prefix); });

        auto got = store.open(kAnyLimit);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        ASSERT_TRUE(got->has_value());
        ASSERT_TRUE((*got)->equals(contents[0]) || (*got)->equals(contents[1]))
            << "round " << round;
        ASSERT_FALSE(std::ranges::any_of(dir.entries(), is_temporary)) << "round " << round;
    }
    // Otherwise every kill fell between writes and the test showed nothing.
    EXPECT_GT(kills_mid_write, 0);
}

TEST(StoreProcesses, TheLockSerialisesReadChangeWrite) {
    // Durability is not what is tested here; a memory file system keeps the
    // thousand synced writes quick.
    TempFolder dir(std::filesystem::exists("/dev/shm") ? "/dev/shm"
                                                       : std::filesystem::temp_directory_path());
    const Store store(dir.path(), "counter");
    const auto add_500 = [&] {
        for (int i = 0; i < 500; ++i) {
            auto held = store.lock();
            if (!held) return 2;
            auto now = store.open(kAnyLimit);
            if (!now) return 3;
            const std::string text =
                now->has_value()
                    ? std::string(reinterpret_cast<const char*>((*now)->data()), (*now)->size())
                    : "0";
            if (!store.write(crypto::view(std::to_string(std::stoi(text) + 1)))) return 4;
        }
        return 0;
    };
    const pid_t first = spawn(add_500);
    const pid_t second = spawn(add_500);
    for (const pid_t child : {first, second}) {
        const int status = wait_for(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto got = store.open(kAnyLimit);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>((*got)->data()), (*got)->size()), "1000");
}

}  // namespace
}  // namespace relvo_mac::store
