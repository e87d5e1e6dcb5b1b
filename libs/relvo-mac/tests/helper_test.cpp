// The request server answering agents in one process: the group path over
// a room of scripted members, reads settled at the Mac, the refusals with
// their texts, and the asking program that goes away or stops reading.
#include "relvo_mac/helper/helper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/debug_text.hpp"
#include "helper_fixture.hpp"
#include "local_fixture.hpp"
#include "relvo_core/action/action.hpp"
#include "relvo_mac/helper/coordinator.hpp"
#include "relvo_mac/helper/refusals.hpp"
#include "relvo_mac/log.hpp"

namespace relvo_mac::helper::test {
namespace {

using relvo_mac::test::commands_of;

constexpr std::string_view kFirstLine = "Waiting for your devices: 0 of 1 approved.";
constexpr std::string_view kOpening = "Approved. Opening it.";
// What a member's close said, by the form's index.
constexpr std::size_t kWithdrawn = 2;

bool no_line_twice(const std::vector<std::string>& lines) {
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (lines[i] == lines[i - 1]) return false;
    return true;
}

// How many request frames (group messages of kind 1) the requester sent.
std::size_t requests_sent(FakeRoom& room) {
    std::lock_guard lock(room.mutex);
    std::size_t n = 0;
    for (const auto& f : room.sent) {
        auto frame = relvo_core::protocol::Unchecked::read(f);
        if (frame && frame->kind() == relvo_core::protocol::MessageKind::Request) ++n;
    }
    return n;
}

std::vector<std::size_t> closes_of(FakeRoom& room, std::size_t member) {
    std::lock_guard lock(room.mutex);
    return room.members[member].closes;
}

TEST_F(HelperTest, AnApprovedReadComesBackFromOp) {
    auto h = helper();
    const auto served = serve(h, kRead);
    EXPECT_EQ(served.logged, std::nullopt);
    ASSERT_EQ(served.seen.kind, ipc::ReplyKind::value) << served.seen.payload;
    EXPECT_EQ(served.seen.payload, "s3cret-value");
    EXPECT_TRUE(served.seen.clean);
    ASSERT_FALSE(served.seen.lines.empty());
    EXPECT_EQ(served.seen.lines.front(), kFirstLine);
    EXPECT_EQ(served.seen.lines.back(), kOpening);
    EXPECT_TRUE(no_line_twice(served.seen.lines));
    EXPECT_EQ(commands_of(runs()), (std::vector<std::string>{"signin", "read", "signout"}));
    EXPECT_EQ(requests_sent(*room), 1u);
    EXPECT_EQ(room->wakes, 1);
    // Each member took the approved close.
    EXPECT_EQ(closes_of(*room, 0), std::vector<std::size_t>{0});

    const auto item = serve(h, {"item", "get", "Login", "--fields", "username,password", "--vault", "Private"});
    ASSERT_EQ(item.seen.kind, ipc::ReplyKind::value) << item.seen.payload;
    EXPECT_NE(item.seen.payload.find("pat"), std::string::npos);
    EXPECT_NE(item.seen.payload.find("s3cret-value"), std::string::npos);
}

// Each row ends one request with its refusal, as the agent reads it and as
// the log gets it; the next approved read still works.
TEST_F(HelperTest, RefusalsReachTheAgentWordForWord) {
    const std::string parser = relvo_core::action::parse(std::vector<std::string>{"status"}).error().text();
    struct Row {
        std::string name;
        std::function<void()> before;
        std::vector<std::string> args;
        std::string text;
        std::function<void(int agent)> while_waiting;
        std::function<void()> after;
    };
    int opens = 0;
    auto silent = [&] {
        for (auto& m : room->members) m.answer = Answer::Silent;
    };
    auto answering = [&] {
        for (auto& m : room->members) m.answer = Answer::Approve;
    };
    // Waits for the first line, then does `act`.
    auto after_first_line = [](std::function<void()> act) {
        return [act](int agent) {
            pollfd p{agent, POLLIN, 0};
            ::poll(&p, 1, 5000);
            act();
        };
    };
    std::vector<Row> rows{
        {"status", {}, {"status"}, parser, {}, {}},
        {"not armed",
         [&] {
             armed::lock(*folder->armed)->wipe();
             opens = room->opens;
         },
         kRead,
         std::string(kNeedsTouchId),
         {},
         [&] {
             EXPECT_EQ(room->opens, opens);  // the relay saw nothing of it
             arm();
         }},
        {"declined",
         [&] {
             for (auto& m : room->members) m.answer = Answer::Decline;
         },
         kRead,
         "Declined on 2 of your devices.",
         {},
         answering},
        {"nobody in time", silent, kRead, std::string(kNobodyInTime),
         after_first_line([&] { offset->store(61); }), [&] {
             offset->store(0);
             answering();
         }},
        {"disarmed while waiting", silent, kRead, std::string(kNeedsTouchId),
         after_first_line([&] { arming::disarm(*folder->armed, folder->inbox); }), [&] {
             EXPECT_TRUE(relvo_mac::test::holds_soon([&] {
                 const auto c = closes_of(*room, 0);
                 return !c.empty() && c.back() == kWithdrawn;
             }));
             armed::lock(*folder->armed)->wipe();
             arm();
             answering();
         }},
    };
    auto h = helper();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.before) row.before();
        const auto served = serve(h, row.args, row.while_waiting);
        EXPECT_EQ(served.seen.kind, ipc::ReplyKind::refusal);
        EXPECT_EQ(served.seen.payload, row.text);
        EXPECT_EQ(served.logged, row.text);
        if (row.after) row.after();
        const auto next = serve(h, kRead);
        EXPECT_EQ(next.seen.payload, "s3cret-value");
    }

