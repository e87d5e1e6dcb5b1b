// The installed files and the service: three root-only executables in the
// install folder, the unit files, and the service started with its
// sockets in place. converge() brings the system there and is safe to run
// again over an earlier install.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "relvo_mac/install/paths.hpp"
#include "relvo_mac/install/reason.hpp"
#include "crypto/bytes.hpp"
#include "relvo_mac/io/error.hpp"
#include "relvo_mac/onepassword/checks.hpp"

namespace relvo_mac::install {

struct Item {
    std::filesystem::path source;
    std::filesystem::path destination;
    onepassword::Requirement requirement;
};

// One file written whole with its text, mode 0644.
struct TextFile {
    std::filesystem::path path;
    std::string text;
};

// The service manager, as the installer drives it.
class Jobs {
public:
    virtual ~Jobs() = default;
    // Whether the service manager runs this machine; the error says why
    // not. Asked before anything is installed.
    virtual io::Result<void> present() = 0;
    // Whether the helper's sockets are being listened on.
    virtual bool loaded() = 0;
    // Loads the units afresh and starts the sockets and the service.
    virtual io::Result<void> bootstrap() = 0;
    // Stops them; failures (nothing running) are ignored.
    virtual void bootout() = 0;
    // Whether all four socket paths exist.
    virtual bool sockets_ready() = 0;
};

// systemd through /usr/bin/systemctl.
class Systemctl final : public Jobs {
public:
    explicit Systemctl(Paths paths) : paths_(std::move(paths)) {}
    // systemd's own test, the folder it makes at boot, and the program.
    io::Result<void> present() override;
    bool loaded() override;
    io::Result<void> bootstrap() override;
    void bootout() override;
    bool sockets_ready() override;

private:
    Paths paths_;
};

// The relay the service's command line names: none is the helper's own
// default, and `ca` names the copy of the relay's authority in the install
// folder.
struct RelayArgs {
    std::optional<std::string> url;
    bool ca = false;
};

// The unit files of the helper's service and its four sockets, for the
// owner's uid, made from one template each. Each socket is the owner's,
// mode 0600: no other user's program can connect to it.
std::vector<TextFile> units(const Paths& paths, std::uint32_t owner_uid, const RelayArgs& relay = {});

// One word of a unit's command line, as systemd reads back exactly this
// text and nothing more: quoted when it holds anything but plain
// characters, with '\\' and '"' escaped, control characters as \xHH, and
// '%' and '$' doubled so that no specifier or variable is expanded.
std::string unit_word(std::string_view text);

// Runs the program with the arguments (never through a shell), standard
// input from /dev/null and a fixed environment; its standard output as
// text (invalid UTF-8 replaced). A failed exit is the error: the program's
// path, " failed: " and its standard error, trimmed.
io::Result<std::string> run(const std::filesystem::path& program, std::span<const std::string> args);

// Removes both POSIX ACLs of the path (absent ones are fine), then makes
// sure none is left: "couldn't remove the ACL on " and the path.
io::Result<void> strip_acl(const std::filesystem::path& path);

// A file's whole bytes written durably: a fresh temporary (the path with
// its extension replaced by "new") with mode 0600, synced, given `mode`,
// renamed into place, and the folder synced.
io::Result<void> write_durably(const std::filesystem::path& path, crypto::ByteView bytes, mode_t mode);

struct Converge {
    std::span<const Item> items;
    std::span<const TextFile> units;
    std::filesystem::path staging;
    Jobs& jobs;
    // The check that a file satisfies a requirement; its failure is the
    // install's error as it stands (the installer tags it).
    std::function<Result<void>(const std::filesystem::path&, const onepassword::Requirement&)> signature_check;
    std::function<Result<void>(const std::filesystem::path&)> plain_file_check;
    // How long to wait for the sockets.
    std::chrono::milliseconds socket_wait{10'000};
    // Called with each staged copy before its check (a test seam).
    std::function<void(const std::filesystem::path&)> staged = nullptr;
};

// Why the helper is not running (none when it is), or the error that ended
// the install.
Result<std::optional<std::string>> converge(const Converge& c);

}  // namespace relvo_mac::install
