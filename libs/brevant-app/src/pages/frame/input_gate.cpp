#include "brevant_app/pages/frame/input_gate.hpp"

namespace brevant_app::pages::frame {

namespace {

// Whether stamp `a` is at or after `b`, on a clock of 32 bits that wraps:
// the two are within half its turn of each other (24 days).
bool at_or_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) >= 0; }

}  // namespace

void InputGate::shut(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp_now) {
    // A later shut never opens it sooner.
    if (!opens_at_ || *opens_at_ < now + wait_) opens_at_ = now + wait_;
    if (stamp_now) {
        const auto opens = static_cast<std::uint32_t>(*stamp_now + static_cast<std::uint32_t>(wait_.count()));
        if (!stamp_opens_at_ || at_or_after(opens, *stamp_opens_at_)) stamp_opens_at_ = opens;
    }
}

bool InputGate::open(std::chrono::milliseconds now) const { return !opens_at_ || now >= *opens_at_; }

bool InputGate::admits(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp) const {
    // Once the stamp clock is known, input that carries no stamp can't show
    // it was pressed after the window came forward.
    const bool pressed_after = !stamp_opens_at_ || (stamp && at_or_after(*stamp, *stamp_opens_at_));
    return open(now) && pressed_after;
}

bool InputGate::key(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp) {
    if (admits(now, stamp)) return true;
    shut(now, stamp);
    return false;
}

bool InputGate::press(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp) { return key(now, stamp); }

}  // namespace brevant_app::pages::frame
