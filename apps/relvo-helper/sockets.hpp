// Where the helper's listening sockets come from: the service manager, or
// paths the helper binds itself.
#pragma once

#include <cstdint>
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
// held in the returned descriptor), and a folder that is locked already
// is the error kAlreadyRunning. The lock is the one rule for a single
// helper; a socket path that something answers on says nothing about
// which program that is (`bind` below refuses it by what it is).
relvo_mac::io::Result<relvo_mac::io::OwnedFd> refuse_a_second_helper(const std::string& state);

// A Unix stream listener at `path`, a stale socket or file there before
// removed, that only the owner's programs may connect to: the node is the
// owner's, of mode 0600, from the moment it is made on. It is made with
// no access for anyone but this process's user and, when the owner is
// another user, given to the owner before it listens, so that no other
// user can connect at any point; root, which passes any mode, is the one
// owner the node isn't given to. Giving it away takes root's right to
// change owners: call it before the helper gives up its privileges, and
// before any thread starts (the process's file-creation mask is changed
// while binding). Other users' connections are refused by the kernel
// (EACCES) and never reach the helper, which still checks every peer's
// uid. No ACL or other extended attribute is used, so any file system
// that holds sockets will do. A folder that a user other than root and
// this process's may write is refused ("the socket folder {} is writable
// by others"); a socket there that answers a connection, whatever program
// serves it, is left alone and refused ("a socket at {} already answers
// connections").
relvo_mac::io::Result<relvo_mac::io::OwnedFd> bind(const std::string& path, std::uint32_t owner);

}  // namespace relvo_helper
