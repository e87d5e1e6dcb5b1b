// Every fixed place the installer touches, in one record, so that tests can
// install under a scratch root. Paths{} is the real system.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace relvo_mac::install {

inline constexpr std::string_view kHiddenUser = "_relvo";
// The service manager's names of the helper's service and its sockets.
inline constexpr std::string_view kService = "relvo-helper.service";

// One socket the service manager holds for the helper: its unit, its path
// and the name the helper takes it by ("--launchd").
struct SocketUnit {
    std::string_view unit;
    std::filesystem::path path;
    std::string_view name;
};

// The executables beside the helper that go into the signatures file when
// they are there: the app and its reader. The installer makes them setgid
// to the app's group where they lie.
inline constexpr std::string_view kAppExecutable = "brevant";
inline constexpr std::string_view kReaderExecutable = "brevant-reader";

struct Paths {
    std::filesystem::path state = "/var/relvo";
    std::filesystem::path usr_local = "/usr/local";
    std::filesystem::path libexec = "/usr/local/libexec";
    std::filesystem::path install = "/usr/local/libexec/relvo";
    std::filesystem::path units = "/etc/systemd/system";
    // The service manager: its program, and the folder that exists only
    // while systemd runs the machine.
    std::filesystem::path systemctl = "/usr/bin/systemctl";
    std::filesystem::path systemd_running = "/run/systemd/system";
    // The app's group: the app's programs run setgid to it, and the
    // helper's services let in only the owner's programs running in it.
    // No user is ever a member.
    std::string app_group = "_relvo-app";
    // Where the app keeps its keys: a folder per owner that only the app's
    // group can enter.
    std::filesystem::path keys = "/var/lib/brevant";
    // The PAM service the app asks for its owner through.
    std::filesystem::path pam = "/etc/pam.d/brevant";
    // Where 1Password's `op` is looked for, in this order.
    std::array<std::filesystem::path, 2> op_places = {"/usr/local/bin/op", "/usr/bin/op"};
    std::array<SocketUnit, 4> sockets = {{
        {"relvo-listener.socket", "/var/run/relvo.sock", "Listener"},
        {"relvo-setup.socket", "/var/run/relvo-setup.sock", "Setup"},
        {"relvo-panel.socket", "/var/run/relvo-panel.sock", "Panel"},
        {"relvo-reader.socket", "/var/run/relvo-reader.sock", "Reader"},
    }};

    std::filesystem::path bin() const { return install / "bin"; }
    std::filesystem::path staging() const { return install / ".staging"; }
    std::filesystem::path signatures() const { return install / "signatures"; }
    // The relay an install was told of, kept for the installs after it:
    // its URL, and a copy of the authority its certificate must chain to.
    std::filesystem::path relay() const { return install / "relay"; }
    std::filesystem::path relay_ca() const { return install / "relay-ca.pem"; }
    std::filesystem::path key_folder(std::uint32_t owner_uid) const { return keys / std::to_string(owner_uid); }

    // The same places with `root` in front of each (the group's name stays).
    Paths under(const std::filesystem::path& root) const;
};

}  // namespace relvo_mac::install
