// Brevant, the menu-bar app: it prepares its process, then runs Qt's event
// loop until the person's session ends it.
#include "brevant_app/keys/key_store.hpp"
#include "brevant_app/keys/pam_authenticator.hpp"
#include "brevant_app/local/reader_launcher.hpp"
#include "brevant_app/pages/request_window/request_window.hpp"
#include "brevant_app/panel/platform.hpp"
#include "brevant_app/process/process.hpp"
#include "brevant_app/setup/handover.hpp"
#include "brevant_app/setup/login_items.hpp"
#include "scenes/kolvane_mac_app.hpp"

#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QStringList>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "loop/qt_loop.hpp"
#include "pages/services.hpp"
#include "platform/logind.hpp"
#include "platform/logind_presence.hpp"
#include "platform/pam_dialog.hpp"
#include "platform/stopping.hpp"
#include "platform/x_peer.hpp"
#include "theme/faces.hpp"
#include "theme/fonts.hpp"
#include "theme/pulse.hpp"
#include "relvo_mac/fatal.hpp"

namespace {

constexpr const char* kAlreadyRunning = "Brevant is already running: its icon is in the menu bar.";
constexpr const char* kRunningElsewhere =
    "Brevant is already running on another display: its icon is in the menu bar there.";

// Qt loads plugins only from the app's own folder: a setgid process must
// not take code from wherever the environment or the desktop points.
QString own_plugin_folder() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) relvo_mac::fatal("brevant: the app can't find its own folder");
    return QString::fromStdString((self.parent_path() / "plugins").string());
}

// The display DISPLAY names, or "".
std::string display_name() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr ? display : "";
}

// Why the display this process would draw on isn't the person's, asked of
// logind; none when it is, with the process serving it in `server`.
std::optional<std::string> foreign_display(std::optional<pid_t>& server) {
    brevant::logind::Bus system_bus;
    return brevant::logind::foreign_display(system_bus, ::getuid(), display_name(), &server);
}

}  // namespace

