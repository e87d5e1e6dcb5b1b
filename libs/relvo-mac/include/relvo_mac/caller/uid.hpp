#pragma once

#include <cstdint>

#include "relvo_mac/io/error.hpp"

namespace relvo_mac::caller {

// The effective user id the peer of a connected Unix socket ran as when it
// connected, from the kernel (SO_PEERCRED), never from anything it sent.
io::Result<std::uint32_t> uid(int connection);

// The peer's process id and effective user and group ids, as they were
// when it connected: whatever that process runs or becomes later, these
// stay.
struct Ids {
    std::int32_t pid;
    std::uint32_t uid;
    std::uint32_t gid;
};
io::Result<Ids> ids(int connection);

}  // namespace relvo_mac::caller
