// The system bus, on a connection of the caller's own that only the
// caller's thread drives: every step of it (connecting, the
// authentication, `BEGIN`, `Hello`, each call) ends by a deadline the
// caller gives, so a bus that stalls at any step holds the caller no
// longer than that. Not Qt's D-Bus, whose one shared thread would wait on
// a stalled bus for every connection of the process, the screen's too.
//
// One Bus per thread: made, used and let go on the same one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <string>

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace brevant::logind {

using Clock = std::chrono::steady_clock;

// CLOCK_MONOTONIC now, in microseconds: the clock of sd-bus's time-outs
// and of logind's idle hints.
std::uint64_t monotonic_us();

struct MessageUnref {
    void operator()(sd_bus_message* message) const noexcept;
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// A call that got no answer: the D-Bus error's name, or empty when no
// answer came by the deadline or there was no bus to ask.
struct CallError {
    std::string name;
};

class Bus {
public:
    Bus();
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Connected now, or connected by `until`. A bus that isn't there or
    // refuses the connection is tried again at the next call; one that
    // hasn't finished the handshake by `until` isn't tried again until a
    // back-off has passed (kBackOffFirst, doubling up to kBackOffMost
    // while it keeps timing out): looking at a stalled bus every few
    // seconds would only pile up half-made connections on it.
    bool connect(Clock::time_point until);
    static constexpr std::chrono::milliseconds kBackOffFirst{2000};
    static constexpr std::chrono::milliseconds kBackOffMost{60000};
    // How many connections were made: signals followed are asked for
    // again on a new one.
    int made() const noexcept { return made_; }

    // A method call of logind's to fill with sd_bus_message_append; none
    // while not connected.
    Message method(const char* path, const char* interface, const char* member);
    // The call's reply, read by `until`. A connection whose answer is
    // only late stays: the late answer is dropped when it comes.
    std::expected<Message, CallError> call(Message method, Clock::time_point until);

    // Calls `heard` with each signal of logind's matching the rest while
    // connected; false when it can't be asked for now. Asked of the bus
    // without waiting; a bus that refuses it drops the connection.
    bool follow(const char* path, const char* interface, const char* member,
                std::function<void(sd_bus_message*)> heard);

    // For a thread that waits on other things too: the descriptor to
    // poll (-1 while not connected), the events and how long to wait for
    // them (-1: for ever, 0: messages already read wait), and the work to
    // do after (signals are heard here): what has come, message by
    // message, until none is left or `until` has passed between two.
    int fd() const;
    short events() const;
    int timeout_ms() const;
    void process(Clock::time_point until);

private:
    void drop();
    // Turns the connection until `done` or `until`; false at `until` or
    // when the connection broke (dropped).
    bool drive(const std::function<bool()>& done, Clock::time_point until);

    std::string address_;
    sd_bus* bus_ = nullptr;
    int made_ = 0;
    Clock::time_point retry_at_{};
    std::chrono::milliseconds back_off_{kBackOffFirst};
    struct Followed {
        std::function<void(sd_bus_message*)> heard;
        sd_bus_slot* slot = nullptr;
    };
    std::list<Followed> followed_;
};

}  // namespace brevant::logind
