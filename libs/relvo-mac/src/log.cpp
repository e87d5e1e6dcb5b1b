#include "relvo_mac/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace relvo_mac {

void log(std::string_view text) noexcept {
    try {
        std::string line = "relvo-helper: ";
        line.append(text);
        line.push_back('\n');
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    } catch (...) {
        // Out of memory for a log line: the line is lost, nothing else.
    }
}

Throttle::Throttle(std::function<std::string(std::uint64_t count)> others) : others_counted_(std::move(others)) {}

std::vector<std::string> Throttle::note(const Kind& kind, std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    auto lines = due_locked(now_ms);
    if (const auto at = open_.find(kind.key); at != open_.end()) {
        ++at->second.count;
    } else if (open_.size() < kMostKinds) {
        open_.emplace(kind.key, Minute{now_ms + kMinuteMs, 1, 1, kind.counted});
        lines.push_back(kind.line);
    } else {
        if (!others_) others_ = Minute{now_ms + kMinuteMs, 0, 0, others_counted_};
        ++others_->count;
    }
    return lines;
}

std::vector<std::string> Throttle::due(std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    return due_locked(now_ms);
}

bool Throttle::ended(Minute& m, std::uint64_t now_ms, std::vector<std::string>& lines) {
    if (m.count == m.reported) return true;
    lines.push_back(m.counted(m.count));
    m = Minute{now_ms + kMinuteMs, 0, 0, std::move(m.counted)};
    return false;
}

std::vector<std::string> Throttle::due_locked(std::uint64_t now_ms) {
    std::vector<std::string> lines;
    for (auto it = open_.begin(); it != open_.end();) {
        if (it->second.ends <= now_ms && ended(it->second, now_ms, lines))
            it = open_.erase(it);
        else
            ++it;
    }
    if (others_ && others_->ends <= now_ms && ended(*others_, now_ms, lines)) others_.reset();
    return lines;
}

std::optional<std::uint64_t> Throttle::next_due() const {
    std::lock_guard lock(mutex_);
    std::optional<std::uint64_t> next;
    for (const auto& [key, m] : open_)
        if (!next || m.ends < *next) next = m.ends;
    if (others_ && (!next || others_->ends < *next)) next = others_->ends;
    return next;
}

std::uint64_t monotonic_ms() noexcept {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

Throttle& peer_refusals() {
    static Throttle throttle([](std::uint64_t n) {
        return std::to_string(n) + (n == 1 ? " more connection" : " more connections") +
               " in the last minute were refused or failed, of callers too many to log each";
    });
    return throttle;
}

Throttle::Kind refused_peer(std::string_view why, std::optional<std::pair<std::uint32_t, std::uint32_t>> uid_gid,
                            std::string line) {
    const std::string who = uid_gid ? "uid " + std::to_string(uid_gid->first) + ", gid " + std::to_string(uid_gid->second)
                                    : std::string("an unidentified caller");
    return {std::string(why) + ": " + who, std::move(line), [who, why = std::string(why)](std::uint64_t n) {
                return "refused " + std::to_string(n) + (n == 1 ? " connection of " : " connections of ") + who +
                       " in the last minute (" + why + ")";
            }};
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
