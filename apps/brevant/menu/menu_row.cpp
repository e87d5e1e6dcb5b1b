/*
 * Paints one menu row by hand and turns a click on it into a press of its own copy of the model
 * row. Enter, leave and enabled-change events write their state into that copy and ask for a
 * repaint, and painting then takes the wash and the text colour from it. The widget and the copy
 * must therefore agree on whether the row is enabled.
 */
#include "menu/menu_row.hpp"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "theme/components.hpp"

namespace brevant::menu {

MenuRow::MenuRow(model::MenuRow row, QWidget* parent) : QAbstractButton(parent), row_(std::move(row)) {
    setText(theme::qtext(row_.title));
    setAccessibleName(text());
    setFont(theme::font(model::MenuRow::type));
    setEnabled(row_.enabled);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(row_.enabled ? Qt::StrongFocus : Qt::NoFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QObject::connect(this, &QAbstractButton::clicked, this, [this] { row_.press(); });
}

QSize MenuRow::sizeHint() const {
    const QFontMetricsF m(font());
    // Rounded up so that no fraction of a pixel is cut: text 83.2 wide and 17.5 high gives 84 + 20
    // = 104 by 18 + 12 = 30.
    return {static_cast<int>(std::ceil(m.horizontalAdvance(text()))) + 2 * padding_x,
            static_cast<int>(std::ceil(m.height())) + 2 * padding_y};
}

// Leaves the text width out, so a layout may squeeze the row to 20 wide but not below its full
// height.
QSize MenuRow::minimumSizeHint() const { return {2 * padding_x, sizeHint().height()}; }

void MenuRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (const double wash = row_.wash_opacity(); wash > 0) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), model::MenuRow::corner, model::MenuRow::corner);
        p.setOpacity(wash);
        p.fillPath(shape, theme::palette().white);
        // Back to full, or the outline and the text would be as faint as the wash.
        p.setOpacity(1.0);
    }
    // Focus from the keyboard is shown as an outline, never as the wash.
    if (hasFocus()) {
        p.setPen(QPen(theme::palette().rule, 1));
        // Moved in by half a pixel because a pen 1 wide is centred on its path: the left edge at
        // 0.5 covers exactly pixel 0.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), model::MenuRow::corner,
                          model::MenuRow::corner);
    }
    p.setPen(theme::colour(row_.text_colour()));
    p.setFont(font());
    p.drawText(QRectF(rect()).adjusted(padding_x, 0, -padding_x, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
}

void MenuRow::enterEvent(QEnterEvent* event) {
    row_.hovering = true;
    update();
    QAbstractButton::enterEvent(event);
}

void MenuRow::leaveEvent(QEvent* event) {
    row_.hovering = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void MenuRow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) {
        // Also reached when a parent is enabled or disabled, since isEnabled() takes the parents
        // into account.
        row_.enabled = isEnabled();
        update();
    }
    QAbstractButton::changeEvent(event);
}

}  // namespace brevant::menu
