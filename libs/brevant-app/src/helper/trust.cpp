/*
 * Decides whether the listener behind a Unix socket is the expected helper, and opens panel
 * connections only to one that is. What to expect is worked out once, from a file beside the
 * running executable, and is absent if that file does not load or lists other signers; no
 * connection is attempted then. A peer passes when the folder of its socket, its user ID and the
 * helper binary at the expected path each pass their own check.
 */
#include "brevant_app/helper/trust.hpp"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>

#include "relvo_mac/caller/uid.hpp"
#include "relvo_mac/install/paths.hpp"
#include "relvo_mac/onepassword/checks.hpp"

namespace brevant_app::helper {

namespace checks = relvo_mac::onepassword;
namespace io = relvo_mac::io;

namespace {

std::optional<std::string> own_executable() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return self.string();
}

std::optional<std::uint32_t> uid_of(std::string_view user) {
    passwd entry{};
    passwd* found = nullptr;
    std::string buffer(16384, '\0');
    // An unknown user gives zero with found left null, so both are tested. Only the number leaves
    // this function, as the strings in entry point into buffer.
    if (::getpwnam_r(std::string(user).c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return static_cast<std::uint32_t>(found->pw_uid);
}

// The path the listener bound, as it bound it; nothing for an unnamed or
// abstract socket, which no folder holds.
std::optional<std::string> peer_path(int fd) {
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX) return {};
    constexpr auto offset = offsetof(sockaddr_un, sun_path);
    if (len <= offset || addr.sun_path[0] == '\0') return {};
    // The reported length may be larger than the structure, so it is cut to the array, and strnlen
    // copes with a path that fills it without a final null. On Linux "/run/x" gives a length of 9
    // and an offset of 2, so n is 7 and the result has 6 characters.
    const std::size_t n = std::min<std::size_t>(len - offset, sizeof addr.sun_path);
    return std::string(addr.sun_path, ::strnlen(addr.sun_path, n));
}

// The folder holding the socket, every link in it resolved: "/var/run" is a
// link to "/run", and the check refuses links.
bool socket_folder_root_only(const std::string& socket) {
    const auto folder = std::filesystem::path(socket).parent_path();
    // A relative path would be resolved against this process's working directory, which need not
    // be the listener's.
    if (!folder.is_absolute()) return false;
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) == nullptr) return false;
    return checks::check_root_only(resolved).has_value();
}

}  // namespace

// An unknown name gives an empty string, which helper_connection() turns down with EINVAL.
std::string helper_socket(std::string_view name) {
    for (const auto& socket : relvo_mac::install::Paths{}.sockets)
        if (socket.name == name) return socket.path.string();
    return {};
}

std::string panel_service() { return helper_socket("Panel"); }

std::optional<HelperRequirement> requirement_from(std::string file, std::vector<std::uint32_t> peer_uids,
                                                  std::string helper) {
    // A file its user could edit would name any helper at all.
    const auto listed = checks::Signatures::load(file);
    if (!listed) return std::nullopt;
    const auto signers = listed->signers();
    // The list must hold this one signer and nothing more: a further entry makes the whole file
    // unusable.
    if (signers.size() != 1 || signers.front() != checks::kHelperSigner) return std::nullopt;
    return HelperRequirement{std::move(file), std::move(peer_uids), std::move(helper)};
}

const std::optional<HelperRequirement>& helper_requirement() {
    // Worked out on first use and kept for the life of the process, a failure included.
    static const std::optional<HelperRequirement> requirement = []() -> std::optional<HelperRequirement> {
        const auto self = own_executable();
        if (!self) return std::nullopt;
        std::vector<std::uint32_t> uids{0};
        // If the system has no such user, root stays the only accepted peer.
        if (const auto hidden = uid_of(relvo_mac::install::kHiddenUser)) uids.push_back(*hidden);
        const auto file = std::filesystem::path(*self).parent_path() / kRequirementFile;
        return requirement_from(file.string(), std::move(uids),
                                (relvo_mac::install::Paths{}.install / "relvo-helper").string());
    }();
    return requirement;
}

bool check_helper_peer(int fd, const HelperRequirement& requirement) {
    const auto socket = peer_path(fd);
    if (!socket || !socket_folder_root_only(*socket)) return false;
    const auto uid = relvo_mac::caller::uid(fd);
    if (!uid || std::find(requirement.peer_uids.begin(), requirement.peer_uids.end(), *uid) ==
                    requirement.peer_uids.end())
        return false;
    // Comes before the signature check, which looks at whatever file is at that path.
    if (!checks::check_root_only(requirement.helper)) return false;
    return checks::check_signed(requirement.helper, {requirement.file, std::string(checks::kHelperSigner)})
        .has_value();
}

// The kind of failure matters to PanelConnection: Unreachable is tried again after a delay,
// NotOurHelper ends the attempts.
std::expected<io::OwnedFd, ConnectionFailure> helper_connection(std::string_view service,
                                                                const std::optional<HelperRequirement>& requirement) {
    if (!requirement) return std::unexpected(NotOurHelper{});
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The name must leave room for a final null: sun_path has 108 bytes on Linux, so 107
    // characters fit. A null inside the name would cut it short, or at its start select an
    // abstract socket.
    if (service.empty() || service.size() >= sizeof addr.sun_path || service.find('\0') != std::string_view::npos)
        return std::unexpected(Unreachable{EINVAL});
    std::memcpy(addr.sun_path, service.data(), service.size());
    io::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(Unreachable{errno});
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(Unreachable{errno});
    // Checked once, now: the credentials are those the listener had when
    // it listened, and the socket cannot change hands afterwards.
    if (!check_helper_peer(fd.get(), *requirement)) return std::unexpected(NotOurHelper{});
    return fd;
}

}  // namespace brevant_app::helper