int main(int argc, char** argv) {
    const int stop_fd = brevant::platform::take_stop_requests();
    brevant_app::process::prepare(argc, argv);
    const bool installed = brevant_app::process::is_installed_app();
    // Set-group-id, the app shows itself only on the display of a desktop
    // session: never on a platform that draws where nobody sees it.
    const bool setgid = ::getegid() != ::getgid();
    const auto platform = brevant_app::process::qt_platform(
        brevant_app::process::person_variable("QT_QPA_PLATFORM"), setgid);
    if (!platform) {
        brevant_app::panel::log_line(platform.error());
        return 1;
    }
    if (!platform->empty()) ::setenv("QT_QPA_PLATFORM", platform->c_str(), 1);
    // An attempt of setup handed over by the copy of the app that ran the
    // installer, read (and its descriptor closed) before anything else;
    // setup goes on from it.
    auto resumed = brevant_app::setup::take_resume(argc, argv, installed);

    // The installed app is the person's only on the person's own screen:
    // started on any other display (by a program of theirs, on a display
    // of its choosing), it ends before the one-app lock, so the person's
    // own start still finds the place free.
    std::optional<pid_t> x_server;
    if (installed) {
        if (const auto why = foreign_display(x_server)) {
            brevant_app::panel::log_line(*why);
            return 1;
        }
    }

    // No desktop theme plugin: the GTK one ends a setgid process.
    QGuiApplication::setDesktopSettingsAware(false);
    QCoreApplication::setLibraryPaths({own_plugin_folder()});
    // Only the program's name: Qt takes plugin folders and more from its
    // command line.
    char* qt_argv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    int qt_argc = qt_argv[0] != nullptr ? 1 : 0;
    QApplication app(qt_argc, qt_argv);
    QApplication::setApplicationName("Brevant");
    QApplication::setQuitOnLastWindowClosed(false);
    if (setgid && QGuiApplication::platformName() != QString::fromStdString(*platform)) {
        brevant_app::panel::log_line(brevant_app::process::kDesktopOnly);
        return 1;
    }
    // And the display Qt connected to is the one checked: the connection
    // reached the process that serves it by its path (the one the display
    // check accepted), not one that took its abstract name. Checked before
    // the one-app lock.
    if (setgid && !installed)
        x_server = brevant::logind::display_server(display_name(),
                                                   brevant::logind::Clock::now() + brevant::logind::kStartLimit);
    if (setgid && !brevant::platform::x_connection_served_by(x_server)) {
        brevant_app::panel::log_line(brevant::logind::kNotYourDisplay);
        return 1;
    }

    // One app per owner. A second start, whether the person's or a program
    // of theirs on a display of its own choosing, ends here, before it has
    // said a word to the helper: the helper would take it for the app and
    // let the person's own go. Nothing passes to the running app; the
    // person is told in a window as well, once there is a display.
    std::optional<relvo_mac::io::OwnedFd> instance;
    std::optional<std::string> running;
    if (installed) {
        // The running app's display is left in the lock, for a second start
        // to tell whether it runs elsewhere.
        const std::string display = brevant_app::process::person_variable("DISPLAY").value_or("");
        auto held = brevant_app::keys::FolderKeyStore().hold_instance(display);
        if (held) {
            instance = std::move(*held);
        } else if (held.error().code == brevant_app::keys::kDuplicateItem) {
            running = held.error().message == display ? kAlreadyRunning : kRunningElsewhere;
            brevant_app::panel::log_line(*running);
        } else if (held.error().code != brevant_app::keys::kItemNotFound) {
            brevant_app::panel::log_line("Brevant can't make sure it runs only once: " +
                                         (held.error().message.empty() ? std::string("its key folder can't be used")
                                                                       : held.error().message));
            return 1;
        }
    }

    if (running) {
        QMessageBox::information(nullptr, "Brevant", QString::fromStdString(*running));
        return 0;
    }
    // The faces from the app's own folder, never one the environment names.
    brevant::theme::use_fonts(std::make_unique<brevant::theme::Fonts>(brevant::theme::own_fonts_folder()));
    // And the faces they fall back to, now rather than at the first
    // confirmation or window that shows a script they lack.
    brevant::theme::load_fallbacks();
    brevant::pages::PortalMotion motion;
    brevant::theme::use_motion(&motion);

    brevant::QtLoop loop;
    loop.watch(stop_fd, [stop_fd] {
        char bytes[64];
        while (::read(stop_fd, bytes, sizeof bytes) > 0) {
        }
        QCoreApplication::exit(0);
    });

    // What the models stand on, as this system gives it.
    brevant_app::keys::FolderKeyStore key_store;
    brevant::platform::Confirmations confirmations;
    auto& authenticator = confirmations.authenticator();
    brevant::LogindPresence presence;
    brevant_app::local::SpawnReaderLauncher launcher(loop);
    brevant_app::panel::FileSettings settings(brevant_app::panel::FileSettings::default_file());
    brevant_app::panel::Termination termination;
    brevant_app::setup::SystemLoginItems login_items;
    brevant_app::setup::ExecHandover handover;
    brevant::pages::QtClipboard clipboard;
    brevant_app::pages::XdgBrowser browser(loop);

    brevant_app::setup::SetupServices setup{
        loop, login_items, handover,
        brevant_app::setup::approval_key_source(key_store, authenticator),
        [] { return brevant_app::loop::boottime_ns() / 1'000'000; }};
    brevant::KolvaneMacApp kolvane({
        .panel = {loop, key_store, authenticator, presence, launcher, settings, termination},
        .connection = brevant_app::helper::PanelConnection::create(),
        .setup = std::move(setup),
        .resumed = std::move(resumed),
        .clipboard = clipboard,
        .browser = browser,
        .home = brevant_app::pages::request_window::home_folder(),
        .quit = {},
    });
    brevant::platform::loop_watches_stops();
    const int status = QApplication::exec();
    // Quitting, by the menu or by a signal, even with the password dialog
    // up: every confirmation ends first (what shows is withdrawn, what
    // waits is answered withdrawn), and the threads running them end
    // before anything they use goes; a PAM module that doesn't return
    // keeps the app no longer than the ending's limit.
    brevant::platform::ending();
    confirmations.close();
    loop.join_workers();
    brevant::theme::use_motion(nullptr);
    ::close(stop_fd);
    return status;
}
