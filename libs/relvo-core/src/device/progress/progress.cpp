// The panel's view of a multi-step operation.
#include "relvo_core/device/progress/progress.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "relvo_core/fatal.hpp"

namespace relvo_core::device::progress {

// An index past the end means the last step: with three names and index 5, now is 2 and the states
// are Done, Done, Now. The list must not be empty, as size() - 1 would wrap.
Progress Progress::at(Work work, std::uint32_t attempt, std::vector<StepName> names,
                      std::size_t index) {
    if (names.empty()) fatal("a progress has at least one step");
    Progress out;
    out.now = std::min(index, names.size() - 1);
    out.attempt = attempt;
    out.work = std::move(work);
    for (std::size_t i = 0; i < names.size(); ++i) {
        Step step;
        step.name = std::move(names[i]);
        step.state = i < out.now ? State::Done : i == out.now ? State::Now : State::Ahead;
        out.steps.push_back(std::move(step));
    }
    return out;
}

Progress Progress::waiting_for(std::vector<std::string> names) && {
    steps[now].waiting_for = std::move(names);
    return std::move(*this);
}

Progress Progress::retrying() && {
    steps[now].retrying = true;
    return std::move(*this);
}

void Progress::count(std::size_t index, Count count) {
    // A step still ahead takes no count, and an index out of range is ignored.
    if (index < steps.size() && index <= now) steps[index].count = count;
}

std::uint32_t saturated(std::size_t n) noexcept {
    // A plain cast would wrap: with a 64-bit size_t, 4294967296 gives 4294967295 here instead of
    // 0.
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace relvo_core::device::progress
