/*
 * Plays the bus daemon's side of a connection through sd-bus in server mode and floods each caller
 * with the same signal. Once Hello is answered, serve keeps topping up the connection's write
 * queue until the time is up, the caller leaves or the stop descriptor fires. It runs on the
 * thread of served_ and shares only the two atomic counters with readers elsewhere.
 */
#include "flooding_bus.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>

namespace fake_logind {
namespace {

using Clock = std::chrono::steady_clock;

// As many signals as are queued for the caller at once; more are made as
// it reads them.
constexpr std::uint64_t kQueued = 64;

// Answers Hello, and notes it: the caller takes nothing before that answer.
int answer_hello(sd_bus_message* call, void* hello, sd_bus_error*) noexcept {
    const int r = sd_bus_reply_method_return(call, "s", ":1.7");
    // hello points at the flag in serve's loop; it is set only if the reply was accepted, and the
    // flood waits for it.
    if (r >= 0) *static_cast<bool*>(hello) = true;
    return r;
}

int answer_empty(sd_bus_message* call, void*, sd_bus_error*) noexcept {
    return sd_bus_reply_method_return(call, "");
}

const sd_bus_vtable kDaemon[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Hello", "", "s", answer_hello, 0),
    SD_BUS_METHOD("AddMatch", "s", "", answer_empty, 0),
    SD_BUS_METHOD("RemoveMatch", "s", "", answer_empty, 0),
    SD_BUS_VTABLE_END,
};

// One signal as logind says a session's lock changed.
int flood_one(sd_bus* bus) {
    // Each step runs only if the one before succeeded, so r keeps the first error. signal stays
    // null if it couldn't be made, which the unref accepts.
    sd_bus_message* signal = nullptr;
    int r = sd_bus_message_new_signal(bus, &signal, "/org/freedesktop/login1/session/_32",
                                      "org.freedesktop.DBus.Properties", "PropertiesChanged");
    if (r >= 0) r = sd_bus_message_set_sender(signal, "org.freedesktop.login1");
    if (r >= 0)
        r = sd_bus_message_append(signal, "sa{sv}as", "org.freedesktop.login1.Session", 1, "LockedHint", "b", 0,
                                  0);
    if (r >= 0) r = sd_bus_send(bus, signal, nullptr);
    sd_bus_message_unref(signal);
    return r;
}

}  // namespace

FloodingBus::FloodingBus(const std::filesystem::path& path, std::chrono::milliseconds lasting)
    : lasting_(lasting), served_(path, [this](int listener, int stop) { serve(listener, stop); }) {}

void FloodingBus::serve(int listener, int stop) {
    // One caller at a time: the next is taken once this one has gone.
    for (;;) {
        pollfd waits[2] = {{stop, POLLIN, 0}, {listener, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) continue;
        if (waits[0].revents != 0) return;
        const int caller = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (caller < 0) continue;
        sd_bus* bus = nullptr;
        sd_id128_t id{};
        id.bytes[0] = 1;
        if (sd_bus_new(&bus) < 0) {
            ::close(caller);
            continue;
        }
        sd_bus_slot* daemon = nullptr;
        bool hello = false;
        if (sd_bus_set_fd(bus, caller, caller) < 0 || sd_bus_set_server(bus, 1, id) < 0 ||
            sd_bus_add_object_vtable(bus, &daemon, "/org/freedesktop/DBus", "org.freedesktop.DBus", kDaemon,
                                     &hello) < 0 ||
            sd_bus_start(bus) < 0) {
            sd_bus_slot_unref(daemon);
            sd_bus_close_unref(bus);
            continue;
        }
        const auto until = Clock::now() + lasting_;
        while (Clock::now() < until && sd_bus_is_open(bus) > 0) {
            while (sd_bus_process(bus, nullptr) > 0) {
            }
            // Tops the queue up to kQueued: with 60 still waiting, four more are tried. A failed
            // send advances the count too, so the loop ends. sent_ counts what sd-bus accepted,
            // which the caller may not have read yet.
            std::uint64_t queued = 0;
            if (hello && sd_bus_get_n_queued_write(bus, &queued) >= 0)
                for (; queued < kQueued; ++queued)
                    if (flood_one(bus) >= 0) ++sent_;
            // The 10 ms limit brings the loop back to check the time even when the caller reads
            // nothing; POLLOUT wakes it sooner once there is room to write.
            pollfd p[2] = {{stop, POLLIN, 0}, {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
            if (queued > 0) p[1].events |= POLLOUT;
            ::poll(p, 2, 10);
            if (p[0].revents != 0) {
                sd_bus_slot_unref(daemon);
                sd_bus_close_unref(bus);
                return;
            }
        }
        // A caller still connected when the time runs out is cut off here and not counted.
        if (sd_bus_is_open(bus) <= 0 && Clock::now() < until) ++left_mid_flood_;
        sd_bus_slot_unref(daemon);
        sd_bus_close_unref(bus);
    }
}

}  // namespace fake_logind
