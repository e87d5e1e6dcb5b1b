#include "brevant_app/pages/frame/input_gate.hpp"

#include <algorithm>

namespace brevant_app::pages::frame {

namespace {

// The time of a clock of 32 bits that wraps, counted on without wrapping:
// the one `stamp` stands for nearest to `near`.
std::int64_t nearest(std::int64_t near, std::uint32_t stamp) {
    return near + static_cast<std::int32_t>(stamp - static_cast<std::uint32_t>(near));
}

}  // namespace

void InputGate::shut(std::chrono::milliseconds now) {
    // A later shut never opens it sooner.
    if (!opens_at_ || *opens_at_ < now + wait_) opens_at_ = now + wait_;
    ++shuts_;
}

void InputGate::hold_stamps_from(std::int64_t opens) {
    if (!stamp_opens_at_ || opens >= *stamp_opens_at_) stamp_opens_at_ = opens;
}

std::int64_t InputGate::unwrapped(std::chrono::milliseconds now, std::uint32_t stamp) const {
    if (!reading_) return stamp;
    return nearest(reading_at_ + (now - reading_->asked).count(), stamp);
}

void InputGate::read(const Reading& reading) {
    if (judge_ != Judge::server) return;
    // Taken once what shows was on screen: the wait runs from it.
    const std::int64_t at = unwrapped(reading.asked, reading.stamp);
    hold_stamps_from(at + wait_.count());
    settled_ = std::max(settled_, std::min(reading.shut, shuts_));
    if (!reading_ || reading.asked >= reading_->asked) {
        reading_ = reading;
        reading_at_ = at;
    }
    if (!reading.down) return;
    for (std::size_t code = 0; code < down_.size(); ++code) {
        // What changed after it was asked, the window saw itself.
        if (released_at_[code] < reading.asked) held_before_[code] = (*reading.down)[code];
        if (!(*reading.down)[code] && pressed_at_[code] < reading.asked) down_[code] = false;
    }
}

bool InputGate::trusted(std::chrono::milliseconds now, std::uint32_t stamp) const {
    if (!reading_) return false;
    // The stamp clock's time now is at most its answer plus the time since
    // it was asked.
    return unwrapped(now, stamp) <= reading_at_ + (now - reading_->asked + kAhead).count();
}

bool InputGate::open(std::chrono::milliseconds now) const {
    if (judge_ == Judge::own) return !opens_at_ || now >= *opens_at_;
    if (waiting() || !reading_ || !stamp_opens_at_) return false;
    // The stamp clock's time now is at least its answer plus the time since
    // the answer came.
    const auto since = now - reading_->answered.value_or(reading_->asked);
    return reading_at_ + std::max(since, std::chrono::milliseconds(0)).count() >= *stamp_opens_at_;
}

bool InputGate::admits_at(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp) const {
    if (judge_ == Judge::own) return open(now);
    // Only a stamp past the wait, by a reading taken for the latest shut,
    // and one the stamp clock can have made by now.
    if (waiting() || !stamp || !stamp_opens_at_ || !trusted(now, *stamp)) return false;
    return unwrapped(now, *stamp) >= *stamp_opens_at_;
}

void InputGate::hold_from(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp) {
    if (!opens_at_ || *opens_at_ < now + wait_) opens_at_ = now + wait_;
    if (judge_ != Judge::server || !stamp || !trusted(now, *stamp)) return;
    hold_stamps_from(unwrapped(now, *stamp) + wait_.count());
}

std::optional<bool> InputGate::judged(const Key& key) const {
    const bool known = key.code > 0 && key.code < down_.size();
    if (!known || key.repeat || !key.stamp || !down_[key.code] || pressed_stamp_[key.code] != key.stamp)
        return std::nullopt;
    return acted_[key.code];
}

bool InputGate::repeated(const Key& key) const {
    const bool known = key.code > 0 && key.code < down_.size();
    if (key.repeat) return true;
    if (!known) return false;
    return down_[key.code] || (key.stamp && released_stamp_[key.code] == key.stamp);
}

bool InputGate::admits(std::chrono::milliseconds now, const Key& key) const {
    if (const auto again = judged(key)) return *again;
    const bool known = key.code > 0 && key.code < down_.size();
    if (repeated(key) || (known && held_before_[key.code])) return false;
    return admits_at(now, key.stamp);
}

bool InputGate::key(std::chrono::milliseconds now, const Key& key) {
    if (const auto again = judged(key)) return *again;
    const bool known = key.code > 0 && key.code < down_.size();
    // Repeats of a key held in the window, or since before it shut: never
    // a press, and no new wait.
    if (repeated(key)) {
        if (known) {
            down_[key.code] = true;
            pressed_stamp_[key.code] = key.stamp;
            acted_[key.code] = false;
        }
        return false;
    }
    if (known) {
        down_[key.code] = true;
        pressed_at_[key.code] = now;
        pressed_stamp_[key.code] = key.stamp;
        acted_[key.code] = false;
        if (held_before_[key.code]) {
            held_before_[key.code] = false;
            return false;
        }
    }
    const bool acts = admits_at(now, key.stamp);
    if (!acts) hold_from(now, key.stamp);
    if (known) acted_[key.code] = acts;
    return acts;
}

void InputGate::release(std::chrono::milliseconds now, unsigned code, std::optional<std::uint32_t> stamp) {
    if (code == 0 || code >= down_.size()) return;
    down_[code] = false;
    held_before_[code] = false;
    released_at_[code] = now;
    released_stamp_[code] = stamp;
}

bool InputGate::press(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp) {
    if (admits_at(now, stamp)) return true;
    hold_from(now, stamp);
    return false;
}

}  // namespace brevant_app::pages::frame
