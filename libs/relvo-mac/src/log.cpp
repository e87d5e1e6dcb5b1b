#include "relvo_mac/log.hpp"

#include <fcntl.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "crypto/debug_text.hpp"
#include "crypto/unseen.hpp"
#include "relvo_mac/io/fd.hpp"

namespace relvo_mac {

namespace {

// The file standard error is capped in, once cap_log() was called, and the
// lines that couldn't be written since the last that could.
struct Cap {
    std::mutex mutex;
    std::optional<std::filesystem::path> file;
    std::uint64_t most = kLogCap;
    // Standard error's file while it is the capped one (device and inode):
    // the file of that name when cap_log() was called, or one that took its
    // place under the name since.
    std::optional<std::pair<dev_t, ino_t>> capped;
    std::uint64_t lost = 0;
};

Cap& cap() {
    static Cap c;
    return c;
}

std::pair<dev_t, ino_t> id_of(const struct stat& st) noexcept { return {st.st_dev, st.st_ino}; }

// Makes `fd` standard error in place of the one before, as the capped file;
// whether it did.
bool take_as_stderr(Cap& c, int fd) noexcept {
    struct stat st{};
    // dup2 leaves standard error open across exec, as it came.
    const bool moved = ::fstat(fd, &st) == 0 && ::dup2(fd, STDERR_FILENO) == STDERR_FILENO;
    ::close(fd);
    if (moved) c.capped = id_of(st);
    return moved;
}

// The capped file's name again, when it no longer names standard error's
// file (someone moved, deleted or replaced it): a file there that is the
// helper's own (a regular file it owns, not linked elsewhere, reached
// without following a link) or a new one made there. Whether standard
// error is now that file.
bool reopen(Cap& c) noexcept {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(c.file->c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) fd = ::open(c.file->c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    struct stat st{};
    struct stat named{};
    // The name looked up again after the open file's links were counted:
    // a name removed between the open and the count would let a file
    // linked elsewhere pass as having one link. This narrows that moment
    // without closing it (a look-up finds the file and then counts its
    // links, and a link can go between the two); what keeps other files
    // of the helper's out is that only its user and root make links in
    // the folder of its log.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        ::lstat(c.file->c_str(), &named) != 0 || !io::same_file(named, st) || named.st_nlink != 1 ||
        ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
        ::close(fd);
        return false;
    }
    return take_as_stderr(c, fd);
}

// Makes room for `n` more bytes in the capped file, when standard error is
// that file and it would pass the cap: the file goes to "{file}.1" and a
// new one takes its place on standard error. When the name no longer names
// standard error's file, the name is taken up again first (reopen); where
// it can't be, standard error's file is emptied once it would pass the cap,
// so the cap holds whatever happened to the name. The caller holds the
// mutex.
void make_room(Cap& c, std::size_t n) noexcept {
    struct stat err{};
    struct stat named{};
    if (!c.capped || ::fstat(STDERR_FILENO, &err) != 0 || !S_ISREG(err.st_mode) || id_of(err) != *c.capped) return;
    if (::lstat(c.file->c_str(), &named) != 0 || !io::same_file(named, err)) {
        if (reopen(c) && ::fstat(STDERR_FILENO, &err) == 0 && ::lstat(c.file->c_str(), &named) == 0 &&
            io::same_file(named, err)) {
            // Taken up again: capped as ever from here.
        } else {
            if (static_cast<std::uint64_t>(err.st_size) + n > c.most) (void)::ftruncate(STDERR_FILENO, 0);
            return;
        }
    }
    if (static_cast<std::uint64_t>(err.st_size) + n <= c.most) return;
    const std::string old = c.file->string() + ".1";
    if (::rename(c.file->c_str(), old.c_str()) == 0) {
        const int fresh =
            ::open(c.file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fresh >= 0 && take_as_stderr(c, fresh)) return;
    }
    // No rotation: the cap still holds, at the cost of what was logged.
    (void)::ftruncate(STDERR_FILENO, 0);
}

// Writes one whole line on standard error; whether it went. A line that
// went only in part is taken back from a file, so that the next one starts
// a line of its own.
bool write_line(std::string_view line) noexcept {
    struct stat before{};
    const bool file = ::fstat(STDERR_FILENO, &before) == 0 && S_ISREG(before.st_mode);
    ssize_t n;
    do {
        n = ::write(STDERR_FILENO, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(line.size())) return true;
    if (n > 0 && file) (void)::ftruncate(STDERR_FILENO, before.st_size);
    return false;
}

bool continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// `at` moved back to the start of the UTF-8 character it falls in (at most
// three bytes back: a longer run isn't one character).
std::size_t boundary(std::string_view s, std::size_t at) noexcept {
    for (int k = 0; k < 3 && at > 0 && at < s.size() && continuation(s[at]); ++k) --at;
    return at;
}

// The characters that show as room: the space and the other spaces (Zs).
bool blank_char(char32_t c) noexcept {
    return c == 0x20 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// What someone else chose, quoted for a line of the log: as debug_quoted
// gives it, and with each blank of a run of two or more escaped as well
// ("\u{20}"). A run of blanks is what a forged row needs to line up under
// the log's own when a terminal wraps a long line; single blanks, as in
// "/Applications/Visual Studio Code", stay as they are.
std::string log_quoted(std::string_view text) {
    const std::string q = crypto::debug_quoted(text);
    std::string out;
    out.reserve(q.size());
    const auto blank_at = [&](std::size_t at) -> std::size_t {
        const std::size_t n = crypto::utf8_sequence(q, at);
        return n > 0 && blank_char(crypto::code_point(std::string_view(q).substr(at, n))) ? n : 0;
    };
    for (std::size_t i = 0; i < q.size();) {
        std::size_t end = i;
        std::size_t blanks = 0;
        for (std::size_t n; end < q.size() && (n = blank_at(end)) > 0; end += n) ++blanks;
        if (blanks == 0) {
            out.push_back(q[i++]);
            continue;
        }
        if (blanks == 1) {
            out.append(q, i, end - i);
        } else {
            for (std::size_t at = i; at < end;) {
                const std::size_t n = crypto::utf8_sequence(q, at);
                char hex[16];
                std::snprintf(hex, sizeof hex, "\\u{%x}",
                              static_cast<unsigned>(crypto::code_point(std::string_view(q).substr(at, n))));
                out += hex;
                at += n;
            }
        }
        i = end;
    }
    return out;
}

std::string thousands(std::size_t n) {
    std::string digits = std::to_string(n);
    for (auto at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

std::string cut(std::string_view text, std::size_t most) {
    const std::size_t head = boundary(text, most / 3);
    const std::size_t tail = boundary(text, text.size() - (most - most / 3));
    return log_quoted(text.substr(0, head)) + "\xe2\x80\xa6" + log_quoted(text.substr(tail)) +
           " (" + thousands(text.size()) + " bytes)";
}

}  // namespace

std::string excerpt(std::string_view text, std::size_t most) {
    if (text.size() > most) return cut(text, most);
    if (crypto::has_unseen(text)) return log_quoted(text);
    return std::string(text);
}

std::string quoted_excerpt(std::string_view text, std::size_t most) {
    return text.size() > most ? cut(text, most) : log_quoted(text);
}

void cap_log(std::filesystem::path file, std::uint64_t most) {
    Cap& c = cap();
    std::lock_guard lock(c.mutex);
    struct stat err{};
    struct stat named{};
    const bool is_it = ::fstat(STDERR_FILENO, &err) == 0 && S_ISREG(err.st_mode) &&
                       ::lstat(file.c_str(), &named) == 0 && io::same_file(named, err);
    c.file = std::move(file);
    c.most = most;
    c.capped = is_it ? std::optional(id_of(err)) : std::nullopt;
}

namespace {

std::string lost_line(std::uint64_t n) {
    return "relvo-helper: " + std::to_string(n) + (n == 1 ? " line was" : " lines were") +
           " lost: the log couldn't be written\n";
}

}  // namespace

void log(std::string_view text) noexcept {
    try {
        std::string line = "relvo-helper: ";
        if (text.size() > kMostLogText || crypto::has_unseen(text))
            line += excerpt(text, kMostLogText);
        else
            line.append(text);
        line.push_back('\n');
        Cap& c = cap();
        // One writer at a time, so that a line never lands in a file that
        // was just moved away or goes past the cap, and the lost are
        // counted once.
        std::lock_guard lock(c.mutex);
        if (c.lost > 0) {
            const std::string told = lost_line(c.lost);
            if (c.file) make_room(c, told.size());
            if (!write_line(told)) {
                ++c.lost;
                return;
            }
            c.lost = 0;
        }
        if (c.file) make_room(c, line.size());
        if (!write_line(line)) ++c.lost;
    } catch (...) {
        // Out of memory for a log line: the line is lost, nothing else.
    }
}

Throttle::Throttle(std::function<std::string(std::uint64_t count)> others)
    : Throttle(std::vector<std::function<std::string(std::uint64_t)>>{std::move(others)}) {}

Throttle::Throttle(std::vector<std::function<std::string(std::uint64_t count)>> others) {
    for (auto& counted : others) pools_.push_back(Pool{0, std::nullopt, std::move(counted)});
}

std::vector<std::string> Throttle::note(const Kind& kind, std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    auto lines = due_locked(now_ms);
    // A pool this throttle doesn't have is its first.
    const std::size_t index = kind.pool < pools_.size() ? kind.pool : 0;
    Pool& pool = pools_[index];
    const auto key = std::pair{index, kind.key};
    if (const auto at = open_.find(key); at != open_.end()) {
        ++at->second.count;
        return lines;
    }
    if (pool.open < kMostKinds) {
        open_.emplace(key, Minute{now_ms + kMinuteMs, 1, 1, kind.counted});
        ++pool.open;
        lines.push_back(kind.line);
        return lines;
    }
    if (!pool.others) pool.others = Minute{now_ms + kMinuteMs, 0, 0, pool.others_counted};
    Minute& others = *pool.others;
    ++others.count;
    if (!kind.name.empty()) {
        // The most recent first: a name noted again moves to the front, and
        // the one that went longest without a note gives way, its count
        // kept among the others.
        auto& names = others.names;
        std::uint64_t n = 1;
        const auto same = [&](const auto& e) { return e.first == kind.name; };
        if (const auto at = std::find_if(names.begin(), names.end(), same); at != names.end()) {
            n += at->second;
            names.erase(at);
        }
        names.insert(names.begin(), {kind.name, n});
        if (names.size() > kMostKinds) {
            others.unnamed += names.back().second;
            names.pop_back();
        }
    }
    return lines;
}

std::vector<std::string> Throttle::due(std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    return due_locked(now_ms);
}

namespace {

// Where each unit of a text for the log begins: one escape as debug_quoted
// writes it ("\n", "\x1b", "\u{202e}") or one UTF-8 character, so that
// a cut between units splits neither.
std::vector<std::size_t> units(std::string_view s) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < s.size();) {
        starts.push_back(i);
        if (s[i] == '\\' && i + 1 < s.size()) {
            if (s[i + 1] == 'u' && i + 2 < s.size() && s[i + 2] == '{') {
                const auto close = s.find('}', i + 3);
                i = close == std::string_view::npos ? s.size() : close + 1;
            } else if (s[i + 1] == 'x') {
                i = std::min(s.size(), i + 4);
            } else {
                i += 2;
            }
        } else {
            const std::size_t n = crypto::utf8_sequence(s, i);
            i += n > 0 ? n : 1;
        }
    }
    return starts;
}

// A name already fit for the log, at most `most` bytes: its first third and
// its last units around "…", whole units each.
std::string shortened(std::string_view name, std::size_t most) {
    if (name.size() <= most) return std::string(name);
    constexpr std::string_view kMark = "\xe2\x80\xa6";
    if (most <= kMark.size()) return std::string(kMark);
    const std::size_t room = most - kMark.size();
    const auto starts = units(name);
    std::size_t head = 0;  // bytes of the head
    for (const auto at : starts) {
        if (at > room / 3) break;
        head = at;
    }
    std::size_t tail = name.size();  // where the tail begins
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
        if (*it < head || name.size() - *it > room - head) break;
        tail = *it;
    }
    return std::string(name.substr(0, head)) + std::string(kMark) + std::string(name.substr(tail));
}

}  // namespace

bool Throttle::ended(Minute& m, std::uint64_t now_ms, std::vector<std::string>& lines) {
    if (m.count == m.reported) return true;
    std::string line = m.counted(m.count);
    const std::string others = m.unnamed > 0 ? "; " + std::to_string(m.unnamed) + " of others" : "";
    // The names share what a line that the log writes whole may hold, so
    // that the line is never cut: each gets an equal part, and one longer
    // than its part is shortened.
    std::size_t fixed = line.size() + others.size();
    std::size_t names = 0;
    for (const auto& [name, n] : m.names) {
        fixed += 4 + std::to_string(n).size() + 1;  // the separator, " (", ")"
        names += name.size();
    }
    const std::size_t room = kMostLogText > fixed ? kMostLogText - fixed : 0;
    const std::size_t each = m.names.empty() ? room : room / m.names.size();
    std::string separator = ": ";
    for (const auto& [name, n] : m.names) {
        line += separator + (names <= room ? name : shortened(name, each)) + " (" + std::to_string(n) + ")";
        separator = "; ";
    }
    line += others;
    lines.push_back(std::move(line));
    m = Minute{now_ms + kMinuteMs, 0, 0, std::move(m.counted)};
    return false;
}

std::vector<std::string> Throttle::due_locked(std::uint64_t now_ms) {
    std::vector<std::string> lines;
    for (auto it = open_.begin(); it != open_.end();) {
        if (it->second.ends <= now_ms && ended(it->second, now_ms, lines)) {
            --pools_[it->first.first].open;
            it = open_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& pool : pools_)
        if (pool.others && pool.others->ends <= now_ms && ended(*pool.others, now_ms, lines)) pool.others.reset();
    return lines;
}

std::optional<std::uint64_t> Throttle::next_due() const {
    std::lock_guard lock(mutex_);
    std::optional<std::uint64_t> next;
    for (const auto& [key, m] : open_)
        if (!next || m.ends < *next) next = m.ends;
    for (const auto& pool : pools_)
        if (pool.others && (!next || pool.others->ends < *next)) next = pool.others->ends;
    return next;
}

std::uint64_t monotonic_ms() noexcept {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

Throttle& peer_refusals() {
    static Throttle throttle(std::vector<std::function<std::string(std::uint64_t)>>{
        [](std::uint64_t n) {
            return std::to_string(n) + (n == 1 ? " more connection" : " more connections") +
                   " in the last minute were refused or failed, of callers too many to log each";
        },
        [](std::uint64_t n) {
            return std::to_string(n) + (n == 1 ? " more connection" : " more connections") +
                   " of the owner's programs in the last minute were refused as not the app, under groups too "
                   "many to log each";
        },
        [](std::uint64_t n) {
            return std::to_string(n) + (n == 1 ? " more request" : " more requests") +
                   " of the owner's programs in the last minute were refused, for reasons too many to log each";
        },
    });
    return throttle;
}

std::string ids_named(std::uint32_t uid, std::uint32_t gid) {
    return "uid " + std::to_string(uid) + ", gid " + std::to_string(gid);
}

Throttle::Kind refused_peer(std::string_view why, std::optional<std::pair<std::uint32_t, std::uint32_t>> uid_gid,
                            std::string line, std::size_t pool) {
    const std::string who =
        uid_gid ? ids_named(uid_gid->first, uid_gid->second) : std::string("an unidentified caller");
    return {std::string(why) + ": " + who, std::move(line),
            [who, why = std::string(why)](std::uint64_t n) {
                return "refused " + std::to_string(n) + (n == 1 ? " connection of " : " connections of ") + who +
                       " in the last minute (" + why + ")";
            },
            pool, who + " (" + std::string(why) + ")"};
}

Throttle::Kind refused_request(std::int32_t pid, std::uint32_t uid, std::uint32_t gid,
                               const std::optional<std::string>& program, std::string_view refusal) {
    const std::string ids = ids_named(uid, gid);
    const std::string what = program ? quoted_excerpt(*program, kMostExcerpt) : std::string("an unknown program");
    const std::string who = ids + ", " + what;
    // The refusal may quote what the caller asked: always quoted.
    const std::string text = quoted_excerpt(refusal, kMostExcerpt);
    return {who + ": " + text,
            "refused: " + ids + ", pid " + std::to_string(pid) + ", " + what + ": " + text,
            [who, text](std::uint64_t n) {
                return "refused " + std::to_string(n) + (n == 1 ? " request of " : " requests of ") + who +
                       " in the last minute: " + text;
            },
            kOwnerRequestsPool, who};
}

void log_noted(Throttle& throttle, const Throttle::Kind& kind) {
    for (const auto& line : throttle.note(kind, monotonic_ms())) log(line);
}

int log_due(Throttle& throttle) {
    for (const auto& line : throttle.due(monotonic_ms())) log(line);
    const auto next = throttle.next_due();
    if (!next) return -1;
    const auto now = monotonic_ms();
    return *next > now ? static_cast<int>(std::min<std::uint64_t>(*next - now, Throttle::kMinuteMs)) : 0;
}

}  // namespace relvo_mac
