#include "frame/input_gate.hpp"

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <QAbstractButton>
#include <QAbstractNativeEventFilter>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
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
#include "brevant_app/pages/frame/frame.hpp"
#include "brevant_app/text/shown.hpp"
#include "theme/components.hpp"
#include "theme/palette.hpp"

namespace brevant::frame {

namespace {

namespace fm = brevant_app::pages::frame;

GateClock& clock() {
    static GateClock clock;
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

// Whether sequence `a` is at or after `b` (32 bits that wrap).
bool at_or_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) >= 0; }

constexpr char kClockAtom[] = "_BREVANT_GATE_CLOCK";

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
//
// A window of the app that the server maps, exposes, moves, resizes,
// restacks or reparents shuts its gate: it shows something new where the
// person looks. The server's notices of the gates' readings (a property of
// the gates' own, appended to on the window) are the gates' and go no
// further.
class XWatch final : public QAbstractNativeEventFilter {
public:
    // For the application whose X connection is `connection`.
    void reset(xcb_connection_t* connection) {
        held_.clear();
        xinput_.reset();
        atom_ = XCB_ATOM_NONE;
        connection_ = connection;
        if (connection == nullptr) return;
        constexpr char kName[] = "XInputExtension";
        const auto atom_cookie = xcb_intern_atom(connection, 0, sizeof kClockAtom - 1, kClockAtom);
        std::unique_ptr<xcb_query_extension_reply_t, decltype(&std::free)> reply(
            xcb_query_extension_reply(connection, xcb_query_extension(connection, sizeof kName - 1, kName), nullptr),
            &std::free);
        if (reply && reply->present != 0) xinput_ = reply->major_opcode;
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
            xcb_intern_atom_reply(connection, atom_cookie, nullptr), &std::free);
        if (atom) atom_ = atom->atom;
    }

    xcb_connection_t* connection() const noexcept { return connection_; }
    xcb_atom_t atom() const noexcept { return atom_; }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const std::uint8_t kind = event->response_type & 0x7f;
        const bool sent = (event->response_type & 0x80) != 0;
        if (sent) {
            switch (kind) {
                case XCB_KEY_PRESS:
                case XCB_KEY_RELEASE:
                case XCB_BUTTON_PRESS:
                case XCB_BUTTON_RELEASE:
                case XCB_MOTION_NOTIFY:
                    return true;
                default:
                    break;
            }
        }
        switch (kind) {
            case XCB_BUTTON_PRESS:
            case XCB_BUTTON_RELEASE: {
                const auto* click = reinterpret_cast<const xcb_button_press_event_t*>(event);
                return this->click(kind == XCB_BUTTON_PRESS, click->event, click->detail, click->time);
            }
            case XCB_KEY_PRESS: {
                const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
                if (auto* gate = gate_on(key->event)) gate->saw_key(key->time);
                return false;
            }
            case XCB_MAP_NOTIFY:
                return changed(reinterpret_cast<const xcb_map_notify_event_t*>(event)->window);
            case XCB_EXPOSE:
                return changed(reinterpret_cast<const xcb_expose_event_t*>(event)->window);
            // A window manager that moves the frame around the window tells
            // it with a notice it sends (and a real one of its own).
            case XCB_CONFIGURE_NOTIFY:
                return changed(reinterpret_cast<const xcb_configure_notify_event_t*>(event)->window);
            case XCB_REPARENT_NOTIFY:
                return changed(reinterpret_cast<const xcb_reparent_notify_event_t*>(event)->window);
            case XCB_CIRCULATE_NOTIFY:
                return changed(reinterpret_cast<const xcb_circulate_notify_event_t*>(event)->window);
            case XCB_PROPERTY_NOTIFY: {
                const auto* notice = reinterpret_cast<const xcb_property_notify_event_t*>(event);
                if (atom_ == XCB_ATOM_NONE || notice->atom != atom_) return false;
                // Only the server's own notice answers: one a client sent is
                // nobody's.
                if (!sent && notice->state == XCB_PROPERTY_NEW_VALUE)
                    if (auto* gate = gate_on(notice->window)) gate->answered(event->full_sequence, notice->time);
                return true;
            }
            default:
                break;
        }
        if (kind == XCB_GE_GENERIC && xinput_ && reinterpret_cast<const std::uint8_t*>(event)[1] == *xinput_) {
            // XInput 2's device event, as libxcb lays it out: its type at
            // byte 8, then its time, detail, root and event window; its
            // flags after the 32 bytes and libxcb's full sequence number.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(event);
            std::uint16_t xi_type = 0;
            std::uint32_t length = 0, time = 0, detail = 0, window = 0, flags = 0;
            std::memcpy(&length, bytes + 4, sizeof length);
            std::memcpy(&xi_type, bytes + 8, sizeof xi_type);
            if (xi_type != kXIButtonPress && xi_type != kXIButtonRelease && xi_type != kXIKeyPress) return false;
            // Past the 32 bytes, in words: the flags end 28 bytes in.
            if (length < 7) return false;
            std::memcpy(&time, bytes + 12, sizeof time);
            std::memcpy(&detail, bytes + 16, sizeof detail);
            std::memcpy(&window, bytes + 24, sizeof window);
            std::memcpy(&flags, bytes + 60, sizeof flags);
            if (xi_type == kXIKeyPress) {
                if (auto* gate = gate_on(window)) gate->saw_key(time);
                return false;
            }
            // A click a touch screen's touch stands for: Qt makes its own
            // from the touch, which the gate judges.
            if ((flags & kXIPointerEmulated) != 0) return false;
            return click(xi_type == kXIButtonPress, window, detail, time);
        }
        return false;
    }

