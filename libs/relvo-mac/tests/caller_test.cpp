#include "relvo_mac/caller/peer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/un.h>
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
    const auto asker = test::copy_program(kPeer, copies / "asker");
    const auto changed = [](const std::string& from, const std::string& to) {
        return "couldn't identify the caller: the asking program changed from " + crypto::debug_quoted(real(from)) +
               " to " + crypto::debug_quoted(real(to)) + " while it asked";
    };
    struct Case {
        const char* what;
        std::vector<std::string> then;  // what the asker runs once signalled
        bool replace;                   // a copy of sleep is put at the asker's path first
        std::optional<std::string> refusal;
    } cases[] = {
        {"another program", {sleep, "30"}, false, changed(asker, sleep)},
        {"another file at the same path", {asker, "30"}, true, changed(asker, asker)},
        {"the same program again", {asker, "run", "/bin/sleep", "30"}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::copy_program(kPeer, asker);
        Listener l;
        std::vector<std::string> argv = {asker, "connect-wait-run", l.path};
        argv.insert(argv.end(), c.then.begin(), c.then.end());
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
        for (const auto& a : c.then) expected += a + '\0';
        ASSERT_TRUE(test::holds_soon([&] { return command_line(client.pid()) == expected; }));
        const auto caller = peer(*accepted);
        if (c.refusal) {
            ASSERT_FALSE(caller.has_value());
            EXPECT_EQ(helper::unidentified_caller(caller.error()), *c.refusal);
        } else {
            ASSERT_TRUE(caller.has_value()) << caller.error().to_string();
            EXPECT_EQ(caller->chain[0].path, real(asker));
            EXPECT_EQ(caller->chain[0].pid, client.pid());
        }
    }
}

}  // namespace
}  // namespace relvo_mac::caller
