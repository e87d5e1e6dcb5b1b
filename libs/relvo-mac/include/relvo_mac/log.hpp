// The helper's log: plain lines on standard error, each behind
// "relvo-helper: ", which the service manager sends to the log file in the
// state folder. Never give it a secret.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relvo_mac {

// One line, written with one call so that threads never tear each other's.
void log(std::string_view text) noexcept;

// Lines that something outside the helper could make it repeat without end
// (another user's connections, an accept that keeps failing) would fill
// the disk, as nothing rotates the log. Each kind of such line is logged
// as it stands the first time in a minute; further ones are only counted,
// and when the minute ends one line gives the count ("refused 312
// connections of uid 65534 in the last minute"). So a kind writes at most
// one line a minute. Times are milliseconds on a monotonic clock. Safe
// from any thread: the helper's accept loops share one (peer_refusals).
class Throttle {
public:
    static constexpr std::uint64_t kMinuteMs = 60'000;

    // A kind of line: `key` tells kinds apart; `line` is logged for the
    // first of a minute; `counted` words the count line.
    struct Kind {
        std::string key;
        std::string line;
        std::function<std::string(std::uint64_t count)> counted;
    };

    // The lines to log now for one more of `kind`: those of minutes that
    // have ended, then `kind`'s own line when its minute starts with it.
    std::vector<std::string> note(const Kind& kind, std::uint64_t now_ms);
    // The count lines of minutes that have ended by `now_ms`.
    std::vector<std::string> due(std::uint64_t now_ms);
    // When the earliest open minute ends, if one is open.
    std::optional<std::uint64_t> next_due() const;

private:
    std::vector<std::string> due_locked(std::uint64_t now_ms);

    struct Minute {
        std::uint64_t ends;
        std::uint64_t count;     // of this kind in the minute
        std::uint64_t reported;  // of those, already in the log
        std::function<std::string(std::uint64_t)> counted;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Minute> open_;
};

// Milliseconds on the monotonic clock that the helper's throttles count in.
std::uint64_t monotonic_ms() noexcept;

// The throttle of the helper's refusals: every peer refused on any of its
// sockets (the agent socket, the panel's, the reader's) and every failed
// accept goes through this one, so a uid writes at most one line a minute
// however many sockets it tries.
Throttle& peer_refusals();

// The kind of a refused peer, keyed by who it is ("uid 65534", "an
// unidentified caller"): `line` for the first of a minute, then "refused N
// connections of {who} in the last minute".
Throttle::Kind refused_peer(const std::string& who, std::string line);

// Logs the lines of one more of `kind` now.
void log_noted(Throttle& throttle, const Throttle::Kind& kind);
// Logs the count lines of minutes that have ended, and gives how long an
// accept loop may wait before the next ends (milliseconds for poll, -1 when
// no minute is open). The loop that opened a minute waits no longer, so
// every count is logged even when nothing else comes.
int log_due(Throttle& throttle);

}  // namespace relvo_mac
