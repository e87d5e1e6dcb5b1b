/*
 * Works out what the step meter shows: how a step's segment looks and how full it is, how wide the
 * slots are, and whether title and status fit on one line. A segment's fill depends on its look,
 * which comes from the step's state and count. ProgressOrWaiting chooses between the meter and a
 * waiting line.
 */
#include "brevant_app/pages/meter/meter.hpp"

#include <algorithm>

namespace brevant_app::pages::meter {

using State = StepProgress::State;

Segment::Look Segment::look() const noexcept {
    switch (step.state) {
        case State::Done:
            return Look::Done;
        case State::Ahead:
            return Look::Ahead;
        case State::Now:
            break;
    }
    // Without a count, with a total of 0 or during a retry there is no ratio to draw, so the
    // running step pulses.
    if (!step.count || step.count->of == 0 || step.retrying) return Look::Pulsing;
    return Look::Filling;
}

double Segment::fraction() const noexcept {
    // Filling means look() found a count whose total isn't 0, so the read and the division below
    // hold. 3 of 4 gives 0.75, unless max_fraction is lower.
    if (look() != Look::Filling) return 0;
    const double x = static_cast<double>(step.count->done) / static_cast<double>(step.count->of);
    return std::min(x, max_fraction);
}

double slot_width(double width, std::size_t count) noexcept {
    if (count == 0) return 0;
    const double n = static_cast<double>(count);
    // Between n slots lie n - 1 gaps: with a gap of 4, width 100 and count 4 give (100 - 12) / 4 =
    // 22. A width smaller than its gaps gives 0, not a negative slot.
    return std::max(0.0, (width - Segment::gap * (n - 1)) / n);
}

std::string StepMeter::position(std::size_t index) {
    const auto n = std::to_string(index + 1);
    return n.size() < 2 ? "0" + n : n;
}

theme::Colour StepMeter::title_colour(State state) noexcept {
    return state == State::Ahead ? theme::muted : theme::ink;
}

theme::Colour StepMeter::status_colour(State state) noexcept {
    return state == State::Now ? theme::ink : theme::muted;
}

double StepMeter::status_width(State state, bool has_status, double text_width) noexcept {
    if (state != State::Now) return has_status ? text_width : 0;
    return dot + (has_status ? dot_gap + text_width : 0);
}

bool StepMeter::fits_one_line(double width, double title_width, double status_part_width) noexcept {
    return number_width + title_width + theme::Leader::min_width + status_part_width <= width;
}

std::variant<StepMeter, theme::Waiting> ProgressOrWaiting::shown() const {
    // Progress for work outside shows is treated like no progress at all.
    if (progress && shows.contains(progress->work)) return StepMeter{*progress, size};
    return theme::Waiting{waiting, size - 2};
}

}  // namespace brevant_app::pages::meter
