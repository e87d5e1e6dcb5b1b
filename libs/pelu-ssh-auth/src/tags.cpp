/*
 * Builds the 32-byte digests that get signed or compared, each from fields joined in a fixed order
 * with big-endian integers. Every constructor passes its own tag to tagged_hash, so equal message
 * bytes hash differently for different purposes. No field lengths are written: each message has at
 * most one field of variable size, so the total length settles where it ends. Changing a tag,
 * order or width changes the digest and breaks agreement with whoever computes it separately.
 */
#include "pelu_ssh_auth/tags.hpp"

#include "crypto/secp256k1/schnorr.hpp"

namespace pelu_ssh_auth::tags {

using crypto::Bytes;
using crypto::Digest32;

Digest32 tagged_hash(std::string_view tag, crypto::ByteView message) {
    return crypto::secp256k1::tagged_hash(tag, message);
}

Digest32 TaggedHash::relay_token(crypto::ByteView context,
                                 const crypto::ByteArray<33>& relay_public_key, std::uint64_t time,
                                 const crypto::ByteArray<32>& nonce) {
    Bytes m;
    // The fixed part is 33 key bytes + 8 time bytes + 32 nonce bytes = 73.
    m.reserve(context.size() + 73);
    crypto::append(m, context);
    crypto::append(m, relay_public_key);
    crypto::append_u64_be(m, time);
    crypto::append(m, nonce);
    return tagged_hash("pelu-relay-token-v1", m);
}

Digest32 TaggedHash::room_rotate(std::uint32_t epoch, const crypto::ByteArray<33>& from_room,
                                 const crypto::ByteArray<33>& to_room) {
    Bytes m;
    m.reserve(70);
    crypto::append_u32_be(m, epoch);
    crypto::append(m, from_room);
    crypto::append(m, to_room);
    return tagged_hash("pelu-rotate-v1", m);
}

Digest32 TaggedHash::signer_auth(crypto::ByteView context, std::uint64_t time) {
    Bytes m;
    m.reserve(context.size() + 8);
    crypto::append(m, context);
    crypto::append_u64_be(m, time);
    return tagged_hash("pelu-signer-auth-v1", m);
}

Digest32 TaggedHash::push_register(const crypto::ByteArray<32>& context,
                                   const crypto::ByteArray<33>& cc_public_key,
                                   const crypto::ByteArray<33>& device_key,
                                   crypto::ByteView payload, std::uint64_t time) {
    Bytes m;
    // The fixed part is 32 + 33 + 33 + 8 = 106 bytes around the payload.
    m.reserve(payload.size() + 106);
    crypto::append(m, context);
    crypto::append(m, cc_public_key);
    crypto::append(m, device_key);
    crypto::append(m, payload);
    crypto::append_u64_be(m, time);
    return tagged_hash("pelu-push-register-v1", m);
}

Digest32 TaggedHash::room_init(const crypto::ByteArray<32>& room_key,
                               const crypto::ByteArray<33>& cc_public_key, std::uint32_t epoch) {
    Bytes m;
    // 32 + 33 + 4 bytes.
    m.reserve(69);
    crypto::append(m, room_key);
    crypto::append(m, cc_public_key);
    crypto::append_u32_be(m, epoch);
    return tagged_hash("pelu-room-init-v1", m);
}

}  // namespace pelu_ssh_auth::tags
