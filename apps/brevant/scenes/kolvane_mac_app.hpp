// The app put together: the panel model (made with no view) and the setup
// model on it (which asks the helper's status at once) live until the app
// quits; the scenes, the menu panel and the icon are built on them; the
// setup window opens at launch unless the Mac is already paired. Quitting,
// however it comes (the menu, Ctrl+Q, SIGTERM, SIGINT), runs the panel
// model's termination hooks from Qt's aboutToQuit.
#pragma once

#include "brevant_app/helper/panel_connection.hpp"
#include "brevant_app/pages/services.hpp"
#include "brevant_app/panel/panel_model.hpp"
#include "brevant_app/setup/setup_model.hpp"

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace brevant {

namespace menu {
class MenuBarIcon;
class MenuPanel;
}  // namespace menu
namespace scenes {
class Scenes;
}

class KolvaneMacApp final : public QObject {
public:
    // What the app stands on; every reference outlives it.
    struct Parts {
        brevant_app::panel::Services panel;
        std::unique_ptr<brevant_app::helper::PanelConnection> connection;
        brevant_app::setup::SetupServices setup;
        // An attempt of setup handed over by the copy that ran the installer.
        std::optional<brevant_app::setup::Resume> resumed;
        brevant_app::pages::Clipboard& clipboard;
        brevant_app::pages::Browser& browser;
        // The person's home folder, shortened to "~" where folders show.
        std::string home;
        // Ends the app; QCoreApplication::quit by default.
        std::function<void()> quit;
    };

    explicit KolvaneMacApp(Parts parts);
    ~KolvaneMacApp() override;

    brevant_app::panel::PanelModel& panel() noexcept { return *panel_; }
    brevant_app::setup::SetupModel& setup() noexcept { return *setup_; }
    scenes::Scenes& scenes() noexcept { return *scenes_; }
    menu::MenuPanel& menu() noexcept { return *menu_; }
    menu::MenuBarIcon& icon() noexcept { return *icon_; }

private:
    brevant_app::panel::Termination& termination_;
    brevant_app::pages::Clipboard& clipboard_;
    brevant_app::pages::Browser& browser_;
    std::string home_;
    std::shared_ptr<brevant_app::panel::PanelModel> panel_;
    std::shared_ptr<brevant_app::setup::SetupModel> setup_;
    std::unique_ptr<scenes::Scenes> scenes_;
    std::unique_ptr<menu::MenuPanel> menu_;
    std::unique_ptr<menu::MenuBarIcon> icon_;
};

}  // namespace brevant
