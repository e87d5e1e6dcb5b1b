// Whether the helper's service may run and does, the app's own start at
// login, and the wait until the helper's setup socket appears.
//
// Nothing on this system asks the person to allow a background service:
// the helper's unit is enabled by its installer, or it isn't, and the
// pages that would open a settings pane show the command that starts it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "brevant_app/loop/loop.hpp"
#include "brevant_app/setup/flow.hpp"

namespace brevant_app::setup {

// The helper's service status, numbered as the app's login-items status:
// enabled, there but not enabled, waiting for the person's approval (which
// never happens here), missing.
enum HelperServiceStatus : int {
    kServiceEnabled = 1,
    kServiceNotEnabled = 0,
    kServiceRequiresApproval = 2,
    kServiceNotFound = 3,
};

class LoginItems {
public:
    virtual ~LoginItems() = default;
    // The helper's service status (above).
    virtual int helper_status() = 0;
    // Has the app start when the person logs in; failures are ignored.
    virtual void register_app() = 0;

    // There is no settings pane to open: false, and the page shows
    // start_command() instead.
    virtual bool open_settings() { return false; }
    // The one command that starts the helper's service.
    static std::string start_command();
};

// The system's: systemctl for the helper's unit, an XDG autostart entry for
// the app.
class SystemLoginItems final : public LoginItems {
public:
    struct Places {
        std::string systemctl = "/usr/bin/systemctl";
        // Present while systemd runs the machine.
        std::filesystem::path systemd_running = "/run/systemd/system";
        // The folder of the helper's unit file.
        std::filesystem::path units;
        // The autostart folder; none: $XDG_CONFIG_HOME/autostart, else
        // ~/.config/autostart.
        std::optional<std::filesystem::path> autostart;
        // The app to start; none: the `brevant` beside the running program.
        std::optional<std::string> app;
    };

    SystemLoginItems();
    explicit SystemLoginItems(Places places) : places_(std::move(places)) {}

    int helper_status() override;
    void register_app() override;

private:
    Places places_;
};

// The autostart entry that starts `app`; none when the path can't be
// written into one (it holds a line break).
std::optional<std::string> autostart_entry(std::string_view app);

// The helper's setup socket, where its service manager holds it.
std::filesystem::path setup_socket();
// Whether the helper's setup socket is there (`stat`, following links).
bool setup_socket_present(const std::filesystem::path& path = setup_socket());

// The wait, after an install whose helper isn't running yet, until the
// helper's setup socket appears: a round each second on `loop`, for as
// long as `still_waiting` holds.
struct BackgroundWait {
    loop::Loop& loop;
    LoginItems& login_items;
    // The app's clock, in milliseconds, as the token's `minted` was read.
    std::function<std::int64_t()> now;
    std::function<bool()> socket_present;
    std::function<bool()> still_waiting;
};

// How long the token lasts for this wait, and how long a service that was
// let run may take to appear.
inline constexpr std::int64_t kBackgroundLimitMs = 570'000;
inline constexpr std::int64_t kStartLimitMs = 20'000;
inline constexpr char kStillNotStarted[] = "Allowed in Login Items, but the helper still hasn't started.";

// Starts the wait for a token minted at `minted`. `done` is called once, on
// the loop, unless `still_waiting` turned false first: with nothing when
// the socket appeared, else with the failure (step 1) that ends the
// attempt.
void wait_for_background(BackgroundWait wait, std::int64_t minted,
                         std::move_only_function<void(std::optional<SetupFlow::Failed>)> done);

}  // namespace brevant_app::setup
