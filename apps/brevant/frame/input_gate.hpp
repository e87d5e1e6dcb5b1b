// The one gate on every window of the app whose controls act (the setup
// and group windows, the request window, the password dialog, the menu
// panel): it watches the window's input on the application, so that no
// child of the window sees a key or click the gate holds, whatever takes
// the keyboard inside it.
//
// It shuts when the window shows or comes forward, and whenever its owner
// says the page changed; while shut it holds every key (Tab and Space
// too: what they reach would act) and every click, and each key held starts
// the wait again. Each key and click is judged by when it was pressed, as
// its own stamp says, too: input pressed before the window came forward is
// held however late the app handles it (see gate_stamp_now). The buttons'
// accessible actions ("Press", "Toggle") answer to the same gate. A click acts only on the button that took its press,
// where that button was when the press began: a button made or moved while
// the mouse was down takes no click.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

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

// The time now on the clock that stamps input (QInputEvent::timestamp):
// on X, the X server's, read from the server itself, since it stamps each
// key and click as it takes them; none where it can't be read (other
// platforms stamp input as Qt reads it, on the app's own thread, which the
// gate's own clock covers). Tests give a clock of their own.
using StampClock = std::function<std::optional<std::uint32_t>()>;
void use_stamp_clock(StampClock clock);
std::optional<std::uint32_t> gate_stamp_now();

// The gate watching `widget`'s window; none when it has none.
class InputGate;
InputGate* gate_of(const QWidget& widget);

class InputGate final : public QObject {
public:
    // Watches `window`'s input from now on; goes with the window.
    explicit InputGate(QWidget& window);
    ~InputGate() override;

    // The page changed: what shows is new to the person.
    void shut();
    bool open() const;
    // Held shut, every key and click with it, until let go: a window that
    // came up by itself waits for the person to come to it. A click on the
    // window is the person coming to it: held itself, it lets go.
    void hold(bool held);
    bool held() const noexcept { return held_; }
    const QWidget& window() const noexcept { return window_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool ours(QObject* watched) const;
    QRect place(const QWidget& widget) const;

    std::optional<std::uint32_t> stamp_of(const QEvent& event) const;

    QWidget& window_;
    brevant_app::pages::frame::InputGate gate_;
    // Whether the stamp clock could be read when the gate last shut: input
    // is then judged by its stamps too.
    bool stamped_ = false;
    bool held_ = false;
    // The button whose press the gate let through, and where it was then.
    QPointer<QAbstractButton> pressed_;
    QRect pressed_at_;
    // A press the gate held: its release is held too.
    bool holding_press_ = false;
};

}  // namespace brevant::frame
