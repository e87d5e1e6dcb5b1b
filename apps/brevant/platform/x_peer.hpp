// Whether the app's X connections reach the X server its display check
// accepted. libxcb connects to a display's abstract socket first and to
// its path only when that fails; any program of the person's may bind the
// abstract name where the real server doesn't listen, and would then take
// the app's connection. The kernel records at `listen` which process
// serves the socket a connection reached: that must be the accepted one,
// for Qt's connection and for every connection the app makes after it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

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

// The display the app draws on and the process the check accepted as its
// server. The app's start-up records it once the check passed; without
// that (a copy that checks nothing), it is the display Qt connected to and
// the process serving Qt's connection. On the main thread; none without
// either.
struct XDisplay {
    std::string name;
    pid_t server = 0;
};
void accept_x_display(XDisplay display);
std::optional<XDisplay> accepted_x_display();

// A new connection to `display`, kept only when it reaches its server: null
// when it can't be made or another process serves it. `screen` takes the
// screen the display names.
xcb_connection_t* connect_x(const XDisplay& display, int* screen);

}  // namespace brevant::platform
