// The app's icon in the desktop's tray (a StatusNotifierItem host, else an
// XEmbed tray; with neither nothing shows until one appears). Two black
// checkmarks drawn once per process, marked as a mask so that the desktop
// may tint them. Coming up, it starts the panel model on the main loop and
// follows the model's reads and asks; a click drops the menu panel from it.
#pragma once

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

#include "brevant_app/loop/loop.hpp"
#include "brevant_app/pages/menu/menu.hpp"

namespace brevant::menu {

namespace model = brevant_app::pages::menu;
class MenuPanel;

// 22 by 18 points, drawn at scale 2.
inline constexpr int kIconWidth = 22;
inline constexpr int kIconHeight = 18;
inline constexpr double kIconScale = 2;

// The icon's image: made on first use, the same one ever after; an empty
// image of the same size when drawing fails.
QIcon icon_image();

class MenuBarIcon final : public QObject {
public:
    // Everything outlives the icon.
    MenuBarIcon(brevant_app::panel::PanelModel& panel, brevant_app::pages::Windows& windows,
                brevant_app::loop::Loop& loop, MenuPanel& menu, QObject* parent = nullptr);

    QSystemTrayIcon& tray() noexcept { return tray_; }
    MenuPanel& menu() noexcept { return menu_; }

private:
    QSystemTrayIcon tray_;
    MenuPanel& menu_;
    std::shared_ptr<model::Watches> watches_;
};

}  // namespace brevant::menu
