// Where the helper's listening sockets come from: the service manager, or
// paths the helper binds itself.
#pragma once

#include <cstdint>
#include <span>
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

// The text a second helper ends with.
inline constexpr std::string_view kAlreadyRunning = "relvo-helper is already running";

// Ends a second helper before it touches anything of the first's: the
// state folder is locked for the life of the process (the lock stays
// held in the returned descriptor), and without the service manager each
// socket path that answers a connection is a helper's. Either is the
// error kAlreadyRunning. Run before the helper gives up its privileges,
// which would keep it from even looking.
relvo_mac::io::Result<relvo_mac::io::OwnedFd> refuse_a_second_helper(const std::string& state,
                                                                     std::span<const std::string* const> sockets);

// A Unix stream listener at `path`, a stale socket or file there before
// removed, that only the owner's programs may connect to: mode 0600 and,
// when the owner isn't this process's user, an ACL entry that lets the
// owner's uid read and write it. Other users' connections are refused by
// the kernel (EACCES) and never reach the helper, which still checks
// every peer's uid. A folder that a user other than root and this
// process's may write is refused ("the socket folder {} is writable by
// others").
relvo_mac::io::Result<relvo_mac::io::OwnedFd> bind(const std::string& path, std::uint32_t owner);

}  // namespace relvo_helper
