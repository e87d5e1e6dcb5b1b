#include "platform/system_bus.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace brevant::logind {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";

// Whole milliseconds, rounded up, from now to `until`; 0 once it passed.
int ms_until(Clock::time_point until) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// The system bus as the process may name it: its variable, which the C
// library hides from a set-group-id process, or the standard socket.
std::string system_bus_address() {
    const char* named = ::secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return named != nullptr && *named != '\0' ? named : "unix:path=/run/dbus/system_bus_socket";
}

struct Pending {
    bool answered = false;
    Message reply;
};

int replied(sd_bus_message* reply, void* userdata, sd_bus_error*) noexcept {
    auto* pending = static_cast<Pending*>(userdata);
    pending->answered = true;
    pending->reply.reset(sd_bus_message_ref(reply));
    return 0;
}

// A signal followed, heard inside sd_bus_process: nothing may unwind
// through the C library's frames, so what the callback throws ends here,
// as the error return sd-bus takes from a handler (it notes it and goes
// on with the next message).
int hear_signal(sd_bus_message* signal, void* userdata, sd_bus_error*) noexcept {
    try {
        (*static_cast<std::function<void(sd_bus_message*)>*>(userdata))(signal);
        return 0;
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (...) {
        return -EIO;
    }
}

}  // namespace

std::uint64_t monotonic_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

void MessageUnref::operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }

Bus::Bus() : address_(system_bus_address()) {}

Bus::~Bus() { drop(); }

void Bus::drop() {
    for (auto& followed : followed_) sd_bus_slot_unref(followed.slot);
    followed_.clear();
    // Closed without flushing: what is still queued for a stalled bus is
    // let go, not waited on.
    if (bus_ != nullptr) sd_bus_close_unref(bus_);
    bus_ = nullptr;
}

bool Bus::drive(const std::function<bool()>& done, Clock::time_point until) {
    for (;;) {
        if (bus_ == nullptr) return false;
        // Message by message, looking at the deadline between them: a bus
        // that never runs dry holds no one past it.
        for (;;) {
            const int r = sd_bus_process(bus_, nullptr);
            if (done()) return true;
            if (r < 0 || sd_bus_is_open(bus_) <= 0) return false;
            if (r == 0 || Clock::now() >= until) break;
        }
        int wait = ms_until(until);
        if (wait == 0) return false;
        std::uint64_t due = 0;
        if (sd_bus_get_timeout(bus_, &due) >= 0 && due != UINT64_MAX) {
            const auto now = monotonic_us();
            wait = due <= now ? 0 : std::min<std::uint64_t>(wait, (due - now + 999) / 1000);
        }
        pollfd p{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0};
        if (p.fd < 0) return false;
        if (::poll(&p, 1, wait) < 0 && errno != EINTR) return false;
    }
}

bool Bus::connect(Clock::time_point until) {
    if (bus_ != nullptr) {
        if (sd_bus_is_open(bus_) > 0) return true;
        drop();
    }
    if (Clock::now() < retry_at_) return false;
    sd_bus* made = nullptr;
    if (sd_bus_new(&made) < 0) return false;
    // A client of the bus (it says Hello), taking no descriptors from
    // anyone on it. Starting only connects and sends: nothing here waits.
    if (sd_bus_set_address(made, address_.c_str()) < 0 || sd_bus_set_bus_client(made, 1) < 0 ||
        sd_bus_negotiate_fds(made, 0) < 0 || sd_bus_start(made) < 0) {
        sd_bus_unref(made);
        return false;
    }
    bus_ = made;
    if (drive([this] { return sd_bus_is_ready(bus_) > 0; }, until)) {
        ++made_;
        back_off_ = kBackOffFirst;
        return true;
    }
    // Refused or broken: tried again at the next call. Still not ready by
    // the deadline: not again for a while.
    if (bus_ != nullptr && sd_bus_is_open(bus_) > 0 && Clock::now() >= until) {
        retry_at_ = Clock::now() + back_off_;
        back_off_ = std::min(back_off_ * 2, kBackOffMost);
    }
    drop();
    return false;
}

Message Bus::method(const char* path, const char* interface, const char* member) {
    sd_bus_message* made = nullptr;
    if (bus_ == nullptr || sd_bus_message_new_method_call(bus_, &made, kLogind, path, interface, member) < 0)
        return nullptr;
    return Message(made);
}

std::expected<Message, CallError> Bus::call(Message method, Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(until - Clock::now()).count();
    if (bus_ == nullptr || !method || left <= 0) return std::unexpected(CallError{});
    Pending pending;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_async(bus_, &slot, method.get(), replied, &pending, static_cast<std::uint64_t>(left)) < 0)
        return std::unexpected(CallError{});
    const bool answered = drive([&] { return pending.answered; }, until);
    // Unanswered: the slot goes, and with it the call; a late answer
    // finds nothing waiting.
    sd_bus_slot_unref(slot);
    if (bus_ != nullptr && sd_bus_is_open(bus_) <= 0) drop();
    if (!answered || !pending.reply) return std::unexpected(CallError{});
    if (sd_bus_message_is_method_error(pending.reply.get(), nullptr) > 0) {
        const sd_bus_error* error = sd_bus_message_get_error(pending.reply.get());
        return std::unexpected(CallError{error != nullptr && error->name != nullptr ? error->name : ""});
    }
    return std::move(pending.reply);
}

bool Bus::follow(const char* path, const char* interface, const char* member,
                 std::function<void(sd_bus_message*)> heard) {
    if (bus_ == nullptr) return false;
    auto& followed = followed_.emplace_back();
    followed.heard = std::move(heard);
    // Only logind's own: the bus delivers no one else's under its name.
    if (sd_bus_match_signal_async(bus_, &followed.slot, kLogind, path, interface, member, hear_signal, nullptr,
                                  &followed.heard) < 0) {
        followed_.pop_back();
        return false;
    }
    return true;
}

int Bus::fd() const { return bus_ != nullptr ? sd_bus_get_fd(bus_) : -1; }

short Bus::events() const { return bus_ != nullptr ? static_cast<short>(std::max(0, sd_bus_get_events(bus_))) : 0; }

int Bus::timeout_ms() const {
    std::uint64_t due = 0;
    if (bus_ == nullptr || sd_bus_get_timeout(bus_, &due) < 0 || due == UINT64_MAX) return -1;
    const auto now = monotonic_us();
    return due <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((due - now + 999) / 1000, 60'000));
}

void Bus::process(Clock::time_point until) {
    while (bus_ != nullptr) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0 || sd_bus_is_open(bus_) <= 0) {
            drop();
            return;
        }
        if (r == 0 || Clock::now() >= until) return;
    }
}

}  // namespace brevant::logind
