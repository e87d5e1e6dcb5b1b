// The accept loop's handling of one connection, over socket pairs whose
// other end is this process: so the owner's program asks.
#include "serve.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "relvo_mac/helper/refusals.hpp"
#include "relvo_mac/ipc/agent.hpp"
#include "relvo_mac/threads/start.hpp"
#include "socket_pair.hpp"

namespace relvo_helper {
namespace {

namespace io = relvo_mac::io;
namespace ipc = relvo_mac::ipc;
namespace threads = relvo_mac::threads;

std::string payload_of(const ipc::Reply& reply) {
    const auto bytes = reply.payload.as_bytes();
    return std::string(bytes.begin(), bytes.end());
}

// A connection whose thread can't be started (another user filled the
// process table) is refused with the reason, and the refusal logged; the
// next connection is answered as ever. Whether or not the refusal's own
// watchdog can start, the reason reaches the program.
TEST(Take, AConnectionWhoseThreadCantStartIsRefusedAndTheNextAnswered) {
    const std::string reason =
        "couldn't start a thread to answer it: Resource temporarily unavailable";
    struct Case {
        const char* name;
        int failing;  // how many starts fail from the connection on; -1 for all
    };
    for (const Case c : {Case{"only its worker's", 1}, Case{"every start", -1}}) {
        SCOPED_TRACE(c.name);
        const Serving serving{.owner = ::getuid(), .op = std::nullopt, .requests = nullptr};
        relvo_mac::Throttle throttle(std::vector<std::function<std::string(std::uint64_t)>>(
            3, [](std::uint64_t) { return std::string(); }));
        relvo_mac::test::SocketPair refused;
        relvo_mac::test::SocketPair answered;

        std::atomic<int> left = c.failing;
        threads::testing::fail_starts([&left] {
            if (left.load() == 0) return 0;
            if (left.load() > 0) --left;
            return EAGAIN;
        });
        ::testing::internal::CaptureStderr();
        take(std::move(refused.helper), serving, relvo_mac::caller::Moment::now(), throttle);
        const std::string log = ::testing::internal::GetCapturedStderr();
        threads::testing::fail_starts({});

        const auto first = ipc::read_reply(refused.peer.get());
        ASSERT_TRUE(first) << first.error().to_string();
        EXPECT_EQ(first->kind, ipc::ReplyKind::refusal);
        EXPECT_EQ(payload_of(*first), reason);
        EXPECT_NE(log.find(reason), std::string::npos) << log;

        take(std::move(answered.helper), serving, relvo_mac::caller::Moment::now(), throttle);
        const auto second = ipc::read_reply(answered.peer.get());
        ASSERT_TRUE(second) << second.error().to_string();
        EXPECT_EQ(second->kind, ipc::ReplyKind::refusal);
        EXPECT_EQ(payload_of(*second), relvo_mac::helper::kNotSetUp);
    }
}

}  // namespace
}  // namespace relvo_helper
