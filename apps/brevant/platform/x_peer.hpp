// Whether the app's X connections reach the X server its display check
// accepted. libxcb connects to a display's abstract socket first and to
// its path only when that fails; any program of the person's may bind the
// abstract name where the real server doesn't listen, and would then take
// the app's connection. The kernel records at `listen` which process
// serves the socket a connection reached: that must be the accepted one.
// Qt's connection is the app's only one: the input gates read the
// server's clock through it too.
#pragma once

#include <sys/types.h>

#include <optional>

struct xcb_connection_t;

namespace brevant::platform {

// The process serving the other end of the connected Unix socket `fd`, as
// the kernel recorded it; none for any other socket.
std::optional<pid_t> socket_peer(int fd);

// Whether `connection` is served by `server`. False without one, for a
// connection in error, or when `server` is none.
bool served_by(xcb_connection_t* connection, std::optional<pid_t> server);

// Whether Qt's own X connection is served by `server`. False without one
// (another platform) or when `server` is none.
bool x_connection_served_by(std::optional<pid_t> server);

}  // namespace brevant::platform
