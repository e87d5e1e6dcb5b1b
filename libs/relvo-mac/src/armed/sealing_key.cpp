#include "relvo_mac/armed/sealing_key.hpp"

namespace relvo_mac::armed {

io::Result<SealingKey> SealingKey::from_x963(crypto::ByteView bytes) {
    const auto refuse = [] { return io::fail(io::Error::invalid_data("not an arming key")); };
    // The point decoder also takes compressed keys; the app sends only the
    // uncompressed form, and the id is defined over exactly those 65 bytes.
    if (bytes.size() != crypto::p256::kUncompressedSize || bytes[0] != 0x04) return refuse();
    auto point = crypto::p256::PublicKey::from_sec1(bytes);
    if (!point) return refuse();
    return SealingKey(crypto::sha256(bytes), std::move(*point));
}

}  // namespace relvo_mac::armed
