/*
 * Finds the process id behind a connected Unix socket and compares it with an expected one. Both
 * checks on X connections take the same path: the connection's descriptor, then the kernel's peer
 * credentials. A step that fails gives none, which matches no server.
 */
#include "platform/x_peer.hpp"

#include <sys/socket.h>
#include <xcb/xcb.h>

#include <QGuiApplication>

namespace brevant::platform {

namespace {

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

// `server` is tested first because two empty optionals compare equal: a broken connection and no
// accepted server would otherwise count as a match.
bool served_by(xcb_connection_t* connection, std::optional<pid_t> server) {
    return server && socket_peer_of(connection) == server;
}

bool x_connection_served_by(std::optional<pid_t> server) { return served_by(qt_connection(), server); }

}  // namespace brevant::platform
