// The one gate on every window of the app whose controls act (the setup
// and group windows, the request window, the password dialog, the menu
// panel): it watches the window's input on the application, so that no
// child of the window sees a key or click the gate holds, whatever takes
// the keyboard inside it.
//
// It shuts when the window shows or comes forward, and whenever its owner
// says the page changed; while shut it holds every key (Tab and Space
// too: what they reach would act) and every click, and each key held starts
// the wait again. A click acts only on the button that took its press,
// where that button was when the press began: a button made or moved while
// the mouse was down takes no click.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <chrono>
#include <functional>

#include "brevant_app/pages/frame/input_gate.hpp"

class QWidget;
class QAbstractButton;

namespace brevant::frame {

// Milliseconds on a clock that never goes back: the gates' time.
using GateClock = std::function<std::chrono::milliseconds()>;
// The clock every gate reads; empty gives back the machine's continuous
// clock. Tests give one they move themselves.
void use_gate_clock(GateClock clock);
std::chrono::milliseconds gate_now();

class InputGate final : public QObject {
public:
    // Watches `window`'s input from now on; goes with the window.
    explicit InputGate(QWidget& window);
    ~InputGate() override;

    // The page changed: what shows is new to the person.
    void shut();
    bool open() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool ours(QObject* watched) const;
    QRect place(const QWidget& widget) const;

    QWidget& window_;
    brevant_app::pages::frame::InputGate gate_;
    // The button whose press the gate let through, and where it was then.
    QPointer<QAbstractButton> pressed_;
    QRect pressed_at_;
    // A press the gate held: its release is held too.
    bool holding_press_ = false;
};

}  // namespace brevant::frame
