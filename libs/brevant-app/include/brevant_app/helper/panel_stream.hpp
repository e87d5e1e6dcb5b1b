// The panel socket's byte stream cut into messages: each a 4-byte
// big-endian length and that many bytes of one helper frame. A length of 0
// is a message without a frame. A length above the helper's largest
// message leaves the rest of the stream unreadable, so it ends the
// connection.
#pragma once

#include <cstddef>

#include "brevant_app/helper/panel_connection.hpp"
#include "crypto/bytes.hpp"
#include "relvo_mac/xpc/connection.hpp"

namespace brevant_app::helper {

class PanelStream {
public:
    // The largest message the helper writes.
    static constexpr std::size_t kMaxMessage = relvo_mac::xpc::kMaxMessage;

    // Takes bytes as they come and hands each whole message to `events`;
    // after a length that is too large, one invalidated event and nothing
    // more, ever.
    void feed(crypto::ByteView bytes, const PanelTransport::Events& events);
    bool ended() const noexcept { return ended_; }

private:
    crypto::Bytes buffer_;
    std::size_t start_ = 0;
    bool ended_ = false;
};

}  // namespace brevant_app::helper
