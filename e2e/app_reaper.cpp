// Runs a command that starts a program in the background and prints its pid
// (`scripts/desktop app DIR`), as a child subreaper: once the command has
// ended, the program it started is this process's child, so its exit
// status can be told. Prints "pid N" when the command has printed it, then
// "ended S" with the program's exit status, or "ended by signal N", and
// ends. Programs the started one leaves behind are reaped while it runs.
//
//   app_reaper COMMAND [ARG...]
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: app_reaper COMMAND [ARG...]\n");
        return 2;
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("app_reaper: prctl");
        return 1;
    }
    int out[2];
    if (::pipe(out) != 0) return 1;
    const pid_t starter = ::fork();
    if (starter < 0) return 1;
    if (starter == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(argv[1], argv + 1);
        std::perror("app_reaper: exec");
        ::_exit(127);
    }
    ::close(out[1]);
    std::string printed;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        printed.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(starter, &status, 0);
    const long pid = std::strtol(printed.c_str(), nullptr, 10);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || pid <= 1) {
        std::printf("failed: %s\n", printed.c_str());
        return 1;
    }
    std::printf("pid %ld\n", pid);
    std::fflush(stdout);
    for (;;) {
        const pid_t p = ::waitpid(-1, &status, 0);
        if (p < 0 && errno == EINTR) continue;
        if (p < 0) {
            std::printf("lost\n");
            return 1;
        }
        if (p != pid) continue;
        if (WIFEXITED(status))
            std::printf("ended %d\n", WEXITSTATUS(status));
        else
            std::printf("ended by signal %d\n", WTERMSIG(status));
        return 0;
    }
}
