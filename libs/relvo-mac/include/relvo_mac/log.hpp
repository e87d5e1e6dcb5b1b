// The helper's log: plain lines on standard error, each behind
// "relvo-helper: ", which the service manager sends to the log file in the
// state folder. Never give it a secret.
//
// Much of what the helper logs was chosen by someone else: a refused
// request's words, a program's path, op's messages. None of it may start a
// line of its own, turn a line around or hide in it, or make the log grow
// without end: every line is one line, what a caller said or named goes in
// quoted, escaped and as a short excerpt, lines that a caller can repeat
// go through a throttle, and the log file itself is capped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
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
// A text with a character a reader must not see raw (crypto::unseen: a
// control, a line separator, a bidirectional or invisible character) or a
// byte that begins no UTF-8 character, or a text longer than kMostLogText,
// goes in as excerpt(text, kMostLogText): still one line, escaped. A
// line that can't be written (a full disk) is counted, and the next line
// that can be is preceded by "relvo-helper: N lines were lost: the log
// couldn't be written".
void log(std::string_view text) noexcept;

inline constexpr std::size_t kMostLogText = 4096;

// The log file's cap: once a line would take the file past it, the file
// becomes "{file}.1" (in place of any older one) and a new, empty file takes
// its place, so the log never holds more than twice the cap.
inline constexpr std::uint64_t kLogCap = std::uint64_t{4} << 20;

// Caps the log from now on, when standard error is the file `file` (as the
// service manager opens it, appending). Standard error that is anything
// else (a terminal, a pipe, another file) is written as it is. A rotation
// that can't be done (the folder is read-only) empties the file instead.
// When the name stops naming the file being written (moved, deleted or
// replaced), the name is taken up again before the next line: a missing
// file is made anew (mode 0600, never through a link), and a file there is
// written only when it is a regular file of the helper's own user with no
// other link, reached without following a link. Otherwise the file being
// written is emptied each time it would pass the cap. So the cap holds
// whatever an administrator or a rotation tool does to the name.
void cap_log(std::filesystem::path file, std::uint64_t cap = kLogCap);

// At most `most` bytes of `text`, which someone else chose, for a log line.
// A text of at most `most` bytes with nothing crypto::has_unseen finds
// stands as it is; any other is quoted and escaped (crypto::debug_quoted,
// and each blank of a run of two or more as "\u{20}" or its own code, so
// that padding can't line a caller's words up as a row of the log's own
// when a terminal wraps the line), and one longer than `most` is cut to its first third and last two thirds
// around "…", with its whole length after it: "`op AAAA"…"AAAA` isn't
// allowed." (65,542 bytes). Whole UTF-8 characters are kept. The result is
// at most about six times `most` bytes.
std::string excerpt(std::string_view text, std::size_t most);
// The same, always quoted: for a caller's words and names inside a line (a
// program's path, a refusal that may quote what was asked).
std::string quoted_excerpt(std::string_view text, std::size_t most);

// Lines that something outside the helper could make it repeat without end
// (another user's connections, an accept that keeps failing, the owner's
// agents asking what isn't allowed) would fill the log. Each kind of such
// line is logged as it stands the first time in a minute; further ones are
// only counted, and when the minute ends one line gives the count
// ("refused 312 connections of uid 65534, gid 65534 in the last minute (not
// the app)"). So a kind writes at most one line a minute. And however many
// kinds come (a user with a range of subordinate uids has 65,536 of them),
// at most kMostKinds of a pool are followed at once: a note of any other of
// that pool while they are is only counted, in a minute of its own that
// ends with one line for all of them. Pools keep apart callers that must
// not crowd each other out: the owner's programs posing as the app are
// named however many other ids flood (peer_refusals). The log so gets a few
// dozen lines a minute for each pool at most, and the throttle holds no
// more than that. Times are milliseconds on a monotonic clock. Safe from
// any thread: the helper's accept loops share one (peer_refusals).
class Throttle {
public:
    static constexpr std::uint64_t kMinuteMs = 60'000;
    static constexpr std::size_t kMostKinds = 16;

    // A kind of line: `key` tells kinds of a pool apart; `line` is logged
    // for the first of a minute; `counted` words the count line; `pool` is
    // the pool whose kMostKinds places it takes. `name`, when given, is
    // who the kind is of: a kind counted beyond the places is named in the
    // count line of those, the most recent first ("…: {name} (3); {name}
    // (1)", with how many of each since it was last pushed out), at most
    // kMostKinds names, then "; N of others" for those pushed out by more
    // recent ones. A name is no limit: whoever asks may call itself by any
    // number of names (a program runs under any path it likes), so the
    // places are first come, first served for all of a pool's callers
    // together, and what no flood can hide is the count, and the names of
    // whoever came after it. The count line is one the log writes whole
    // (at most kMostLogText bytes): when the names would make it longer,
    // each gets an equal part of the room and one longer than its part is
    // shortened to its first third and its end around "…", never inside
    // an escape.
    struct Kind {
        std::string key;
        std::string line;
        std::function<std::string(std::uint64_t count)> counted;
        std::size_t pool = 0;
        std::string name = {};
    };

