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
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "brevant_app/loop/loop.hpp"
#include "frame/server_clock.hpp"
#include "platform/x_peer.hpp"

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

InputGate* gate_on(xcb_window_t window) {
    for (auto* gate : gates())
        if (gate->window().internalWinId() == window) return gate;
    return nullptr;
}

// What the X connection hands Qt, judged before Qt sees it.
//
// Every key and click that a client sent (X's `send_event`) is dropped: the
// server stamps only what it takes from the person's devices, and a sent
// event carries whatever stamp and whatever key its sender likes.
//
// A click on a window of the app whose gate holds it is dropped, and its
// release with it: Qt gives the keyboard to a window clicked before any of
// the app's code sees the click, and a click that lands a moment after the
// window came up must not take the person's typing away from the window
// they meant. Qt reads clicks as XInput 2's events where the server has
// them, and as the core protocol's where not: both are judged. Wheel turns
// (buttons 4 to 7) bring nothing forward; Qt's own events judge them.
class XInput final : public QAbstractNativeEventFilter {
public:
    // For the application whose X connection is `connection`.
    void reset(xcb_connection_t* connection) {
        held_.clear();
        xinput_.reset();
        if (connection == nullptr) return;
        constexpr char kName[] = "XInputExtension";
        std::unique_ptr<xcb_query_extension_reply_t, decltype(&std::free)> reply(
            xcb_query_extension_reply(connection, xcb_query_extension(connection, sizeof kName - 1, kName), nullptr),
            &std::free);
        if (reply && reply->present != 0) xinput_ = reply->major_opcode;
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const std::uint8_t kind = event->response_type & 0x7f;
        if ((event->response_type & 0x80) != 0) {
            switch (kind) {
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
        if (kind == XCB_BUTTON_PRESS || kind == XCB_BUTTON_RELEASE) {
            const auto* click = reinterpret_cast<const xcb_button_press_event_t*>(event);
            return this->click(kind == XCB_BUTTON_PRESS, click->event, click->detail, click->time);
        }
        if (kind == XCB_GE_GENERIC && xinput_ && reinterpret_cast<const std::uint8_t*>(event)[1] == *xinput_) {
            // XInput 2's device event, as libxcb lays it out: its type at
            // byte 8, then its time, button, root and event window; its
            // flags after the 32 bytes and libxcb's full sequence number.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(event);
            std::uint16_t xi_type = 0;
            std::uint32_t length = 0, time = 0, detail = 0, window = 0, flags = 0;
            std::memcpy(&length, bytes + 4, sizeof length);
            std::memcpy(&xi_type, bytes + 8, sizeof xi_type);
            if (xi_type != kXIButtonPress && xi_type != kXIButtonRelease) return false;
            // Past the 32 bytes, in words: the flags end 28 bytes in.
            if (length < 7) return false;
            std::memcpy(&time, bytes + 12, sizeof time);
            std::memcpy(&detail, bytes + 16, sizeof detail);
            std::memcpy(&window, bytes + 24, sizeof window);
            std::memcpy(&flags, bytes + 60, sizeof flags);
            // A click a touch screen's touch stands for: Qt makes its own
            // from the touch, which the gate judges.
            if ((flags & kXIPointerEmulated) != 0) return false;
            return click(xi_type == kXIButtonPress, window, detail, time);
        }
        return false;
    }

private:
    static constexpr std::uint16_t kXIButtonPress = 4;
    static constexpr std::uint16_t kXIButtonRelease = 5;
    static constexpr std::uint32_t kXIPointerEmulated = 1u << 16;

    bool click(bool down, xcb_window_t window, std::uint32_t button, std::uint32_t stamp) {
        if (button >= 4 && button <= 7) return false;
        const std::pair<xcb_window_t, std::uint32_t> which{window, button};
        if (!down) return std::erase(held_, which) > 0;
        // A press again of a button whose release went elsewhere.
        std::erase(held_, which);
        InputGate* gate = gate_on(window);
        if (gate == nullptr || !gate->holds_click(stamp)) return false;
        held_.push_back(which);
        return true;
    }

    std::optional<std::uint8_t> xinput_;
    // Presses dropped, by window and button: their releases go too.
    std::vector<std::pair<xcb_window_t, std::uint32_t>> held_;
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
    static XInput x_input;
    if (on_x() && filtered != QCoreApplication::instance()) {
        filtered = QCoreApplication::instance();
        const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        x_input.reset(x11 != nullptr ? x11->connection() : nullptr);
        qApp->installNativeEventFilter(&x_input);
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
    if (const auto display = platform::accepted_x_display()) asked_ = ServerClock::instance().ask(*display, now);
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

InputGate::Press InputGate::press(std::uint32_t stamp, bool wheel) {
    take_answer();
    // Pressed before the wait was over: held, and the wait starts again.
    if (!gate_.press(gate_now(), stamp)) return Press::held;
    // Turning the wheel over a window is no coming to it.
    if (wheel) return held_ ? Press::held : Press::acts;
    if (held_) {
        choose();
        return Press::chooses;
    }
    chosen_ = true;
    return Press::acts;
}

bool InputGate::holds_click(std::uint32_t stamp) {
    take_answer();
    if (gate_.admits_press(gate_now(), stamp)) return false;
    return press(stamp, false) == Press::held;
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
            if (press(stamp_of(*event), false) != Press::acts) {
                holding_press_ = true;
                return true;
            }
            if (auto* button = qobject_cast<QAbstractButton*>(watched)) {
                pressed_ = button;
                pressed_at_ = place(*button);
            }
            return false;
        }
        case QEvent::Wheel:
            if (!ours(watched)) return false;
            return press(stamp_of(*event), true) != Press::acts;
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