    // Another user's program is told nothing else.
    Helper other(folder->saved, context, transport, folder->armed, local, op_, ::getuid() + 1, timing);
    EXPECT_EQ(serve(other, kRead).seen.payload, kOnlyOwner);
}

TEST_F(HelperTest, TheGateClosingBeforeTheValueIsWrittenKeepsIt) {
    // Sign-out is slow; the group moves on while it runs, after the read.
    knob("signout", {{"delay_ms", 400}});
    std::thread closer([&] {
        relvo_mac::test::holds_soon([&] { return commands_of(runs()).size() == 3; });
        authority->close();
    });
    auto h = helper();
    const auto served = serve(h, kRead);
    closer.join();
    EXPECT_EQ(served.seen.kind, ipc::ReplyKind::refusal);
    EXPECT_EQ(served.seen.payload, kGroupChanged);
    EXPECT_EQ(served.logged, kGroupChanged);
}

TEST_F(HelperTest, AnAgentThatHangsUpIsWithdrawnAndTheNextIsAnswered) {
    for (auto& m : room->members) m.answer = Answer::Silent;
    auto h = helper();
    relvo_mac::test::SocketPair pair;
    relvo_mac::test::send_bytes(pair.peer.get(), ipc::request(kRead));
    // The agent closes its end once it saw the first line; the refusal is
    // still written for whoever reads the other half.
    Seen seen;
    std::thread agent([&] {
        auto first = ipc::read_reply(pair.peer.get());
        EXPECT_TRUE(first.has_value());
        ::shutdown(pair.peer.get(), SHUT_WR);
        seen = read_replies(pair.peer.get());
    });
    const auto logged = serve_now(h, std::move(pair.helper));
    agent.join();
    EXPECT_EQ(logged, kStoppedWaiting);
    EXPECT_EQ(seen.kind, ipc::ReplyKind::refusal);
    EXPECT_EQ(seen.payload, kStoppedWaiting);
    // The members learn that the request is over.
    EXPECT_TRUE(relvo_mac::test::holds_soon([&] {
        const auto c = closes_of(*room, 1);
        return !c.empty() && c.back() == kWithdrawn;
    }));
    for (auto& m : room->members) m.answer = Answer::Approve;
    EXPECT_EQ(serve(h, kRead).seen.payload, "s3cret-value");
}

TEST_F(HelperTest, AnAgentThatHangsUpAtOnceNeverReachesTheGroup) {
    auto h = helper();
    relvo_mac::test::SocketPair pair;
    relvo_mac::test::send_bytes(pair.peer.get(), ipc::request(kRead));
    pair.peer.reset();
    const auto logged = serve_now(h, std::move(pair.helper));
    ASSERT_TRUE(logged.has_value());
    EXPECT_TRUE(*logged == kStoppedWaiting || *logged == kStoppedReading) << *logged;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(requests_sent(*room), 0u);
}

// The person at the Mac: marked present, a reader that claims the read and
// hands its value.
struct AtTheMac {
    explicit AtTheMac(std::shared_ptr<local::Local> registry) : registry(std::move(registry)) {}
    std::shared_ptr<local::Local> registry;
    relvo_mac::test::DirectReader reader;

    // Waits for the offered read, launches it and hands `value` through the
    // reader.
    void hand(const std::string& value) {
        std::string receipt_hex;
        ASSERT_TRUE(relvo_mac::test::holds_soon([&] {
            const auto first = registry->view().second;
            if (first.is_null()) return false;
            receipt_hex = first["receipt"].get<std::string>();
            return true;
        }));
        local::Receipt receipt{};
        const auto bytes = crypto::testing::hex(receipt_hex);
        std::copy(bytes.begin(), bytes.end(), receipt.begin());
        registry->launch(0, receipt, 1, relvo_mac::test::secret_of(7));
        const auto secret = relvo_mac::test::secret_of(7);
        registry->reader_message(reader.connection,
                                 relvo_mac::test::frame(local::kClaim, {crypto::Bytes(secret.view().begin(),
                                                                                      secret.view().end())}));
        ASSERT_TRUE(reader.reply().has_value());
        registry->reader_message(reader.connection,
                                 relvo_mac::test::frame(local::kValue, {crypto::Bytes(value.begin(), value.end())}));
    }
};

