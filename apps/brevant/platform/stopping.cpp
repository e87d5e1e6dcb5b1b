#include "platform/stopping.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "relvo_mac/fatal.hpp"

namespace brevant::platform {
namespace {

// Whichever thread takes a signal, its handler only writes or ends the
// process: nothing else is safe there.
std::atomic<bool> loop_watches{false};
int stop_writer = -1;

void on_stop(int) {
    if (!loop_watches.load()) ::_exit(0);
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(stop_writer, &byte, 1);
}

void on_deadline(int) {
    static constexpr char kLine[] = "brevant: quitting took too long, so Brevant ended at once.\n";
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    ::_exit(0);
}

void take(int signal, void (*handler)(int)) {
    struct sigaction action{};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, signal);
    if (::sigaction(signal, &action, nullptr) != 0 || ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr) != 0)
        relvo_mac::fatal("brevant: signals couldn't be taken");
}

}  // namespace

int take_stop_requests() {
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) relvo_mac::fatal("brevant: no pipe");
    stop_writer = stop[1];
    for (const int signal : {SIGTERM, SIGINT}) take(signal, on_stop);
    return stop[0];
}

void loop_watches_stops() { loop_watches.store(true); }

void ending() {
    loop_watches.store(false);
    // The kernel's timer, not a thread of ours: it fires whatever every
    // thread is blocked in.
    take(SIGALRM, on_deadline);
    ::alarm(static_cast<unsigned>(kEndingLimit.count()));
}

}  // namespace brevant::platform
