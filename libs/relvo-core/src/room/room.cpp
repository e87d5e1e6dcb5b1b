/*
 * Derives a room from a group's public key package and a chain code, and builds the signed frames
 * and tokens that refer to it. Room::derive takes the x coordinate of the package's record key as
 * the output key and derives the room key from it; the room's id is a hash over the output key and
 * the room's public key. The room key signs endorsements and signer logins, while RelayCredentials
 * pair a relay key with an endorsement to make tokens and wake frames.
 */
#include "relvo_core/room/room.hpp"

#include <algorithm>

#include "crypto/sha256.hpp"
#include "pelu_relay_core/auth_v3.hpp"
#include "pelu_ssh_auth/tags.hpp"
#include "quorix_core/serialization.hpp"
#include "relvo_core/request/request.hpp"

namespace relvo_core::room {

Result<crypto::ByteArray<32>> output_key(const PublicKeyPackage& package) {
    auto q = request::record_key(package);
    if (!q) return fail(std::move(q.error()));
    auto encoded = quorix_core::serialization::serialize_element(*q);
    if (!encoded) return fail(Error::frost(std::move(encoded.error())));
    // Only the compressed prefixes 02 and 03 pass. The prefix is then dropped, so two points that
    // differ only in the parity of y give the same 32 bytes.
    if ((*encoded)[0] != 0x02 && (*encoded)[0] != 0x03) return fail(Error::bad_group());
    crypto::ByteArray<32> x;
    std::copy(encoded->begin() + 1, encoded->end(), x.begin());
    return x;
}

Result<Room> Room::derive(const crypto::ByteArray<32>& chain_code,
                          const PublicKeyPackage& package) {
    // The namespace is spelled out because Room has its own output_key, which would hide the free
    // function here.
    auto out = room::output_key(package);
    if (!out) return fail(std::move(out.error()));
    auto key = CcKey::derive(chain_code, *out);
    if (!key) return fail(Error::bad_group());
    return Room(*out, std::move(*key));
}

crypto::ByteArray<16> Room::id() const {
    crypto::Sha256 h;
    // The order of the two inputs is part of the id, and only the first 16 of the 32 digest bytes
    // are kept.
    h.update(output_key_).update(key_.public_key());
    const auto digest = h.finalize();
    crypto::ByteArray<16> id;
    std::copy_n(digest.begin(), id.size(), id.begin());
    return id;
}

std::string Room::id_hex() const {
    return crypto::to_hex(id());
}

SignerAuth signer_auth(const CcKey& room_key, const Room& room, std::uint64_t time) {
    // The id goes in as its 32 hex characters here, while a token takes the 16 raw bytes. The view
    // points into a temporary string that lives only until this statement ends.
    return pelu_relay_core::auth_v3::signer_auth(room_key, crypto::view(room.id_hex()), time);
}

crypto::ByteArray<64> endorse(const CcKey& room_key, const crypto::ByteArray<32>& output_key,
                              const crypto::ByteArray<33>& relay_key) {
    return room_key.sign_relay_endorsement(output_key, relay_key);
}

Result<InitFrame> Room::init_frame(const PublicKeyPackage& package,
                                   const crypto::ByteArray<64>& signature) const {
    auto q = room::output_key(package);
    if (!q) return fail(std::move(q.error()));
    const auto digest =
        pelu_ssh_auth::tags::TaggedHash::room_init(output_key_, key_.public_key(), 0);
    // The signature is checked before any byte is laid out, so a frame comes back only when it
    // verifies under the package's output key.
    if (!CcKey::verify_with_xonly(*q, digest, signature))
        return fail(Error::frost(quorix_core::Error::Kind::InvalidSignature));
    InitFrame frame{0xff, 0x01};
    auto at = std::copy(output_key_.begin(), output_key_.end(), frame.begin() + 2);
    at = std::copy(key_.public_key().begin(), key_.public_key().end(), at);
    at = std::fill_n(at, 4, 0);
    std::copy(signature.begin(), signature.end(), at);
    return frame;
}

FreshRelayKey fresh_relay_key(crypto::RandomSource& rng) {
    for (;;) {
        crypto::SecretArray<32> secret;
        rng.fill(secret.span());
        // Whether a draw was refused is public: a refused draw is dropped.
        if (auto key = RelayKey::from_secret_bytes(secret.array()))
            return FreshRelayKey{std::move(secret), std::move(*key)};
    }
}

Result<RelayCredentials> RelayCredentials::from_parts(crypto::SecretArray<32> secret,
                                                      const crypto::ByteArray<64>& endorsement) {
    // The key has to be read before the secret is moved into the credentials.
    auto key = RelayKey::from_secret_bytes(secret.array());
    if (!key) return fail(Error::malformed("bad relay key"));
    return RelayCredentials(endorsement, std::move(secret), std::move(*key));
}

Token RelayCredentials::token(const Room& room, std::uint64_t time,
                              crypto::RandomSource& rng) const {
    // A new nonce is drawn on each call, so tokens for the same room and time don't share one.
    const auto nonce = rng.array<32>();
    return pelu_relay_core::auth_v3::requester_auth(key_, room.public_key(), endorsement_,
                                                    room.id(), time, nonce);
}

WakeFrame RelayCredentials::wake_frame(const Room& room, std::uint64_t time,
                                       crypto::RandomSource& rng) const {
    const auto t = token(room, time, rng);
    WakeFrame frame{0xff, 0x05};
    std::copy(t.begin(), t.end(), frame.begin() + 2);
    return frame;
}

}  // namespace relvo_core::room
