#include "platform/x_peer.hpp"

#include <sys/socket.h>
#include <xcb/xcb.h>

#include <QGuiApplication>

namespace brevant::platform {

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

bool x_connection_served_by(std::optional<pid_t> server) {
    if (!server) return false;
    const auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    if (connection == nullptr || xcb_connection_has_error(connection) != 0) return false;
    return socket_peer(xcb_get_file_descriptor(connection)) == server;
}

}  // namespace brevant::platform
