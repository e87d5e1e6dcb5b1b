#include "brevant_app/pages/frame/input_gate.hpp"

namespace brevant_app::pages::frame {

void InputGate::shut(std::chrono::milliseconds now) {
    // A later shut never opens it sooner.
    if (!opens_at_ || *opens_at_ < now + wait_) opens_at_ = now + wait_;
}

bool InputGate::open(std::chrono::milliseconds now) const { return !opens_at_ || now >= *opens_at_; }

bool InputGate::key(std::chrono::milliseconds now) {
    if (open(now)) return true;
    shut(now);
    return false;
}

bool InputGate::press(std::chrono::milliseconds now) { return key(now); }

}  // namespace brevant_app::pages::frame
