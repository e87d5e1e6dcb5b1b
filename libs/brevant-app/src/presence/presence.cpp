#include "brevant_app/presence/presence.hpp"

namespace brevant_app::presence {

Presence::Presence(loop::Loop& loop, PresenceSource& source)
    : loop_(loop), source_(source), here_(check()), self_(std::make_shared<Presence*>(this)) {}

Presence::~Presence() {
    if (timer_) loop_.cancel(*timer_);
}

bool Presence::check() {
    if (source_.locked() == true) return false;
    const auto idle = source_.idle_seconds();
    return !idle || *idle < kIdleLimit;
}

void Presence::update() {
    const bool h = check();
    if (h == here_) return;
    here_ = h;
    changed(h);
}

void Presence::poll() {
    // The loop's timers fire once: the next is set as this one fires.
    timer_ = loop_.after(kPollPeriod, [this] { poll(); });
    update();
}

void Presence::start() {
    if (timer_) return;
    timer_ = loop_.after(kPollPeriod, [this] { poll(); });
    source_.on_lock_changed([&loop = loop_, weak = std::weak_ptr<Presence*>(self_)] {
        // On the next turn of the loop, not inside the notification.
        loop.post([weak] {
            if (const auto self = weak.lock()) (*self)->update();
        });
    });
    update();
}

}  // namespace brevant_app::presence