private:
    static constexpr std::uint16_t kXIKeyPress = 2;
    static constexpr std::uint16_t kXIButtonPress = 4;
    static constexpr std::uint16_t kXIButtonRelease = 5;
    static constexpr std::uint32_t kXIPointerEmulated = 1u << 16;

    // Qt handles the notice as ever.
    static bool changed(xcb_window_t window) {
        if (auto* gate = gate_on(window)) gate->shut();
        return false;
    }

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

    xcb_connection_t* connection_ = nullptr;
    xcb_atom_t atom_ = XCB_ATOM_NONE;
    std::optional<std::uint8_t> xinput_;
    // Presses dropped, by window and button: their releases go too.
    std::vector<std::pair<xcb_window_t, std::uint32_t>> held_;
};

XWatch& x_watch() {
    static XWatch watch;
    return watch;
}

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

InputGate* gate_of(const QWidget& widget) {
    const QWidget* window = widget.window();
    for (auto* gate : gates())
        if (&gate->window() == window) return gate;
    return nullptr;
}

namespace {

// How long a reading may take before the window says it waits for one.
constexpr std::chrono::milliseconds kLate{250};

}  // namespace

InputGate::InputGate(QWidget& window)
    : QObject(&window),
      window_(window),
      gate_(on_x() ? fm::InputGate::Judge::server : fm::InputGate::Judge::own) {
    // Asked after Qt's own: the buttons' accessible faces are the gated
    // ones, whoever made the button.
    static const bool installed = [] {
        QAccessible::installFactory(gated_buttons);
        return true;
    }();
    // Once for each application (tests make several).
    static QPointer<QCoreApplication> filtered;
    if (on_x() && filtered != QCoreApplication::instance()) {
        filtered = QCoreApplication::instance();
        const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        x_watch().reset(x11 != nullptr ? x11->connection() : nullptr);
        qApp->installNativeEventFilter(&x_watch());
    }
    (void)installed;
    late_.setSingleShot(true);
    late_.setInterval(kLate);
    connect(&late_, &QTimer::timeout, this, [this] {
        if (!window_.isVisible()) return;
        // Nothing drew: asked as it stands.
        if (owed_) ask();
        if (waiting()) say_waiting(true);
    });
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
    gate_.shut(gate_now());
    if (gate_.judge() != fm::InputGate::Judge::server) return;
    // Read once the window drew what is new: drawn later than read, it
    // would open the wait before the person could see it.
    owed_ = true;
    window_.update();
    late_.start();
}

void InputGate::ask() {
    owed_ = false;
    xcb_connection_t* c = x_watch().connection();
    const auto window = static_cast<xcb_window_t>(window_.internalWinId());
    // Not on the server yet: it comes on screen later, and is read then.
    if (c == nullptr || x_watch().atom() == XCB_ATOM_NONE || window == 0 || xcb_connection_has_error(c) != 0)
        return;
    // The keys first: their answer comes before the notice.
    const auto keys = xcb_query_keymap(c);
    const auto property =
        xcb_change_property(c, XCB_PROP_MODE_APPEND, window, x_watch().atom(), XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c);
    asked_.push_back({property.sequence, keys.sequence, gate_.shuts(), gate_now()});
}

