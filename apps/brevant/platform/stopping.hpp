// How the app ends on a stop request (SIGTERM, SIGINT) and on quitting:
// whatever it is doing, within kEndingLimit, even while its screen thread
// waits on the display or on a file, or is busy, and while a PAM module of
// the system's never returns.
//
// The first stop request starts the deadline in the signal handler itself:
// a kernel timer whose signal ends the process kEndingLimit later, whatever
// any thread is doing then. Before the main loop watches for stops, a stop
// ends the process at once (start-up may wait on a display, a file, the
// person). While the loop runs, a stop is a byte on a pipe the loop reads,
// and the app quits in order, with status 0 when it is done in time. Once
// the loop has returned, ending begins (the deadline starts then, when no
// stop started it): a stop ends the process at once again, and whatever of
// the ending is still going at the deadline (a confirmation whose PAM
// module sleeps, which no thread can interrupt) ends with the process. A
// process ended at once or at the deadline exits with 128 and the stop
// signal's number, or kEndedStatus when quitting began without one. The
// one-app lock is a lock on an open file, which goes with the process.
#pragma once

#include <chrono>

namespace brevant::platform {

// The most the app takes to end once a stop request came, or once its loop
// has returned.
inline constexpr std::chrono::seconds kEndingLimit{3};
// The exit status of an app its deadline ended after it was asked to quit
// in its own way (the menu's Quit).
inline constexpr int kEndedStatus = 1;

// Done first thing, so that a mask or an ignored signal handed down by
// whoever started the app can't keep it running. The pipe's read end.
int take_stop_requests();

// From here until ending() a stop request waits in the pipe for the loop.
void loop_watches_stops();

// The loop has returned: a stop ends the process at once, and the process
// ends at the deadline (kEndingLimit after the first stop, or from now)
// whatever is still going.
void ending();

}  // namespace brevant::platform
