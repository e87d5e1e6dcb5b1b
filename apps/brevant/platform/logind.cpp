#include "platform/logind.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace brevant::logind {
namespace {

constexpr std::string_view kSessionPrefix = "/org/freedesktop/login1/session/";
// What logind (or the bus) answers for an object that isn't there.
constexpr std::array<std::string_view, 3> kGone{"org.freedesktop.DBus.Error.UnknownObject",
                                                "org.freedesktop.DBus.Error.UnknownMethod",
                                                "org.freedesktop.login1.NoSuchSession"};
// The answer to GetSessionByPID for a process in no session.
constexpr std::string_view kNoSession = "org.freedesktop.login1.NoSessionForPID";
// The answers to GetUser for a user with no session at all.
constexpr std::array<std::string_view, 2> kNoUser{"org.freedesktop.login1.NoSuchUser",
                                                  "org.freedesktop.login1.NoUserForUID"};
const std::array<QString, 3> kGraphical{QStringLiteral("x11"), QStringLiteral("wayland"), QStringLiteral("mir")};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool graphical(const QString& type) { return std::find(kGraphical.begin(), kGraphical.end(), type) != kGraphical.end(); }

ReadError error_of(const CallError& error) { return one_of(kGone, error.name) ? ReadError::gone : ReadError::unreadable; }

// The object path a reply carries alone ("o"); none for any other reply.
std::optional<QString> path_of(sd_bus_message* reply) {
    const char* path = nullptr;
    if (sd_bus_message_read(reply, "o", &path) <= 0 || path == nullptr) return std::nullopt;
    return QString::fromUtf8(path);
}

// A session's properties, as GetAll gives them (a{sv}). A property of
// another type than logind's counts as missing.
struct Properties {
    std::optional<QString> type, display;
    std::optional<bool> remote, active, locked, idle;
    std::optional<std::uint64_t> idle_since_us;
};

std::optional<Properties> properties_of(sd_bus_message* reply) {
    Properties read;
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") <= 0) return std::nullopt;
    for (;;) {
        const int entry = sd_bus_message_enter_container(reply, 'e', "sv");
        if (entry < 0) return std::nullopt;
        if (entry == 0) break;
        const char* name = nullptr;
        const char* contents = nullptr;
        if (sd_bus_message_read(reply, "s", &name) <= 0 || sd_bus_message_peek_type(reply, nullptr, &contents) <= 0)
            return std::nullopt;
        const std::string_view property(name), type(contents != nullptr ? contents : "");
        const auto text = [&](std::optional<QString>& into) {
            const char* value = nullptr;
            if (sd_bus_message_read(reply, "v", "s", &value) <= 0) return false;
            into = QString::fromUtf8(value);
            return true;
        };
        const auto flag = [&](std::optional<bool>& into) {
            int value = 0;
            if (sd_bus_message_read(reply, "v", "b", &value) <= 0) return false;
            into = value != 0;
            return true;
        };
        bool ok = true;
        if (property == "Type" && type == "s") ok = text(read.type);
        else if (property == "Display" && type == "s") ok = text(read.display);
        else if (property == "Remote" && type == "b") ok = flag(read.remote);
        else if (property == "Active" && type == "b") ok = flag(read.active);
        else if (property == "LockedHint" && type == "b") ok = flag(read.locked);
        else if (property == "IdleHint" && type == "b") ok = flag(read.idle);
        else if (property == "IdleSinceHintMonotonic" && type == "t") {
            std::uint64_t value = 0;
            ok = sd_bus_message_read(reply, "v", "t", &value) > 0;
            read.idle_since_us = value;
        } else {
            ok = sd_bus_message_skip(reply, "v") >= 0;
        }
        if (!ok || sd_bus_message_exit_container(reply) < 0) return std::nullopt;
    }
    if (sd_bus_message_exit_container(reply) < 0) return std::nullopt;
    return read;
}

// The display number of DISPLAY, for a display on this machine's own
// socket: ":N", ":N.S", "unix:N", "unix:N.S". None for any other (a host's
// display, over TCP, is no local screen).
std::optional<QString> display_number(QString display) {
    if (display.startsWith(QLatin1String("unix:"))) display.remove(0, 4);
    if (!display.startsWith(QLatin1Char(':'))) return std::nullopt;
    display.remove(0, 1);
    if (const auto dot = display.indexOf(QLatin1Char('.')); dot >= 0) display.truncate(dot);
    if (display.isEmpty()) return std::nullopt;
    for (const QChar c : display)
        if (!c.isDigit()) return std::nullopt;
    return display;
}

// The process serving X display N on its socket; none when nothing does,
// or when it takes no connection by `until`.
std::optional<pid_t> x_server(const QString& number, Clock::time_point until) {
    const std::string path = "/tmp/.X11-unix/X" + number.toStdString();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A Unix socket's connect waits for room in the server's queue, as long
    // as the socket's send time-out allows: what is left of the deadline,
    // and never less than kConnectAtLeast. (It can't be polled for: without
    // waiting it fails at once.) On a loaded machine the bus may have taken
    // the whole deadline, and the person's own server, busy, then had no
    // room at once: the floor keeps that from refusing the person's screen,
    // and still bounds a server that takes no connection.
    const auto left = std::max(std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()),
                               std::chrono::duration_cast<std::chrono::microseconds>(kConnectAtLeast));
    const bool wait = left.count() > 0;
    const timeval limit{static_cast<time_t>(wait ? left.count() / 1'000'000 : 0),
                        static_cast<suseconds_t>(wait ? left.count() % 1'000'000 : 0)};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return std::nullopt;
    std::optional<pid_t> pid;
    ucred peer{};
    socklen_t size = sizeof peer;
    if ((!wait || ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0) &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0)
        pid = peer.pid;
    ::close(fd);
    return pid;
}

}  // namespace