TEST_F(HelperTest, AReadSettledAtTheMacWithdrawsTheGroupsAndAnswersLateDevices) {
    for (auto& m : room->members) m.answer = Answer::Silent;
    local->present(0, true);
    AtTheMac mac(local);
    auto h = helper();
    // The person answers once the group has been asked.
    const auto served = serve(h, kRead, [&](int) {
        relvo_mac::test::holds_soon([&] { return requests_sent(*room) == 1; });
        mac.hand("from the reader");
    });
    ASSERT_EQ(served.seen.kind, ipc::ReplyKind::value);
    EXPECT_EQ(served.seen.payload, "from the reader");
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(relvo_mac::test::holds_soon([&] {
        const auto c = closes_of(*room, 0);
        return !c.empty() && c.back() == kWithdrawn;
    }));
    // A member that wakes up later says hello and gets the close again,
    // until the request's expiry.
    auto& late = *room->members[1].party;
    const auto before = closes_of(*room, 1).size();
    room->from_member(late.hello(clock()()));
    EXPECT_TRUE(relvo_mac::test::holds_soon([&] { return closes_of(*room, 1).size() > before; }));
    EXPECT_EQ(closes_of(*room, 1).back(), kWithdrawn);
    // At the request's expiry the relay connection goes, and a hello after
    // it gets nothing.
    offset->store(61);
    EXPECT_TRUE(relvo_mac::test::holds_soon([&] {
        std::lock_guard lock(room->mutex);
        return room->links.empty();
    }));
    const auto at_expiry = closes_of(*room, 1).size();
    room->from_member(late.hello(clock()()));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(closes_of(*room, 1).size(), at_expiry);
}

