// The panel that drops from the menu-bar icon: a frameless popup 300 wide
// and as tall as its content, on paper to its edges, always light. A click
// outside closes it. While it is open the first enabled row has the focus,
// Up and Down move between enabled rows, Return or Space chooses, Escape
// closes and Ctrl+Q quits. The focus stays on its row, by what the row
// does, when rows come or go; and keys and clicks wait for a pause after
// the panel shows or its rows change, so that one meant for a row that
// moved acts on nothing.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

#include "brevant_app/pages/menu/menu.hpp"
#include "frame/input_gate.hpp"
#include "menu/menu_row.hpp"

class QVBoxLayout;

namespace brevant::theme {
class PlainLabel;
class Tag;
}  // namespace brevant::theme

namespace brevant::menu {

class MenuPanel final : public QWidget {
public:
    // Every reference outlives the panel; `quit` ends the app.
    MenuPanel(brevant_app::setup::SetupModel& model, brevant_app::pages::Windows& windows,
              brevant_app::pages::Clipboard& clipboard, brevant_app::keys::Authenticator& authenticator,
              std::function<void()> quit, QWidget* parent = nullptr);

    // Shows the panel below `icon` (the icon's place on screen), or at
    // `pointer` when the icon has none, kept on the screen.
    void pop_up(const QRect& icon, const QPoint& pointer);

    // Rebuilt from the models.
    void refresh();

    model::MenuPanel& model() noexcept { return model_; }
    const std::vector<MenuRow*>& rows() const noexcept { return rows_; }
    // The row titled `title`, or null.
    MenuRow* row(const QString& title) const;
    theme::Tag* tag() const noexcept { return tag_; }
    theme::PlainLabel* status_line() const noexcept { return status_; }
    // Null unless the note shows.
    theme::PlainLabel* note() const noexcept { return note_; }
    frame::InputGate& gate() const noexcept { return *gate_; }

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent*) override;

private:
    void move_focus(int step);

    model::MenuPanel model_;
    QVBoxLayout* column_;
    QWidget* header_;
    theme::Tag* tag_ = nullptr;
    theme::PlainLabel* status_;
    QWidget* rows_box_;
    std::vector<MenuRow*> rows_;
    // What each row does, and whether it can, as last drawn.
    std::vector<std::pair<model::RowKind, bool>> kinds_;
    theme::PlainLabel* note_ = nullptr;
    frame::InputGate* gate_;
};

}  // namespace brevant::menu
