// The breathing of pulsing views: a Pulse rides on a widget, follows it on
// and off the screen and follows the person's reduce-motion setting; the
// widget paints at `opacity()`. It animates only while its widget is
// visible, so a hidden window never wakes the app.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSequentialAnimationGroup>
#include <QWidget>
#include <cstdint>

#include "brevant_app/pages/services.hpp"
#include "brevant_app/pages/theme/theme.hpp"

namespace brevant::theme {

// The reduce-motion setting every Pulse follows (main thread). Until the
// program names one, motion is allowed.
brevant_app::pages::Motion& motion();
void use_motion(brevant_app::pages::Motion* motion);

class Pulse final : public QObject {
public:
    // Rides on `target` (which owns it) and repaints it as it breathes.
    explicit Pulse(QWidget* target);
    ~Pulse() override;

    // What the target paints its pulsing part at.
    double opacity() const noexcept { return opacity_; }
    // Eases 1.0 -> 0.3 -> 1.0, 0.6 s each way, for ever; stopped while the
    // target is hidden or motion is reduced.
    const QAbstractAnimation& animation() const noexcept { return animation_; }
    const brevant_app::pages::theme::Pulse& state() const noexcept { return state_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();

    QPointer<QWidget> target_;
    brevant_app::pages::Motion* motion_;
    std::uint64_t watch_ = 0;
    brevant_app::pages::theme::Pulse state_;
    double opacity_ = 1.0;
    QSequentialAnimationGroup animation_;
};

}  // namespace brevant::theme
