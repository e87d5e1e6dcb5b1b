// A program for the tests to put at the other end of the helper's sockets.
//
//   test-peer [--uid N] [--gid N] run PROGRAM ARGUMENT...
//       starts the program, waits for it, exits as it did
//   test-peer [--uid N] [--gid N] connect SOCKET
//       connects, then copies standard input to the socket and the socket
//       to standard output until the socket ends
//   test-peer connect-then-run SOCKET PROGRAM ARGUMENT...
//       connects, then runs the program in its own process while a child
//       copies as "connect" does
//   test-peer connect-wait-run SOCKET PROGRAM ARGUMENT...
//       the same, but runs the program only once it is sent SIGUSR1, which
//       it holds back from before it connects
//
// "--uid N" drops to that user (and group) first, which needs root; "--gid
// N" takes that group instead, as a setgid program runs: the real group is
// the user's, the effective one N.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage() {
    std::fputs("usage: test-peer [--uid N] [--gid N] run PROGRAM ARGUMENT... | connect SOCKET |\n"
               "                 connect-then-run SOCKET PROGRAM ARGUMENT... | connect-wait-run SOCKET PROGRAM ARGUMENT...\n", stderr);
    return 2;
}

int run(char** argv) {
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Whole, to a socket (a peer that went away is an error, not SIGPIPE) or to
// a pipe.
bool write_all(int fd, const char* p, std::size_t n, bool socket) {
    while (n > 0) {
        const ssize_t w = socket ? ::send(fd, p, n, MSG_NOSIGNAL) : ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

int connect_to(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || std::strlen(path) >= sizeof addr.sun_path) return -1;
    std::strcpy(addr.sun_path, path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        return -1;
    }
    return fd;
}

int copy(int fd) {
    bool input_open = true;
    char buf[65536];
    while (true) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {input_open ? 0 : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return 0;  // the other end is done with us
            if (!write_all(1, buf, static_cast<std::size_t>(n), false)) return 1;
        }
        if (input_open && fds[1].revents != 0) {
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) {
                input_open = false;
                ::shutdown(fd, SHUT_WR);
            } else if (!write_all(fd, buf, static_cast<std::size_t>(n), true)) {
                input_open = false;  // refused; what it said back still counts
            }
        }
    }
}

int connect_and_copy(const char* path) {
    const int fd = connect_to(path);
    return fd < 0 ? 1 : copy(fd);
}

// Connects, then runs the program in this same process while a child of it
// keeps the connection: the copying is the child's, standard input, output
// and error of the program are /dev/null. With `wait`, the program runs
// only once SIGUSR1 came.
int connect_then_run(const char* path, char** argv, bool wait) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    if (wait && ::sigprocmask(SIG_BLOCK, &usr1, nullptr) != 0) return 1;
    const int fd = connect_to(path);
    if (fd < 0) return 1;
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) return copy(fd);
    int got = 0;
    if (wait && (::sigwait(&usr1, &got) != 0 || ::sigprocmask(SIG_UNBLOCK, &usr1, nullptr) != 0)) return 1;
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) return 1;
    ::execv(argv[0], argv);
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    long uid = -1, gid = -1;
    while (i + 1 < argc && (std::strcmp(argv[i], "--uid") == 0 || std::strcmp(argv[i], "--gid") == 0)) {
        (argv[i][2] == 'u' ? uid : gid) = std::strtol(argv[i + 1], nullptr, 10);
        i += 2;
    }
    if (uid >= 0 || gid >= 0) {
        const auto real = static_cast<gid_t>(uid >= 0 ? uid : ::getgid());
        const auto effective = gid >= 0 ? static_cast<gid_t>(gid) : real;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(real, effective, effective) != 0 ||
            (uid >= 0 && ::setresuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid), static_cast<uid_t>(uid)) != 0)) {
            std::perror("dropping to the user");
            return 1;
        }
    }
    if (i + 1 >= argc) return usage();
    const std::string mode = argv[i];
    if (mode == "run") return run(argv + i + 1);
    if (mode == "connect" && i + 2 == argc) return connect_and_copy(argv[i + 1]);
    if (mode == "connect-then-run" && i + 3 <= argc) return connect_then_run(argv[i + 1], argv + i + 2, false);
    if (mode == "connect-wait-run" && i + 3 <= argc) return connect_then_run(argv[i + 1], argv + i + 2, true);
    return usage();
}
