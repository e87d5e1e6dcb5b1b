// Installing the helper: its installer runs as root after the system's
// administrator prompt (pkexec, given an argument list, never a shell),
// and what it prints becomes the setup token or a failure the flow can
// explain.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brevant_app/helper/trust.hpp"
#include "brevant_app/setup/flow.hpp"
#include "brevant_app/setup/login_items.hpp"
#include "crypto/bytes.hpp"

namespace brevant_app::setup {

// What a successful installer run printed: the setup token and, when the
// helper didn't start, why.
struct InstallerOutput {
    crypto::SecretArray<32> token;
    std::optional<std::string> not_running;
};

// Why the installer gave no token.
struct InstallError {
    enum class Kind : std::uint8_t { failed, cancelled };
    Kind kind = Kind::failed;
    // For `failed`: the installer's reason code and the text to show.
    std::string reason;
    std::string details;

    static InstallError failed(std::string reason, std::string details) {
        return {Kind::failed, std::move(reason), std::move(details)};
    }
    static InstallError cancelled() { return {Kind::cancelled, {}, {}}; }
    bool operator==(const InstallError&) const = default;
};

using InstallResult = std::expected<InstallerOutput, InstallError>;

// How a child program ended and what it wrote.
struct ChildRun {
    // The exit status, or -1 when a signal ended it.
    int status = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// Runs a program as root after asking for an administrator.
class AdminRunner {
public:
    virtual ~AdminRunner() = default;
    // `argv` starts with "pkexec"; the rest is the program as root runs it.
    // The system's text when the runner couldn't start.
    virtual std::expected<ChildRun, std::string> run(std::span<const std::string> argv) = 0;
};

// The system's pkexec, whose polkit agent asks the person.
class PkexecRunner final : public AdminRunner {
public:
    explicit PkexecRunner(std::string program = "/usr/bin/pkexec") : program_(std::move(program)) {}
    std::expected<ChildRun, std::string> run(std::span<const std::string> argv) override;

private:
    std::string program_;
};

// pkexec's own statuses: the person dismissed its prompt, or it couldn't
// ask at all.
inline constexpr int kPromptDismissed = 126;
inline constexpr int kNotAuthorized = 127;

// The relvo-helper beside the running app.
std::string helper_path();

// The one-line administrator script of the installer's command, with the
// path quoted as a script's string: kept for the record of what root runs,
// never run.
std::string installer_script(std::string_view path, std::uint32_t uid);

// The reason and details of a failed run's error text. Lines end at CR, LF
// or CRLF.
InstallError parse_installer_error(std::string_view text);
// The token and the not-running line of a successful run's output. Lines
// end at CR, LF or CRLF.
InstallResult parse_installer_output(std::string_view text);

// What root runs: the installer, its owner, and the check its executable
// must pass first.
struct Installation {
    std::string helper;
    std::optional<helper::HelperRequirement> requirement;
    std::uint32_t uid = 0;
};

// Runs the installer through `runner`, once the helper at `helper` has
// passed the root-only check and the requirement's; blocks until the
// installer has ended and both of its pipes are drained.
InstallResult install(AdminRunner& runner, const Installation& installation);
// The app's own: the helper beside it, its requirement, its real uid and
// the system's pkexec.
InstallResult install();

// The flow's view of an installer run, asking Login Items where the
// helper didn't start; `now` stamps a token that is kept for later.
SetupFlow::Installed installed(InstallResult result, LoginItems& login_items, std::int64_t now);

}  // namespace brevant_app::setup
