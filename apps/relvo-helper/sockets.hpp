// Where the helper's listening sockets come from: the service manager, or
// paths the helper binds itself.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relvo_mac/io/error.hpp"
#include "relvo_mac/io/fd.hpp"

namespace relvo_helper {

// The sockets the service manager handed over, by name. On this system
// that is systemd's socket activation: LISTEN_PID names this process,
// LISTEN_FDS counts descriptors from 3 on, LISTEN_FDNAMES names them with
// colons between. The variables are read once and removed, so that no
// program the helper starts sees them.
struct ActivatedSockets {
    std::vector<std::pair<std::string, int>> named;
};
ActivatedSockets take_activated_sockets();

// The one socket of that name; "launchd gave the helper no single socket"
// for none or more than one. The descriptor is made close-on-exec so that
// the programs the helper starts never hold it.
relvo_mac::io::Result<relvo_mac::io::OwnedFd> launchd_listener(const ActivatedSockets& sockets,
                                                               std::string_view name);

// A Unix stream listener at `path`, whatever was there before removed, with
// mode 0666: any local program may connect, and the helper decides whom it
// answers by the peer's user id. A folder that a user other than root and
// this process's may write is refused ("the socket folder {} is writable by
// others").
relvo_mac::io::Result<relvo_mac::io::OwnedFd> bind(const std::string& path);

}  // namespace relvo_helper
