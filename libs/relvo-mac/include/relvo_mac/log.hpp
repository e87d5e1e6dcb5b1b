// The helper's log: plain lines on standard error, each behind
// "relvo-helper: ", which the service manager sends to the log file in the
// state folder. Never give it a secret.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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
// one line a minute. Times are milliseconds on a monotonic clock.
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
    struct Minute {
        std::uint64_t ends;
        std::uint64_t count;     // of this kind in the minute
        std::uint64_t reported;  // of those, already in the log
        std::function<std::string(std::uint64_t)> counted;
    };
    std::map<std::string, Minute> open_;
};

}  // namespace relvo_mac
