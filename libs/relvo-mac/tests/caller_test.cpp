#include "relvo_mac/caller/peer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "processes.hpp"
#include "relvo_mac/helper/refusals.hpp"
#include "root_scratch.hpp"

namespace relvo_mac::caller {
namespace {

using test::Child;
using test::Folder;

const std::string kPeer = RELVO_MAC_TEST_PEER;

std::string real(const std::string& path) { return std::filesystem::canonical(path).string(); }

// A listening socket in a folder of its own.
struct Listener {
    Folder folder;
    std::string path = folder / "s.sock";
    io::OwnedFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};

    Listener() {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd.get(), 8), 0);
    }
    io::OwnedFd accept() { return io::OwnedFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

TEST(Peer, TheChainFromTheAskingProgramUp) {
    Listener l;
    Folder work;
    // A launcher starts a shell, which starts the client in its own folder.
    Child launcher({kPeer, "run", "/bin/sh", "-c", "cd \"$0\" && \"$1\" connect \"$2\"; :", work.path(), kPeer, l.path},
                   false);
    const auto connection = l.accept();
    const auto caller = peer(connection.get(), Moment::now());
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
    const auto caller = peer(connection.get(), Moment::now());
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
    const auto caller = peer(connection.get(), Moment::now());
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
        const auto caller = peer(connection.get(), Moment{0});
        ASSERT_FALSE(caller.has_value());
        EXPECT_EQ(helper::unidentified_caller(caller.error()), went_away);
    }
    {
        // Gone before it could be described.
        Listener l;
        Child client({kPeer, "connect", l.path}, false);
        const auto connection = l.accept();
        const auto accepted = Moment::now();
        client.end();
        const auto caller = peer(connection.get(), accepted);
        ASSERT_FALSE(caller.has_value());
        EXPECT_EQ(helper::unidentified_caller(caller.error()), went_away);
    }
}

}  // namespace
}  // namespace relvo_mac::caller
