// The work of "relvo-helper install --owner-uid UID", run once by the app
// as root: find 1Password's `op`, create the hidden user the daemon runs
// as, make the state folder and the root-only install folders, install the
// helper, the agents' `op` look-alike and a copy of `op`, write the unit
// files and start the service, and mint the setup token the app needs to
// finish setup. Running it again changes nothing that is already right.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "relvo_mac/install/converge.hpp"
#include "relvo_mac/install/paths.hpp"
#include "relvo_mac/install/reason.hpp"
#include "relvo_mac/setup/setup.hpp"

namespace relvo_mac::install {

// The system's users and groups, where the hidden user is made.
class Directory {
public:
    virtual ~Directory() = default;
    // The hidden user's uid and gid, when it exists.
    virtual std::optional<setup::Owner> user_ids() = 0;
    // The gid of the group "_relvo", when an earlier install that stopped
    // half-way made it without its user.
    virtual std::optional<std::uint32_t> group_id() = 0;
    virtual bool uid_taken(std::uint32_t id) = 0;
    virtual bool gid_taken(std::uint32_t id) = 0;
    // Makes the group (unless it is there with that id) and the user
    // "_relvo", both numbered `id`, with the state folder as home, no login
    // shell and no password.
    virtual io::Result<void> create(std::uint32_t id, const std::filesystem::path& home) = 0;
    // The gid of the group of that name, when there is one.
    virtual std::optional<std::uint32_t> group_named(const std::string& name) = 0;
    // Makes a system group of that name, with no members.
    virtual io::Result<void> create_group(const std::string& name) = 0;
    // Whether the user is in the group, as its primary group or listed in
    // it. A uid no user has is in no group.
    virtual bool member(std::uint32_t uid, std::uint32_t gid) = 0;
};

// The system's own tools: getpwnam, getgrnam, getpwuid, getgrgid and
// getgrouplist to look, and
// /usr/sbin/groupadd and /usr/sbin/useradd to make. A system uid below 1000
// is not listed at login, and an account made without a password cannot
// log in with one.
class Useradd final : public Directory {
public:
    std::optional<setup::Owner> user_ids() override;
    std::optional<std::uint32_t> group_id() override;
    bool uid_taken(std::uint32_t id) override;
    bool gid_taken(std::uint32_t id) override;
    io::Result<void> create(std::uint32_t id, const std::filesystem::path& home) override;
    std::optional<std::uint32_t> group_named(const std::string& name) override;
    io::Result<void> create_group(const std::string& name) override;
    bool member(std::uint32_t uid, std::uint32_t gid) override;
};

// The setup token as 64 lowercase hexadecimal digits, and why the helper
// is not running, if it is not.
struct Installed {
    std::string token;
    std::optional<std::string> not_running;
};

struct Installer {
    Paths paths;
    // The folder of the running helper, where its sources lie.
    std::filesystem::path helpers;
    Directory& directory;
    Jobs& jobs;
    std::chrono::milliseconds socket_wait{10'000};
    // Called with each staged copy before its check; tests change it here.
    std::function<void(const std::filesystem::path&)> staged = nullptr;
    // The relay the person named ("--relay", "--relay-ca"). Named afresh,
    // a URL without an authority means the system's roots; when neither is
    // given, the service keeps what the last install named (the app
    // installs with the owner alone).
    std::optional<std::string> relay;
    std::optional<std::filesystem::path> relay_ca;

    Result<Installed> install(std::uint32_t owner_uid) const;
};

// The app's part of an install, each step on its own so that a test can
// lay out an installed app: the group (made when missing; an owner who is
// in it is refused), the owner's key folder, the PAM service and the app's
// programs made setgid where they lie.
//
// The app's group's gid. The owner must not be in it: its programs would
// all pass as the app.
Result<std::uint32_t> app_group(Directory& directory, const std::string& name, std::uint32_t owner_uid);

// The keys root (root's, 0755) and in it the owner's key folder, root's
// with the app's group, 0770, without ACLs: only the app's programs can
// enter it. Returns the owner's folder.
Result<std::filesystem::path> key_folder(const Paths& paths, std::uint32_t owner_uid, std::uint32_t app_gid);

inline constexpr std::string_view kPamService = "@include common-auth\n@include common-account\n";
// The PAM service file, root's and 0644, written whole when it is missing
// or differs.
Result<void> pam_service(const Paths& paths);

// The app and its reader in the app's folder (those that are there) made
// root's with the app's group and mode 2755, in place, once the folder and
// each file are found root-only (DamagedApp otherwise).
Result<void> setgid_app(const std::filesystem::path& app_folder, std::uint32_t app_gid);

// The folder exists, is no link, and is root's, 0755 and without ACLs.
// A link is "{path} is a link; remove it and try again"; a folder that
// is still not root-only afterwards is UnsafeFolder.
Result<void> root_only_dir(const std::filesystem::path& path);

// Nothing on this system: there is no system-wide backup exclusion.
io::Result<void> exclude_from_backups(const std::filesystem::path& state);

// The relay URL as the service may be told it: one the helper would
// connect to ("wss"), else the error that says why not.
Result<void> check_relay(std::string_view url);

// The authority's file as the service gets its copy: a few certificates in
// PEM, at most 256 KiB, at least one of them readable.
Result<std::string> read_relay_ca(const std::filesystem::path& file);

// What the command prints and its exit status.
struct Report {
    std::string out;
    std::string err;
    int status;
};
Report report(const Result<Installed>& result);

}  // namespace relvo_mac::install
