// The request server in one process: device 0 of the core's test group as
// this Mac (its state file loaded, its secrets armed, its gate open at head
// 0), devices 1 and 2 as scripted members in a relay room of the test's
// own, the stand-in `op` whose account password is the group's password,
// and an agent at the other end of a socket pair. The Unix clock is the
// time of day moved on by the test, so expiries come without waiting.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arming_fixture.hpp"
#include "fake_op.hpp"
#include "read_room.hpp"
#include "relvo_core/host/loop.hpp"
#include "relvo_mac/helper/helper.hpp"
#include "relvo_mac/ipc/agent.hpp"
#include "socket_pair.hpp"

namespace relvo_mac::helper::test {

namespace core = relvo_core;
namespace read = relvo_core::test::read;
using namespace std::chrono_literals;
using arming::test::Folder;
using arming::test::K;

// How a member answers a request it is asked.
enum class Answer { Approve, Decline, Silent };

// The group's room at the relay: every frame the requester queues reaches
// the members; what they send reaches every open link. The wake frame of
// this room is the bytes "wake"; with `refuse_wakes` each one is answered
// with the relay's error.
struct FakeRoom {
    struct Link final : approver::Link {
        std::shared_ptr<FakeRoom> room;
        std::deque<approver::Incoming> in;  // under the room's mutex
        bool closed = false;

        io::Result<void> enqueue(crypto::ByteView frame) override { return room->from_requester(*this, frame); }
        io::Result<std::optional<approver::Incoming>> recv(deadline::Clock::time_point deadline) override {
            std::unique_lock lock(room->mutex);
            room->changed.wait_until(lock, deadline, [&] { return !in.empty() || closed; });
            if (!in.empty()) {
                auto item = std::move(in.front());
                in.pop_front();
                return std::optional<approver::Incoming>(std::move(item));
            }
            if (closed) return io::fail(io::Error::broken_pipe("the relay connection closed"));
            return std::optional<approver::Incoming>();
        }
        ~Link() override {
            std::lock_guard lock(room->mutex);
            std::erase(room->links, this);
        }
    };

    struct Member {
        std::unique_ptr<read::Approver> party;
        Answer answer = Answer::Approve;
        std::optional<crypto::ByteArray<32>> answered;  // the request answered last
        // Each close the member took, in order: 0 approved, 1 declined,
        // 2 withdrawn.
        std::vector<std::size_t> closes;
    };

    explicit FakeRoom(std::function<std::uint64_t()> clock) : clock(std::move(clock)) {
        for (std::size_t d : {1, 2})
            members.push_back(Member{std::make_unique<read::Approver>(0, d, read::Script::Sign, 900 + d), Answer::Approve, std::nullopt, {}});
    }

    static crypto::Bytes wake_frame() { return {'w', 'a', 'k', 'e'}; }

    io::Result<void> from_requester(Link& link, crypto::ByteView frame) {
        {
            std::lock_guard lock(mutex);
            if (link.closed) return io::fail(io::Error::broken_pipe("the relay connection closed"));
            sent.emplace_back(frame.begin(), frame.end());
            if (crypto::Bytes(frame.begin(), frame.end()) == wake_frame()) {
                ++wakes;
                if (refuse_wakes) link.in.push_back(approver::Incoming{approver::Incoming::RelayError{}});
            } else {
                carry(crypto::Bytes(frame.begin(), frame.end()));
            }
        }
        changed.notify_all();
        return {};
    }

    // Under the mutex: the frame to every member, and what they send on to
    // the others and to every link.
    void carry(crypto::Bytes first) {
        std::deque<std::pair<int, crypto::Bytes>> queue{{-1, std::move(first)}};
        while (!queue.empty()) {
            auto [from, frame] = std::move(queue.front());
            queue.pop_front();
            if (from >= 0)
                for (auto* l : links) l->in.push_back(approver::Incoming{approver::Incoming::Frame{frame}});
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (static_cast<int>(i) == from) continue;
                auto& m = members[i];
                m.party->close.reset();
                read::Frames out;
                try {
                    out = m.party->take(frame, clock());
                } catch (const std::exception&) {
                    continue;
                }
                if (m.party->close) m.closes.push_back(m.party->close->form.index());
                if (m.party->request && m.answer != Answer::Silent &&
                    m.answered != m.party->request->request.digest()) {
                    m.answered = m.party->request->request.digest();
                    out.push_back(m.party->answer(m.answer == Answer::Approve));
                }
                for (auto& f : out) queue.emplace_back(static_cast<int>(i), std::move(f));
            }
        }
    }

    // A member's frame (a hello, say) to every link.
    void from_member(const crypto::Bytes& frame) {
        {
            std::lock_guard lock(mutex);
            for (auto* l : links) l->in.push_back(approver::Incoming{approver::Incoming::Frame{frame}});
        }
        changed.notify_all();
    }

    std::size_t count_sent(const crypto::Bytes& frame) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::ranges::count(sent, frame));
    }

    std::function<std::uint64_t()> clock;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Member> members;
    std::vector<Link*> links;
    std::vector<crypto::Bytes> sent;
    int opens = 0;
    int wakes = 0;
    bool refuse_wakes = false;
};

