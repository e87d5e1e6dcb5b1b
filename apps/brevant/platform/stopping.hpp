// How the app ends on a stop request (SIGTERM, SIGINT) and on quitting:
// whatever it is doing, within kEndingLimit, even while a PAM module of the
// system's never returns.
//
// Before the main loop watches for stops, a stop ends the process at once
// (start-up may wait on a display, a file, the person). While the loop
// runs, a stop is a byte on a pipe the loop reads, and the app quits in
// order. Once the loop has returned, ending begins: a stop ends the
// process at once again, and whatever of the ending is still going after
// kEndingLimit (a confirmation whose PAM module sleeps, which no thread
// can interrupt) ends with the process. The one-app lock is a lock on an
// open file, which goes with the process.
#pragma once

#include <chrono>

namespace brevant::platform {

// The most the app takes to end once its loop has returned.
inline constexpr std::chrono::seconds kEndingLimit{3};

// Done first thing, so that a mask or an ignored signal handed down by
// whoever started the app can't keep it running. The pipe's read end.
int take_stop_requests();

// From here until ending() a stop request waits in the pipe for the loop.
void loop_watches_stops();

// The loop has returned: a stop ends the process at once, and the process
// ends kEndingLimit from now whatever is still going.
void ending();

}  // namespace brevant::platform