std::expected<Session, ReadError> read_session(Bus& bus, const QString& path, Clock::time_point until) {
    const auto object = path.toUtf8();
    auto call = bus.method(object.constData(), kProperties, "GetAll");
    if (!call || sd_bus_message_append(call.get(), "s", kSession) < 0) return std::unexpected(ReadError::unreadable);
    const auto reply = bus.call(std::move(call), until);
    if (!reply) return std::unexpected(error_of(reply.error()));
    const auto all = properties_of(reply->get());
    if (!all || !all->type || !all->remote || !all->active || !all->locked)
        return std::unexpected(ReadError::unreadable);
    return Session{path,           *all->type,    all->display.value_or(QString()), *all->remote, *all->active,
                   *all->locked, all->idle.value_or(false), all->idle_since_us};
}

std::expected<QString, ReadError> session_of(Bus& bus, pid_t pid, Clock::time_point until) {
    auto call = bus.method(kManagerPath, kManager, "GetSessionByPID");
    if (!call || sd_bus_message_append(call.get(), "u", static_cast<std::uint32_t>(pid)) < 0)
        return std::unexpected(ReadError::unreadable);
    const auto reply = bus.call(std::move(call), until);
    if (!reply) {
        if (reply.error().name == kNoSession) return QString();
        return std::unexpected(ReadError::unreadable);
    }
    const auto path = path_of(reply->get());
    if (!path) return std::unexpected(ReadError::unreadable);
    return *path;
}

std::expected<std::optional<Session>, ReadError> display_session(Bus& bus, uid_t uid, pid_t own,
                                                                 Clock::time_point until) {
    auto user = bus.method(kManagerPath, kManager, "GetUser");
    if (!user || sd_bus_message_append(user.get(), "u", static_cast<std::uint32_t>(uid)) < 0)
        return std::unexpected(ReadError::unreadable);
    const auto user_reply = bus.call(std::move(user), until);
    if (!user_reply) {
        // A user with no session at all is one logind doesn't know.
        if (one_of(kNoUser, user_reply.error().name)) return std::nullopt;
        return std::unexpected(ReadError::unreadable);
    }
    const auto user_path = path_of(user_reply->get());
    if (!user_path) return std::unexpected(ReadError::unreadable);
    const auto user_object = user_path->toUtf8();
    auto get = bus.method(user_object.constData(), kProperties, "Get");
    if (!get || sd_bus_message_append(get.get(), "ss", kUser, "Display") < 0)
        return std::unexpected(ReadError::unreadable);
    const auto display = bus.call(std::move(get), until);
    if (!display) return std::unexpected(ReadError::unreadable);
    // "(so)": an id and an object path.
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(display->get(), "v", "(so)", &id, &path) <= 0) return std::unexpected(ReadError::unreadable);
    const std::string_view named_id(id), named_path(path);
    // "/" with an empty id when the user has no display session. With no
    // graphical session logind names a text one, even one over ssh: no
    // screen of the person's.
    if (!named_id.empty() && named_path.starts_with(kSessionPrefix)) {
        auto session = read_session(bus, QString::fromUtf8(path), until);
        if (!session) return std::unexpected(session.error());
        if (graphical(session->type) && !session->remote) return std::optional(std::move(*session));
    }
    // None: this process's own session, when it is a screen in front of the
    // person.
    const auto own_path = session_of(bus, own, until);
    if (!own_path) return std::unexpected(own_path.error());
    if (own_path->isEmpty()) return std::nullopt;
    auto session = read_session(bus, *own_path, until);
    if (!session) return std::unexpected(session.error());
    if (!graphical(session->type) || session->remote || !session->active) return std::nullopt;
    return std::optional(std::move(*session));
}

std::optional<pid_t> display_server(const std::string& display, Clock::time_point until) {
    const auto number = display_number(QString::fromStdString(display));
    return number ? x_server(*number, until) : std::nullopt;
}

std::optional<std::string> foreign_display(Bus& bus, uid_t uid, const std::string& display,
                                           std::optional<pid_t>* server) {
    const auto until = Clock::now() + kStartLimit;
    if (!bus.connect(until)) return kNoLogind;
    const auto session = display_session(bus, uid, ::getpid(), until);
    if (!session) return kNoLogind;
    if (!*session) return "You have no desktop session open: Brevant starts only on the display you're logged in at.";
    const auto number = display_number(QString::fromStdString(display));
    const auto wrong = kNotYourDisplay;
    if (!number) return wrong;
    const auto& own = **session;
    if (own.type == QLatin1String("x11")) {
        const auto served = display_number(own.display);
        if (!served || *served != *number) return wrong;
        if (server != nullptr) *server = x_server(*number, until);
        return std::nullopt;
    }
    // A wayland desktop serves X through its own X server, started inside
    // the session.
    const auto found = x_server(*number, until);
    if (!found) return wrong;
    const auto server_session = session_of(bus, *found, until);
    if (!server_session) return kNoLogind;
    if (*server_session != own.path) return wrong;
    if (server != nullptr) *server = found;
    return std::nullopt;
}

}  // namespace brevant::logind
