/*
 * Spreads index ranges over short-lived threads. The number of chunks comes from the task count,
 * the CPUs the process may use and an environment setting; parallel_any_chunks cuts the range to
 * match, and run_on_workers hands each chunk to a thread, or runs it on the calling thread when
 * none can be started. The threads borrow the caller's closure and are joined before
 * run_on_workers returns, so the closure outlives them.
 */
#include "ve_capsule/screens/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

namespace ve_capsule::parallel {

namespace {

constexpr const char* kThreadsVariable = "VE_CAPSULE_RELATION_THREADS";

// A positive decimal integer with an optional leading '+'; nothing for 0, a
// sign other than '+', spaces, other characters or a value past 64 bits.
std::optional<std::uint64_t> parse_thread_setting(std::string_view text) {
    // from_chars itself rejects a '+', so one is stripped here; a second, as in "++4", fails the
    // digit check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

bool try_start(std::vector<std::jthread>& workers, std::function<void()> work) {
    // Uses up one pending refusal. A failed exchange reloads `refused`, so the counter cannot drop
    // below zero when several threads start workers at once.
    std::size_t refused = detail::refused_thread_starts.load();
    while (refused > 0) {
        if (detail::refused_thread_starts.compare_exchange_weak(refused, refused - 1)) return false;
    }
    try {
        workers.emplace_back(std::move(work));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

std::optional<std::size_t> available_parallelism() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    // Reached when the affinity call fails, for instance because the kernel's CPU mask is larger
    // than cpu_set_t.
    const unsigned n = std::thread::hardware_concurrency();
    if (n > 0) return n;
    return std::nullopt;
}

std::size_t worker_count(std::size_t tasks) {
    const std::size_t m = std::max<std::size_t>(tasks, 1);
    const std::optional<std::size_t> machine = available_parallelism();
    const char* setting = std::getenv(kThreadsVariable);
    if (setting != nullptr) {
        if (const auto wanted = parse_thread_setting(setting)) {
            // The setting may exceed the CPU count, up to four times: on 4 CPUs, 100 wanted for
            // 1000 tasks gives 16.
            const std::uint64_t cap = 4 * static_cast<std::uint64_t>(machine.value_or(1));
            return static_cast<std::size_t>(std::min<std::uint64_t>({m, *wanted, cap}));
        }
    }
    if (machine) return std::min(m, *machine);
    return 1;
}

namespace detail {

void run_on_workers(std::size_t count, const std::function<void(std::size_t)>& body) {
    std::vector<std::jthread> workers;
    workers.reserve(count);
    for (std::size_t c = 0; c < count; ++c) {
        if (!try_start(workers, [&body, c] { body(c); })) body(c);
    }
    // The jthreads join as `workers` goes out of scope.
}

}  // namespace detail

bool parallel_any_chunks(std::size_t n,
                         const std::function<bool(std::size_t, std::size_t)>& chunk_hits) {
    if (n == 0) return false;
    const std::size_t w = worker_count(n);
    if (w <= 1) return chunk_hits(0, n);
    // Rounding up twice avoids empty chunks: 5 items for 4 workers give chunks of 2, hence 3
    // chunks, the last with one item.
    const std::size_t chunk = (n + w - 1) / w;
    const std::size_t chunks = (n + chunk - 1) / chunk;
    // Relaxed is enough: the flag is only a hint to skip work while the
    // workers run, and the caller reads it after joining them.
    std::atomic<bool> found{false};
    detail::run_on_workers(chunks, [&](std::size_t c) {
        if (found.load(std::memory_order_relaxed)) return;
        const std::size_t begin = c * chunk;
        if (chunk_hits(begin, std::min(n, begin + chunk))) {
            found.store(true, std::memory_order_relaxed);
        }
    });
    return found.load(std::memory_order_relaxed);
}

}  // namespace ve_capsule::parallel
