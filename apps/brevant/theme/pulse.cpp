/*
 * Turns a widget's show and hide events and changes of the reduce-motion setting into one looping
 * opacity. Each of them first updates `state_`, then calls follow(), which starts or stops the
 * animation to match. While it runs, its steps write `opacity_` and ask the widget to repaint.
 */
#include "theme/pulse.hpp"

#include <QEvent>
#include <QVariantAnimation>

namespace brevant::theme {

namespace model = brevant_app::pages::theme;

namespace {

class StillMotion final : public brevant_app::pages::Motion {
public:
    bool reduce_motion() const override { return false; }
};

brevant_app::pages::Motion*& current_motion() {
    static brevant_app::pages::Motion* motion = nullptr;
    return motion;
}

}  // namespace

brevant_app::pages::Motion& motion() {
    static StillMotion allowed;
    auto* m = current_motion();
    return m != nullptr ? *m : allowed;
}

void use_motion(brevant_app::pages::Motion* motion) {
    current_motion() = motion;
}

// Keeps the setting in use now: a later use_motion() doesn't move this Pulse to another, and the
// destructor still calls this one, so it must outlive the Pulse.
Pulse::Pulse(QWidget* target) : QObject(target), target_(target), motion_(&motion()) {
    const auto half = static_cast<int>(model::Pulse::half_cycle.count());
    // The second step starts where the first ends, so the loop has no jump: from 1.0 to 0.3,
    // halfway is 0.65.
    for (const auto& [from, to] :
         {std::pair{model::Pulse::full_opacity, model::Pulse::dim_opacity},
          std::pair{model::Pulse::dim_opacity, model::Pulse::full_opacity}}) {
        auto* step = new QVariantAnimation(&animation_);
        step->setStartValue(from);
        step->setEndValue(to);
        step->setDuration(half);
        step->setEasingCurve(QEasingCurve::InOutSine);
        QObject::connect(step, &QVariantAnimation::valueChanged, this,
                         [this](const QVariant& value) {
                             opacity_ = value.toDouble();
                             if (target_) target_->update();
                         });
        animation_.addAnimation(step);
    }
    animation_.setLoopCount(-1);
    watch_ = motion_->watch([this] {
        state_.reduce_motion_changed(motion_->reduce_motion());
        follow();
    });
    target->installEventFilter(this);
    // A target already on screen has had its Show event, before the filter was there to see it.
    if (target->isVisible()) {
        state_.appear(motion_->reduce_motion());
        follow();
    }
}

Pulse::~Pulse() {
    animation_.stop();
    // The callback holds `this`, so it must not outlast the Pulse.
    motion_->unwatch(watch_);
}

bool Pulse::eventFilter(QObject* watched, QEvent* event) {
    if (watched == target_) {
        if (event->type() == QEvent::Show) {
            state_.appear(motion_->reduce_motion());
            follow();
        } else if (event->type() == QEvent::Hide) {
            state_.disappear();
            follow();
        }
    }
    return QObject::eventFilter(watched, event);
}

void Pulse::follow() {
    if (state_.animating()) {
        if (animation_.state() != QAbstractAnimation::Running) animation_.start();
        return;
    }
    animation_.stop();
    // Stopping leaves the last value eased to, perhaps mid-fade, so the state's own replaces it.
    opacity_ = state_.opacity();
    if (target_) target_->update();
}

}  // namespace brevant::theme
