#include "brevant_app/setup/login_items.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "brevant_app/process/process.hpp"
#include "child.hpp"
#include "relvo_mac/install/converge.hpp"
#include "relvo_mac/install/paths.hpp"

namespace brevant_app::setup {

namespace {

namespace install = relvo_mac::install;

// A value of an autostart entry: `\` is written `\\`, and the line must be
// one line.
std::optional<std::string> entry_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\r') return std::nullopt;
        if (c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::filesystem::path own_folder() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

std::optional<std::filesystem::path> default_autostart() {
    if (const auto config = process::person_variable("XDG_CONFIG_HOME"); config && config->starts_with('/'))
        return std::filesystem::path(*config) / "autostart";
    if (const auto home = process::person_variable("HOME"); home && home->starts_with('/'))
        return std::filesystem::path(*home) / ".config" / "autostart";
    return std::nullopt;
}

}  // namespace

std::string LoginItems::start_command() { return "systemctl enable --now " + std::string(install::kService); }

SystemLoginItems::SystemLoginItems() { places_.units = install::Paths{}.units; }

int SystemLoginItems::helper_status() {
    if (::access(places_.systemctl.c_str(), X_OK) != 0) return kServiceNotFound;
    std::error_code ec;
    if (!std::filesystem::is_directory(places_.systemd_running, ec)) return kServiceNotFound;
    if (!std::filesystem::exists(places_.units / install::kService, ec)) return kServiceNotFound;
    const std::array<std::string, 2> arguments{"is-enabled", std::string(install::kService)};
    const auto ran = detail::run_child(places_.systemctl, arguments);
    if (!ran) return kServiceNotFound;
    return detail::trim(ran->out) == "enabled" ? kServiceEnabled : kServiceNotEnabled;
}

std::optional<std::string> autostart_entry(std::string_view app) {
    // Inside the double quotes of Exec, `"`, `` ` ``, `$` and `\` take a
    // backslash; `%` is doubled, as field codes begin with it.
    std::string quoted;
    for (char c : app) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        if (c == '%') quoted.push_back('%');
        quoted.push_back(c);
    }
    const auto exec = entry_value("\"" + quoted + "\"");
    if (!exec) return std::nullopt;
    return "[Desktop Entry]\nType=Application\nName=Brevant\nExec=" + *exec + "\nX-GNOME-Autostart-enabled=true\n";
}

void SystemLoginItems::register_app() {
    const auto folder = places_.autostart ? places_.autostart : default_autostart();
    if (!folder) return;
    const std::string app = places_.app ? *places_.app : (own_folder() / install::kAppExecutable).string();
    const auto entry = autostart_entry(app);
    if (!entry) return;
    // Whoever starts the installed app chooses its environment: it writes
    // there as the person (files_as_person), never into a folder only the
    // app's group may change.
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) return;
    // Failing to be started at login costs the person a click later, and
    // nothing else; it doesn't stop setup.
    (void)install::write_durably(*folder / "brevant.desktop", crypto::view(*entry), 0644);
}

std::filesystem::path setup_socket() {
    for (const auto& socket : install::Paths{}.sockets)
        if (socket.name == "Setup") return socket.path;
    return {};
}

bool setup_socket_present(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

void wait_for_background(BackgroundWait wait, std::int64_t minted,
                         std::move_only_function<void(std::optional<SetupFlow::Failed>)> done) {
    struct State {
        BackgroundWait wait;
        std::int64_t minted;
        std::move_only_function<void(std::optional<SetupFlow::Failed>)> done;
        // When a status other than "waiting for approval" was first seen.
        std::optional<std::int64_t> allowed_at;

        static void next(std::shared_ptr<State> self) {
            auto& loop = self->wait.loop;
            loop.after(std::chrono::seconds(1), [self = std::move(self)]() mutable { round(std::move(self)); });
        }

        static void round(std::shared_ptr<State> self) {
            auto& w = self->wait;
            if (!w.still_waiting()) return;
            if (w.socket_present()) return self->done(std::nullopt);
            const auto now = w.now();
            if (now - self->minted > kBackgroundLimitMs)
                return self->done(SetupFlow::Failed{SetupFailure::of(SetupFailure::Kind::expired), SetupFlow::installStep});
            if (w.login_items.helper_status() != kServiceRequiresApproval && !self->allowed_at)
                self->allowed_at = now;
            // Once the service was let run, its socket has this long to
            // appear, even if the status goes back to waiting.
            if (self->allowed_at && now - *self->allowed_at > kStartLimitMs)
                return self->done(SetupFlow::Failed{SetupFailure::of(SetupFailure::Kind::helperDidntStart, kStillNotStarted),
                                                    SetupFlow::installStep});
            next(std::move(self));
        }
    };
    State::next(std::make_shared<State>(State{std::move(wait), minted, std::move(done), std::nullopt}));
}

}  // namespace brevant_app::setup
