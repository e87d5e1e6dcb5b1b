#include "frame/input_gate.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "brevant_app/loop/loop.hpp"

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

// The X server's time now. X stamps each key and click with its own time
// as it takes them; the one sure reading of that clock is the server's:
// a property appended to (with nothing) on a window of a connection of
// our own, whose notice carries the server's time. Our own connection, so
// that Qt's never sees the notice. It waits on the display server, as
// drawing does, and no longer than kLimit.
std::optional<std::uint32_t> x_server_time() {
    constexpr int kLimitMs = 200;
    struct Connection {
        xcb_connection_t* c = nullptr;
        xcb_window_t window = 0;
        bool failed = false;
    };
    static Connection x;  // the thread that draws only
    if (x.failed) return std::nullopt;
    if (x.c == nullptr) {
        int screen_number = 0;
        x.c = xcb_connect(nullptr, &screen_number);
        if (xcb_connection_has_error(x.c) != 0) {
            xcb_disconnect(x.c);
            x.c = nullptr;
            x.failed = true;
            return std::nullopt;
        }
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(x.c));
        for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
        x.window = xcb_generate_id(x.c);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(x.c, XCB_COPY_FROM_PARENT, x.window, screens.data->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    }
    xcb_change_property(x.c, XCB_PROP_MODE_APPEND, x.window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(x.c);
    const auto until = brevant_app::loop::boottime_ns() / 1'000'000 + kLimitMs;
    for (;;) {
        while (auto* event = xcb_poll_for_event(x.c)) {
            const bool notice = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
            const auto time = reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
            std::free(event);
            if (notice) return time;
        }
        if (xcb_connection_has_error(x.c) != 0) {
            x.failed = true;
            return std::nullopt;
        }
        const auto left = static_cast<long long>(until) - static_cast<long long>(brevant_app::loop::boottime_ns() / 1'000'000);
        if (left <= 0) return std::nullopt;
        pollfd p{xcb_get_file_descriptor(x.c), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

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

std::optional<std::uint32_t> gate_stamp_now() {
    if (stamp_clock()) return stamp_clock()();
    if (QGuiApplication::platformName() == QLatin1String("xcb")) return x_server_time();
    return std::nullopt;
}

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
    const auto stamp = gate_stamp_now();
    stamped_ = stamp.has_value();
    gate_.shut(gate_now(), stamp);
}

bool InputGate::open() const { return !held_ && gate_.open(gate_now()); }

void InputGate::hold(bool held) {
    if (held_ == held) return;
    held_ = held;
    // Let go: what shows is new to the person from now.
    if (!held_) shut();
}

std::optional<std::uint32_t> InputGate::stamp_of(const QEvent& event) const {
    if (!stamped_) return std::nullopt;
    // X's stamps are 32 bits; Qt widens them.
    return static_cast<std::uint32_t>(static_cast<const QInputEvent&>(event).timestamp());
}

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
        case QEvent::WindowActivate:
            // Appeared or came forward, by the app's doing or the person's.
            if (watched == &window_) shut();
            return false;
        case QEvent::ShortcutOverride:
            // Taken by the window while shut, so that no shortcut acts; the
            // key press that follows is held below.
            if (!ours(watched) || (!held_ && gate_.admits(gate_now(), stamp_of(*event)))) return false;
            event->accept();
            return true;
        case QEvent::KeyPress:
            if (!ours(watched)) return false;
            if (held_) return true;
            return !gate_.key(gate_now(), stamp_of(*event));
        case QEvent::KeyRelease:
            return ours(watched) && !open();
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            if (!ours(watched)) return false;
            if (held_) {
                hold(false);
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
