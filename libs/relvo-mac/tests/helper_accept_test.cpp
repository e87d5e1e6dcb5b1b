// The helper program's accept loop on the agent socket, as another user and
// as the owner's agents meet it: relvo-helper installed with the stand-in
// `op` (installed_helper.hpp), over a member's state file, a setup's, or
// none. Needs root: the helper starts only from a folder owned by root, and
// a client runs as another user.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "arming_fixture.hpp"
#include "installed_helper.hpp"
#include "panel_app.hpp"
#include "relvo_mac/helper/refusals.hpp"
#include "relvo_mac/log.hpp"
#include "socket_pair.hpp"

namespace relvo_mac::test {
namespace {

using HelperAccept = InstalledHelper;

constexpr uid_t kNobody = 65534;

int connected(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Everything the helper writes back to a request of `args`.
std::string ask(const std::string& path, const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) text += (text.empty() ? "" : std::string(1, '\0')) + a;
    auto request = u32_be(static_cast<std::uint32_t>(text.size()));
    request.insert(request.end(), text.begin(), text.end());
    const int fd = connected(path);
    if (fd < 0) return "(no connection)";
    // The helper may refuse before it reads the request and close at once.
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const auto got = read_to_end(fd);
    ::close(fd);
    return {got.begin(), got.end()};
}

std::string refusal(std::string_view text) {
    const auto n = u32_be(static_cast<std::uint32_t>(text.size() + 1));
    return std::string(n.begin(), n.end()) + '\x01' + std::string(text);
}

// What `count` gives, counted in a child process (which may take other
// ids) and handed back; -1 when the child never told.
int in_child(const std::function<int()>& count) {
    int done[2];
    EXPECT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int counted = count();
        (void)::write(done[1], &counted, sizeof counted);
        ::_exit(0);
    }
    ::close(done[1]);
    int counted = -1;
    if (::read(done[0], &counted, sizeof counted) != sizeof counted) counted = -1;
    ::close(done[0]);
    ::waitpid(child, nullptr, 0);
    return counted;
}

// One connection to `path`, read until the helper closes it: whether it
// connected and the helper closed it.
bool closed_by_helper(const std::string& path) {
    const int fd = connected(path);
    if (fd < 0) return false;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    }
    const bool closed = n == 0 || errno == ECONNRESET;
    ::close(fd);
    return closed;
}

// `times` connections of another user, each read until the helper closes
// it; the number that were refused.
int strangers(const std::string& path, int times) {
    return in_child([&] {
        int refused = 0;
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 0;
        for (int i = 0; i < times; ++i) {
            const int fd = connected(path);
            if (fd < 0) continue;
            char buf[256];
            ssize_t n, total = 0;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) total += n;
            refused += total > 0;
            ::close(fd);
        }
        return refused;
    });
}

