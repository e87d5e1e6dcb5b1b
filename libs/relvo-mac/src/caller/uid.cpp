/*
 * Reads the process, user and group ids of a socket's peer from the kernel; the uid lookup passes
 * a failure of that read through.
 */
#include "relvo_mac/caller/uid.hpp"

#include <sys/socket.h>

namespace relvo_mac::caller {

io::Result<Ids> ids(int connection) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return io::fail_errno();
    return Ids{cred.pid, cred.uid, cred.gid};
}

io::Result<std::uint32_t> uid(int connection) {
    auto got = ids(connection);
    if (!got) return io::fail(got.error());
    return got->uid;
}

}  // namespace relvo_mac::caller
