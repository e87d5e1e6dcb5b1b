// The one gate on every window of the app whose controls act (the setup
// and group windows, the request window, the password dialog, the menu
// panel): it watches the window's input on the application, so that no
// child of the window sees a key or click the gate holds, whatever takes
// the keyboard inside it.
//
// It shuts whenever what the window shows is new to the person: when the
// window comes on screen (the X server maps it, or first exposes it),
// when it is moved, uncovered or restacked, when another window comes,
// goes, moves, restacks or changes its shape over it (composited or not),
// when it comes forward, and whenever its owner says the page changed. While shut it holds every key
// (Tab and Space too: what they reach would act), every click and wheel
// turn, every touch and stylus press, and every input method's text, and
// each one held starts the wait again. Drops (drag and drop) never reach
// it. A key held down as the window shut, and every press the keyboard
// repeats, acts on nothing.
//
// On X one clock judges, the server's: each key and click is judged by
// the time the server stamped it, against the server's time once the
// window showed what is new, read through Qt's own connection after the
// window next drew (a property replaced with nothing on the window: its
// notice carries the server's time). Until that reading has come,
// everything is held, and when it is slow to come the window says so and
// asks again. No
// other connection is made, and the app's own clock opens nothing: input
// the app's thread handles late (it was busy) is judged by when it was
// pressed. Input a client sent (X's `send_event`) never reaches any window
// of the app. Elsewhere (a platform whose input the app stamps as it
// reads it) the gate's own clock judges.
//
// The buttons' accessible actions ("Press", "Toggle") answer to the same
// gate. A click acts only on the button that took its press, where that
// button was when the press began: a button made or moved while the mouse
// was down takes no click.
//
// One rule judges every click and wheel turn on the window, wherever it
// lands (press): it acts, lets go of a hold or counts as the person's
// choice only when it was pressed the wait after the window last showed
// something new, on a point no other window is drawn over, and (on a
// window that names its words: the confirmation) with no other window
// drawn over any of its words; keys on such a window too. Judged on X from
// the gates' own model of the screen's windows, with no question to the
// server. One pressed sooner (a click the person began for the
// window beneath, landing on one that came up a moment ago) is held,
// starts the wait again, and changes nothing: on X it is taken from the
// connection before Qt sees it, so it doesn't even give the window the
// keyboard, as a click Qt sees does.
//
// A window that came up by itself is held (see hold) until the person
// comes to it; whether the person brought it forward (chosen) decides
// whether a confirmation that follows from it was asked for.
#pragma once

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "brevant_app/pages/frame/input_gate.hpp"
#include "brevant_app/pages/frame/windows_over.hpp"

class QWidget;
class QAbstractButton;
class QInputEvent;

namespace brevant::frame {

// Milliseconds on a clock that never goes back: the gates' time.
using GateClock = std::function<std::chrono::milliseconds()>;
// The clock every gate reads; empty gives back the machine's continuous
// clock. Tests give one they move themselves.
void use_gate_clock(GateClock clock);
std::chrono::milliseconds gate_now();

// The gate watching `widget`'s window; none when it has none.
class InputGate;
InputGate* gate_of(const QWidget& widget);

class InputGate final : public QObject {
public:
    using Reading = brevant_app::pages::frame::InputGate::Reading;

    // Watches `window`'s input from now on; goes with the window.
    explicit InputGate(QWidget& window);
    ~InputGate() override;

    // What the window shows is new to the person: the page changed, or (on
    // X) the server put it on screen, moved, uncovered or restacked it.
    void shut();
    // Whether something with no stamp of its own may act now.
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
    // Whether the server's reading for what the window shows now is still
    // to come: everything is held, and the window says so once it is slow.
    bool waiting() const noexcept { return gate_.waiting(); }
    // The note that says so, once it first did; shown only meanwhile.
    const QWidget* waiting_note() const noexcept { return note_; }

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
    // A key the server sent the window, stamped `stamp`, as it comes from
    // the X connection: an input method's text that follows acts only as
    // that press would.
    // `unseen`: another window was drawn over the window's words as it
    // was pressed.
    void saw_key(std::uint32_t stamp, bool unseen = false) {
        last_key_ = stamp;
        if (!unseen) return;
        // Qt hands on keys a while after the connection: the latest few.
        if (unseen_keys_.size() >= 64) unseen_keys_.pop_front();
        unseen_keys_.push_back(stamp);
    }
    // The window's words: what it shows that a press acts on (its texts,
    // fields and buttons). A press (a click, a wheel turn, a key) acts on
    // nothing while another window is drawn over any of them, wherever it
    // lands: the person can't have seen what they answer. None by default.
    void show_words(std::vector<QPointer<QWidget>> words);
    // Where they are on the screen, in its pixels.
    std::vector<brevant_app::pages::frame::Area> words() const;
    // The server's notice for the window's reading asked as request
    // `sequence` (or a later one), stamped `stamp`.
    void answered(std::uint32_t sequence, std::uint32_t stamp);
    // Another window over this one (or overlapping it) came, went, moved,
    // restacked or changed its shape: what shows is new, and a press let
    // through meanwhile clicks nothing when let go.
    void overlaid();
    // Where the window is on the screen, its frame included, in the
    // screen's pixels.
    brevant_app::pages::frame::Area area() const;

    // The gate's own judgement, for tests.
    const brevant_app::pages::frame::InputGate& judge() const noexcept { return gate_; }
    const QWidget& window() const noexcept { return window_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool ours(QObject* watched) const;
    QRect place(const QWidget& widget) const;
    // Asks the server for its time (and the keys held) through Qt's own
    // connection, once the window drew what is new.
    void ask();
    void say_waiting(bool shown);
    // An input method's text: whether it may act.
    bool admits_text();
    // Whether another window is drawn where `event` landed, at `global`
    // (on X; nowhere elsewhere).
    bool covered(const QInputEvent& event, QPointF global);

    QWidget& window_;
    brevant_app::pages::frame::InputGate gate_;
    // A reading is owed once the window next draws.
    bool owed_ = false;
    // Readings asked and not answered, in order.
    struct Asked {
        std::uint32_t property;
        std::uint32_t keys;
        std::uint64_t shut;
        std::chrono::milliseconds at;
    };
    std::deque<Asked> asked_;
    std::optional<std::uint32_t> last_key_;
    // Keys pressed while another window covered the words, by stamp.
    std::deque<std::uint32_t> unseen_keys_;
    bool unseen(std::uint32_t stamp) const {
        return std::find(unseen_keys_.begin(), unseen_keys_.end(), stamp) != unseen_keys_.end();
    }
    std::vector<QPointer<QWidget>> words_;
    QTimer late_;
    QPointer<QWidget> note_;
    bool held_ = false;
    bool chosen_ = false;
    // The button whose press the gate let through, and where it was then.
    QPointer<QAbstractButton> pressed_;
    QRect pressed_at_;
    // A press the gate held: its release is held too.
    bool holding_press_ = false;
    // The latest press judged for what covers it: its stamp and whether
    // it was covered.
    std::optional<std::pair<std::uint32_t, bool>> covered_;
};

}  // namespace brevant::frame
