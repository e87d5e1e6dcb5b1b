/*
 * Runs the helper's installer as root and turns the way it ends into a setup state. install checks
 * the helper program, starts it through an AdminRunner and goes by the exit status: on success the
 * output yields a setup token, otherwise the error text yields a reason and details. installed
 * then maps that result to the state the flow moves to, asking the login items for the helper's
 * status only when the installer reported that the helper isn't running.
 */
#include "brevant_app/setup/install.hpp"

#include <unistd.h>

#include <filesystem>

#include "child.hpp"
#include "relvo_mac/onepassword/checks.hpp"

namespace brevant_app::setup {

namespace {

using detail::lines;
using detail::trim;

constexpr std::string_view kExecutionError = "execution error: ";
constexpr std::string_view kReasonLine = "brevant-reason: ";
constexpr std::string_view kNotRunningLine = "helper-not-running";
constexpr std::string_view kOther = "other";
constexpr std::string_view kDamagedApp = "damaged-app";
constexpr std::string_view kNoToken = "The installer didn't hand back a setup token.";
constexpr std::string_view kNoRequirement = "Brevant has no helper requirement to check its helper against.";
constexpr std::string_view kNoPrompt = "couldn't ask for an administrator's password: ";
constexpr std::string_view kEndedUnexpectedly = "the installer ended unexpectedly";

// The text without a trailing error number: a blank, "(", an optional
// minus, digits and ")" at the very end.
std::string_view without_error_number(std::string_view text) {
    if (!text.ends_with(')')) return text;
    const auto open = text.rfind('(');
    if (open == std::string_view::npos || open == 0 || text[open - 1] != ' ') return text;
    // For "failed (-128)", open is 7 and the size 13, so 13 - 7 - 2 = 4 characters are taken:
    // "-128". The minus goes, the digits pass, and "failed" is returned. "failed (-)" has no
    // digits left and stays as it is.
    std::string_view number = text.substr(open + 1, text.size() - open - 2);
    if (number.starts_with('-')) number.remove_prefix(1);
    if (number.empty()) return text;
    for (char c : number)
        if (c < '0' || c > '9') return text;
    return text.substr(0, open - 1);
}

}  // namespace

std::string helper_path() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / "relvo-helper").string();
}

