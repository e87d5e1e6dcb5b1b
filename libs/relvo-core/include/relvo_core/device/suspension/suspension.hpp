// Where a continuation that became ready while the device is suspended
// (the app is in the background, and the device keeps no secret in memory)
// waits for the resume. Running: continuations run at once. Held: at most
// one continuation waits.
#pragma once

#include <optional>
#include <utility>

#include "relvo_core/error.hpp"

namespace relvo_core::device::suspension {

namespace detail {
Error second_parked() noexcept;
}  // namespace detail

template <class T>
class Suspension {
public:
    bool held() const noexcept { return held_; }
    bool holds() const noexcept { return then_.has_value(); }

    // On suspend; a held slot stays as it is.
    void hold() noexcept { held_ = true; }

    // A continuation became ready: running, it comes straight back for the
    // caller to run now (std::nullopt inside the result means it was kept).
    // Held with one waiting already: State "a second continuation parked",
    // and the new one is dropped.
    Result<std::optional<T>> park(T then) {
        if (!held_) return std::optional<T>(std::move(then));
        if (then_) return fail(detail::second_parked());
        then_.emplace(std::move(then));
        return std::optional<T>();
    }

    // Running again; the continuation that waited, if any.
    std::optional<T> resume() {
        held_ = false;
        return std::exchange(then_, std::nullopt);
    }

private:
    bool held_ = false;
    std::optional<T> then_;
};

}  // namespace relvo_core::device::suspension
