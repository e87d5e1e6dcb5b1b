// One step of a progress record, built in one line, for the tests that
// word progress and the ones that draw it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brevant_app/view/step_progress.hpp"

namespace brevant_app::view::test {

inline StepProgress::Step step(StepProgress::Name name, StepProgress::State state,
                               std::optional<StepProgress::Count> count = std::nullopt,
                               bool retrying = false, std::vector<std::string> waiting_for = {}) {
    StepProgress::Step s;
    s.name = name;
    s.state = state;
    s.count = count;
    s.retrying = retrying;
    s.waiting_for = std::move(waiting_for);
    return s;
}

}  // namespace brevant_app::view::test
