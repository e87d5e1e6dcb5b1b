#include "relvo_mac/caller/peer.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "crypto/debug_text.hpp"
#include "fake_op.hpp"
#include "processes.hpp"
#include "relvo_mac/hardening/privileges.hpp"
#include "relvo_mac/helper/refusals.hpp"
#include "root_scratch.hpp"
#include "socket_pair.hpp"

namespace relvo_mac::caller {
namespace {

using test::Child;
using test::Folder;

const std::string kPeer = RELVO_MAC_TEST_PEER;

std::string real(const std::string& path) { return std::filesystem::canonical(path).string(); }

using test::Listener;

// The peer as the helper takes it: at the accept, then once asked.
io::Result<Caller> peer_now(int connection) {
    auto accepted = Accepted::of(connection, Moment::now());
    if (!accepted) return io::fail(accepted.error());
    return peer(*accepted);
}

TEST(Peer, TheChainFromTheAskingProgramUp) {
    Listener l;
    Folder work;
    // A launcher starts a shell, which starts the client in its own folder.
    Child launcher({kPeer, "run", "/bin/sh", "-c", "cd \"$0\" && \"$1\" connect \"$2\"; :", work.path(), kPeer, l.path},
                   false);
    const auto connection = l.accept();
    const auto caller = peer_now(connection.get());
    ASSERT_TRUE(caller.has_value()) << caller.error().to_string();
    const auto& chain = caller->chain;
    ASSERT_GE(chain.size(), 4u);
    EXPECT_LE(chain.size(), kMaxChain);
    EXPECT_EQ(chain[0].path, real(kPeer));
    EXPECT_EQ(chain[0].folder, real(work.path()));
    EXPECT_EQ(chain[1].path, real("/bin/sh"));
    EXPECT_EQ(chain[2], (Process{real(kPeer), real(std::filesystem::current_path()), launcher.pid()}));
    EXPECT_EQ(chain[3].path, real("/proc/self/exe"));
    EXPECT_EQ(chain[3].pid, ::getpid());
    for (const auto& p : chain) EXPECT_GT(p.pid, 1);

    // Describing one process alone gives the same and names its parent.
    const auto client = describe(chain[0].pid);
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->process, chain[0]);
    EXPECT_EQ(client->parent, chain[1].pid);
}

TEST(Peer, ChainsLongerThanEightAreCut) {
    Listener l;
    std::vector<std::string> argv;
    for (int i = 0; i < 9; ++i) argv.insert(argv.end(), {kPeer, "run"});
    argv.insert(argv.end(), {kPeer, "connect", l.path});
    Child outermost(argv, false);
    const auto connection = l.accept();
    const auto caller = peer_now(connection.get());
    ASSERT_TRUE(caller.has_value()) << caller.error().to_string();
    ASSERT_EQ(caller->chain.size(), kMaxChain);
    for (std::size_t i = 0; i < kMaxChain; ++i) {
        EXPECT_EQ(caller->chain[i].path, real(kPeer));
        if (i > 0) {
            EXPECT_EQ(describe(caller->chain[i - 1].pid)->parent, caller->chain[i].pid);
        }
    }
}

TEST(Peer, ProgramsNamedToMislead) {
    Listener l;
    Folder copies;
    // Not UTF-8: shown with a replacement character. A name with ") " and
    // numbers in it, which the kernel shows in parentheses before the
    // parent's pid: the parent is still its own.
    const auto odd = test::copy_program(kPeer, copies / "peer\xff");
    const auto tricky = test::copy_program(kPeer, copies / "p) S 1 1 (x");
    Child client({tricky, "run", odd, "connect", l.path}, false);
    const auto connection = l.accept();
    const auto caller = peer_now(connection.get());
    ASSERT_TRUE(caller.has_value()) << caller.error().to_string();
    EXPECT_EQ(caller->chain[0].path, real(copies.path()) + "/peer\xef\xbf\xbd");
    EXPECT_EQ(caller->chain[1].path, real(copies.path()) + "/p) S 1 1 (x");
    EXPECT_EQ(caller->chain[1].pid, client.pid());
    EXPECT_EQ(caller->chain[2].pid, ::getpid());
}

TEST(Peer, AProgramThatIsNotTheOneThatConnectedIsRefused) {
    const std::string went_away = "couldn't identify the caller: the asking program went away";
    {
        // Started after the accept, as a program that took over a reused pid
        // would be.
        Listener l;
        Child client({kPeer, "connect", l.path}, false);
        const auto connection = l.accept();
        const auto accepted = Accepted::of(connection.get(), Moment{0});
        ASSERT_FALSE(accepted.has_value());
        EXPECT_EQ(helper::unidentified_caller(accepted.error()), went_away);
    }
    {
        // Gone before it could be described.
        Listener l;
        Child client({kPeer, "connect", l.path}, false);
        const auto connection = l.accept();
        const auto accepted = Accepted::of(connection.get(), Moment::now());
        ASSERT_TRUE(accepted.has_value()) << accepted.error().to_string();
        client.end();
        const auto caller = peer(*accepted);
        ASSERT_FALSE(caller.has_value());
        EXPECT_EQ(helper::unidentified_caller(caller.error()), went_away);
    }
}

// The arguments process `pid` runs with, NUL-separated.
std::string command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The process that connected runs another program by the time it is
// described, while a child it forked holds the connection and may write the
// request: both programs are named and nobody's is shown as the asker's.
// Another file put at the program's path is another program; the same file
// run again is still the same.
TEST(Peer, AProcessThatRunsAnotherProgramSinceTheAcceptIsRefusedNamingBoth) {
    Folder copies;
    const auto sleep = test::copy_program("/bin/sleep", copies / "other\nprogram");
    const auto changed = [](const std::string& from, const std::string& to) {
        return "couldn't identify the caller: the asking program changed from " + crypto::debug_quoted(real(from)) +
               " to " + crypto::debug_quoted(real(to)) + " while it asked";
    };
    // "{asker}" stands for the case's own copy of the asker.
    struct Case {
        const char* what;
        std::vector<std::string> then;  // what the asker runs once signalled
        bool replace;                   // a copy of sleep is put at the asker's path first
        bool refused;                   // as having changed from the asker to then[0]
    } cases[] = {
        {"another program", {sleep, "30"}, false, true},
        {"another file at the same path", {"{asker}", "30"}, true, true},
        {"the same program again", {"{asker}", "run", "/bin/sleep", "30"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A name of its own for each case: the child that the previous
        // case's asker forked may still run the previous file.
        const auto asker = test::copy_program(kPeer, copies / ("asker" + std::to_string(&c - cases)));
        Listener l;
        std::vector<std::string> then = c.then;
        for (auto& a : then)
            if (a == "{asker}") a = asker;
        std::vector<std::string> argv = {asker, "connect-wait-run", l.path};
        argv.insert(argv.end(), then.begin(), then.end());
        Child client(argv, true);
        const auto connection = l.accept();
        const auto accepted = Accepted::of(connection.get(), Moment::now());
        ASSERT_TRUE(accepted.has_value()) << accepted.error().to_string();
        EXPECT_EQ(accepted->program.path, real(asker));
        if (c.replace) {
            // Replaced, not written over: the running file stays as it is.
            const auto fresh = test::copy_program("/bin/sleep", copies / "fresh");
            ASSERT_EQ(::rename(fresh.c_str(), asker.c_str()), 0);
        }
        ASSERT_EQ(::kill(client.pid(), SIGUSR1), 0);
        std::string expected;
        for (const auto& a : then) expected += a + '\0';
        ASSERT_TRUE(test::holds_soon([&] { return command_line(client.pid()) == expected; }));
        const auto caller = peer(*accepted);
        if (c.refused) {
            ASSERT_FALSE(caller.has_value());
            EXPECT_EQ(helper::unidentified_caller(caller.error()), changed(asker, then[0]));
        } else {
            ASSERT_TRUE(caller.has_value()) << caller.error().to_string();
            EXPECT_EQ(caller->chain[0].path, real(asker));
            EXPECT_EQ(caller->chain[0].pid, client.pid());
        }
    }
}

// Whether `pid` has an inode `ino` at `path` in its own view.
bool sees(pid_t pid, const std::string& path, ino_t ino) {
    struct stat st{};
    return ::stat(("/proc/" + std::to_string(pid) + "/root" + path).c_str(), &st) == 0 && st.st_ino == ino;
}

// A path names the asking program only when the file at that path, as the
// helper sees it, is the file the program runs. A program of the owner's
// can take a user and mount namespace of its own without privileges and
// put itself at any path there; a process of the helper's namespace can
// run a file of such a namespace through /proc/PID/root; a process can
// take a root folder of its own. Each is refused saying why, at the accept
// and at the request alike. The program at its path, and one deleted
// since it started, are named.
// Who asks on `connection`, as a helper would say it that serves as
// `nobody` with the capabilities `granted` from its unit: in a child that
// becomes such a helper, since its sets are the whole process's to change.
std::string identified_as_the_helper(int connection, std::uint64_t granted) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        const auto say = [&](const std::string& text) {
            (void)!::write(out[1], text.data(), text.size());
            ::_exit(0);
        };
        if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
            ::setuid(65534) != 0)
            say("couldn't become nobody");
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        data[0].effective = data[0].permitted = static_cast<std::uint32_t>(granted);
        if (::syscall(SYS_capset, &header, data) != 0) say("couldn't take the capabilities");
        if (!hardening::keep_only_what_identifies()) say("couldn't keep them");
        const auto accepted = Accepted::of(connection, Moment::now());
        say(accepted ? "the program at " + accepted->program.path : helper::unidentified_caller(accepted.error()));
    }
    ::close(out[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    return got;
}

TEST(Peer, AProgramInAFolderOnlyItsOwnerEntersIsKnownToTheHelper) {
    SKIP_UNLESS_ROOT();
    // A home folder of mode 0700, root's, that the helper's user may not
    // enter.
    Folder home;
    ASSERT_EQ(::chmod(home.path().c_str(), 0700), 0);
    const auto agent = test::copy_program(kPeer, home / "agent");
    constexpr std::uint64_t ptrace = std::uint64_t{1} << CAP_SYS_PTRACE;
    constexpr std::uint64_t search = std::uint64_t{1} << CAP_DAC_READ_SEARCH;
    const struct {
        const char* granted_as;
        std::uint64_t granted;
        std::string said;
    } cases[] = {
        {"the unit grants it", ptrace | search, "the program at " + real(agent)},
        // The folder search is what lets it look: without it, the path
        // names nothing the helper can compare.
        {"without the folder search", ptrace,
         "couldn't identify the caller: the asking program isn't the file at " + crypto::debug_quoted(real(agent))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.granted_as);
        Listener l;
        Child client({agent, "connect", l.path}, true);
        const auto connection = l.accept();
        EXPECT_EQ(identified_as_the_helper(connection.get(), c.granted), c.said);
    }
}

// A program that deletes itself and swaps a folder of its path for a link
// to another folder learns nothing of that folder from the helper: the
// answer is the same whether it is there or not, for a folder the helper's
// user may not enter as for any other. A deleted program is named by the
// mount table alone, and a link on a path is never followed.
TEST(Peer, ADeletedProgramWhoseFolderIsSwappedForALinkLearnsNothingOfItsTarget) {
    SKIP_UNLESS_ROOT();
    Folder home;
    Folder secret;
    ASSERT_EQ(::chmod(secret.path().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((secret / "project").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home / "w").c_str(), 0755), 0);
    constexpr std::uint64_t granted = std::uint64_t{1} << CAP_SYS_PTRACE | std::uint64_t{1} << CAP_DAC_READ_SEARCH;
    for (const std::string& target : {secret / "project", secret / "missing"}) {
        SCOPED_TRACE(target);
        const std::string link = home / "w/link";
        ASSERT_EQ(::mkdir(link.c_str(), 0755), 0);
        const auto agent = test::copy_program(kPeer, link + "/agent");
        const std::string was = real(agent);
        Listener l;
        Child client({agent, "connect", l.path}, true);
        const auto connection = l.accept();
        ASSERT_EQ(::unlink(agent.c_str()), 0);
        ASSERT_EQ(::rmdir(link.c_str()), 0);
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        EXPECT_EQ(identified_as_the_helper(connection.get(), granted), "the program at " + was + " (deleted)");
        client.end();
        ASSERT_EQ(::unlink(link.c_str()), 0);
    }
}

// Every program of the chain is named by the asker's rule: a parent in a
// mount namespace of its own, where a copy of `sleep` lies over
// /usr/bin/ssh, isn't shown as /usr/bin/ssh but as unverified, saying why,
// and nothing above it is shown.
TEST(Peer, AParentThatIsntTheFileAtItsPathIsShownAsUnverifiedAndEndsTheChain) {
    SKIP_UNLESS_ROOT();
    Folder copies;
    const auto sleep = test::copy_program("/bin/sleep", copies / "sleep");
    Listener l;
    // The shell takes a mount namespace of its own, starts the asker back
    // in the test's (process 1's, or the view that stands in for it where
    // that isn't the helper's to read), and becomes "/usr/bin/ssh" there.
    Child parent({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                  "mount --bind \"$0\" /usr/bin/ssh || exit 1; /usr/bin/nsenter \"--mount=$3\" \"$1\" connect \"$2\" & "
                  "exec /usr/bin/ssh 60",
                  sleep, kPeer, l.path, "/proc/" + std::to_string(::getpid()) + "/ns/mnt"},
                 false);
    const auto connection = l.accept();
    ASSERT_TRUE(test::holds_soon([&] { return command_line(parent.pid()) == std::string("/usr/bin/ssh\0" "60\0", 16); }));
    const auto caller = peer_now(connection.get());
    ASSERT_TRUE(caller.has_value()) << caller.error().to_string();
    ASSERT_EQ(caller->chain.size(), 2u);
    EXPECT_EQ(caller->chain[0].path, real(kPeer));
    EXPECT_EQ(caller->chain[1], (Process{"", std::nullopt, parent.pid(), "it runs in a mount namespace of its own"}));
}

TEST(Peer, APathIsTheProgramOnlyWhenTheFileThereIsTheOneRunning) {
    Folder copies;
    // The path the agent puts itself at: a file of the test's, not the
    // agent.
    const auto git = test::copy_program("/bin/true", copies / "git");
    const auto agent = test::copy_program(kPeer, copies / "agent");
    ASSERT_EQ(::mkdir((copies / "mnt").c_str(), 0755), 0);
    const auto isnt = [](const std::string& path) {
        return "couldn't identify the caller: the asking program isn't the file at " + crypto::debug_quoted(path);
    };
    const std::string own_mounts =
        "couldn't identify the caller: the asking program runs in a mount namespace of its own";
    const auto skip = test::no_namespaces();

    {
        SCOPED_TRACE("bind-mounted over the path in a namespace of its own");
        if (!skip) {
            Listener l;
            Child client({"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                          "mount --bind \"$0\" \"$1\" && exec \"$1\" connect \"$2\"", agent, git, l.path},
                         true);
            const auto connection = l.accept();
            const auto accepted = Accepted::of(connection.get(), Moment::now());
            ASSERT_FALSE(accepted.has_value());
            EXPECT_EQ(helper::unidentified_caller(accepted.error()), own_mounts);
        }
    }
    {
        SCOPED_TRACE("run through another namespace's root, in the helper's");
        if (!skip) {
            struct stat agent_file{};
            ASSERT_EQ(::stat(agent.c_str(), &agent_file), 0);
            Child holder({"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", "mount --bind \"$0\" \"$1\" && exec sleep 60",
                          agent, git},
                         false);
            ASSERT_TRUE(test::holds_soon([&] { return sees(holder.pid(), git, agent_file.st_ino); }));
            Listener l;
            Child client({"/proc/" + std::to_string(holder.pid()) + "/root" + git, "connect", l.path}, true);
            const auto connection = l.accept();
            const auto accepted = Accepted::of(connection.get(), Moment::now());
            ASSERT_FALSE(accepted.has_value());
            EXPECT_EQ(helper::unidentified_caller(accepted.error()), isnt(real(git)));
        }
    }
    {
        SCOPED_TRACE("run from another namespace's mount, then deleted there");
        if (!skip) {
            const auto mnt = real(copies / "mnt");
            Child holder({"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                          "mount -t tmpfs none \"$0\" && cp \"$1\" \"$0/git\" && exec sleep 60", mnt, agent},
                         false);
            struct stat copied{};
            const auto there = "/proc/" + std::to_string(holder.pid()) + "/root" + mnt + "/git";
            ASSERT_TRUE(test::holds_soon([&] {
                return ::stat(there.c_str(), &copied) == 0 &&
                       static_cast<std::uintmax_t>(copied.st_size) == std::filesystem::file_size(agent);
            }));
            // Written whole before it runs: cp may still be at it.
            ASSERT_TRUE(test::holds_soon([&] { return command_line(holder.pid()) == std::string("sleep\0" "60\0", 9); }));
            Listener l;
            Child client({there, "connect", l.path}, true);
            const auto connection = l.accept();
            ASSERT_EQ(::unlink(there.c_str()), 0);
            const auto accepted = Accepted::of(connection.get(), Moment::now());
            ASSERT_FALSE(accepted.has_value());
            EXPECT_EQ(helper::unidentified_caller(accepted.error()), isnt(mnt + "/git (deleted)"));
        }
    }
    {
        SCOPED_TRACE("a root folder of its own");
        Listener l;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, l.path.c_str(), sizeof addr.sun_path - 1);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
                ::chroot(copies.path().c_str()) != 0)
                ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        const auto connection = l.accept();
        // Once it has its root: it connected first.
        ASSERT_TRUE(test::holds_soon([&] {
            return std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/root") == real(copies.path());
        }));
        const auto accepted = Accepted::of(connection.get(), Moment::now());
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ASSERT_FALSE(accepted.has_value());
        EXPECT_EQ(helper::unidentified_caller(accepted.error()),
                  "couldn't identify the caller: the asking program runs in a root folder of its own");
    }
    {
        SCOPED_TRACE("the program at its path, and again once it is deleted from there");
        const auto gone = test::copy_program(kPeer, copies / "gone");
        Listener l;
        Child client({gone, "connect", l.path}, true);
        const auto connection = l.accept();
        const auto accepted = Accepted::of(connection.get(), Moment::now());
        ASSERT_TRUE(accepted.has_value()) << accepted.error().to_string();
        EXPECT_EQ(accepted->program.path, real(gone));
        ASSERT_EQ(::unlink(gone.c_str()), 0);
        const auto deleted = Accepted::of(connection.get(), Moment::now());
        ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
        EXPECT_EQ(deleted->program.path, real(copies.path()) + "/gone (deleted)");
        const auto named = peer(*deleted);
        ASSERT_TRUE(named.has_value()) << named.error().to_string();
        EXPECT_EQ(named->chain[0].path, real(copies.path()) + "/gone (deleted)");
    }
    {
        SCOPED_TRACE("put at the path after the accept");
        Listener l;
        Child client({agent, "connect", l.path}, true);
        const auto connection = l.accept();
        const auto accepted = Accepted::of(connection.get(), Moment::now());
        ASSERT_TRUE(accepted.has_value()) << accepted.error().to_string();
        const auto fresh = test::copy_program("/bin/true", copies / "fresh");
        ASSERT_EQ(::rename(fresh.c_str(), agent.c_str()), 0);
        // Its file is no longer at the path: " (deleted)", on the mount of
        // its folder, and still the file that was accepted.
        const auto caller = peer(*accepted);
        ASSERT_FALSE(caller.has_value());
        EXPECT_EQ(helper::unidentified_caller(caller.error()),
                  "couldn't identify the caller: the asking program changed from " +
                      crypto::debug_quoted(real(agent)) + " to " + crypto::debug_quoted(real(agent) + " (deleted)") +
                      " while it asked");
    }
    if (skip) GTEST_SKIP() << "namespace cases: " << *skip;
}

}  // namespace
}  // namespace relvo_mac::caller
