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

std::vector<std::string> Throttle::note(const Kind& kind, std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    auto lines = due_locked(now_ms);
    const auto [at, fresh] = open_.try_emplace(kind.key, Minute{now_ms + kMinuteMs, 0, 0, kind.counted});
    ++at->second.count;
    if (fresh) {
        at->second.reported = 1;
        lines.push_back(kind.line);
    }
    return lines;
}

std::vector<std::string> Throttle::due(std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    return due_locked(now_ms);
}

std::vector<std::string> Throttle::due_locked(std::uint64_t now_ms) {
    std::vector<std::string> lines;
    for (auto it = open_.begin(); it != open_.end();) {
        Minute& m = it->second;
        if (m.ends > now_ms) {
            ++it;
        } else if (m.count > m.reported) {
            // A minute with more than its first line: the count goes out,
            // and the next minute counts from nothing, without a line of
            // its own at its start.
            lines.push_back(m.counted(m.count));
            m = Minute{now_ms + kMinuteMs, 0, 0, std::move(m.counted)};
            ++it;
        } else {
            it = open_.erase(it);
        }
    }
    return lines;
}

std::optional<std::uint64_t> Throttle::next_due() const {
    std::lock_guard lock(mutex_);
    std::optional<std::uint64_t> next;
    for (const auto& [key, m] : open_)
        if (!next || m.ends < *next) next = m.ends;
    return next;
}

std::uint64_t monotonic_ms() noexcept {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

Throttle& peer_refusals() {
    static Throttle throttle;
    return throttle;
}

Throttle::Kind refused_peer(const std::string& who, std::string line) {
    return {who, std::move(line), [who](std::uint64_t n) {
                return "refused " + std::to_string(n) + (n == 1 ? " connection of " : " connections of ") + who +
                       " in the last minute";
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