TEST_F(HelperTest, AValueForAnAgentThatStoppedReadingIsNotSent) {
    local->present(0, true);
    for (auto& m : room->members) m.answer = Answer::Silent;
    AtTheMac mac(local);
    timing.agent_limit = 500ms;
    auto h = helper();
    relvo_mac::test::SocketPair pair;
    relvo_mac::test::send_bytes(pair.peer.get(), ipc::request(kRead));
    // The agent's side is full: no line gets through.
    const int flags = ::fcntl(pair.helper.get(), F_GETFL);
    ::fcntl(pair.helper.get(), F_SETFL, flags | O_NONBLOCK);
    const std::vector<std::uint8_t> junk(4096, 0);
    std::size_t filled = 0;
    while (true) {
        const ssize_t n = ::send(pair.helper.get(), junk.data(), junk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::fcntl(pair.helper.get(), F_SETFL, flags);
    std::thread person([&] { mac.hand("never to be seen"); });
    const auto logged = serve_now(h, std::move(pair.helper));
    person.join();
    EXPECT_EQ(logged, kStoppedReading);
    // Nothing but the filling reached the agent.
    EXPECT_EQ(relvo_mac::test::read_to_end(pair.peer.get()).size(), filled);
    EXPECT_EQ(requests_sent(*room), 0u);
}

TEST_F(HelperTest, ARelayThatRefusesWakesGetsTwentyMore) {
    for (auto& m : room->members) m.answer = Answer::Silent;
    room->refuse_wakes = true;
    timing.turn = 10ms;
    auto h = helper();
    const auto served = serve(h, kRead, [&](int) {
        relvo_mac::test::holds_soon([&] {
            std::lock_guard lock(room->mutex);
            return room->wakes >= 21;
        });
        std::this_thread::sleep_for(300ms);
        offset->store(61);
    });
    EXPECT_EQ(served.seen.payload, kNobodyInTime);
    std::lock_guard lock(room->mutex);
    EXPECT_EQ(room->wakes, 21);
}

TEST_F(HelperTest, WithoutAContextThePhaseAnswers) {
    context->context.reset();
    auto h = helper();
    EXPECT_EQ(serve(h, kRead).seen.payload, kUpdating);
    folder->saved->stored = state::Stored{};
    EXPECT_EQ(serve(h, kRead).seen.payload, kNotSetUp);
}

TEST_F(HelperTest, AGroupThatCannotBeReachedLeavesTheMacToSettleIt) {
    transport->unreachable = true;
    auto h = helper();
    EXPECT_EQ(serve(h, kRead).seen.payload, "couldn't reach your other devices: no route to the relay");

    local->present(0, true);
    AtTheMac mac(local);
    const auto served = serve(h, kRead, [&](int) { mac.hand("at the Mac"); });
    EXPECT_EQ(served.seen.payload, "at the Mac");
}

// The process that connected runs another program once its connection was
// accepted, and a child it forked before writes the request: the helper
// doesn't take that request as either program's. It is refused before the
// group or the person at the Mac hear of it, and the line the accept loop
// logs names both programs.
TEST_F(HelperTest, ARequestWrittenAfterTheAskerRanAnotherProgramIsRefusedNamingBoth) {
    local->present(0, true);
    auto h = helper();
    const std::string peer = std::filesystem::canonical(RELVO_MAC_TEST_PEER).string();
    const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
    relvo_mac::test::Listener listener;
    relvo_mac::test::Child asker({peer, "connect-wait-run", listener.path, sleep, "30"}, true);
    auto connection = listener.accept();
    auto accepted = caller::Accepted::of(connection.get(), caller::Moment::now());
    ASSERT_TRUE(accepted.has_value()) << accepted.error().to_string();
    ASSERT_EQ(::kill(asker.pid(), SIGUSR1), 0);
    ASSERT_TRUE(relvo_mac::test::holds_soon([&] {
        const auto now = caller::program_of(asker.pid());
        return now && now->path == sleep;
    }));
    // The child that kept the connection writes the request.
    ASSERT_TRUE(relvo_mac::test::write_pipe(asker.input.get(), ipc::request(kRead)));

    std::optional<std::string> program;
    const auto refused = h.serve(std::move(connection), std::move(accepted), &program);
    const std::string changed = "couldn't identify the caller: the asking program changed from " +
                                crypto::debug_quoted(peer) + " to " + crypto::debug_quoted(sleep) + " while it asked";
    EXPECT_EQ(refused, changed);
    EXPECT_EQ(program, peer);
    EXPECT_EQ(read_replies(asker.output.get()).payload, changed);
    EXPECT_EQ(requests_sent(*room), 0u);
    EXPECT_TRUE(local->view().second.is_null());

    ::testing::internal::CaptureStderr();
    Throttle throttle([](std::uint64_t) { return std::string(); });
    log_noted(throttle, refused_request(asker.pid(), ::getuid(), ::getgid(), program, *refused));
    const auto line = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(line.starts_with("relvo-helper: refused: uid ")) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_NE(line.find(", " + crypto::debug_quoted(peer) + ": "), std::string::npos) << line;
    EXPECT_NE(line.find(sleep), std::string::npos) << line;
}

// A lookup of the asking program that never ends (a mount on its path that
// doesn't answer; held here where the lookup begins) refuses that caller
// alone, once the lookup's limit passes: another agent's read is answered
// while it is held.
TEST_F(HelperTest, ALookupThatNeverEndsRefusesOnlyItsCaller) {
    struct Hold {
        std::mutex mutex;
        std::condition_variable cv;
        bool armed = true;  // the next lookup is held
        bool held = false;
        bool released = false;
    };
    const auto hold = std::make_shared<Hold>();
    // Left in place: the held lookup's thread may still be on its way out.
    caller::testing::on_lookup([hold](const std::string&) {
        std::unique_lock lock(hold->mutex);
        if (!hold->armed) return;
        hold->armed = false;
        hold->held = true;
        hold->cv.notify_all();
        hold->cv.wait(lock, [&] { return hold->released; });
    });
    const auto release = [&] {
        std::lock_guard lock(hold->mutex);
        hold->armed = false;
        hold->released = true;
        hold->cv.notify_all();
    };
    struct Released {
        std::function<void()> release;
        ~Released() { release(); }
    } released{release};

    timing.lookup_limit = 2s;
    auto h = helper();
    auto first = std::async(std::launch::async, [&] { return serve(h, kRead); });
    {
        std::unique_lock lock(hold->mutex);
        ASSERT_TRUE(hold->cv.wait_for(lock, relvo_mac::test::kHang, [&] { return hold->held; }));
    }
    const auto second = serve(h, kRead);
    ASSERT_EQ(second.seen.kind, ipc::ReplyKind::value) << second.seen.payload;
    EXPECT_EQ(second.seen.payload, "s3cret-value");
    {
        std::lock_guard lock(hold->mutex);
        EXPECT_FALSE(hold->released);
    }

    ASSERT_EQ(first.wait_for(relvo_mac::test::kHang), std::future_status::ready);
    const auto refused = first.get();
    const std::string late = "couldn't identify the caller: looking up its program didn't end in time";
    EXPECT_EQ(refused.logged, late);
    EXPECT_EQ(refused.seen.kind, ipc::ReplyKind::refusal);
    EXPECT_EQ(refused.seen.payload, late);
    EXPECT_EQ(requests_sent(*room), 1u);
}

}  // namespace
}  // namespace relvo_mac::helper::test
