#include "relvo_mac/deadline/watchdog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "relvo_mac/helper/connection.hpp"
#include "relvo_mac/threads/start.hpp"
#include "socket_pair.hpp"

namespace relvo_mac::deadline {
namespace {

using namespace std::chrono_literals;

// How many of this process's descriptors refer to the same socket as `fd`.
std::size_t descriptors_of(int fd) {
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd));
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        if (std::filesystem::read_symlink(e.path(), ec) == target) ++n;
    return n;
}

TEST(Watchdog, ABlockedReadReturnsOnceTheDeadlinePasses) {
    test::SocketPair pair;
    auto handle = helper::local_deadline(pair.helper.get(), 50ms);
    ASSERT_TRUE(handle.has_value());
    std::uint8_t b;
    // Nothing is ever sent: only the watchdog's shutdown ends this read.
    EXPECT_EQ(::read(pair.helper.get(), &b, 1), 0);

    // A deadline already past fires at once.
    test::SocketPair late;
    auto dup = io::duplicate(late.helper.get());
    ASSERT_TRUE(dup.has_value());
    auto fired = Watchdog::start(Clock::now() - 1s, std::move(*dup));
    EXPECT_EQ(::read(late.helper.get(), &b, 1), 0);
}

TEST(Watchdog, ADroppedHandleLeavesTheConnectionUsableAndClosesOnlyItsDuplicate) {
    test::SocketPair pair;
    {
        auto handle = helper::local_deadline(pair.helper.get(), 50ms);
        ASSERT_TRUE(handle.has_value());
        EXPECT_EQ(descriptors_of(pair.helper.get()), 2u);  // the connection and the watchdog's duplicate
    }
    // The thread closes its duplicate as it ends; give it the time to.
    for (int i = 0; i < 200 && descriptors_of(pair.helper.get()) != 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(descriptors_of(pair.helper.get()), 1u);

    std::this_thread::sleep_for(100ms);  // well past the deadline it no longer has
    test::send_bytes(pair.peer.get(), crypto::Bytes{'a'});
    std::uint8_t b = 0;
    EXPECT_EQ(::read(pair.helper.get(), &b, 1), 1);
    EXPECT_EQ(b, 'a');
    test::send_bytes(pair.helper.get(), crypto::Bytes{'b'});
    EXPECT_EQ(::read(pair.peer.get(), &b, 1), 1);
}

// Whoever fills the process table can keep a watchdog's thread from
// starting: that is the error of the one start, its duplicate is closed
// and the connection is left as it was.
TEST(Watchdog, AThreadThatCantStartIsTheErrorAndClosesItsDuplicate) {
    test::SocketPair pair;
    auto dup = io::duplicate(pair.helper.get());
    ASSERT_TRUE(dup.has_value());
    threads::testing::fail_starts([] { return EAGAIN; });
    const auto handle = Watchdog::start(Clock::now() - 1s, std::move(*dup));
    threads::testing::fail_starts({});
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error(), io::Error::os(EAGAIN));
    EXPECT_EQ(descriptors_of(pair.helper.get()), 1u);

    test::send_bytes(pair.peer.get(), crypto::Bytes{'a'});
    std::uint8_t b = 0;
    EXPECT_EQ(::read(pair.helper.get(), &b, 1), 1);
}

}  // namespace
}  // namespace relvo_mac::deadline
