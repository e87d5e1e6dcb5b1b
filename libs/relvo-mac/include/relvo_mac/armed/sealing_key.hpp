// The app's arming public key as the helper holds it: the key every secret
// of this Mac is sealed to, named everywhere by the SHA-256 of its X9.63 form.
#pragma once

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "crypto/sha256.hpp"
#include "relvo_mac/io/error.hpp"

namespace relvo_mac::armed {

class SealingKey {
public:
    // Exactly 65 bytes: 0x04, then X and Y of a point of P-256. Anything else
    // is invalid data, "not an arming key".
    static io::Result<SealingKey> from_x963(crypto::ByteView bytes);

    // SHA-256 of the 65 bytes.
    const crypto::Digest32& id() const noexcept { return id_; }
    const crypto::p256::PublicKey& point() const noexcept { return point_; }

    // Two sealing keys are one key exactly when their ids are equal.
    bool operator==(const SealingKey& other) const noexcept { return id_ == other.id_; }

private:
    SealingKey(crypto::Digest32 id, crypto::p256::PublicKey point)
        : id_(id), point_(std::move(point)) {}

    crypto::Digest32 id_;
    crypto::p256::PublicKey point_;
};

}  // namespace relvo_mac::armed
