#include "relvo_mac/helper/lines.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "relvo_mac/helper/coordinator.hpp"
#include "relvo_mac/ipc/agent.hpp"
#include "socket_pair.hpp"

namespace relvo_mac::helper {
namespace {

using namespace std::chrono_literals;
using crypto::Bytes;
using relvo_core::requester::Counted;

Counted counts(std::uint64_t approved, std::uint64_t needed, std::uint64_t declined = 0, std::uint64_t attempt = 1,
               bool signing = false) {
    return Counted{approved, needed, declined, attempt, signing};
}

// A progress reply as the asking program reads it.
Bytes progress_reply(const std::string& line) {
    auto out = test::u32_be(static_cast<std::uint32_t>(line.size() + 1));
    out.push_back(2);
    crypto::append(out, crypto::view(line));
    return out;
}

TEST(ProgressLines, TheLineForTheCounts) {
    struct Case {
        Counted counts;
        std::string line;
    } cases[] = {
        {counts(0, 2), "Waiting for your devices: 0 of 2 approved."},
        {counts(1, 2), "Waiting for your devices: 1 of 2 approved."},
        // More approvals than needed are shown as enough.
        {counts(3, 2), "Waiting for your devices: 2 of 2 approved."},
        {counts(1, 2, 1), "Waiting for your devices: 1 of 2 approved. 1 declined."},
        {counts(0, 0, 12), "Waiting for your devices: 0 of 0 approved. 12 declined."},
        {counts(2, 2, 1, 1, true), "Approved. Opening it."},
        {counts(2, 2, 0, 2, true), "Trying again with your other devices."},
        {counts(1, 2, 0, 3, false), "Trying again with your other devices."},
    };
    for (const auto& c : cases) EXPECT_EQ(progress_line(c.counts), c.line);
}

TEST(ProgressLines, RepeatsAreDroppedUnlessTheWorkerWaitsForThem) {
    test::SocketPair pair;
    auto lines = Lines::start(pair.helper.get());
    ASSERT_TRUE(lines.has_value()) << lines.error();
    Coordinator coordinator(std::move(*lines));
    // A line the answering thread sent before: the first progress of the
    // request still goes out, since the worker waits for it.
    coordinator.last_line = progress_line(counts(0, 2));

    auto [first, first_written] = acknowledgement();
    coordinator.progress(counts(0, 2), std::move(first));
    EXPECT_EQ(first_written.wait_for(10s), std::optional(true));
    coordinator.progress(counts(0, 2), std::nullopt);  // same counts: nothing new
    coordinator.progress(counts(1, 2, 1), std::nullopt);
    coordinator.progress(counts(1, 2, 1), std::nullopt);
    coordinator.progress(counts(2, 2, 1, 1, true), std::nullopt);
    EXPECT_TRUE(coordinator.lines.finish());
    EXPECT_FALSE(coordinator.lines.failed());
    EXPECT_EQ(coordinator.last_line, "Approved. Opening it.");

    // After finish nothing reaches the connection, and a waiting worker
    // hears "not written".
    auto [late, late_written] = acknowledgement();
    coordinator.progress(counts(2, 2, 2), std::move(late));
    EXPECT_EQ(late_written.wait_for(10s), std::optional(false));

    pair.helper.reset();
    Bytes expected = progress_reply("Waiting for your devices: 0 of 2 approved.");
    crypto::append(expected, progress_reply("Waiting for your devices: 1 of 2 approved. 1 declined."));
    crypto::append(expected, progress_reply("Approved. Opening it."));
    EXPECT_EQ(test::read_to_end(pair.peer.get()), expected);
}

TEST(ProgressLines, AProgramThatNeverReadsIsCutAndToldNothingMore) {
    test::SocketPair pair;
    auto lines = Lines::start(pair.helper.get(), 200ms);
    ASSERT_TRUE(lines.has_value());
    const std::string line(ipc::kMaxPayload, 'x');

    // Whole lines go out until the socket's buffer is full; the line that
    // finds it full is cut off by the watchdog.
    std::size_t written = 0;
    while (true) {
        auto [ack, answer] = acknowledgement();
        lines->queue(line, std::move(ack));
        const auto got = answer.wait_for(10s);
        ASSERT_TRUE(got.has_value());
        if (!*got) break;
        ++written;
        ASSERT_LT(written, 1000u) << "the socket never filled";
    }
    EXPECT_TRUE(lines->failed());

    // No later line is tried; the worker hears "not written".
    auto [after, after_written] = acknowledgement();
    lines->queue("Approved. Opening it.", std::move(after));
    EXPECT_EQ(after_written.wait_for(10s), std::optional(false));
    EXPECT_FALSE(lines->finish());

    // The connection was shut down: what the program finds is the whole
    // lines written, then at most part of the one that was cut.
    const Bytes got = test::read_to_end(pair.peer.get());
    const std::size_t whole = written * (5 + line.size());
    ASSERT_GE(got.size(), whole);
    EXPECT_LT(got.size(), whole + 5 + line.size());
    char b;
    EXPECT_EQ(::send(pair.helper.get(), &b, 1, MSG_NOSIGNAL), -1);
}

TEST(ProgressLines, AnUnansweredAcknowledgementReadsAsNotWritten) {
    auto [ack, answer] = acknowledgement();
    EXPECT_EQ(answer.wait_for(1ms), std::nullopt);
    { const AckSender gone = std::move(ack); }
    EXPECT_FALSE(answer.wait());

    auto [yes, yes_answer] = acknowledgement();
    yes.send(true);
    yes.send(false);  // one answer only
    EXPECT_TRUE(yes_answer.wait());
}

TEST(ProgressLines, AConnectionThatCannotBeDuplicatedIsARefusal) {
    EXPECT_EQ(Lines::start(-1).error(), "couldn't guard the request: Bad file descriptor");
}

}  // namespace
}  // namespace relvo_mac::helper