// `times` connections to each of `paths` in turn from a process of `uid`
// and `gid`, each read until the helper closes it; how many it closed.
int floods(const std::vector<std::string>& paths, int times, uid_t uid, gid_t gid) {
    return in_child([&] {
        int closed = 0;
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return 0;
        for (const auto& path : paths)
            for (int i = 0; i < times; ++i) closed += closed_by_helper(path);
        return closed;
    });
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

// The panel's and the reader's sockets are open to every local program, in
// every phase, and the owner's other programs (its agents) are no more the
// app than another user's: whoever floods any of the helper's sockets gets
// one line a minute for each reason it is refused, through the throttle the
// agent socket uses.
TEST_F(HelperAccept, FloodsOfEverySocketWriteAtMostALineAMinuteForEachCaller) {
    const std::string panel = *scratch / "panel.sock", reader = *scratch / "reader.sock";
    const uid_t owner = ::getuid();
    for (const bool member : {false, true}) {
        SCOPED_TRACE(member ? "a member" : "not set up");
        if (member) {
            const auto bytes = state::Stored::to_bytes_of(arming::test::member_parts()).value();
            ASSERT_TRUE(store::Store(state, "state").write(bytes.view()));
        }
        ASSERT_NO_FATAL_FAILURE(start_serving());
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(floods({socket, panel, reader}, 3000, kNobody, kNobody), 9000);
        // The agent socket is the owner's programs' own to use.
        EXPECT_EQ(floods({panel, reader}, 3000, owner, kNobody), 6000);
        // The owner is still answered, so every connection was dealt with.
        EXPECT_NE(ask(socket, {"status"}), "(no connection)");
        const auto minutes = static_cast<std::size_t>(
            std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began).count());

        // Three callers: another user refused as not the app and (for a
        // member) as not the owner, and the owner's program as not the app.
        struct Caller {
            std::string first, counted;
            std::size_t lines;
            std::size_t firsts = 0, counts = 0;
        };
        const auto not_the_app = [](uid_t uid) {
            return Caller{"relvo-helper: refused a peer that isn't the app (",
                          " connections of uid " + std::to_string(uid) + ", gid 65534 in the last minute (not the app)",
                          1};
        };
        Caller callers[] = {
            not_the_app(kNobody),
            not_the_app(owner),
            {"relvo-helper: refused: " + std::string(helper::kOnlyOwner),
             " connections of uid 65534, gid 65534 in the last minute (not the owner)", member ? 1u : 0u},
        };
        const std::string peer[2] = {", uid " + std::to_string(kNobody) + ", gid 65534)",
                                     ", uid " + std::to_string(owner) + ", gid 65534)"};
        const auto text = read_file(log);
        std::size_t other = 0;
        for (const auto& line : lines_of(text)) {
            // The helper's start, and the owner's own status request below.
            if (line.empty() || line == "relvo-helper: serving" || line.starts_with("relvo-helper: refused: `op status`"))
                continue;
            bool known = false;
            for (int c = 0; c < 3; ++c) {
                auto& caller = callers[c];
                if (line.ends_with(caller.counted)) {
                    ++caller.counts;
                    known = true;
                } else if (c < 2 ? line.starts_with(caller.first) && line.ends_with(peer[c]) : line == caller.first) {
                    ++caller.firsts;
                    known = true;
                }
            }
            other += !known;
        }
        for (const auto& caller : callers) {
            SCOPED_TRACE(caller.counted);
            EXPECT_EQ(caller.firsts, caller.lines) << text;
            // Counts only when a minute ended during the flood (a slow machine).
            EXPECT_LE(caller.counts, caller.lines * (minutes + 1)) << text;
        }
        EXPECT_EQ(other, 0u) << text;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

// One connection to `path` from each of `callers` (effective uid and gid),
// each read until the helper closes it, from one process that takes each
// pair in turn; how many it closed.
int one_each(const std::string& path, const std::vector<std::pair<uid_t, gid_t>>& callers) {
    return in_child([&] {
        int closed = 0;
        if (::setgroups(0, nullptr) != 0) return 0;
        for (const auto& [uid, gid] : callers) {
            // The kernel gives the helper the ids the connect ran under.
            if (::setresgid(-1, gid, -1) != 0 || ::setresuid(-1, uid, -1) != 0) break;
            closed += closed_by_helper(path);
            if (::setresuid(-1, 0, -1) != 0 || ::setresgid(-1, 0, -1) != 0) break;
        }
        return closed;
    });
}

// A user with a range of subordinate uids can refuse itself thousands of
// times under as many uids: the log follows a fixed number of callers a
// minute and counts the rest together. And one key per uid would let an
// agent of the owner's, coming back now and then, hide the owner's other
// refused programs: each group of the owner's has its own line.
TEST_F(HelperAccept, ThousandsOfCallersWriteAFixedNumberOfLinesAndTheOwnersGroupsEachOne) {
    const std::string panel = *scratch / "panel.sock";
    const uid_t owner = ::getuid();
    const auto bytes = state::Stored::to_bytes_of(arming::test::member_parts()).value();
    ASSERT_TRUE(store::Store(state, "state").write(bytes.view()));
    ASSERT_NO_FATAL_FAILURE(start_serving());
    const auto began = std::chrono::steady_clock::now();

    // The owner's agent, then two more programs of the owner's under other
    // groups, on the panel's socket.
    EXPECT_EQ(floods({panel}, 50, owner, kNobody), 50);
    EXPECT_EQ(one_each(panel, {{owner, 65533}, {owner, 65532}, {owner, kNobody}}), 3);
    // Then 2,000 users on the agent socket.
    std::vector<std::pair<uid_t, gid_t>> many;
    for (uid_t u = 0; u < 2000; ++u) many.emplace_back(100000 + u, 100000 + u);
    EXPECT_EQ(one_each(socket, many), 2000);
    EXPECT_NE(ask(socket, {"status"}), "(no connection)");
    const auto minutes = static_cast<std::size_t>(
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began).count());

    const auto text = read_file(log);
    for (const gid_t gid : {kNobody, gid_t{65533}, gid_t{65532}}) {
        const std::string line =
            ", uid " + std::to_string(owner) + ", gid " + std::to_string(gid) + ")\n";
        EXPECT_EQ(count_of(text, line), 1u) << gid << "\n" << text;
    }
    // Three of the owner's kinds were followed; the users fill the rest,
    // once more each minute that ended on a slow machine.
    const auto refused = count_of(text, "relvo-helper: refused: " + std::string(helper::kOnlyOwner) + "\n");
    EXPECT_GE(refused, Throttle::kMostKinds - 3) << text;
    EXPECT_LE(refused, Throttle::kMostKinds * (minutes + 1)) << text;
    EXPECT_LE(lines_of(text).size(), 2 * Throttle::kMostKinds * (minutes + 1) + 8) << text;
}

// Any local program may connect, so another user's connections write to
// the log only once this Mac is a member, and then one line a minute: the
// first refusal as it stands (the count follows when the minute ends).
TEST_F(HelperAccept, AnotherUsersFloodWritesAtMostALineAMinute) {
    const std::string first = "relvo-helper: refused: " + std::string(helper::kOnlyOwner) + "\n";
    struct Case {
        const char* what;
        bool member;
        std::size_t lines;
    };
    for (const auto& c : {Case{"not set up", false, 0}, Case{"a member", true, 1}}) {
        SCOPED_TRACE(c.what);
        if (c.member) {
            const auto bytes = state::Stored::to_bytes_of(arming::test::member_parts()).value();
            ASSERT_TRUE(store::Store(state, "state").write(bytes.view()));
        }
        ASSERT_NO_FATAL_FAILURE(start_serving());
        EXPECT_EQ(strangers(socket, 3000), 3000);
        // The owner is still answered, so every stranger was dealt with.
        EXPECT_NE(ask(socket, {"status"}), "(no connection)");
        const auto text = read_file(log);
        EXPECT_EQ(count_of(text, first), c.lines) << text;
        // Nothing else of theirs, unless a slow machine let the minute end.
        EXPECT_LE(count_of(text, " connections of uid 65534, gid 65534 in the last minute (not the owner)\n"), c.lines) << text;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

// Without a 1Password account nothing can be answered: the agent hears that
// the Mac isn't set up even while a setup is under way.
TEST_F(HelperAccept, NoAccountIsNotSetUpBeforeASetupIsPairing) {
    // A join the person confirmed and whose binding went out, since now:
    // loading keeps it, waiting for the group's state (an unbound join is
    // given up as it loads, and the Mac is then simply not set up).
    auto joining = arming::test::joining_parts();
    auto& lifecycle = std::get<relvo_core::saved::Joining>(joining.saved->lifecycle);
    lifecycle.confirmed_at = static_cast<std::uint64_t>(std::time(nullptr));
    lifecycle.enrolment.binding = relvo_core::test::sample_binding();
    const auto bytes = state::Stored::to_bytes_of(joining).value();
    ASSERT_TRUE(store::Store(state, "state").write(bytes.view()));
    data_["accounts"] = nlohmann::json::array();
    save();
    ASSERT_NO_FATAL_FAILURE(start_serving());

    // The control: the agent asks only once the app sees the loop holding
    // the join, so that a helper that took it for pairing would say so.
    App app(*scratch / "panel.sock");
    app.send({panel::kHello});
    std::optional<nlohmann::json> view;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
        view = app.view(std::chrono::seconds(1));
        if (view && (*view)["stage"].is_object() && (*view)["stage"]["kind"] == "waiting") break;
    }
    ASSERT_TRUE(view && (*view)["stage"].is_object() && (*view)["stage"]["kind"] == "waiting")
        << (view ? view->dump() : "(no view)") << read_file(log);

    EXPECT_EQ(ask(socket, {"status"}), refusal(helper::kNotSetUp)) << read_file(log);
}

}  // namespace
}  // namespace relvo_mac::test
