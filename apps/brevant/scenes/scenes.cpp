#include "scenes/scenes.hpp"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>

#include "frame/input_gate.hpp"
#include "theme/palette.hpp"

namespace brevant::scenes {

namespace pages = brevant_app::pages;

Scenes::Scenes(Make setup, Make group, Make request) {
    scenes_.emplace(std::string(pages::window::setup), Scene{std::move(setup), {}});
    scenes_.emplace(std::string(pages::window::group), Scene{std::move(group), {}});
    scenes_.emplace(std::string(pages::window::request), Scene{std::move(request), {}});
}

Scenes::~Scenes() {
    // Every window goes before the models it shows, those closing too.
    for (auto& [id, scene] : scenes_) delete scene.window.data();
    for (auto& window : closing_) delete window.data();
}

QString Scenes::title(std::string_view id) {
    if (id == pages::window::setup) return "Brevant";
    if (id == pages::window::group) return "Your devices";
    if (id == pages::window::request) return "Brevant request";
    return {};
}

QWidget* Scenes::window(std::string_view id) const {
    const auto at = scenes_.find(id);
    return at == scenes_.end() ? nullptr : at->second.window.data();
}

void Scenes::open(std::string_view id) {
    const auto at = scenes_.find(id);
    if (at == scenes_.end()) return;
    auto& scene = at->second;
    const bool request = id == pages::window::request;
    if (!scene.window) {
        QWidget* content = scene.make();
        if (content == nullptr) return;
        // Closed, the window goes (once the loop turns); it leaves its
        // scene at once, so that opening the scene again in the same turn
        // makes a new window rather than showing the one going.
        content->setAttribute(Qt::WA_DeleteOnClose);
        content->installEventFilter(this);
        content->setWindowTitle(title(id));
        content->setPalette(theme::light_palette());
        if (request) content->setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint);
        // Opening takes the keyboard from nobody: only a press activates.
        content->setAttribute(Qt::WA_ShowWithoutActivating);
        // The size the content asks for, and no other.
        if (auto* layout = content->layout())
            layout->setSizeConstraint(QLayout::SetFixedSize);
        else
            content->setFixedSize(content->size().expandedTo(content->sizeHint()));
        content->adjustSize();
        if (request) {
            if (const QScreen* screen = QGuiApplication::primaryScreen()) {
                const QRect area = screen->availableGeometry();
                content->move(area.right() + 1 - content->width() - kRequestInset, area.top() + kRequestInset);
            }
        }
        scene.window = content;
    }
    const bool appearing = !scene.window->isVisible();
    scene.window->show();
    if (request) return;
    front_ = scene.window;
    // Up by itself until a press brings it forward (activate) or the
    // person clicks it: it takes no key meanwhile, wherever the keyboard
    // goes.
    if (appearing)
        if (auto* gate = frame::gate_of(*scene.window)) gate->hold(true);
}

void Scenes::close(std::string_view id) {
    if (auto* window = this->window(id)) window->close();
}

bool Scenes::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close) {
        // No window of ours refuses to close.
        for (auto& [id, scene] : scenes_)
            if (scene.window == watched) {
                closing_.emplace_back(scene.window);
                scene.window = nullptr;
            }
        std::erase_if(closing_, [](const QPointer<QWidget>& window) { return window.isNull(); });
    }
    return false;
}

void Scenes::activate() {
    if (!front_) return;
    front_->raise();
    front_->activateWindow();
    if (auto* gate = frame::gate_of(*front_)) gate->choose();
}

void Scenes::attention(std::string_view id) {
    if (auto* window = this->window(id)) QApplication::alert(window);
}

}  // namespace brevant::scenes
