#include "brevant_app/local/reader_launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "brevant_app/process/process.hpp"
#include "relvo_mac/install/paths.hpp"
#include "relvo_mac/io/fd.hpp"

namespace brevant_app::local {

namespace io = relvo_mac::io;

namespace {

struct Started {
    pid_t pid = -1;
    io::OwnedFd pidfd;
};

// A reader this process started: its end is seen through its pidfd on the
// loop, and it is reaped there.
class SpawnedReader final : public RunningReader {
public:
    SpawnedReader(loop::Loop& loop, Started started)
        : loop_(loop), pid_(started.pid), pidfd_(std::move(started.pidfd)) {}
    ~SpawnedReader() override {
        if (watching_) loop_.unwatch(watch_);
        if (reaped_) return;
        // Nothing of a reader the app let go of may run on, its `op` included.
        end_all();
        ::waitpid(pid_, nullptr, 0);
    }

    void watch(std::function<void()> ended) override {
        if (watching_) return;
        ended_ = std::move(ended);
        watching_ = true;
        watch_ = loop_.watch(pidfd_.get(), [this] {
            // Ended, not yet reaped: whatever it started and left behind
            // goes with it, while its group is still surely its own.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_)
                return;
            process::kill_group(pid_);
            if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return;
            reaped_ = true;
            loop_.unwatch(watch_);
            watching_ = false;
            // The call may drop this reader: it is the last thing done.
            auto ended = std::move(ended_);
            ended();
        });
    }

    void force_terminate() override {
        if (!reaped_) end_all();
    }

private:
    // The reader leads a process group of its own, which holds the `op` it
    // runs: 1Password's prompt must not linger once the read is let go of.
    void end_all() {
        process::kill_group(pid_);
        process::kill_pidfd(pidfd_.get());
    }

    loop::Loop& loop_;
    pid_t pid_;
    io::OwnedFd pidfd_;
    loop::Watch watch_{};
    bool watching_ = false;
    bool reaped_ = false;
    std::function<void()> ended_;
};

// The reader, with the token on its standard input and nothing else of it
// anywhere: not in its arguments or environment, which other programs can
// read in /proc.
std::optional<Started> start(const std::string& program, Token token) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
    io::OwnedFd read_end(pipe[0]), write_end(pipe[1]);
    io::OwnedFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null.valid()) return std::nullopt;
    const int descriptors[] = {read_end.get(), null.get(), STDERR_FILENO};
    const auto pid = process::spawn(program, {}, descriptors, process::Group::own);
    read_end.reset();
    if (!pid) return std::nullopt;
    Started started{*pid, io::OwnedFd(process::open_pidfd(*pid))};
    // The pipe holds far more than a token, so the write never waits on the
    // reader; the token's own bytes are wiped when it goes.
    const bool written = relvo_mac::io::write_all(write_end.get(), token.view()).has_value();
    write_end.reset();
    if (!started.pidfd.valid() || !written) {
        process::kill_group(*pid);
        ::waitpid(*pid, nullptr, 0);
        return std::nullopt;
    }
    return started;
}

}  // namespace

SpawnReaderLauncher::SpawnReaderLauncher(loop::Loop& loop, std::string program)
    : loop_(loop), program_(std::move(program)) {}

std::string SpawnReaderLauncher::default_program() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return (self.parent_path() / relvo_mac::install::kReaderExecutable).string();
}

void SpawnReaderLauncher::launch(Token token, Completion completion) {
    loop_.background([program = program_, token = std::move(token)]() mutable { return start(program, std::move(token)); },
                     [&loop = loop_, completion = std::move(completion)](std::optional<Started> started) mutable {
                         if (!started) return completion(nullptr);
                         completion(std::make_shared<SpawnedReader>(loop, std::move(*started)));
                     });
}

}  // namespace brevant_app::local