void InputGate::answered(std::uint32_t sequence, std::uint32_t stamp) {
    xcb_connection_t* c = x_watch().connection();
    // The latest reading asked at or before the request the notice follows:
    // those before it got theirs, or a later one holds them.
    std::optional<Asked> reading;
    while (!asked_.empty() && at_or_after(sequence, asked_.front().property)) {
        if (reading) xcb_discard_reply(c, reading->keys);
        reading = asked_.front();
        asked_.pop_front();
    }
    // Someone else's change of the property, before ours.
    if (!reading) return;
    std::optional<fm::InputGate::Keys> down;
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c, reading->keys, &reply, &error) != 0 && reply != nullptr) {
        const auto* keys = static_cast<const xcb_query_keymap_reply_t*>(reply);
        fm::InputGate::Keys held;
        for (std::size_t code = 0; code < held.size(); ++code) held[code] = (keys->keys[code / 8] >> (code % 8)) & 1;
        down = held;
    } else if (reply == nullptr && error == nullptr) {
        xcb_discard_reply(c, reading->keys);
    }
    std::free(reply);
    std::free(error);
    gate_.read({stamp, reading->at, down, gate_now(), reading->shut});
    if (!waiting()) say_waiting(false);
}

void InputGate::say_waiting(bool shown) {
    if ((note_ != nullptr && note_->isVisible()) == shown) return;
    if (shown && note_ == nullptr) {
        auto* note = new theme::PlainLabel(brevant_app::text::shown(fm::InputGate::kWaiting), fm::MacWindow::foot_type,
                                           theme::palette().ink, &window_);
        note->wrap();
        note->setAutoFillBackground(true);
        note->setContentsMargins(12, 6, 12, 6);
        note_ = note;
    }
    if (shown) {
        const int width = std::max(0, window_.width() - 24);
        const int height = note_->heightForWidth(width);
        note_->setGeometry(12, std::max(0, window_.height() - height - 12), width, height);
        note_->raise();
    }
    note_->setVisible(shown);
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
    // Pressed before the wait was over: held, and the wait starts again.
    if (!gate_.press(gate_now(), stamp)) {
        if (waiting()) say_waiting(true);
        return Press::held;
    }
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
    if (gate_.admits_press(gate_now(), stamp)) return false;
    return press(stamp, false) == Press::held;
}

bool InputGate::admits_text() {
    if (held_) return false;
    if (gate_.judge() != fm::InputGate::Judge::server) return gate_.press(gate_now());
    // Text with no key behind it is nobody's press.
    if (!last_key_) return false;
    if (gate_.press(gate_now(), *last_key_)) return true;
    if (waiting()) say_waiting(true);
    return false;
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
        case QEvent::Expose:
        case QEvent::UpdateRequest:
            // Drawn (the handler draws and sends it to the server before
            // anything posted now runs): the reading owed is asked after it.
            if (owed_ && (watched == &window_ || watched == window_.windowHandle()))
                QMetaObject::invokeMethod(
                    this, [this] { if (owed_) ask(); }, Qt::QueuedConnection);
            return false;
        case QEvent::ShortcutOverride:
        case QEvent::KeyPress: {
            // A press comes as a shortcut first (taken by the window while
            // the gate holds it, so that no shortcut acts), then, unless a
            // shortcut took it, as the key itself, to the window and then
            // to the widget with the focus: judged the same each time.
            if (!ours(watched)) return false;
            // Judged even while held: the key is down from now.
            const bool acts = gate_.key(gate_now(), key_of(*event));
            if (!held_ && acts) return false;
            if (!acts && waiting()) say_waiting(true);
            if (event->type() == QEvent::ShortcutOverride) event->accept();
            return true;
        }
        case QEvent::KeyRelease: {
            if (!ours(watched)) return false;
            const auto& key = static_cast<const QKeyEvent&>(*event);
            // A repeat's release (where the keyboard sends them) lets go of
            // nothing.
            if (!key.isAutoRepeat()) gate_.release(gate_now(), key.nativeScanCode(), stamp_of(*event));
            return held_ || !gate_.admits_press(gate_now(), stamp_of(*event));
        }
        case QEvent::InputMethod: {
            // An input method's text types as the key behind it would.
            if (!ours(watched)) return false;
            const auto& text = static_cast<const QInputMethodEvent&>(*event);
            if (text.commitString().isEmpty() && text.replacementLength() == 0) return false;
            return !admits_text();
        }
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
        case QEvent::TouchBegin:
        case QEvent::TabletPress:
            if (!ours(watched)) return false;
            return press(stamp_of(*event), false) != Press::acts;
        case QEvent::Wheel:
        case QEvent::NativeGesture:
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
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            // Dropped text is nobody's press.
            if (!ours(watched)) return false;
            event->ignore();
            return true;
        default:
            return false;
    }
}

}  // namespace brevant::frame
