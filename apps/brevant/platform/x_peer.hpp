// Whether the app's X connection reaches the X server its display check
// accepted. libxcb connects to a display's abstract socket first and to
// its path only when that fails; any program of the person's may bind the
// abstract name where the real server doesn't listen, and would then take
// the app's connection. The kernel records at `listen` which process
// serves the socket the connection reached: that must be the accepted one.
#pragma once

#include <sys/types.h>

#include <optional>

namespace brevant::platform {

// The process serving the other end of the connected Unix socket `fd`, as
// the kernel recorded it; none for any other socket.
std::optional<pid_t> socket_peer(int fd);

// Whether Qt's own X connection is served by `server`. False without one
// (another platform) or when `server` is none.
bool x_connection_served_by(std::optional<pid_t> server);

}  // namespace brevant::platform
