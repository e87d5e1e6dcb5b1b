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
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "arming_fixture.hpp"
#include "crypto/debug_text.hpp"
#include "installed_helper.hpp"
#include "relvo_core/action/action.hpp"
#include "relvo_mac/ipc/agent.hpp"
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

// The lines of another user's refused agent connections, each naming its
// uid, gid and pid ("relvo-helper: refused: uid 65534, gid 65534, pid 42:
// This helper answers only its owner's programs."); of `uid` only, when
// given.
std::size_t refused_strangers(const std::string& text, std::optional<uid_t> uid = std::nullopt) {
    static const std::regex line("relvo-helper: refused: uid ([0-9]+), gid \\1, pid [0-9]+: " +
                                 std::string(helper::kOnlyOwner));
    std::size_t n = 0;
    for (const auto& l : lines_of(text)) {
        std::smatch m;
        if (std::regex_match(l, m, line) && (!uid || m[1] == std::to_string(*uid))) ++n;
    }
    return n;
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
        ASSERT_NO_FATAL_FAILURE(open_to_everyone());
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
            {"relvo-helper: refused: uid 65534, gid 65534, pid ",
             " connections of uid 65534, gid 65534 in the last minute (not the owner)", member ? 1u : 0u},
        };
        const std::string peer[2] = {", uid " + std::to_string(kNobody) + ", gid 65534)",
                                     ", uid " + std::to_string(owner) + ", gid 65534)"};
        const auto text = read_file(log);
        std::size_t other = 0;
        for (const auto& line : lines_of(text)) {
            // The helper's start, and the owner's own status request below.
            if (line.empty() || line == "relvo-helper: serving" ||
                (line.starts_with("relvo-helper: refused: uid " + std::to_string(owner) + ", gid ") &&
                 line.ends_with(": " + crypto::debug_quoted("`op status` isn't allowed. " +
                                                            std::string(relvo_core::action::kUsage)))))
                continue;
            bool known = false;
            for (int c = 0; c < 3; ++c) {
                auto& caller = callers[c];
                if (line.ends_with(caller.counted)) {
                    ++caller.counts;
                    known = true;
                } else if (line.starts_with(caller.first) &&
                           line.ends_with(c < 2 ? peer[c] : ": " + std::string(helper::kOnlyOwner))) {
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
    ASSERT_NO_FATAL_FAILURE(open_to_everyone());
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
    // The owner's kinds are followed apart: the users fill every place,
    // once more each minute that ended on a slow machine.
    const auto refused = refused_strangers(text);
    EXPECT_GE(refused, Throttle::kMostKinds) << text;
    EXPECT_LE(refused, Throttle::kMostKinds * (minutes + 1)) << text;
    EXPECT_LE(lines_of(text).size(), 3 * Throttle::kMostKinds * (minutes + 1) + 8) << text;
}

// Any local program may connect, so another user's connections write to
// the log only once this Mac is a member, and then one line a minute: the
// first refusal as it stands (the count follows when the minute ends).
TEST_F(HelperAccept, AnotherUsersFloodWritesAtMostALineAMinute) {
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
        ASSERT_NO_FATAL_FAILURE(open_to_everyone());
        EXPECT_EQ(strangers(socket, 3000), 3000);
        // The owner is still answered, so every stranger was dealt with.
        EXPECT_NE(ask(socket, {"status"}), "(no connection)");
        const auto text = read_file(log);
        EXPECT_EQ(refused_strangers(text, kNobody), c.lines) << text;
        // Nothing else of theirs, unless a slow machine let the minute end.
        EXPECT_LE(count_of(text, " connections of uid 65534, gid 65534 in the last minute (not the owner)\n"), c.lines) << text;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

// An agent of the owner's may ask anything, as often as it likes: 3,000
// requests, each a first word of 64 KiB that is new each time and holds
// lines the helper writes itself. The log, all but full from earlier runs,
// grows by a few lines of the helper's own, naming who asked and quoting
// only an excerpt, escaped; it passes its cap into the file before it,
// which keeps the earlier runs. And the agent's flood doesn't hide its
// attempt to pose as the app.
TEST_F(HelperAccept, ThreeThousandRefusedRequestsGrowTheLogByAFewLinesOfItsOwnUnderItsCap) {
    const uid_t owner = ::getuid();
    const auto bytes = state::Stored::to_bytes_of(arming::test::member_parts()).value();
    ASSERT_TRUE(store::Store(state, "state").write(bytes.view()));
    // Where the service manager sends standard error.
    log = state + "/helper.log";
    const std::string earlier_line = "relvo-helper: from an earlier run\n";
    std::string earlier;
    while (earlier.size() + earlier_line.size() <= kLogCap - 1024) earlier += earlier_line;
    {
        std::ofstream out(log, std::ios::binary);
        out << earlier;
    }
    ASSERT_NO_FATAL_FAILURE(start_serving(true));
    const auto started = std::chrono::steady_clock::now();

    const std::string planted = "\nrelvo-helper: answered a request\nrelvo-helper: armed with 3 secrets\n";
    for (int i = 0; i < 3000; ++i) {
        std::string word = "w" + std::to_string(i) + planted;
        word.resize(ipc::kMaxRequest, 'A');
        ASSERT_NE(ask(socket, {word}).find("`op w" + std::to_string(i)), std::string::npos) << i;
    }
    EXPECT_EQ(one_each(*scratch / "panel.sock", {{owner, 65533}}), 1);

    const auto before = read_file(log + ".1");
    const auto now = read_file(log);
    EXPECT_LE(now.size(), kLogCap);
    EXPECT_LE(before.size(), kLogCap);
    // Moved aside once, whole.
    ASSERT_TRUE(before.starts_with(earlier)) << before.substr(0, 200);
    const auto added = before.substr(earlier.size()) + now;
    EXPECT_LE(added.size(), 64u * 1024) << added.substr(0, 4096);

    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string asker = "relvo-helper: refused: uid " + std::to_string(owner) + ", gid " +
                              std::to_string(::getgid()) + ", pid " + std::to_string(::getpid()) + ", " +
                              crypto::debug_quoted(self) + ": \"`op w";
    // The helper's own forms, and only those.
    const std::regex posing("relvo-helper: refused a peer that isn't the app \\(pid [0-9]+, uid " +
                            std::to_string(owner) + ", gid 65533\\)");
    const std::regex counted(
        "relvo-helper: (refused [0-9]+ requests? of uid [0-9]+, gid [0-9]+, \".*\" in the last minute: \"`op w.*|"
        "[0-9]+ more requests? of the owner's programs in the last minute were refused, for reasons too many to "
        "log each: uid [0-9]+, gid [0-9]+, \".*\" \\([0-9]+\\))");
    std::size_t asked = 0, named = 0, served = 0, others = 0;
    for (const auto& line : lines_of(added)) {
        if (line.empty()) continue;
        EXPECT_LE(line.size(), 2 * kMostExcerpt + 200) << line;
        if (line.starts_with(asker)) {
            ++asked;
            // What it asked, escaped, and no more of it than an excerpt.
            EXPECT_NE(line.find("\\nrelvo-helper: answered a request\\nrelvo-helper: armed with 3 secrets\\nAAA"),
                      std::string::npos)
                << line;
            EXPECT_TRUE(line.ends_with("` isn't allowed. " + std::string(relvo_core::action::kUsage) + "\" (" +
                                       "65,713 bytes)"))
                << line;
        } else if (std::regex_match(line, posing)) {
            ++named;
        } else if (line == "relvo-helper: serving") {
            ++served;
        } else if (!std::regex_match(line, counted)) {
            ++others;
            ADD_FAILURE() << "not a line of the helper's: " << line.substr(0, 300);
        }
    }
    const auto minutes = 1 + static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::minutes>(
                                                          std::chrono::steady_clock::now() - started)
                                                          .count());
    // One program asking ever new words: the pool's places, once a
    // minute.
    EXPECT_GE(asked, Throttle::kMostKinds);
    EXPECT_LE(asked, Throttle::kMostKinds * minutes);
    EXPECT_EQ(named, 1u);
    EXPECT_EQ(served, 1u);
    EXPECT_EQ(others, 0u);
}

// Sixteen other ids keep connecting to the app's sockets and hold every
// place the throttle has for them; the owner's programs that pose as the
// app meanwhile are named all the same, each group of theirs.
TEST_F(HelperAccept, TheOwnersAttemptsToPoseAsTheAppAreNamedWhileSixteenOtherIdsFlood) {
    const std::string panel = *scratch / "panel.sock", reader = *scratch / "reader.sock";
    const uid_t owner = ::getuid();
    ASSERT_NO_FATAL_FAILURE(start_serving());
    ASSERT_NO_FATAL_FAILURE(open_to_everyone());
    std::vector<std::pair<uid_t, gid_t>> flood;
    for (int round = 0; round < 20; ++round)
        for (uid_t u = 0; u < Throttle::kMostKinds; ++u) flood.emplace_back(70000 + u, 70000 + u);
    EXPECT_EQ(one_each(panel, flood), static_cast<int>(flood.size()));
    EXPECT_EQ(one_each(panel, {{owner, 65533}, {owner, 65532}}), 2);
    EXPECT_EQ(one_each(reader, flood), static_cast<int>(flood.size()));
    EXPECT_EQ(one_each(reader, {{owner, 65531}}), 1);
    EXPECT_EQ(one_each(panel, flood), static_cast<int>(flood.size()));

    const auto text = read_file(log);
    for (const gid_t gid : {65533u, 65532u, 65531u})
        EXPECT_EQ(count_of(text, ", uid " + std::to_string(owner) + ", gid " + std::to_string(gid) + ")\n"), 1u)
            << gid << "\n" << text;
    for (uid_t u = 0; u < Throttle::kMostKinds; ++u)
        EXPECT_GE(count_of(text, ", uid " + std::to_string(70000 + u) + ", gid " + std::to_string(70000 + u) + ")\n"),
                  1u)
            << text;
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
