#include "platform/x_peer.hpp"

#include <sys/socket.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <cstdlib>

namespace brevant::platform {

namespace {

std::optional<XDisplay>& accepted() {
    static std::optional<XDisplay> display;
    return display;
}

xcb_connection_t* qt_connection() {
    const auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

std::optional<pid_t> socket_peer_of(xcb_connection_t* connection) {
    if (connection == nullptr || xcb_connection_has_error(connection) != 0) return std::nullopt;
    return socket_peer(xcb_get_file_descriptor(connection));
}

}  // namespace

std::optional<pid_t> socket_peer(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.ss_family != AF_UNIX)
        return std::nullopt;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer || peer.pid <= 0)
        return std::nullopt;
    return peer.pid;
}

bool served_by(xcb_connection_t* connection, std::optional<pid_t> server) {
    return server && socket_peer_of(connection) == server;
}

bool x_connection_served_by(std::optional<pid_t> server) { return served_by(qt_connection(), server); }

void accept_x_display(XDisplay display) { accepted() = std::move(display); }

std::optional<XDisplay> accepted_x_display() {
    if (accepted()) return accepted();
    // Qt connects to the display DISPLAY names: the app gives it no other.
    // Asked afresh each time: tests make one application after another.
    const auto server = socket_peer_of(qt_connection());
    if (!server) return std::nullopt;
    const char* name = std::getenv("DISPLAY");
    return XDisplay{name != nullptr ? name : "", *server};
}

xcb_connection_t* connect_x(const XDisplay& display, int* screen) {
    xcb_connection_t* connection = xcb_connect(display.name.empty() ? nullptr : display.name.c_str(), screen);
    if (served_by(connection, display.server)) return connection;
    xcb_disconnect(connection);
    return nullptr;
}

}  // namespace brevant::platform
