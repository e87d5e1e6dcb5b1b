#include "platform/stopping.hpp"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "relvo_mac/fatal.hpp"

namespace brevant::platform {
namespace {

// Whichever thread takes a signal, its handlers only write, start the
// deadline's timer or end the process: nothing else is safe there.
std::atomic<bool> loop_watches{false};
// The stop signal that came first, or 0.
std::atomic<int> stopped_by{0};
std::atomic<bool> deadline_armed{false};
int stop_writer = -1;
timer_t deadline{};

// The deadline's own signal: a real-time one nobody else in the process
// uses, never alarm()'s, which a library may take for itself.
int deadline_signal() { return SIGRTMIN + 2; }

// The kernel's timer, not a thread of ours: it fires whatever every thread
// is blocked in or busy with. timer_settime may be called from a handler.
void arm_deadline() {
    if (deadline_armed.exchange(true)) return;
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(kEndingLimit.count());
    ::timer_settime(deadline, 0, &when, nullptr);
}

int ended_status() {
    const int signal = stopped_by.load();
    return signal != 0 ? 128 + signal : kEndedStatus;
}

void on_stop(int signal) {
    int none = 0;
    stopped_by.compare_exchange_strong(none, signal);
    arm_deadline();
    if (!loop_watches.load()) ::_exit(ended_status());
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(stop_writer, &byte, 1);
}

void on_deadline(int) {
    static constexpr char kLine[] = "brevant: quitting took too long, so Brevant ended at once.\n";
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    ::_exit(ended_status());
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
    // The deadline first: a stop arms it at once.
    take(deadline_signal(), on_deadline);
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = deadline_signal();
    if (::timer_create(CLOCK_MONOTONIC, &event, &deadline) != 0) relvo_mac::fatal("brevant: no timer");
    for (const int signal : {SIGTERM, SIGINT}) take(signal, on_stop);
    return stop[0];
}

void loop_watches_stops() { loop_watches.store(true); }

void ending() {
    loop_watches.store(false);
    arm_deadline();
}

}  // namespace brevant::platform
