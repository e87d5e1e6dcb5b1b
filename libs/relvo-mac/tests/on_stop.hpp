// What a test makes on the machine (a desktop world, a test user and its
// group) goes when the test program is stopped, as it goes on a failure:
// while an OnStop lives, SIGTERM (a CI's time limit) or SIGINT (Ctrl-C)
// runs its ending, the newest first, on a thread of its own, and the
// program then ends by that signal. The programs a test starts have the
// signals as they were (exec resets a handler).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace relvo_mac::test {

class OnStop {
public:
    explicit OnStop(std::function<void()> ending) {
        auto& all = endings();
        std::lock_guard lock(all.mutex);
        if (!all.watching) watch(all);
        id_ = all.next++;
        all.by_id.emplace(id_, std::move(ending));
    }
    // Waits while a stop runs the endings (this one's may be among them).
    ~OnStop() {
        auto& all = endings();
        std::lock_guard lock(all.mutex);
        all.by_id.erase(id_);
    }
    OnStop(const OnStop&) = delete;
    OnStop& operator=(const OnStop&) = delete;

private:
    struct Endings {
        std::mutex mutex;
        std::map<std::uint64_t, std::function<void()>> by_id;
        std::uint64_t next = 0;
        bool watching = false;
    };
    // Never destroyed: a stop may come while the program exits.
    static Endings& endings() {
        static auto* all = new Endings();
        return *all;
    }
    static std::atomic<int>& stop_pipe() {
        static std::atomic<int> fd{-1};
        return fd;
    }
    // The handler only tells the watching thread which signal came.
    static void on_signal(int signal) {
        const int saved = errno;
        const auto s = static_cast<unsigned char>(signal);
        (void)!::write(stop_pipe().load(), &s, 1);
        errno = saved;
    }
    static void watch(Endings& all) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        stop_pipe().store(p[1]);
        std::thread([from = p[0]] {
            unsigned char s = 0;
            while (::read(from, &s, 1) != 1) {
            }
            auto& all = endings();
            std::lock_guard lock(all.mutex);
            for (auto it = all.by_id.rbegin(); it != all.by_id.rend(); ++it) it->second();
            ::signal(s, SIG_DFL);
            ::raise(s);
        }).detach();
        struct sigaction action{};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
        all.watching = true;
    }

    std::uint64_t id_ = 0;
};

// A process's start time (clock ticks since boot), which tells it from a
// later process given the same pid; empty when it has ended. A stopped
// run's record names its runner by both.
inline std::string started_at(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    return field;
}

}  // namespace relvo_mac::test
