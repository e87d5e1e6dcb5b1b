// One row of the menu panel: a plain full-width button whose text is ink
// when enabled and muted when not, washed white at 0.08 under the pointer
// while enabled. A disabled row ignores clicks and shows no wash.
#pragma once

#include <QAbstractButton>

#include "brevant_app/pages/menu/menu.hpp"

namespace brevant::menu {

namespace model = brevant_app::pages::menu;

class MenuRow final : public QAbstractButton {
public:
    explicit MenuRow(model::MenuRow row, QWidget* parent = nullptr);

    const model::MenuRow& row() const noexcept { return row_; }
    bool hovering() const noexcept { return row_.hovering; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Space around the text inside the row.
    static constexpr int padding_x = 10;
    static constexpr int padding_y = 6;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void changeEvent(QEvent* event) override;

private:
    model::MenuRow row_;
};

}  // namespace brevant::menu
