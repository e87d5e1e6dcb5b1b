// The X server's clock, and the keys it has down, read on a connection of
// our own by a thread of its own, so that no reading ever holds the
// screen's thread. X stamps each key and click with its own time as it
// takes them; the one sure reading of that clock is the server's: a
// property appended to (with nothing) on a window of our connection, whose
// notice carries the server's time. Each notice is matched to the request
// that caused it by its sequence number, so a notice that comes late is
// never taken for a later reading's, and a property changed by anyone else
// is no answer. The keys come from the same round: the server's keymap,
// asked right after.
//
// The connection is made again after an error (another client ended it,
// or the server went away), each time to the display the app checked and
// kept only when the process serving it is the server the check accepted:
// where the server listens on its path alone, a program of the person's
// that took the display's abstract name would get the connection, and
// would choose every time and key the gates read. A reading that gets no
// answer simply has none, and the gates judge by their own clock and the
// keys they knew. Readings are numbered; the gates take the latest answer
// to any reading at or after their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "brevant_app/pages/frame/input_gate.hpp"
#include "platform/x_peer.hpp"

namespace brevant::frame {

using Reading = brevant_app::pages::frame::InputGate::Reading;

class ServerClock {
public:
    // The one of the process, its thread started on first use.
    static ServerClock& instance();
    virtual ~ServerClock() = default;

    // Asks the server of `display` for its time and keys, now, at `now` on
    // the gates' clock; the reading's number. Never waits on the server.
    virtual std::uint64_t ask(const platform::XDisplay& display, std::chrono::milliseconds now) = 0;
    // The latest answer, when it answers reading `number` or a later one.
    virtual std::optional<Reading> answer(std::uint64_t number) const = 0;
    // The window the notices come on, 0 while there is no connection.
    virtual std::uint32_t window() const = 0;
};

}  // namespace brevant::frame