    // One pool; `others` words the count line of the kinds beyond
    // kMostKinds.
    explicit Throttle(std::function<std::string(std::uint64_t count)> others);
    // As many pools as `others`, each with the wording of its count line of
    // the kinds beyond its kMostKinds.
    explicit Throttle(std::vector<std::function<std::string(std::uint64_t count)>> others);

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
        // A pool's kinds beyond its places: the names of the most recent,
        // the latest first, with how many each, and how many of names
        // pushed out by them.
        std::vector<std::pair<std::string, std::uint64_t>> names = {};
        std::uint64_t unnamed = 0;
    };
    // Ends a minute that is due: its count, when there is one untold, goes
    // out and the next minute counts from nothing, without a line of its
    // own at its start; a minute with nothing untold closes.
    static bool ended(Minute& m, std::uint64_t now_ms, std::vector<std::string>& lines);

    struct Pool {
        std::size_t open = 0;          // kinds followed, at most kMostKinds
        std::optional<Minute> others;  // every kind beyond them
        std::function<std::string(std::uint64_t)> others_counted;
    };

    mutable std::mutex mutex_;
    std::map<std::pair<std::size_t, std::string>, Minute> open_;  // by pool and key
    std::vector<Pool> pools_;
};

// Milliseconds on the monotonic clock that the helper's throttles count in.
std::uint64_t monotonic_ms() noexcept;

// The pools of peer_refusals(). Everyone else can't crowd out the owner's
// programs, and an agent of the owner's that floods the agent socket with
// requests can't crowd out its own attempts to pose as the app.
inline constexpr std::size_t kCallersPool = 0;        // other users, the unidentified, failed accepts
inline constexpr std::size_t kOwnerAsAppPool = 1;     // the owner's programs refused on the app's sockets
inline constexpr std::size_t kOwnerRequestsPool = 2;  // the owner's refused requests

// The throttle of the helper's refusals: every peer refused on any of its
// sockets (the agent socket, the panel's, the reader's), every refused
// request of the owner's and every failed accept goes through this one, so
// a caller writes at most one line a minute for each reason however many
// sockets it tries, and all callers together a few dozen for each pool.
Throttle& peer_refusals();

// How a caller is named in the log: "uid 501, gid 20".
std::string ids_named(std::uint32_t uid, std::uint32_t gid);

// The kind of a refused peer, keyed by why it was refused (`why`: "not the
// owner", "not the app", "unidentified") and by who it is: its uid and gid
// ("uid 501, gid 20"; one user's programs run under different groups and
// are told apart), or "an unidentified caller" when the kernel didn't say.
// `line` for the first of a minute, then "refused N connections of {who}
// in the last minute ({why})". In `pool` of peer_refusals(), and named
// "{who} ({why})" in the pool's count line when counted past its places.
Throttle::Kind refused_peer(std::string_view why, std::optional<std::pair<std::uint32_t, std::uint32_t>> uid_gid,
                            std::string line, std::size_t pool = kCallersPool);

// The kind of a refused request of the owner's programs (kOwnerRequestsPool),
// keyed by its caller's uid, gid and program and by the refusal, and named
// by its caller: "refused: uid 501, gid 20, pid 4242, \"/usr/local/bin/op\":
// {refusal}" for the first of a minute, then "refused N requests of uid
// 501, gid 20, \"/usr/local/bin/op\" in the last minute: {refusal}". The
// owner's programs share the pool's places, whatever paths they run
// under; a refusal past them is counted in the pool's count line, which
// names the programs refused most recently. The program's path (absent: "an unknown program") and
// the refusal, which may quote what the program asked, go in quoted, as
// excerpts of at most kMostExcerpt bytes.
Throttle::Kind refused_request(std::int32_t pid, std::uint32_t uid, std::uint32_t gid,
                               const std::optional<std::string>& program, std::string_view refusal);

inline constexpr std::size_t kMostExcerpt = 300;

// Logs the lines of one more of `kind` now.
void log_noted(Throttle& throttle, const Throttle::Kind& kind);
// Logs the count lines of minutes that have ended, and gives how long an
// accept loop may wait before the next ends (milliseconds for poll, -1 when
// no minute is open). The loop that opened a minute waits no longer, so
// every count is logged even when nothing else comes.
int log_due(Throttle& throttle);

}  // namespace relvo_mac
