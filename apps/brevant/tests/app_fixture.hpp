// The app put together on fakes (keys, the person, the session, the
// reader, the settings, Login Items, the handover, the clipboard and the
// browser), with the real status query against a socket the caller names
// and the panel connection the caller hands in. On the thread of the
// running QApplication.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brevant_app/helper/panel_connection.hpp"
#include "brevant_app/helper/sockets.hpp"
#include "brevant_app/keys/fakes.hpp"
#include "loop/qt_loop.hpp"
#include "pages/menu_fixture.hpp"
#include "panel_fakes.hpp"
#include "scenes/kolvane_mac_app.hpp"

namespace brevant::test {

struct NoBrowser final : brevant_app::pages::Browser {
    relvo_mac::io::Result<void> open(std::string_view) override { return {}; }
};

struct AppOnFakes {
    QtLoop loop;
    brevant_app::keys::FakeKeyStore keys;
    brevant_app::keys::FakeAuthenticator authenticator;
    brevant_app::panel::test::FakeSession session;
    brevant_app::panel::test::NoLauncher launcher;
    brevant_app::panel::MemorySettings settings;
    brevant_app::panel::Termination termination;
    brevant_app::setup::FakeLoginItems login_items;
    brevant_app::setup::FakeHandover handover;
    brevant_app::pages::test::RecordingClipboard clipboard;
    NoBrowser browser;

    // `agent` is the helper's agent socket, which answers the status query.
    std::unique_ptr<KolvaneMacApp> make(std::string agent,
                                        std::unique_ptr<brevant_app::helper::PanelConnection> connection,
                                        std::optional<brevant_app::setup::Resume> resumed = std::nullopt) {
        brevant_app::setup::SetupServices setup{
            loop, login_items, handover,
            [] { return std::expected<crypto::ByteArray<33>, std::string>(crypto::ByteArray<33>{}); },
            [] { return std::int64_t{0}; }};
        setup.status = [agent] { return brevant_app::helper::HelperStatus::query(agent); };
        setup.connect = [](crypto::ByteView) -> std::expected<brevant_app::helper::SetupSession,
                                                              brevant_app::helper::HelperSocket::Failure> {
            return std::unexpected(brevant_app::helper::HelperSocket::Failure::connect(ECONNREFUSED));
        };
        setup.accounts = [] { return std::vector<brevant_app::setup::OPAccount>{}; };
        return std::make_unique<KolvaneMacApp>(KolvaneMacApp::Parts{
            .panel = {loop, keys, authenticator, session, launcher, settings, termination},
            .connection = std::move(connection),
            .setup = std::move(setup),
            .resumed = std::move(resumed),
            .clipboard = clipboard,
            .browser = browser,
            .home = "/home/kim",
            .quit = {},
        });
    }
};

}  // namespace brevant::test
