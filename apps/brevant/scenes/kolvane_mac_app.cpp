/*
 * Builds the app from the bottom up, models, then scenes, menu and icon, each given the ones
 * before it, and takes the visible ones down in reverse. Windows aren't made here but by the
 * makers handed to the scenes, which run when a scene is opened.
 */
#include "scenes/kolvane_mac_app.hpp"

#include <QCoreApplication>
#include <QWidget>

#include "brevant_app/pages/menu/menu.hpp"
#include "menu/menu_bar_icon.hpp"
#include "menu/menu_panel.hpp"
#include "request_window/request_window.hpp"
#include "scenes/scenes.hpp"
#include "group_window/group_window.hpp"
#include "setup_window/setup_window.hpp"
#include "theme/pulse.hpp"

namespace brevant {

KolvaneMacApp::KolvaneMacApp(Parts parts)
    : termination_(parts.panel.termination),
      clipboard_(parts.clipboard),
      browser_(parts.browser),
      home_(std::move(parts.home)) {
    // Named before the moves below, as the makers, the menu and the icon still need them.
    auto& loop = parts.panel.loop;
    auto& authenticator = parts.panel.authenticator;
    auto& login_items = parts.setup.login_items;
    // An attempt handed over goes on, or ends, in the setup window.
    const bool resumed = parts.resumed.has_value();
    panel_ = brevant_app::panel::PanelModel::create(std::move(parts.panel), std::move(parts.connection));
    setup_ = brevant_app::setup::SetupModel::create(std::move(parts.setup), panel_, std::move(parts.resumed));

    // Scenes only stores these makers, so `*scenes_` inside them is first read in open(), once the
    // pointer is set.
    scenes_ = std::make_unique<scenes::Scenes>(
        [this, auth = &authenticator, items = &login_items] {
            return new setup_window::SetupWindow(setup_, {*scenes_, clipboard_, browser_, *auth, *items});
        },
        [this, auth = &authenticator, main = &loop] {
            return new group_window::GroupWindow(panel_, setup_, *scenes_, *auth, *main, theme::motion());
        },
        [this] { return new request_window::RequestWindow(*panel_, home_); });

    auto quit = parts.quit ? std::move(parts.quit) : std::function<void()>([] { QCoreApplication::quit(); });
    menu_ = std::make_unique<menu::MenuPanel>(*setup_, *scenes_, clipboard_, authenticator, std::move(quit));
    // However the app quits, the helper hears that it goes.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { termination_.run(); });

    // Only now, with the models and scenes_ set: opening runs the setup window's maker, which
    // reads them.
    if (resumed || brevant_app::pages::menu::opens_setup_at_launch(setup_->status().kind))
        scenes_->open(brevant_app::pages::window::setup);
    icon_ = std::make_unique<menu::MenuBarIcon>(*panel_, *scenes_, loop, *menu_);
}

KolvaneMacApp::~KolvaneMacApp() {
    // The windows go before the models they show.
    icon_.reset();
    menu_.reset();
    // Deletes the windows still there; the request window's destructor calls the panel model, so
    // panel_ must still be alive.
    scenes_.reset();
}

}  // namespace brevant
