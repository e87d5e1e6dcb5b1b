#include "relvo_mac/deadline/watchdog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "relvo_mac/helper/connection.hpp"
#include "socket_pair.hpp"

namespace relvo_mac::deadline {
namespace {

using namespace std::chrono_literals;

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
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
    const std::size_t before = open_descriptors();
    {
        auto handle = helper::local_deadline(pair.helper.get(), 50ms);
        ASSERT_TRUE(handle.has_value());
    }
    // The thread closes its duplicate as it ends; give it the time to.
    for (int i = 0; i < 200 && open_descriptors() != before; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(open_descriptors(), before);

    std::this_thread::sleep_for(100ms);  // well past the deadline it no longer has
    test::send_bytes(pair.peer.get(), crypto::Bytes{'a'});
    std::uint8_t b = 0;
    EXPECT_EQ(::read(pair.helper.get(), &b, 1), 1);
    EXPECT_EQ(b, 'a');
    test::send_bytes(pair.helper.get(), crypto::Bytes{'b'});
    EXPECT_EQ(::read(pair.peer.get(), &b, 1), 1);
}

}  // namespace
}  // namespace relvo_mac::deadline
