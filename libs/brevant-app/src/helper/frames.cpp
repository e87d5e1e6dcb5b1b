#include "brevant_app/helper/frames.hpp"

#include "crypto/cursor.hpp"
#include "relvo_mac/frames/frames.hpp"
#include "relvo_mac/io/fd.hpp"

namespace brevant_app::helper::frames {

std::optional<crypto::Bytes> frame(std::uint8_t kind, std::span<const crypto::ByteView> parts) {
    auto body = relvo_mac::frames::body(kind, parts);
    if (!body) return std::nullopt;
    return std::move(*body);
}

std::expected<Frame, Malformed> read(crypto::ByteView data) {
    // An empty input has no kind byte, which the helper's reader refuses
    // like any part that runs past the end.
    auto parts = relvo_mac::frames::fields(data);
    if (!parts) return std::unexpected(Malformed{});
    return Frame{data[0], std::move(*parts)};
}

bool write_message(int fd, crypto::ByteView body) {
    crypto::ByteWriter length(4);
    length.u32_be(static_cast<std::uint32_t>(body.size()));
    return relvo_mac::io::write_all(fd, length.view()).has_value() && relvo_mac::io::write_all(fd, body).has_value();
}

}  // namespace brevant_app::helper::frames
