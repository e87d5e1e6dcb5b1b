#include "frame/input_gate.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QWidget>
#include <QWindow>

#include "brevant_app/loop/loop.hpp"

namespace brevant::frame {

namespace {

GateClock& clock() {
    static GateClock clock;
    return clock;
}

}  // namespace

void use_gate_clock(GateClock c) { clock() = std::move(c); }

std::chrono::milliseconds gate_now() {
    if (clock()) return clock()();
    return std::chrono::milliseconds(brevant_app::loop::boottime_ns() / 1'000'000);
}

InputGate::InputGate(QWidget& window) : QObject(&window), window_(window) {
    // On the application, not the window: a key goes to the focused child
    // first, and shortcuts are tried before the window ever hears of it.
    qApp->installEventFilter(this);
    if (window_.isVisible()) shut();
}

InputGate::~InputGate() {
    if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

void InputGate::shut() { gate_.shut(gate_now()); }

bool InputGate::open() const { return gate_.open(gate_now()); }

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
            if (!ours(watched) || open()) return false;
            event->accept();
            return true;
        case QEvent::KeyPress:
            if (!ours(watched)) return false;
            return !gate_.key(gate_now());
        case QEvent::KeyRelease:
            return ours(watched) && !open();
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            if (!ours(watched)) return false;
            if (!gate_.press(gate_now())) {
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
