// The one way the helper starts a thread. A thread that can't be started (a
// full process table, the user's process limit, no memory for its stack)
// is a value here, never an exception or the end of the process: whoever
// asked refuses that one connection, lookup or step with the reason and
// the helper goes on serving. Anyone on the machine may fill the process
// table, so no start may be taken for granted.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "relvo_mac/io/error.hpp"

namespace relvo_mac::threads {

namespace detail {
// The errno a test made the next start fail with, or 0.
int injected_failure() noexcept;
}  // namespace detail

// Starts `body` on a thread of its own and hands back the thread, or the
// system's error when it couldn't start. What `body` holds is gone with it
// on failure: keep what the refusal needs (the connection) outside it, or
// shared with it.
template <class F>
io::Result<std::thread> start_joinable(F&& body) {
    if (const int code = detail::injected_failure(); code != 0)
        return io::fail(io::Error::os(code));
    try {
        return std::thread(std::forward<F>(body));
    } catch (const std::system_error& e) {
        return io::fail(io::Error::os(e.code()));
    }
}

// The same for a thread that nobody joins.
template <class F>
io::Result<void> start(F&& body) {
    auto started = start_joinable(std::forward<F>(body));
    if (!started) return io::fail(started.error());
    started->detach();
    return {};
}

// The text of a refusal for a thread that couldn't start: "couldn't start
// a thread to {what}: {the system's error}".
std::string not_started(std::string_view what, const io::Error& error);

// Logs a thread that couldn't start, for what nobody is told of otherwise
// (a peer closed unheard, a step left out): through the helper's throttle
// of refusals, since whoever fills the process table can make it happen
// without end, so one line a minute for each `what` and error, and then
// the count.
void log_not_started(std::string_view what, const io::Error& error);

namespace testing {
// From now on each start asks `failure` first: a non-zero errno it returns
// fails that start with it, as a full process table would. Empty: every
// start is tried for real.
void fail_starts(std::function<int()> failure);
}  // namespace testing

}  // namespace relvo_mac::threads
