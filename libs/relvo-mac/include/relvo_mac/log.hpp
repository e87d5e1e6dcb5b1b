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
#include <utility>
#include <vector>

namespace relvo_mac {

// One line, written with one call so that threads never tear each other's.
void log(std::string_view text) noexcept;

// Lines that something outside the helper could make it repeat without end
// (another user's connections, an accept that keeps failing) would fill
// the disk, as nothing rotates the log. Each kind of such line is logged
// as it stands the first time in a minute; further ones are only counted,
// and when the minute ends one line gives the count ("refused 312
// connections of uid 65534, gid 65534 in the last minute (not the app)").
// So a kind writes at most one line a minute. And however many kinds come
// (a user with a range of subordinate uids has 65,536 of them), at most
// kMostKinds are followed at once: a note of any other while they are is
// only counted, in a minute of its own that ends with one line for all of
// them. The log so gets a few dozen lines a minute at most, and the
// throttle holds no more than that. Times are milliseconds on a monotonic
// clock. Safe from any thread: the helper's accept loops share one
// (peer_refusals).
class Throttle {
public:
    static constexpr std::uint64_t kMinuteMs = 60'000;
    static constexpr std::size_t kMostKinds = 16;

    // A kind of line: `key` tells kinds apart; `line` is logged for the
    // first of a minute; `counted` words the count line.
    struct Kind {
        std::string key;
        std::string line;
        std::function<std::string(std::uint64_t count)> counted;
    };

    // `others` words the count line of the kinds beyond kMostKinds.
    explicit Throttle(std::function<std::string(std::uint64_t count)> others);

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
    // Ends a minute that is due: its count, when there is one untold, goes
    // out and the next minute counts from nothing, without a line of its
    // own at its start; a minute with nothing untold closes.
    static bool ended(Minute& m, std::uint64_t now_ms, std::vector<std::string>& lines);

    mutable std::mutex mutex_;
    std::map<std::string, Minute> open_;  // at most kMostKinds
    std::optional<Minute> others_;        // every kind beyond them
    std::function<std::string(std::uint64_t)> others_counted_;
};

// Milliseconds on the monotonic clock that the helper's throttles count in.
std::uint64_t monotonic_ms() noexcept;

// The throttle of the helper's refusals: every peer refused on any of its
// sockets (the agent socket, the panel's, the reader's) and every failed
// accept goes through this one, so a caller writes at most one line a
// minute however many sockets it tries, and all callers together a few
// dozen.
Throttle& peer_refusals();

// The kind of a refused peer, keyed by why it was refused (`why`: "not the
// owner", "not the app", "unidentified") and by who it is: its uid and gid
// ("uid 501, gid 20"; one user's programs run under different groups and
// are told apart), or "an unidentified caller" when the kernel didn't say.
// `line` for the first of a minute, then "refused N connections of {who}
// in the last minute ({why})".
Throttle::Kind refused_peer(std::string_view why, std::optional<std::pair<std::uint32_t, std::uint32_t>> uid_gid,
                            std::string line);

// Logs the lines of one more of `kind` now.
void log_noted(Throttle& throttle, const Throttle::Kind& kind);
// Logs the count lines of minutes that have ended, and gives how long an
// accept loop may wait before the next ends (milliseconds for poll, -1 when
// no minute is open). The loop that opened a minute waits no longer, so
// every count is logged even when nothing else comes.
int log_due(Throttle& throttle);

}  // namespace relvo_mac
