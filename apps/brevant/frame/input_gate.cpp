#include "frame/input_gate.hpp"

#include <xcb/xcb.h>

#include <QAbstractButton>
#include <QAbstractNativeEventFilter>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWidget>
#include <QInputEvent>
#include <QPointer>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "brevant_app/loop/loop.hpp"
#include "frame/server_clock.hpp"

namespace brevant::frame {

namespace {

GateClock& clock() {
    static GateClock clock;
    return clock;
}

StampClock& stamp_clock() {
    static StampClock clock;
    return clock;
}

std::vector<InputGate*>& gates() {
    static std::vector<InputGate*> all;
    return all;
}

// Drops every key and click that a client sent (X's `send_event`): the
// server stamps only what it takes from the person's devices, and a sent
// event carries whatever stamp and whatever key its sender likes.
class SentInput final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x80) == 0) return false;
        switch (event->response_type & 0x7f) {
            case XCB_KEY_PRESS:
            case XCB_KEY_RELEASE:
            case XCB_BUTTON_PRESS:
            case XCB_BUTTON_RELEASE:
            case XCB_MOTION_NOTIFY:
                return true;
            default:
                return false;
        }
    }
};

bool on_x() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// A button's accessible face, as Qt's own, whose actions act only while
// the gate of the button's window is open: "Press" through accessibility
// is a press like any other.
class GatedButton final : public QAccessibleWidget {
public:
    explicit GatedButton(QAbstractButton* button)
        : QAccessibleWidget(button, button->isCheckable() ? QAccessible::CheckBox : QAccessible::Button) {}

    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name) return QAccessibleWidget::text(t);
        if (!button()->accessibleName().isEmpty()) return button()->accessibleName();
        QString name = button()->text();
        name.remove(QLatin1Char('&'));
        return name;
    }
    QAccessible::State state() const override {
        auto st = QAccessibleWidget::state();
        st.pressed = button()->isDown();
        st.checkable = button()->isCheckable();
        st.checked = button()->isChecked();
        return st;
    }
    QStringList actionNames() const override {
        QStringList names{pressAction()};
        if (button()->isCheckable()) names << toggleAction();
        return names;
    }
    void doAction(const QString& name) override {
        if (!button()->isEnabled()) return;
        if (name != pressAction() && name != toggleAction()) return;
        if (const auto* gate = gate_of(*button()); gate != nullptr && !gate->open()) return;
        button()->click();
    }

private:
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

QAccessibleInterface* gated_buttons(const QString&, QObject* object) {
    if (auto* button = qobject_cast<QAbstractButton*>(object)) return new GatedButton(button);
    return nullptr;
}

}  // namespace

void use_gate_clock(GateClock c) { clock() = std::move(c); }

std::chrono::milliseconds gate_now() {
    if (clock()) return clock()();
    return std::chrono::milliseconds(brevant_app::loop::boottime_ns() / 1'000'000);
}

void use_stamp_clock(StampClock c) { stamp_clock() = std::move(c); }


InputGate* gate_of(const QWidget& widget) {
    const QWidget* window = widget.window();
    for (auto* gate : gates())
        if (&gate->window() == window) return gate;
    return nullptr;
}

InputGate::InputGate(QWidget& window) : QObject(&window), window_(window) {
    // Asked after Qt's own: the buttons' accessible faces are the gated
    // ones, whoever made the button.
    static const bool installed = [] {
        QAccessible::installFactory(gated_buttons);
        return true;
    }();
    // Once for each application (tests make several).
    static QPointer<QCoreApplication> filtered;
    static SentInput sent_input;
    if (on_x() && filtered != QCoreApplication::instance()) {
        filtered = QCoreApplication::instance();
        qApp->installNativeEventFilter(&sent_input);
    }
    (void)installed;
    gates().push_back(this);
    // On the application, not the window: a key goes to the focused child
    // first, and shortcuts are tried before the window ever hears of it.
    qApp->installEventFilter(this);
    if (window_.isVisible()) shut();
}

