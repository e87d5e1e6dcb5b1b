#include "brevant_app/panel/panel_model.hpp"
#include "menu/menu_bar_icon.hpp"

#include <QCursor>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "menu/menu_panel.hpp"

namespace brevant::menu {

namespace {

// One heavy checkmark in a box `size` points wide and high.
QPainterPath checkmark(double left, double top, double size) {
    QPainterPath path;
    path.moveTo(left + 0.08 * size, top + 0.55 * size);
    path.lineTo(left + 0.38 * size, top + 0.86 * size);
    path.lineTo(left + 0.92 * size, top + 0.14 * size);
    return path;
}

QIcon draw() {
    QPixmap pixmap(static_cast<int>(kIconWidth * kIconScale), static_cast<int>(kIconHeight * kIconScale));
    if (pixmap.isNull()) {
        QIcon empty{QPixmap(static_cast<int>(kIconWidth * kIconScale), static_cast<int>(kIconHeight * kIconScale))};
        empty.setIsMask(true);
        return empty;
    }
    pixmap.setDevicePixelRatio(kIconScale);
    pixmap.fill(Qt::transparent);
    {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // Two checks of 10.5 points side by side, 1 apart, filling the
        // width and centred in the height; a 10-point glyph's stroke.
        constexpr double size = (kIconWidth - 1) / 2.0;
        constexpr double stroke = 2.2;
        constexpr double top = (kIconHeight - size) / 2;
        QPen pen(Qt::black, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        const double inset = stroke / 2;
        p.drawPath(checkmark(inset, top + inset, size - 2 * inset));
        p.drawPath(checkmark(size + 1 + inset, top + inset, size - 2 * inset));
    }
    QIcon icon(pixmap);
    icon.setIsMask(true);
    return icon;
}

}  // namespace

QIcon icon_image() {
    // Made once, safe if two threads ask at once; copies share its key.
    static const QIcon image = draw();
    return image;
}

MenuBarIcon::MenuBarIcon(brevant_app::panel::PanelModel& panel, brevant_app::pages::Windows& windows,
                         brevant_app::loop::Loop& loop, MenuPanel& menu, QObject* parent)
    : QObject(parent), tray_(icon_image()), menu_(menu) {
    tray_.setToolTip("Brevant");
    // Followed from the values found now, which open nothing.
    watches_ = model::Watches::follow(panel, windows);
    loop.post([model = panel.weak_from_this()] {
        if (const auto panel = model.lock()) panel->start();
    });
    QObject::connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::Context) return;
        if (menu_.isVisible()) {
            menu_.close();
            return;
        }
        menu_.pop_up(tray_.geometry(), QCursor::pos());
    });
    tray_.show();
}

}  // namespace brevant::menu
