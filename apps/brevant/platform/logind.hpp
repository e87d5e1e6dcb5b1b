// The person's display session as systemd-logind tells it, on the system
// bus: the one place the app learns whether the person is at the screen
// (presence) and whether a display is the person's (start-up).
//
// The display session is the user's `Display` session when it is graphical
// (x11, wayland, mir) and local, or else the process's own session when it
// is graphical, local and active. Nothing else counts: an ssh session is
// never the person's screen, and a session that can't be read is not seen
// open.
#pragma once

#include <sys/types.h>

#include <QString>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/system_bus.hpp"

namespace brevant::logind {

inline constexpr const char* kManagerPath = "/org/freedesktop/login1";
inline constexpr const char* kManager = "org.freedesktop.login1.Manager";
inline constexpr const char* kSession = "org.freedesktop.login1.Session";
inline constexpr const char* kUser = "org.freedesktop.login1.User";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// The start-up check's whole time on the bus: connecting and every
// question. A bus that doesn't answer within it can't say.
inline constexpr std::chrono::milliseconds kStartLimit{500};
// The least the start-up check's connect to the X server waits for room in
// its queue, whatever the bus left of kStartLimit.
inline constexpr std::chrono::seconds kConnectAtLeast{5};

// A session's state, read in one round trip.
struct Session {
    QString path;
    QString type;     // "x11", "wayland", "mir", "tty", ...
    QString display;  // the X display an x11 session serves
    bool remote = true;
    bool active = false;
    bool locked = true;
    bool idle = false;
    std::optional<std::uint64_t> idle_since_us;  // CLOCK_MONOTONIC
};

enum class ReadError {
    gone,        // logind doesn't know the session (any more)
    unreadable,  // no answer, no logind, or an answer lacking what counts
};

// Each answered by `until`, or unreadable.
//
// The session at `path`. Every property that decides is required.
std::expected<Session, ReadError> read_session(Bus& bus, const QString& path, Clock::time_point until);

// The path of the session of `pid`; empty when it is in none.
std::expected<QString, ReadError> session_of(Bus& bus, pid_t pid, Clock::time_point until);

// The person's display session (above), read; none when the user has
// none. `own` (this process) is the fallback when the user's Display is
// none of the person's screens.
std::expected<std::optional<Session>, ReadError> display_session(Bus& bus, uid_t uid, pid_t own,
                                                                 Clock::time_point until);

// The process serving the X display `display` (as DISPLAY names it) on
// this machine by its path, /tmp/.X11-unix/X<n>; none for any other
// display, when nothing serves it there, or when its server takes no
// connection by `until` (one that accepts nothing fills its queue, and a
// connect then waits for room).
std::optional<pid_t> display_server(const std::string& display, Clock::time_point until);

// What the app says when a display isn't the person's.
inline constexpr const char* kNotYourDisplay =
    "This display isn't your desktop's: Brevant starts only on the display you're logged in at.";

// What the app says when logind can't be asked: there is no system bus or
// logind on it (a machine without systemd-logind, a container), or it
// doesn't answer.
inline constexpr const char* kNoLogind =
    "Brevant can't ask the system which display is yours, so it doesn't start here: it needs systemd-logind "
    "and a graphical session you logged in to (through a display manager such as GDM or LightDM).";

// Why the X display `display` (as DISPLAY names it) isn't the person's:
// the user's Display session must be an x11 session serving it, or a
// wayland (or mir) session whose X server for it runs inside the session.
// None when it is the person's; `server` then holds the process that
// serves the display by its path, /tmp/.X11-unix/X<n> (on a wayland
// session the one found inside the session; on an x11 session by the same
// rule, none when nothing serves it there): the X connection the app makes
// must reach that process (x_peer.hpp). Asked within kStartLimit.
std::optional<std::string> foreign_display(Bus& bus, uid_t uid, const std::string& display,
                                           std::optional<pid_t>* server = nullptr);

}  // namespace brevant::logind
