// Writing all of a buffer to a socket, a pipe or a file: a reader that has
// gone is an error, never the signal that would end the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "relvo_mac/io/fd.hpp"

namespace relvo_mac::io {
namespace {

bool sigpipe_pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

TEST(WriteAll, PipeAndFileTakeEveryByte) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    OwnedFd read_end(ends[0]), write_end(ends[1]);
    const std::string text = "33 bytes through a pipe, no more.";
    ASSERT_TRUE(write_all(write_end.get(), crypto::view(text)));
    std::string got(text.size(), '\0');
    ASSERT_TRUE(read_exact(read_end.get(), {reinterpret_cast<std::uint8_t*>(got.data()), got.size()}));
    EXPECT_EQ(got, text);

    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(write_all(::fileno(file), crypto::view(text)));
    EXPECT_EQ(::lseek(::fileno(file), 0, SEEK_END), static_cast<off_t>(text.size()));
    std::fclose(file);
}

TEST(WriteAll, AGoneReaderIsAnErrorNotASignal) {
    // Without the library's care the default action of SIGPIPE ends this
    // test program.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    OwnedFd write_end(ends[1]);
    ::close(ends[0]);
    const auto piped = write_all(write_end.get(), crypto::view("gone"));
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error().os_code(), EPIPE);
    EXPECT_FALSE(sigpipe_pending());

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    OwnedFd mine(pair[0]);
    ::close(pair[1]);
    const auto sent = write_all(mine.get(), crypto::view("gone"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().os_code(), EPIPE);
}

}  // namespace
}  // namespace relvo_mac::io
