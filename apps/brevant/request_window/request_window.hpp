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
class Tag;
}  // namespace brevant::theme

namespace brevant::request_window {

// A text on one line, or `lines` lines, shortened where `mode` says when
// it doesn't fit.
class ShortenedText final : public QWidget {
public:
    // `whole` is the value whole (the program's whole path where the row
    // shows its name): the tooltip and the accessible description.
    ShortenedText(const brevant_app::text::Shown& text, const brevant_app::text::Shown& whole, Qt::TextElideMode mode,
                  int lines, QWidget* parent = nullptr);
    // What is drawn on each line at the present width.
    QStringList shown() const;
    const QString& text() const noexcept { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
    Qt::TextElideMode mode_;
    int lines_;
};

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
    ShortenedText* program() const noexcept { return program_; }
    ShortenedText* folder() const noexcept { return folder_; }
    ShortenedText* item() const noexcept { return item_; }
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
    ShortenedText* program_ = nullptr;
    ShortenedText* folder_ = nullptr;
    ShortenedText* item_ = nullptr;
    theme::PlainLabel* reveals_ = nullptr;
    frame::Primary* decline_ = nullptr;
    std::optional<QPoint> drag_;
};

}  // namespace brevant::request_window
