// Scoped worker threads for the capsule's screens.
//
// The relation and small-multiple screens are the only parts of the capsule
// that start threads. Every driver here starts its workers, waits for all of
// them and only then returns; the inputs are shared read-only and each worker
// owns its scratch and its results. The environment variable
// VE_CAPSULE_RELATION_THREADS caps the number of workers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace ve_capsule::parallel {

// The number of threads the operating system lets this process run at once,
// when it reports one.
std::optional<std::size_t> available_parallelism() noexcept;

// Workers to use for `tasks` tasks, at least 1: min(max(tasks, 1), w) where w
// is VE_CAPSULE_RELATION_THREADS when it is a positive decimal integer (an
// optional leading '+'), else the available parallelism, else 1. A setting
// above four times the available parallelism is cut down to that, so that a
// wrong value cannot exhaust the process's threads.
std::size_t worker_count(std::size_t tasks);

namespace detail {

// Test seam: the next n thread starts fail as if the system had refused them.
inline std::atomic<std::size_t> refused_thread_starts{0};

// Runs body(c) for every c in 0..count-1, each on its own scoped thread, and
// returns when all have ended. A chunk whose thread cannot start runs on the
// calling thread instead: the screens need the work done either way.
void run_on_workers(std::size_t count, const std::function<void(std::size_t)>& body);

}  // namespace detail

// Whether chunk_hits(begin, end) holds for any chunk of 0..n-1. The indices are
// cut into consecutive chunks of ceil(n / w) for w = worker_count(n), one
// worker per chunk; a worker that starts after another one found a hit skips
// its chunk. With one worker the whole range is one chunk on the calling
// thread. No thread starts for n = 0 (the result is false).
bool parallel_any_chunks(std::size_t n,
                         const std::function<bool(std::size_t begin, std::size_t end)>& chunk_hits);

// Whether test(item) holds for any item; each worker tests its chunk in order
// and stops at its first hit.
template <class Item, class Test>
bool parallel_any(std::span<const Item> items, const Test& test) {
    return parallel_any_chunks(items.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (test(items[i])) return true;
        }
        return false;
    });
}

// [task(0), ..., task(n - 1)], in index order whatever the worker count: w
// workers take consecutive ranges of ceil(n / w) indices and the caller joins
// their lists in start order.
template <class Task>
auto parallel_map_indexed(std::size_t n, const Task& task)
    -> std::vector<std::invoke_result_t<const Task&, std::size_t>> {
    using Result = std::invoke_result_t<const Task&, std::size_t>;
    std::vector<Result> out;
    out.reserve(n);
    const std::size_t w = worker_count(n);
    if (w <= 1) {
        for (std::size_t i = 0; i < n; ++i) out.push_back(task(i));
        return out;
    }
    const std::size_t chunk = (n + w - 1) / w;
    std::vector<std::vector<Result>> parts(w);
    detail::run_on_workers(w, [&](std::size_t c) {
        const std::size_t begin = std::min(n, c * chunk);
        const std::size_t end = std::min(n, begin + chunk);
        parts[c].reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) parts[c].push_back(task(i));
    });
    for (auto& part : parts) {
        for (auto& r : part) out.push_back(std::move(r));
    }
    return out;
}

}  // namespace ve_capsule::parallel
