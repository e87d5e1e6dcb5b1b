#include "platform/logind.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QStringList>
#include <QVariantMap>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace brevant::logind {
namespace {

const QString kSessionPrefix = QStringLiteral("/org/freedesktop/login1/session/");
// What logind (or the bus) answers for an object that isn't there.
const QStringList kGone{QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
                        QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                        QStringLiteral("org.freedesktop.login1.NoSuchSession")};
// The answers to GetSessionByPID for a process in no session.
const QStringList kNoSession{QStringLiteral("org.freedesktop.login1.NoSessionForPID")};
// logind answers at once; a bus that doesn't must not hold the app up.
constexpr int kCallTimeoutMs = 1000;
const QStringList kGraphical{QStringLiteral("x11"), QStringLiteral("wayland"), QStringLiteral("mir")};

std::atomic<int> buses{0};

ReadError error_of(const QDBusError& error) {
    return kGone.contains(error.name()) ? ReadError::gone : ReadError::unreadable;
}

template <class T>
std::optional<T> typed(const QVariantMap& all, const char* name) {
    const auto value = all.value(QString::fromLatin1(name));
    if (value.metaType() != QMetaType::fromType<T>()) return std::nullopt;
    return value.value<T>();
}

// "(so)": an id and an object path.
std::optional<std::pair<QString, QString>> id_and_path(const QVariant& value) {
    if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
    const auto argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("(so)")) return std::nullopt;
    QString id;
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> id >> path;
    argument.endStructure();
    return std::pair{id, path.path()};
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

// The process serving X display N on its socket; none when nothing does.
std::optional<pid_t> x_server(const QString& number) {
    const std::string path = "/tmp/.X11-unix/X" + number.toStdString();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<pid_t> pid;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0)
        pid = peer.pid;
    ::close(fd);
    return pid;
}

std::int64_t monotonic_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Whether the system bus answers the first words of a connection (the
// authentication libdbus starts with) within `limit_ms`. The bus is found
// as libdbus finds it: its variable, which the C library hides from a
// set-group-id process as libdbus's own lookup does, or the standard
// socket. An address this can't follow (not a unix socket) is left to
// libdbus.
bool bus_answers(int limit_ms) {
    const char* named = ::secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::string_view address = named != nullptr ? named : "unix:path=/var/run/dbus/system_bus_socket";
    address = address.substr(0, address.find(';'));
    if (!address.starts_with("unix:")) return true;
    address.remove_prefix(5);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    socklen_t size = 0;
    bool found = false;
    while (!address.empty() && !found) {
        const auto entry = address.substr(0, address.find(','));
        address.remove_prefix(std::min(address.size(), entry.size() + 1));
        const bool path = entry.starts_with("path=");
        const bool abstract = entry.starts_with("abstract=");
        if (!path && !abstract) continue;
        const auto value = entry.substr(path ? 5 : 9);
        // A value with escapes is left to libdbus.
        if (value.find('%') != std::string_view::npos || value.size() + 2 > sizeof to.sun_path) return true;
        const std::size_t at = abstract ? 1 : 0;
        std::memcpy(to.sun_path + at, value.data(), value.size());
        size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + value.size() + (abstract ? 0 : 1));
        found = true;
    }
    if (!found) return true;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const auto until = monotonic_ms() + limit_ms;
    const auto wait = [&](short events) {
        for (;;) {
            const auto left = until - monotonic_ms();
            if (left <= 0) return false;
            pollfd p{fd, events, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            return n > 0 && (p.revents & events) != 0;
        }
    };
    bool answered = false;
    // A full backlog (EAGAIN) is a bus not taking connections now.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), size) == 0) {
        // The credentials byte, then an authentication libdbus would send.
        std::string hello(1, '\0');
        hello += "AUTH EXTERNAL ";
        for (const char c : std::to_string(::geteuid())) {
            static constexpr char kHex[] = "0123456789abcdef";
            hello += kHex[(c >> 4) & 0xf];
            hello += kHex[c & 0xf];
        }
        hello += "\r\n";
        if (wait(POLLOUT) && ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size()) &&
            wait(POLLIN)) {
            char reply[64];
            answered = ::recv(fd, reply, sizeof reply, 0) > 0;
        }
    }
    ::close(fd);
    return answered;
}

}  // namespace

Bus::Bus() : name_(QStringLiteral("brevant-logind-%1").arg(++buses)) {}

Bus::~Bus() { QDBusConnection::disconnectFromBus(name_); }

std::optional<QDBusConnection> Bus::connection() {
    {
        QDBusConnection current(name_);
        if (current.isConnected()) return current;
    }
    // Lost or never made: made anew, under a name of its own (Qt keeps a
    // failed connection under its name). As the system bus by its type,
    // never by an address: libdbus then closes a connection the bus
    // refused before letting it go.
    QDBusConnection::disconnectFromBus(name_);
    name_ = QStringLiteral("brevant-logind-%1").arg(++buses);
    if (!bus_answers(kHelloLimitMs)) return std::nullopt;
    auto made = QDBusConnection::connectToBus(QDBusConnection::SystemBus, name_);
    if (!made.isConnected()) return std::nullopt;
    ++made_;
    return made;
}

