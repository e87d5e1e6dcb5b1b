// The pairing errors and the frame check that the join's source files share.
#pragma once

#include <cstdint>

#include "crypto/bytes.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/join/join.hpp"

namespace relvo_core::join::internal {

inline Error out_of_order() {
    return Error::pairing("a setup message out of order");
}

inline Error no_channel_yet() {
    return Error::pairing("no setup channel yet");
}

// Whether a setup frame is a join frame of this kind.
inline bool starts(crypto::ByteView bytes, JoinFrameKind kind) {
    return bytes.size() >= 2 && bytes[0] == kJoinTag && bytes[1] == static_cast<std::uint8_t>(kind);
}

}  // namespace relvo_core::join::internal
