// Two devices pair in one process: a Mac (an agent host) shows a code, an
// iPhone scans it, both meet over a relay kept in memory, show the same
// eight emoji, confirm them, found their group of two and save it.
#pragma once

namespace brevant_demo {

// Prints the code, each device's emoji and the founded state id, and checks
// that both saved states load; false when a step fails.
bool run_pairing();

}  // namespace brevant_demo
