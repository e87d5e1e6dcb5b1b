/*
 * Callers leave a numbered request under the mutex and wake a worker thread through an eventfd;
 * that thread alone talks to the X server. For each request it takes up, the worker connects if it
 * must, appends nothing to a property, asks for the keymap, and publishes a reading once the
 * matching notice is back. The request and answer fields cross threads under one mutex and the
 * window id is atomic, while the connection and the queue of pending readings stay with the
 * worker. Numbers only grow, so a newer answer also serves whoever asked earlier.
 */
#include "frame/server_clock.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "brevant_app/loop/loop.hpp"

namespace brevant::frame {

namespace {

constexpr char kAtom[] = "_BREVANT_GATE_CLOCK";

class XServerClock final : public ServerClock {
public:
    XServerClock() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // Started in the body, not the initializer list: run() uses members declared after
        // worker_, and they must be built first.
        worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~XServerClock() override {
        // The stop is requested before the poke, so the worker wakes from its endless poll and
        // sees it. The descriptor is closed only after the join, when nobody polls it.
        worker_.request_stop();
        poke();
        worker_.join();
        if (wake_ >= 0) ::close(wake_);
    }

    std::uint64_t ask(const platform::XDisplay& display, std::chrono::milliseconds now) override {
        std::uint64_t number = 0;
        {
            const std::lock_guard lock(mutex_);
            // The first number is 1, above the initial answered_ of 0. Asks 4 and 5 made before
            // the worker looks become one reading, numbered 5, with the time and display of ask 5.
            number = ++asked_;
            asked_at_ = now;
            display_ = display;
        }
        poke();
        return number;
    }

    std::optional<Reading> answer(std::uint64_t number) const override {
        const std::lock_guard lock(mutex_);
        // With answered_ at 5, asking for 4 or 5 gives reading 5, and asking for 6 gives nothing
        // yet.
        if (answered_ < number) return std::nullopt;
        return latest_;
    }

    std::uint32_t window() const override { return window_.load(); }

private:
    // A reading sent and not yet answered. The queue is in sending order, so its sequence numbers
    // rise from front to back.
    struct Pending {
        std::uint32_t sequence;
        xcb_query_keymap_cookie_t keys;
        std::uint64_t number;
        std::chrono::milliseconds asked;
    };

    void poke() const {
        const std::uint64_t one = 1;
        // Pokes add up in the eventfd's counter, so several before a read make one wake. A write
        // refused because the counter is full loses nothing: the descriptor is readable already.
        if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    }

    void disconnect() {
        if (c_ != nullptr) xcb_disconnect(c_);
        c_ = nullptr;
        window_ = 0;
        // Pending sequence numbers and cookies mean nothing on another connection. Their readings
        // stay unanswered.
        pending_.clear();
    }

    bool connect(const platform::XDisplay& display) {
        // A connection is kept only while it has no error and both the name and the server match;
        // otherwise a new one is made.
        if (c_ != nullptr && xcb_connection_has_error(c_) == 0 && display.name == connected_to_.name &&
            display.server == connected_to_.server)
            return true;
        disconnect();
        int screen_number = 0;
        c_ = platform::connect_x(display, &screen_number);
        connected_to_ = display;
        if (c_ == nullptr) return false;
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(c_));
        // Steps to the screen the connection named: number 2 takes two steps. Running out of
        // screens leaves rem at 0, which fails below.
        for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
        if (screens.rem == 0) {
            disconnect();
            return false;
        }
        // Sent before the window is created and waited for after, so both requests share one round
        // trip. The length leaves out the terminating zero.
        const auto atom_cookie = xcb_intern_atom(c_, 0, sizeof kAtom - 1, kAtom);
        const xcb_window_t w = xcb_generate_id(c_);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screens.data->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
            xcb_intern_atom_reply(c_, atom_cookie, nullptr), &std::free);
        if (!atom) {
            disconnect();
            return false;
        }
        atom_ = atom->atom;
        // Set last, so window() is non-zero only once the setup has succeeded.
        window_ = w;
        return true;
    }

