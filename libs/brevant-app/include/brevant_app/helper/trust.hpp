// Whether the process at the other end of a socket is the helper this app
// installed, and the app's connections to the helper's services.
//
// On this system the helper is known by where it stands, not by a code
// signature of the running process: another user's /proc/PID/exe needs
// ptrace rights, and under socket activation the listening socket's
// credentials are the service manager's anyway. What the app checks is
// that nobody but root could have put the socket where it is, that the
// listener is root or the helper's hidden user (processes only root can
// start), and that the helper the service runs is root-only and one of the
// builds the app's own requirement file lists.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "relvo_mac/io/fd.hpp"

namespace brevant_app::helper {

// The file beside the app's executable that lists, in the helper's
// signatures format, the digests of the helpers this app accepts.
inline constexpr std::string_view kRequirementFile = "helper.req";
// The path of the helper's socket that its installer names `name`
// ("Listener", "Setup", "Panel", "Reader"); empty for another name.
std::string helper_socket(std::string_view name);
// The helper's panel service: the socket its installer names "Panel".
std::string panel_service();

struct HelperRequirement {
    // The requirement file: only "helper" lines, at least one.
    std::string file;
    // The users the helper's listening socket may belong to.
    std::vector<std::uint32_t> peer_uids;
    // The installed helper that the service runs.
    std::string helper;

    bool operator==(const HelperRequirement&) const = default;
};

// The requirement made of `file`, when the file is root-only and holds
// nothing but "helper" lines; nothing otherwise.
std::optional<HelperRequirement> requirement_from(std::string file, std::vector<std::uint32_t> peer_uids,
                                                  std::string helper);

// The app's requirement: helper.req beside the running executable, the
// uids of root and of the helper's hidden user, and the installed helper.
// Worked out once, on first use, from any thread; it never changes. An
// app run from where its user could have edited the file has none, and so
// talks to no helper.
const std::optional<HelperRequirement>& helper_requirement();

// Whether the peer of a connected Unix stream socket is the helper the
// requirement describes.
bool check_helper_peer(int fd, const HelperRequirement& requirement);

// No requirement, or a peer that failed the check: nothing was sent.
struct NotOurHelper {
    bool operator==(const NotOurHelper&) const = default;
};
// The service could not be reached; `error` is connect's errno.
struct Unreachable {
    int error = 0;
    bool operator==(const Unreachable&) const = default;
};
using ConnectionFailure = std::variant<NotOurHelper, Unreachable>;

// A socket connected to the service at `service` whose peer passed the
// check. Without a requirement no socket is opened; a peer that fails is
// closed before a byte goes to it.
std::expected<relvo_mac::io::OwnedFd, ConnectionFailure> helper_connection(
    std::string_view service, const std::optional<HelperRequirement>& requirement);

}  // namespace brevant_app::helper
