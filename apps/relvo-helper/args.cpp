/*
 * Turns the helper's arguments into a command with its settings, or into a usage error. One pass
 * over the flags fills the settings and notes which flags were given; only then is the command
 * word looked at, and the noted flags are held against what that command accepts. A missing owner
 * is no error here, so callers must check the uid before they use it.
 */
#include "args.hpp"

#include <vector>

namespace relvo_helper {

// Gives nothing for an empty text, a lone "+", or any character but a digit after the one optional
// "+", so "++5", "-1" and " 5" all fail.
std::optional<std::uint32_t> parse_uid(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // The bound is checked after each digit, so the value is at most 4294967295 before it is
        // multiplied and 64 bits can't overflow, however long the text: 4294967295 passes,
        // 4294967296 is refused at its last digit.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::expected<Parsed, UsageError> parse(std::span<const std::string_view> arguments) {
    if (arguments.empty()) return std::unexpected(UsageError{});
    const auto error = [](std::string line) { return std::unexpected(UsageError{std::move(line)}); };

    Parsed parsed{Command::serve, {}};
    Args& args = parsed.args;
    // Flags in the order given, repeats included, so the checks below name the first one the
    // command doesn't take.
    std::vector<std::string_view> given;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view flag = arguments[i];
        if (flag == "--launchd") {
            args.launchd = true;
            given.push_back(flag);
            continue;
        }
        // Whatever comes last without a value, flag or not, lacks one.
        if (i + 1 == arguments.size()) return error(std::string(flag) + " needs a value");
        // Taken as it stands, even when it looks like a flag: "--socket --launchd" sets the path
        // to "--launchd" and leaves launchd off. A repeated flag overwrites the earlier value.
        const std::string_view value = arguments[++i];
        if (flag == "--relay") {
            args.relay = value;
            parsed.relay_given = true;
        } else if (flag == "--relay-ca") {
            args.relay_ca = std::string(value);
            parsed.relay_ca_given = true;
        } else if (flag == "--state") {
            args.state = value;
        } else if (flag == "--socket") {
            args.socket = value;
        } else if (flag == "--setup-socket") {
            args.setup_socket = value;
        } else if (flag == "--panel-socket") {
            args.panel_socket = value;
        } else if (flag == "--reader-socket") {
            args.reader_socket = value;
        } else if (flag == "--op") {
            args.op = value;
        } else if (flag == "--signatures") {
            args.signatures = value;
        } else if (flag == "--app-group") {
            args.app_group = value;
        } else if (flag == "--allow-uid" || flag == "--owner-uid") {
            // Both spellings set the same owner under either command. A bad number ends parsing at
            // once, so an empty uid after parsing means that neither flag was given.
            args.uid = parse_uid(value);
            if (!args.uid) return error("bad " + std::string(flag));
        } else {
            return error("unknown flag " + std::string(flag));
        }
        given.push_back(flag);
    }

    if (arguments[0] == "install") {
        parsed.command = Command::install;
        // The installer writes the service's command line itself.
        for (const auto flag : given)
            if (flag != "--owner-uid" && flag != "--allow-uid" && flag != "--relay" && flag != "--relay-ca")
                return error(std::string(flag) + " isn't taken by install");
        return parsed;
    }
    // Checked after the loop, so a socket flag is refused whether it stands before or after
    // "--launchd".
    if (arguments[0] == "serve") {
        // The service manager made the sockets where its units say.
        if (args.launchd)
            for (const auto flag : given)
                if (flag == "--socket" || flag == "--setup-socket" || flag == "--panel-socket" ||
                    flag == "--reader-socket")
                    return error(std::string(flag) + " isn't taken with --launchd");
        return parsed;
    }
    return std::unexpected(UsageError{});
}

}  // namespace relvo_helper
