// What every step of the request path does with an agent connection:
// refuse it, bound its reads and writes by a watchdog, and see whether the
// asking program is still there.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "relvo_mac/deadline/watchdog.hpp"
#include "relvo_mac/io/error.hpp"
#include "relvo_mac/io/fd.hpp"

namespace relvo_mac::helper {

// How long one read of a request or one write to an agent may take.
inline constexpr std::chrono::milliseconds kAgentDeadline{10'000};

// Writes one refusal reply (the text cut to 65535 bytes) under a watchdog,
// then closes the connection. Best effort: write errors are dropped, and a
// peer that stopped reading holds the helper at most `limit`.
void refuse(io::OwnedFd connection, std::string_view text,
            std::chrono::milliseconds limit = kAgentDeadline);

// Refuses with the text and hands it back for the log line.
std::string refused(io::OwnedFd connection, std::string text,
                    std::chrono::milliseconds limit = kAgentDeadline);

// A watchdog that shuts the connection down `limit` from now unless the
// returned handle is dropped first.
io::Result<deadline::Watchdog> local_deadline(int connection,
                                              std::chrono::milliseconds limit = kAgentDeadline);

// Whether the asking program has gone: end of stream, or bytes it should
// not send after its request, or an error other than "would block".
bool hung_up(int connection);

// Success once the connection can take a write; "timed out" once the
// deadline has passed.
io::Result<void> writable(int connection, deadline::Clock::time_point deadline);

}  // namespace relvo_mac::helper
