// The step meter: a long group operation's progress as a heading, a bar of
// one segment per step and the list of steps. The words come from the
// progress record; this is the layout and the look.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "brevant_app/pages/theme/theme.hpp"
#include "brevant_app/view/step_progress.hpp"

namespace brevant_app::pages::meter {

using view::StepProgress;

// One step's slot in the bar.
struct Segment {
    StepProgress::Step step;

    enum class Look : std::uint8_t {
        Done,     // ink
        Ahead,    // rule
        Pulsing,  // accent, breathing: under way with nothing to count, or tried again
        Filling,  // a faint accent track filled from the leading edge
    };

    static constexpr double corner = 1;
    static constexpr double height = 6;
    static constexpr double gap = 4;
    static constexpr double track_opacity = 0.3;
    static constexpr double max_fraction = 0.99;
    static constexpr std::chrono::milliseconds fill_animation{300};

    Look look() const noexcept;
    // The filled share of the slot: done / of, at most 0.99 so that a step
    // under way never shows full; 0 unless filling.
    double fraction() const noexcept;
};

// The width of each of `count` slots sharing `width`, `Segment::gap` apart.
double slot_width(double width, std::size_t count) noexcept;

// The meter of one progress, its step titles at `size`.
struct StepMeter {
    StepProgress progress;
    double size = 17;

    static constexpr theme::Type heading_type = theme::kLabelType;
    static constexpr theme::Type number_type{theme::Face::GeistMonoMedium, 11,
                                             theme::TextStyle::Footnote, 0};
    static constexpr double heading_gap = 8;
    static constexpr double bar_gap = 18;
    static constexpr double number_width = 28;
    static constexpr double two_line_gap = 4;
    static constexpr double status_indent = 28;
    static constexpr double dot = 8;
    static constexpr double dot_gap = 7;

    std::string heading() const { return progress.step_heading(progress.now); }
    std::optional<std::string> count() const { return progress.count_text(progress.now); }
    // What accessibility reads for the whole meter.
    std::string summary() const { return progress.step_summary(progress.now); }
    double line_spacing() const noexcept { return size * 0.6; }
    theme::Type title_type() const { return theme::regular(size); }
    theme::Type status_type() const { return theme::regular(size - 2); }

    // "01", "02", ...
    static std::string position(std::size_t index);
    static theme::Colour title_colour(StepProgress::State state) noexcept;
    static theme::Colour status_colour(StepProgress::State state) noexcept;
    // The status part's width: for the step under way the dot, and the gap
    // and status when it has one; otherwise the status alone.
    static double status_width(StepProgress::State state, bool has_status,
                               double text_width) noexcept;
    // Whether a step line fits on one line `width` wide: the number's box,
    // the title, a leader at its least, and the status part.
    static bool fits_one_line(double width, double title_width, double status_part_width) noexcept;
};

// The meter for the kinds of work a page cares about, else a waiting line
// two points smaller.
struct ProgressOrWaiting {
    std::optional<StepProgress> progress;
    std::set<StepProgress::Work> shows;
    std::string waiting;
    double size = 17;

    std::variant<StepMeter, theme::Waiting> shown() const;
};

}  // namespace brevant_app::pages::meter
