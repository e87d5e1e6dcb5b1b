#include "relvo_mac/caller/uid.hpp"

#include <sys/socket.h>

namespace relvo_mac::caller {

io::Result<std::uint32_t> uid(int connection) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return io::fail_errno();
    return static_cast<std::uint32_t>(cred.uid);
}

}  // namespace relvo_mac::caller
