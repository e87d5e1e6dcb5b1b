// The helper's command line: "install" for the installer run as root,
// "serve" for the daemon.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "relvo_mac/onepassword/checks.hpp"

namespace relvo_helper {

inline constexpr std::string_view kDefaultRelay = "wss://localhost:8443";

struct Args {
    // The relay that apps/relvo-relay serves on its default port.
    std::string relay = std::string(kDefaultRelay);
    // Roots for the relay's certificate; none means the system's.
    std::optional<std::string> relay_ca;
    std::string state = "/var/relvo";
    std::string socket = "/var/run/relvo.sock";
    std::string setup_socket = "/var/run/relvo-setup.sock";
    // Without a service manager these are the only way to reach the panel
    // and reader services, so they get sockets of their own.
    std::string panel_socket = "/var/run/relvo-panel.sock";
    std::string reader_socket = "/var/run/relvo-reader.sock";
    std::string op = "/usr/local/libexec/relvo/op";
    // The digests of the executables the helper trusts, written by the
    // installer into the install folder. Named by its path: the installer
    // runs from the app's copy of the helper, not from the installed one.
    std::string signatures = std::string(relvo_mac::onepassword::kSignaturesFile);
    // The group the app's programs run in: the panel, reader and setup
    // services answer only the owner's programs in it.
    std::string app_group = "_relvo-app";
    // The owner: the only user whose programs are answered.
    std::optional<std::uint32_t> uid;
    // Take the sockets from the service manager instead of binding them.
    bool launchd = false;
};

enum class Command { serve, install };

struct Parsed {
    Command command;
    Args args;
    // Whether "--relay" and "--relay-ca" were given: an install without
    // them keeps what the last one named.
    bool relay_given = false;
    bool relay_ca_given = false;
};

// A usage error: the line to print before the usage text, if any.
struct UsageError {
    std::optional<std::string> line;
};

inline constexpr std::string_view kUsage =
    "usage: relvo-helper install --owner-uid UID [--relay URL] [--relay-ca FILE]\n"
    "       relvo-helper serve --allow-uid UID [--launchd] [--relay URL] [--relay-ca FILE] "
    "[--state DIR] [--socket PATH] [--setup-socket PATH] [--panel-socket PATH] "
    "[--reader-socket PATH] [--op PATH] [--signatures FILE] [--app-group NAME]";

// The arguments after the program's name. Flags are checked before the
// command. A flag the command would not use is an error, never dropped:
// install takes only the owner and the relay, and serve under the service
// manager no socket paths ("{flag} isn't taken by install", "{flag} isn't
// taken with --launchd").
std::expected<Parsed, UsageError> parse(std::span<const std::string_view> arguments);

// An unsigned 32-bit decimal number: an optional "+", then digits.
std::optional<std::uint32_t> parse_uid(std::string_view text);

}  // namespace relvo_helper