class FakeTransport final : public approver::Transport {
public:
    explicit FakeTransport(std::shared_ptr<FakeRoom> room) : room_(std::move(room)) {}

    io::Result<std::unique_ptr<approver::Link>> open(const core::room::Room&, const core::room::RelayCredentials&,
                                                     deadline::Clock::time_point) override {
        auto link = std::make_unique<FakeRoom::Link>();
        link->room = room_;
        std::lock_guard lock(room_->mutex);
        ++room_->opens;
        if (unreachable) return io::fail(io::Error::other("no route to the relay"));
        room_->links.push_back(link.get());
        return std::unique_ptr<approver::Link>(std::move(link));
    }
    crypto::Bytes wake(const core::room::Room&, const core::room::RelayCredentials&) override {
        return FakeRoom::wake_frame();
    }

    bool unreachable = false;

private:
    std::shared_ptr<FakeRoom> room_;
};

// What the agent saw: its progress lines and its final reply.
struct Seen {
    std::vector<std::string> lines;
    std::optional<ipc::ReplyKind> kind;
    std::string payload;
    // Whatever came after the final reply, or the bytes of a reply cut off.
    bool clean = true;
};

inline Seen read_replies(int fd) {
    Seen seen;
    while (true) {
        auto reply = ipc::read_reply(fd);
        if (!reply) return seen;
        std::string text(reply->payload.as_bytes().begin(), reply->payload.as_bytes().end());
        if (reply->kind == ipc::ReplyKind::progress) {
            seen.lines.push_back(std::move(text));
            continue;
        }
        seen.kind = reply->kind;
        seen.payload = std::move(text);
        std::uint8_t b;
        if (::read(fd, &b, 1) != 0) seen.clean = false;
        return seen;
    }
}

class HelperTest : public relvo_mac::test::FakeOp {
protected:
    void SetUp() override {
        FakeOp::SetUp();
        auto parts = state::test::member_parts();
        folder = std::make_unique<Folder>(parts);
        arm();
        const auto& stored = std::get<state::State>(folder->saved->stored.form());
        const auto& membership = std::get<core::saved::Member>(stored.saved().lifecycle).membership;
        authority = core::authority::Authority::create(membership, stored.saved().revision);
        context->context = core::host::Context{
            authority,
            membership.active,
            core::device::runtime::LiveRoom{stored.room().output_key(), stored.room().public_key(),
                                            stored.credentials().endorsement()},
            5};
        local = local::Local::create([] {}, clock());
        timing.unix_now = clock();
        timing.turn = 50ms;
        timing.linger_turn = 50ms;
    }

    void arm() {
        using arming::test::plain;
        ASSERT_TRUE(arming::take_key(*folder->saved, *folder->armed, state::test::arming_a().key));
        const auto handed = arming::sealed(*folder->saved, *folder->armed).value();
        std::vector<crypto::Bytes> secrets;
        for (const auto slot : {armed::Slot{K::Device, 0}, {K::Recovery, 0}, {K::Share, 5}})
            secrets.push_back(plain(slot));
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(arming::arm(*folder->saved, *folder->armed, folder->inbox, handed.ticket,
                              arming::test::locked_all(secrets)),
                  3u);
        ::testing::internal::GetCapturedStderr();
    }

    std::function<std::uint64_t()> clock() const {
        return [offset = offset] { return static_cast<std::uint64_t>(std::time(nullptr)) + offset->load(); };
    }

    Helper helper(bool with_local = true) {
        return Helper(folder->saved, context, transport, folder->armed, with_local ? local : nullptr, op_, ::getuid(),
                      timing);
    }

    // Serves `connection` as the accept loop does, taking its peer at once.
    static std::optional<std::string> serve_now(Helper& h, io::OwnedFd connection) {
        auto accepted = h.accepted(connection.get(), caller::Moment::now());
        return h.serve(std::move(connection), std::move(accepted));
    }

    // One agent: sends the arguments, reads every reply; the helper serves
    // the other end here. The agent's side may act while it waits.
    struct Served {
        std::optional<std::string> logged;
        Seen seen;
    };
    Served serve(Helper& h, const std::vector<std::string>& args,
                 std::function<void(int agent)> while_waiting = {}) {
        relvo_mac::test::SocketPair pair;
        relvo_mac::test::send_bytes(pair.peer.get(), ipc::request(args));
        auto agent = std::async(std::launch::async, [fd = pair.peer.get(), &while_waiting] {
            if (while_waiting) while_waiting(fd);
            return read_replies(fd);
        });
        Served out;
        out.logged = serve_now(h, std::move(pair.helper));
        out.seen = agent.get();
        return out;
    }

    const std::vector<std::string> kRead = {"read", "op://Private/Login/password"};
    std::shared_ptr<std::atomic<std::uint64_t>> offset = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::unique_ptr<Folder> folder;
    std::shared_ptr<core::authority::Authority> authority;
    std::shared_ptr<core::host::ContextSlot> context = std::make_shared<core::host::ContextSlot>();
    std::shared_ptr<FakeRoom> room = std::make_shared<FakeRoom>(clock());
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(room);
    std::shared_ptr<local::Local> local;
    Timing timing;
};

}  // namespace relvo_mac::helper::test
