/*
 * Tests of the messages between the helper and a program that asks it, sent over connected socket
 * pairs. A request is a four-byte big-endian length and a text whose arguments are separated by
 * NUL; a reply is such a length, a kind byte and a payload, with the length counting the kind
 * byte. The tests pin the bytes at their limits, then what happens when the peer closes, sends too
 * much or stops reading. An end is closed with reset() or moved into helper::refuse, and readers
 * depend on that close to see the end of the data.
 */
#include "relvo_mac/ipc/agent.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "relvo_mac/caller/uid.hpp"
#include "relvo_mac/helper/connection.hpp"
#include "socket_pair.hpp"

namespace relvo_mac::ipc {
namespace {

using crypto::Bytes;
using test::SocketPair;

// The length isn't checked against the text, so a case can lie: with_length(9, "read") promises
// nine bytes and carries four.
Bytes with_length(std::uint32_t length, const std::string& text) {
    auto b = test::u32_be(length);
    crypto::append(b, crypto::view(text));
    return b;
}

TEST(AgentRequest, Reading) {
    using namespace std::string_literals;
    // `arguments` is empty for a request that must be refused; a request without arguments is an
    // empty vector instead.
    struct Case {
        const char* name;
        Bytes sent;  // then the peer closes
        std::optional<std::vector<std::string>> arguments;
        std::string error;
    } cases[] = {
        {"no text", test::u32_be(0), std::vector<std::string>{}, ""},
        {"one word", with_length(6, "status"), std::vector<std::string>{"status"}, ""},
        {"trailing NUL", with_length(5, "read\0"s), std::vector<std::string>{"read", ""}, ""},
        {"empty pieces kept", with_length(7, "\0item\0\0"s), std::vector<std::string>{"", "item", "", ""}, ""},
        {"largest", with_length(65536, std::string(65536, 'a')), std::vector<std::string>{std::string(65536, 'a')}, ""},
        // Refused on the length word alone: reading on would hit the close.
        {"one byte too long", test::u32_be(65537), std::nullopt, "frame too large"},
        {"not UTF-8", with_length(4, "op\xff" "x"), std::nullopt, "invalid utf-8 sequence from index 2"},
        {"surrogate", with_length(3, "\xed\xa0\x80"), std::nullopt, "invalid utf-8 sequence from index 0"},
        {"text cut short", with_length(9, "read"), std::nullopt, "the connection ended early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        // Writes from a second thread because the largest request, 65540 bytes with its length,
        // may not fit in the socket's buffer, and a write before the read would then block for
        // good. The close lets the short cases end.
        std::jthread writer([&] {
            (void)io::write_all(pair.peer.get(), c.sent);
            pair.peer.reset();
        });
        auto got = read_request(pair.helper.get());
        writer.join();
        if (c.arguments) {
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            EXPECT_EQ(*got, *c.arguments);
            // Encoding the arguments again must give the very bytes sent, so empty pieces can't be
            // lost: three NULs in the text make four arguments.
            EXPECT_EQ(request(*got), c.sent);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().to_string(), c.error);
        }
    }
}

TEST(AgentReply, ValueFramesAndProgressLinesAtTheirLimits) {
    const Bytes value(kMaxPayload, 0x42);
    auto frame = value_frame(value);
    ASSERT_TRUE(frame.has_value());
    const auto bytes = frame->as_bytes();
    // Four bytes of length, one of kind and 65535 of payload. The length word is 65536, as it
    // counts the kind, hence 0, 1, 0, 0 below; the last 0 is the kind for a value.
    ASSERT_EQ(bytes.size(), 65540u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 5), (Bytes{0, 1, 0, 0, 0}));
    EXPECT_EQ(value_frame(Bytes(kMaxPayload + 1, 0)).error().to_string(), "frame too large");
    EXPECT_EQ(value_frame({})->as_bytes().size(), 5u);

    SocketPair pair;
    // A line that is too long must fail before anything is written: the first reply the peer reads
    // below is the next line.
    EXPECT_EQ(write_progress(pair.helper.get(), std::string(kMaxPayload + 1, 'p')).error().to_string(),
              "frame too large");
    ASSERT_TRUE(write_progress(pair.helper.get(), "1 of 2 approved").has_value());
    auto reply = read_reply(pair.peer.get());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, ReplyKind::progress);
    EXPECT_EQ(std::string(reply->payload.as_bytes().begin(), reply->payload.as_bytes().end()), "1 of 2 approved");
}

