#pragma once

#include <cstdint>

#include "relvo_mac/io/error.hpp"

namespace relvo_mac::caller {

// The effective user id the peer of a connected Unix socket ran as when it
// connected, from the kernel (SO_PEERCRED), never from anything it sent.
io::Result<std::uint32_t> uid(int connection);

}  // namespace relvo_mac::caller