std::expected<Session, ReadError> read_session(QDBusConnection& bus, const QString& path) {
    auto call = QDBusMessage::createMethodCall(kService, path, kProperties, QStringLiteral("GetAll"));
    call << kSession;
    const QDBusReply<QVariantMap> reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (!reply.isValid()) return std::unexpected(error_of(reply.error()));
    const auto& all = reply.value();
    const auto type = typed<QString>(all, "Type");
    const auto remote = typed<bool>(all, "Remote");
    const auto active = typed<bool>(all, "Active");
    const auto locked = typed<bool>(all, "LockedHint");
    if (!type || !remote || !active || !locked) return std::unexpected(ReadError::unreadable);
    Session session{path, *type, typed<QString>(all, "Display").value_or(QString()), *remote, *active, *locked,
                    typed<bool>(all, "IdleHint").value_or(false), std::nullopt};
    if (const auto since = typed<qulonglong>(all, "IdleSinceHintMonotonic")) session.idle_since_us = *since;
    return session;
}

std::expected<QString, ReadError> session_of(QDBusConnection& bus, pid_t pid) {
    auto call = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("GetSessionByPID"));
    call << static_cast<uint>(pid);
    const QDBusReply<QDBusObjectPath> reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.isValid()) return reply.value().path();
    if (kNoSession.contains(reply.error().name())) return QString();
    return std::unexpected(ReadError::unreadable);
}

std::expected<std::optional<Session>, ReadError> display_session(QDBusConnection& bus, uid_t uid, pid_t own) {
    auto user = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("GetUser"));
    user << static_cast<uint>(uid);
    const QDBusReply<QDBusObjectPath> user_path = bus.call(user, QDBus::Block, kCallTimeoutMs);
    if (!user_path.isValid()) {
        // A user with no session at all is one logind doesn't know.
        const auto name = user_path.error().name();
        if (name == QLatin1String("org.freedesktop.login1.NoSuchUser") ||
            name == QLatin1String("org.freedesktop.login1.NoUserForUID"))
            return std::nullopt;
        return std::unexpected(ReadError::unreadable);
    }
    auto get = QDBusMessage::createMethodCall(kService, user_path.value().path(), kProperties, QStringLiteral("Get"));
    get << kUser << QStringLiteral("Display");
    const QDBusReply<QDBusVariant> display = bus.call(get, QDBus::Block, kCallTimeoutMs);
    if (!display.isValid()) return std::unexpected(ReadError::unreadable);
    const auto named = id_and_path(display.value().variant());
    if (!named) return std::unexpected(ReadError::unreadable);
    // "/" with an empty id when the user has no display session. With no
    // graphical session logind names a text one, even one over ssh: no
    // screen of the person's.
    if (!named->first.isEmpty() && named->second.startsWith(kSessionPrefix)) {
        auto session = read_session(bus, named->second);
        if (!session) return std::unexpected(session.error());
        if (kGraphical.contains(session->type) && !session->remote) return std::optional(std::move(*session));
    }
    // None: this process's own session, when it is a screen in front of the
    // person.
    const auto path = session_of(bus, own);
    if (!path) return std::unexpected(path.error());
    if (path->isEmpty()) return std::nullopt;
    auto session = read_session(bus, *path);
    if (!session) return std::unexpected(session.error());
    if (!kGraphical.contains(session->type) || session->remote || !session->active) return std::nullopt;
    return std::optional(std::move(*session));
}

std::optional<pid_t> display_server(const std::string& display) {
    const auto number = display_number(QString::fromStdString(display));
    return number ? x_server(*number) : std::nullopt;
}

std::optional<std::string> foreign_display(Bus& bus, uid_t uid, const std::string& display,
                                           std::optional<pid_t>* server) {
    auto connection = bus.connection();
    if (!connection) return "Brevant can't ask the system which display is yours, so it doesn't start here.";
    const auto session = display_session(*connection, uid, ::getpid());
    if (!session) return "Brevant can't ask the system which display is yours, so it doesn't start here.";
    if (!*session) return "You have no desktop session open: Brevant starts only on the display you're logged in at.";
    const auto number = display_number(QString::fromStdString(display));
    const auto wrong = kNotYourDisplay;
    if (!number) return wrong;
    const auto& own = **session;
    if (own.type == QLatin1String("x11")) {
        const auto served = display_number(own.display);
        if (!served || *served != *number) return wrong;
        if (server != nullptr) *server = x_server(*number);
        return std::nullopt;
    }
    // A wayland desktop serves X through its own X server, started inside
    // the session.
    const auto found = x_server(*number);
    if (!found) return wrong;
    const auto server_session = session_of(*connection, *found);
    if (!server_session) return "Brevant can't ask the system which display is yours, so it doesn't start here.";
    if (*server_session != own.path) return wrong;
    if (server != nullptr) *server = found;
    return std::nullopt;
}

}  // namespace brevant::logind