TEST(AgentReply, RefusalIsCutToTheLargestPayloadAndClosesTheConnection) {
    SocketPair pair;
    std::string text(70'000, 'r');
    text[65534] = 'L';  // the last byte that goes out
    Bytes got;
    // Reads while the refusal is written, so it needn't fit in the socket's buffer. read_to_end
    // returns only because refuse closes the end it was given.
    std::jthread reader([&] { got = test::read_to_end(pair.peer.get()); });
    helper::refuse(std::move(pair.helper), text);
    reader.join();
    ASSERT_EQ(got.size(), 4u + 1 + 65535);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), (Bytes{0, 1, 0, 0, 1}));
    EXPECT_EQ(got.back(), 'L');
}

TEST(AgentReply, ReadingRepliesAsTheAskingProgram) {
    // A length of 0 leaves no room for the kind byte, and 0, 1, 0, 1 is 65537, which means a
    // payload of 65536, one more than allowed.
    struct Case {
        const char* name;
        Bytes sent;
        std::optional<ReplyKind> kind;
        std::string error;
    } cases[] = {
        {"value", {0, 0, 0, 3, 0, 'o', 'k'}, ReplyKind::value, ""},
        {"empty refusal", {0, 0, 0, 1, 1}, ReplyKind::refusal, ""},
        {"length word 0", {0, 0, 0, 0}, std::nullopt, "bad reply"},
        {"payload too long", {0, 1, 0, 1, 0}, std::nullopt, "bad reply"},
        {"unknown kind", {0, 0, 0, 1, 3}, std::nullopt, "bad reply"},
        {"closed without a reply", {}, std::nullopt, "the connection ended early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        // The roles are turned round here: the helper's end sends raw bytes and the peer's end
        // reads. Each case is a few bytes, so no thread is needed.
        test::send_bytes(pair.helper.get(), c.sent);
        pair.helper.reset();
        auto got = read_reply(pair.peer.get());
        if (c.kind) {
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            EXPECT_EQ(got->kind, *c.kind);
            EXPECT_EQ(got->payload.as_bytes().size(), c.sent.size() - 5);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().to_string(), c.error);
        }
    }
}

// A write to a peer that has gone would raise SIGPIPE and end the helper;
// this test process would die of it the same way.
TEST(AgentConnection, WritesToAClosedPeerAreErrorsNotSignals) {
    // refuse reports nothing back, so the check is that the process is still alive after it.
    SocketPair refused_pair;
    refused_pair.peer.reset();
    helper::refuse(std::move(refused_pair.helper), "gone");

    SocketPair pair;
    pair.peer.reset();
    auto r = write_progress(pair.helper.get(), "still here?");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Broken pipe");
}

TEST(AgentConnection, HungUpAndWritable) {
    {
        SocketPair pair;
        EXPECT_FALSE(helper::hung_up(pair.helper.get()));
        // One stray byte counts as hanging up, even though the peer's end is still open.
        test::send_bytes(pair.peer.get(), Bytes{'x'});  // nothing may follow a request
        EXPECT_TRUE(helper::hung_up(pair.helper.get()));
    }
    {
        SocketPair pair;
        pair.peer.reset();
        EXPECT_TRUE(helper::hung_up(pair.helper.get()));
    }

    SocketPair pair;
    const auto soon = deadline::Clock::now() + std::chrono::milliseconds(50);
    EXPECT_TRUE(helper::writable(pair.helper.get(), soon).has_value());
    // A peer that reads nothing: fill the connection until it takes no more.
    const Bytes chunk(4096, 0);
    // MSG_DONTWAIT makes send fail instead of block once the buffer is full, which ends the loop.
    while (::send(pair.helper.get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    auto full = helper::writable(pair.helper.get(), deadline::Clock::now() + std::chrono::milliseconds(50));
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().to_string(), "timed out");
    EXPECT_EQ(full.error().kind(), io::ErrorKind::timed_out);
}

// A peer that stops reading holds a refusal only until its watchdog fires.
TEST(AgentConnection, RefusalToAStalledPeerEndsAtTheDeadline) {
    SocketPair pair;
    // Small buffers at both ends keep the 65535 byte refusal from being taken whole by the system,
    // so the write has to stall.
    const int small = 4096;
    ::setsockopt(pair.helper.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(pair.peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    helper::refuse(std::move(pair.helper), std::string(65535, 'r'), std::chrono::milliseconds(100));
    // Reaching this line is the test; the peer saw the connection shut.
    const Bytes got = test::read_to_end(pair.peer.get());
    // Less than the whole frame of 65540 bytes shows that the refusal was cut off, not delivered.
    EXPECT_LT(got.size(), 65540u);
}

TEST(Caller, UidIsThePeersFromTheKernel) {
    SocketPair pair;
    // Both ends of the pair belong to this process, so the peer's user is its own effective one.
    EXPECT_EQ(caller::uid(pair.helper.get()), ::geteuid());
    auto bad = caller::uid(-1);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(), "Bad file descriptor");
}

}  // namespace
}  // namespace relvo_mac::ipc