    // Sends the reading's requests.
    void send(std::uint64_t number, std::chrono::milliseconds asked) {
        const auto property =
            xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, atom_, XCB_ATOM_STRING, 8, 0, nullptr);
        const auto keys = xcb_query_keymap(c_);
        // The worker sleeps in poll next, and requests left in xcb's buffer would never reach the
        // server.
        xcb_flush(c_);
        pending_.push_back({property.sequence, keys, number, asked});
    }

    // A notice of ours, for the oldest reading still waiting, or for none.
    void take(const xcb_property_notify_event_t& notice) {
        if (notice.window != window_ || notice.atom != atom_) return;
        // An event carries only 16 bits of the sequence on the wire; xcb widens it to the 32 bits
        // that the cookies hold.
        const auto sequence = reinterpret_cast<const xcb_generic_event_t&>(notice).full_sequence;
        // Readings older than the notice got theirs or never will.
        while (!pending_.empty() && static_cast<std::int32_t>(pending_.front().sequence - sequence) < 0) {
            // Without this, xcb would keep the unread keymap reply for as long as the connection
            // lasts.
            xcb_discard_reply(c_, pending_.front().keys.sequence);
            pending_.pop_front();
        }
        if (pending_.empty() || pending_.front().sequence != sequence) return;
        const Pending reading = pending_.front();
        pending_.pop_front();
        // On the gates' own clock (the machine's continuous one).
        const std::chrono::milliseconds answered(brevant_app::loop::boottime_ns() / 1'000'000);
        Reading answer{notice.time, reading.asked, std::nullopt, answered};
        std::unique_ptr<xcb_query_keymap_reply_t, decltype(&std::free)> keys(
            xcb_query_keymap_reply(c_, reading.keys, nullptr), &std::free);
        if (keys) {
            brevant_app::pages::frame::InputGate::Keys down;
            // One bit per key code: code 38 is bit 6 of byte 4. The reply has 32 bytes, so the
            // array may have at most 256 entries.
            for (std::size_t code = 0; code < down.size(); ++code)
                down[code] = (keys->keys[code / 8] >> (code % 8)) & 1;
            answer.down = down;
        }
        const std::lock_guard lock(mutex_);
        // The published answer never goes back to an older number.
        if (reading.number > answered_) {
            answered_ = reading.number;
            latest_ = answer;
        }
    }

    void run(const std::stop_token& stop) {
        std::uint64_t sent = 0;
        while (!stop.stop_requested()) {
            std::uint64_t want = 0;
            std::chrono::milliseconds asked{0};
            platform::XDisplay display;
            {
                const std::lock_guard lock(mutex_);
                want = asked_;
                asked = asked_at_;
                display = display_;
            }
            // Asks that came together are one reading, numbered as the last.
            if (want > sent) {
                // Marked as sent before connecting: a failed connection is not retried for this
                // number, only at the next ask.
                sent = want;
                if (connect(display)) send(want, asked);
            }
            pollfd fds[2] = {{wake_, POLLIN, 0}, {c_ != nullptr ? xcb_get_file_descriptor(c_) : -1, POLLIN, 0}};
            ::poll(fds, c_ != nullptr ? 2 : 1, -1);
            if ((fds[0].revents & POLLIN) != 0) {
                // Reading sets the counter back to zero; otherwise poll would return at once each
                // time.
                std::uint64_t count = 0;
                (void)!::read(wake_, &count, sizeof count);
            }
            if (c_ == nullptr) continue;
            // Emptied fully, since events xcb has already read from the socket no longer make poll
            // return.
            while (auto* event = xcb_poll_for_event(c_)) {
                // Only the server's own notice: one sent by a client is
                // nobody's answer.
                if (event->response_type == XCB_PROPERTY_NOTIFY)
                    take(*reinterpret_cast<const xcb_property_notify_event_t*>(event));
                std::free(event);
            }
            if (xcb_connection_has_error(c_) != 0) disconnect();
        }
        disconnect();
    }

    int wake_;
    std::jthread worker_;
    // Guards the five fields below, down to latest_.
    mutable std::mutex mutex_;
    std::uint64_t asked_ = 0;
    std::chrono::milliseconds asked_at_{0};
    platform::XDisplay display_;
    std::uint64_t answered_ = 0;
    std::optional<Reading> latest_;
    // The worker's own.
    xcb_connection_t* c_ = nullptr;
    platform::XDisplay connected_to_;
    xcb_atom_t atom_ = 0;
    std::deque<Pending> pending_;
    // Atomic because the worker writes it while other threads read it through window() without the
    // mutex.
    std::atomic<std::uint32_t> window_ = 0;
};

}  // namespace

ServerClock& ServerClock::instance() {
    // Never ended: the process may go while the server keeps the thread
    // waiting.
    static auto* clock = new XServerClock;
    return *clock;
}

}  // namespace brevant::frame