InputGate::~InputGate() {
    std::erase(gates(), this);
    if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

void InputGate::shut() {
    const auto now = gate_now();
    gate_.shut(now);
    if (stamp_clock()) {
        if (const auto stamp = stamp_clock()()) gate_.read({*stamp, now, std::nullopt});
        return;
    }
    if (!on_x()) return;
    // Asked, never waited for: the answer is taken when input comes.
    const char* display = std::getenv("DISPLAY");
    asked_ = ServerClock::instance().ask(display != nullptr ? display : "", now);
}

void InputGate::take_answer() {
    if (asked_ == 0) return;
    if (const auto answer = ServerClock::instance().answer(asked_)) {
        gate_.read(*answer);
        asked_ = 0;
    }
}

bool InputGate::open() const { return !held_ && gate_.open(gate_now()); }

void InputGate::hold(bool held) {
    if (held_ == held) return;
    held_ = held;
    if (held_) chosen_ = false;
    // Let go: what shows is new to the person from now.
    if (!held_) shut();
}

void InputGate::choose() {
    hold(false);
    chosen_ = true;
}

namespace {

// X's stamps are 32 bits; Qt widens them.
std::uint32_t stamp_of(const QEvent& event) {
    return static_cast<std::uint32_t>(static_cast<const QInputEvent&>(event).timestamp());
}

brevant_app::pages::frame::InputGate::Key key_of(const QEvent& event) {
    const auto& key = static_cast<const QKeyEvent&>(event);
    return {stamp_of(event), key.nativeScanCode(), key.isAutoRepeat()};
}

}  // namespace

bool InputGate::ours(QObject* watched) const {
    if (watched->isWidgetType()) return static_cast<QWidget*>(watched)->window() == &window_;
    if (watched->isWindowType()) return watched == window_.windowHandle();
    return false;
}

QRect InputGate::place(const QWidget& widget) const {
    return QRect(widget.mapTo(&window_, QPoint(0, 0)), widget.size());
}

bool InputGate::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::Show:
            // Appeared: nobody brought it forward yet.
            if (watched == &window_) chosen_ = false;
            [[fallthrough]];
        case QEvent::WindowActivate:
            // Appeared or came forward, by the app's doing or the person's.
            if (watched == &window_) shut();
            return false;
        case QEvent::ShortcutOverride:
        case QEvent::KeyPress: {
            // A press comes as a shortcut first (taken by the window while
            // the gate holds it, so that no shortcut acts), then, unless a
            // shortcut took it, as the key itself, to the window and then
            // to the widget with the focus: judged the same each time.
            if (!ours(watched)) return false;
            take_answer();
            // Judged even while held: the key is down from now.
            const bool acts = gate_.key(gate_now(), key_of(*event));
            if (!held_ && acts) return false;
            if (event->type() == QEvent::ShortcutOverride) event->accept();
            return true;
        }
        case QEvent::KeyRelease:
            if (!ours(watched)) return false;
            // A repeat's release (where the keyboard sends them) lets go of
            // nothing.
            if (!static_cast<const QKeyEvent&>(*event).isAutoRepeat())
                gate_.release(gate_now(), static_cast<const QKeyEvent&>(*event).nativeScanCode(), stamp_of(*event));
            return !open();
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            if (!ours(watched)) return false;
            take_answer();
            // The person came to the window.
            chosen_ = true;
            if (held_) {
                choose();
                holding_press_ = true;
                return true;
            }
            if (!gate_.press(gate_now(), stamp_of(*event))) {
                holding_press_ = true;
                return true;
            }
            if (auto* button = qobject_cast<QAbstractButton*>(watched)) {
                pressed_ = button;
                pressed_at_ = place(*button);
            }
            return false;
        }
        case QEvent::MouseButtonRelease: {
            if (!ours(watched)) return false;
            auto* button = qobject_cast<QAbstractButton*>(watched);
            const bool held = holding_press_ ||
                              (button != nullptr && (pressed_ != button || place(*button) != pressed_at_));
            holding_press_ = false;
            if (button != nullptr) pressed_ = nullptr;
            if (!held) return false;
            // Released without a click, wherever it was pressed.
            if (button != nullptr) button->setDown(false);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace brevant::frame
