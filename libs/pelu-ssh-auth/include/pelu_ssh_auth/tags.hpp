// The BIP-340 tagged hashes that the relay keys sign. Other devices and the
// relay recompute every one of them, so each message layout is fixed byte for
// byte: fixed-width fields in big-endian, a variable-length field without a
// length prefix, delimited only by the fixed fields around it.
#pragma once

#include <cstdint>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/sha256.hpp"

namespace pelu_ssh_auth::tags {

// SHA-256(SHA-256(tag) ‖ SHA-256(tag) ‖ message).
crypto::Digest32 tagged_hash(std::string_view tag, crypto::ByteView message);

struct TaggedHash {
    // "pelu-relay-token-v1": context ‖ relay key ‖ time ‖ nonce.
    static crypto::Digest32 relay_token(crypto::ByteView context,
                                        const crypto::ByteArray<33>& relay_public_key,
                                        std::uint64_t time, const crypto::ByteArray<32>& nonce);
    // "pelu-rotate-v1": epoch ‖ from-room key ‖ to-room key.
    static crypto::Digest32 room_rotate(std::uint32_t epoch, const crypto::ByteArray<33>& from_room,
                                        const crypto::ByteArray<33>& to_room);
    // "pelu-signer-auth-v1": context ‖ time.
    static crypto::Digest32 signer_auth(crypto::ByteView context, std::uint64_t time);
    // "pelu-push-register-v1": context ‖ room key ‖ device key ‖ payload ‖ time.
    static crypto::Digest32 push_register(const crypto::ByteArray<32>& context,
                                          const crypto::ByteArray<33>& cc_public_key,
                                          const crypto::ByteArray<33>& device_key,
                                          crypto::ByteView payload, std::uint64_t time);
    // "pelu-room-init-v1": room key (x-only) ‖ room signing key ‖ epoch.
    static crypto::Digest32 room_init(const crypto::ByteArray<32>& room_key,
                                      const crypto::ByteArray<33>& cc_public_key,
                                      std::uint32_t epoch);
};

}  // namespace pelu_ssh_auth::tags
