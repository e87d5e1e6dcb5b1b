// The request window: a small window floating above the others at the top
// right of the screen that says which program asks for which item while
// 1Password asks the person, and offers "Decline". It follows the panel
// model's read; with none it is empty. It never takes the focus when it
// shows (a click gives it the focus) and is dragged by its background.
#pragma once

#include <cstdint>

#include <QPoint>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace brevant_app::panel {
class PanelModel;
}

namespace brevant::frame {
class Primary;
class InputGate;
}  // namespace brevant::frame
namespace brevant::theme {
class PlainLabel;
class Shortened;
class Tag;
}  // namespace brevant::theme

namespace brevant::request_window {

class RequestWindow final : public QWidget {
public:
    // `panel` outlives the window; `home` is the person's home folder.
    RequestWindow(brevant_app::panel::PanelModel& panel, std::string home, QWidget* parent = nullptr);
    ~RequestWindow() override;

    // Rebuilt from the panel model's read.
    void refresh();

    // Null while there is nothing to show, or no such part.
    theme::Tag* tag() const noexcept { return tag_; }
    theme::PlainLabel* title() const noexcept { return title_; }
    theme::PlainLabel* text() const noexcept { return text_; }
    theme::Shortened* program() const noexcept { return program_; }
    theme::Shortened* folder() const noexcept { return folder_; }
    theme::Shortened* item() const noexcept { return item_; }
    // The sentence of a read that reveals concealed fields.
    theme::PlainLabel* reveals() const noexcept { return reveals_; }
    frame::Primary* decline() const noexcept { return decline_; }
    // Holds keys and clicks while the read shown is new to the person.
    frame::InputGate& gate() const noexcept { return *gate_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    brevant_app::panel::PanelModel& panel_;
    std::string home_;
    std::uint64_t observer_ = 0;
    frame::InputGate* gate_;
    // The read shown, and whether it was over: another read, or the end of
    // this one, is new to the person.
    std::optional<std::pair<std::string, bool>> showing_;
    QWidget* content_ = nullptr;
    theme::Tag* tag_ = nullptr;
    theme::PlainLabel* title_ = nullptr;
    theme::PlainLabel* text_ = nullptr;
    theme::Shortened* program_ = nullptr;
    theme::Shortened* folder_ = nullptr;
    theme::Shortened* item_ = nullptr;
    theme::PlainLabel* reveals_ = nullptr;
    frame::Primary* decline_ = nullptr;
    std::optional<QPoint> drag_;
};

}  // namespace brevant::request_window