// Only the AppleScript string literal is escaped here: a backslash or double quote in the path
// gets a backslash before it. Quoting for the shell is left to "quoted form of", which AppleScript
// applies when the script runs.
std::string installer_script(std::string_view path, std::uint32_t uid) {
    std::string escaped;
    for (char c : path) {
        if (c == '\\' || c == '"') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return "do shell script (quoted form of \"" + escaped + "\") & \" install --owner-uid " + std::to_string(uid) +
           "\" with administrator privileges";
}

InstallError parse_installer_error(std::string_view text) {
    // The last marker counts, so anything before it, including an earlier marker, is dropped.
    if (const auto at = text.rfind(kExecutionError); at != std::string_view::npos)
        text = text.substr(at + kExecutionError.size());
    // Trimmed first, because the error number is recognised only when ")" is the very last
    // character.
    text = without_error_number(trim(text));

    std::string reason(kOther);
    std::string details;
    bool first = true;
    for (const auto line : lines(text)) {
        if (line.starts_with(kReasonLine)) {
            // Reason lines stay out of the details, and a later one replaces an earlier one.
            // "brevant-reason: no-op" followed by "Not found" gives the reason "no-op" and the
            // details "Not found"; with no such line the reason stays "other".
            reason = std::string(trim(line.substr(kReasonLine.size())));
            continue;
        }
        if (!first) details.push_back('\n');
        details.append(line);
        first = false;
    }
    return InstallError::failed(std::move(reason), std::string(trim(details)));
}

InstallResult parse_installer_output(std::string_view text) {
    std::vector<std::string_view> kept;
    for (const auto line : lines(text))
        if (const auto t = trim(line); !t.empty()) kept.push_back(t);

    const auto no_token = [] { return std::unexpected(InstallError::failed(std::string(kOther), std::string(kNoToken))); };
    // The token must be the first line that isn't blank: 64 hex digits, two for each of its 32
    // bytes. Text ahead of it makes the whole output count as having no token.
    if (kept.empty() || kept.front().size() != 64) return no_token();
    auto bytes = crypto::from_hex(kept.front());
    if (!bytes || bytes->size() != 32) return no_token();

    InstallerOutput output;
    std::copy(bytes->begin(), bytes->end(), output.token.data());
    // The decoded copy is wiped once the token has its own.
    crypto::wipe(*bytes);
    for (std::size_t i = 1; i < kept.size(); ++i) {
        if (!kept[i].starts_with(kNotRunningLine)) continue;
        // Set even when nothing follows the marker: installed() tests whether a value is present,
        // so an empty text still means the helper isn't running.
        output.not_running = std::string(trim(kept[i].substr(kNotRunningLine.size())));
        break;
    }
    return output;
}

std::expected<ChildRun, std::string> PkexecRunner::run(std::span<const std::string> argv) {
    // argv[0] is the program's name, and program_ takes its place, so only the rest is passed as
    // arguments. The empty case is kept apart because subspan(1) needs at least one element.
    return detail::run_child(program_, argv.empty() ? argv : argv.subspan(1));
}

// A missing requirement or a failed check ends as damaged-app before the runner is called, so no
// password prompt appears for such a helper. Later failures are told apart by the exit status.
InstallResult install(AdminRunner& runner, const Installation& installation) {
    namespace onepassword = relvo_mac::onepassword;
    const auto damaged = [](std::string details) {
        return std::unexpected(InstallError::failed(std::string(kDamagedApp), std::move(details)));
    };
    // The installer runs as root: the program about to be run is checked
    // here, before the prompt, as the one this app was built with.
    if (!installation.requirement) return damaged(std::string(kNoRequirement));
    if (auto ok = onepassword::check_root_only(installation.helper); !ok) return damaged(ok.error().to_string());
    const onepassword::Requirement requirement{installation.requirement->file,
                                               std::string(onepassword::kHelperSigner)};
    if (auto ok = onepassword::check_signed(installation.helper, requirement); !ok)
        return damaged(ok.error().to_string());

    const std::vector<std::string> argv{"pkexec", installation.helper, "install", "--owner-uid",
                                        std::to_string(installation.uid)};
    const auto ran = runner.run(argv);
    if (!ran) return std::unexpected(InstallError::failed(std::string(kOther), ran.error()));

    switch (ran->status) {
        case 0:
            return parse_installer_output(ran->out);
        case 1:
            return std::unexpected(parse_installer_error(ran->err));
        case kPromptDismissed:
            return std::unexpected(InstallError::cancelled());
        case kNotAuthorized: {
            // pkexec's own failure: the installer never ran.
            std::string said(trim(ran->err));
            if (said.empty()) said = "pkexec ended with status " + std::to_string(ran->status);
            return std::unexpected(InstallError::failed(std::string(kOther), std::string(kNoPrompt) + said));
        }
        default:
            break;
    }
    // pkexec hands on the installer's own end: the prompt was answered, and
    // the installer stopped in a way it never ends by itself.
    std::string details(kEndedUnexpectedly);
    // A negative status means that there is no exit code to show, so the signal is named instead.
    details += ran->status >= 0 ? " (status " + std::to_string(ran->status) + ")"
                                : " (signal " + std::to_string(ran->signal) + ")";
    if (const auto said = trim(ran->err); !said.empty()) {
        details += ": ";
        details += said;
    }
    return std::unexpected(InstallError::failed(std::string(kOther), std::move(details)));
}

InstallResult install() {
    PkexecRunner runner;
    return install(runner, {helper_path(), helper::helper_requirement(), static_cast<std::uint32_t>(::getuid())});
}

// now becomes the token's minting time, so it should be taken when the installer's result arrives.
SetupFlow::Installed installed(InstallResult result, LoginItems& login_items, std::int64_t now) {
    using Installed = SetupFlow::Installed;
    using Kind = SetupFailure::Kind;
    if (!result) {
        const auto& error = result.error();
        if (error.kind == InstallError::Kind::cancelled) return {Installed::Cancelled{}};
        if (error.reason == "no-op") return {Installed::NoOP{}};
        // A reason without a kind of its own stays Kind::other, and its details are still passed
        // on. A new installer reason needs a line here to be shown as anything else.
        Kind kind = Kind::other;
        if (error.reason == "op-not-signed") kind = Kind::opNotSigned;
        if (error.reason == kDamagedApp) kind = Kind::damagedApp;
        if (error.reason == "unsafe-folder") kind = Kind::unsafeFolder;
        return {Installed::Failed{SetupFailure::of(kind, error.details)}};
    }
    SetupToken token{std::move(result->token), now};
    if (!result->not_running) return {Installed::Token{std::move(token)}};
    // The installer succeeded but the helper isn't running. If the service only awaits approval,
    // the token is kept for when it starts; any other status ends the attempt with the installer's
    // text, and the token is dropped.
    if (login_items.helper_status() == kServiceRequiresApproval)
        return {Installed::WaitingForBackground{std::move(token)}};
    return {Installed::Failed{SetupFailure::of(Kind::helperDidntStart, *result->not_running)}};
}

}  // namespace brevant_app::setup
