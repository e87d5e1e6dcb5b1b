// The one gate on every window of the app whose controls act (the setup
// and group windows, the request window, the password dialog, the menu
// panel): it watches the window's input on the application, so that no
// child of the window sees a key or click the gate holds, whatever takes
// the keyboard inside it.
//
// It shuts when the window shows or comes forward, and whenever its owner
// says the page changed; while shut it holds every key (Tab and Space
// too: what they reach would act) and every click, and each key held starts
// the wait again. A key held down as the window shut, and every press the
// keyboard repeats, acts on nothing. Each key and click is judged by when
// it was pressed, as the X server stamped it, too: input pressed before the
// window came forward is held however late the app handles it. The
// server's clock is read as the gate shuts, on a thread of its own (see
// ServerClock); until it answers, the gate's own clock judges. Input a
// client sent (X's `send_event`) never reaches any window of the app. The
// buttons' accessible actions ("Press", "Toggle") answer to the same gate.
// A click acts only on the button that took its press, where that button
// was when the press began: a button made or moved while the mouse was
// down takes no click.
//
// One rule judges every click and wheel turn on the window, wherever it
// lands (press): it acts, lets go of a hold or counts as the person's
// choice only when it was pressed the wait after the window appeared or
// came forward, by its stamp and by the gate's own clock. One pressed
// sooner (a click the person began for the window beneath, landing on one
// that came up a moment ago) is held, starts the wait again, and changes
// nothing: on X it is taken from the connection before Qt sees it, so it
// doesn't even give the window the keyboard, as a click Qt sees does.
//
// A window that came up by itself is held (see hold) until the person
// comes to it; whether the person brought it forward (chosen) decides
// whether a confirmation that follows from it was asked for.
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

// The time now on the clock that stamps input (QInputEvent::timestamp),
// answered at once: tests give a clock of their own. Without one, on X the
// server's clock is asked (ServerClock); other platforms stamp input as Qt
// reads it, on the app's own thread, which the gate's own clock covers.
using StampClock = std::function<std::optional<std::uint32_t>()>;
void use_stamp_clock(StampClock clock);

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
    // window the wait after it appeared is the person coming to it: held
    // itself, it lets go.
    void hold(bool held);
    bool held() const noexcept { return held_; }
    // The person brought the window forward: a press for it (on the tray
    // icon or a menu row) or a click on it the wait after it appeared or
    // came forward, since it last appeared. Choosing lets go of a hold.
    void choose();
    bool chosen() const noexcept { return chosen_; }

    // What a click or wheel turn stamped `stamp` does: acts on what it
    // landed on, chooses the window (letting go of its hold; the click
    // itself acts on nothing), or is held. Judged again (Qt hands a press
    // to the window, then to the widget under it), a press that acted acts
    // again and changes nothing more.
    enum class Press { acts, chooses, held };
    Press press(std::uint32_t stamp, bool wheel);
    // Whether a click stamped `stamp` is held, judged as it comes from the
    // X connection: before Qt sees it, so that a held click brings the
    // window nothing (not the keyboard).
    bool holds_click(std::uint32_t stamp);
    // The gate's own judgement, for tests.
    const brevant_app::pages::frame::InputGate& judge() const noexcept { return gate_; }
    const QWidget& window() const noexcept { return window_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool ours(QObject* watched) const;
    QRect place(const QWidget& widget) const;

    // Takes the server's answer, when it came.
    void take_answer();

    QWidget& window_;
    brevant_app::pages::frame::InputGate gate_;
    // The server's reading asked for as the gate last shut, until its
    // answer came (0: none waiting).
    std::uint64_t asked_ = 0;
    bool held_ = false;
    bool chosen_ = false;
    // The button whose press the gate let through, and where it was then.
    QPointer<QAbstractButton> pressed_;
    QRect pressed_at_;
    // A press the gate held: its release is held too.
    bool holding_press_ = false;
};

}  // namespace brevant::frame
