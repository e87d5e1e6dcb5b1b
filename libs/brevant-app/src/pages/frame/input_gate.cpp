#include "brevant_app/pages/frame/input_gate.hpp"

#include <algorithm>

namespace brevant_app::pages::frame {

namespace {

// Whether stamp `a` is at or after `b`, on a clock of 32 bits that wraps:
// the two are within half its turn of each other (24 days).
bool at_or_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) >= 0; }

std::uint32_t plus(std::uint32_t stamp, std::chrono::milliseconds time) {
    return stamp + static_cast<std::uint32_t>(time.count());
}

}  // namespace

void InputGate::shut(std::chrono::milliseconds now) {
    // A later shut never opens it sooner.
    if (!opens_at_ || *opens_at_ < now + wait_) opens_at_ = now + wait_;
    if (!shut_at_ || *shut_at_ < now) shut_at_ = now;
}

void InputGate::read(const Reading& reading) {
    // The stamp clock read `stamp` somewhere between asked and answered: at
    // the last shut it read at least `stamp` less the time from then to the
    // answer. A reading asked later than the shut (for another window's)
    // holds nothing pressed after this window's own wait.
    const auto answered = std::max(reading.answered.value_or(reading.asked), reading.asked);
    const auto since = shut_at_.value_or(reading.asked) - answered;
    const auto opens = plus(plus(reading.stamp, since), wait_);
    if (!stamp_opens_at_ || at_or_after(opens, *stamp_opens_at_)) stamp_opens_at_ = opens;
    if (!reading_ || reading.asked >= reading_->asked) reading_ = reading;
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
    const auto reckoned = plus(reading_->stamp, now - reading_->asked + kAhead);
    return at_or_after(reckoned, stamp);
}

bool InputGate::open(std::chrono::milliseconds now) const { return !opens_at_ || now >= *opens_at_; }

bool InputGate::admits_at(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp) const {
    if (!open(now)) return false;
    // Without an answer, or for a stamp nobody can vouch for, the gate's
    // own clock alone.
    if (!stamp || !stamp_opens_at_ || !trusted(now, *stamp)) return true;
    return at_or_after(*stamp, *stamp_opens_at_);
}

void InputGate::hold_from(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp) {
    shut(now);
    if (!stamp || !trusted(now, *stamp)) return;
    const auto opens = plus(*stamp, wait_);
    if (!stamp_opens_at_ || at_or_after(opens, *stamp_opens_at_)) stamp_opens_at_ = opens;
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
