#include "relvo_core/room/room.hpp"

#include <algorithm>

#include "crypto/sha256.hpp"
#include "pelu_relay_core/auth_v3.hpp"
#include "quorix_core/serialization.hpp"
#include "relvo_core/request/request.hpp"

namespace relvo_core::room {

Result<crypto::ByteArray<32>> output_key(const PublicKeyPackage& package) {
    auto q = request::record_key(package);
    if (!q) return fail(std::move(q.error()));
    auto encoded = quorix_core::serialization::serialize_element(*q);
    if (!encoded) return fail(Error::frost(std::move(encoded.error())));
    if ((*encoded)[0] != 0x02 && (*encoded)[0] != 0x03) return fail(Error::bad_group());
    crypto::ByteArray<32> x;
    std::copy(encoded->begin() + 1, encoded->end(), x.begin());
    return x;
}

Result<Room> Room::derive(const crypto::ByteArray<32>& chain_code,
                          const PublicKeyPackage& package) {
    auto out = room::output_key(package);
    if (!out) return fail(std::move(out.error()));
    auto key = CcKey::derive(chain_code, *out);
    if (!key) return fail(Error::bad_group());
    return Room(*out, std::move(*key));
}

crypto::ByteArray<16> Room::id() const {
    crypto::Sha256 h;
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
    return pelu_relay_core::auth_v3::signer_auth(room_key, crypto::view(room.id_hex()), time);
}

crypto::ByteArray<64> endorse(const CcKey& room_key, const crypto::ByteArray<32>& output_key,
                              const crypto::ByteArray<33>& relay_key) {
    return room_key.sign_relay_endorsement(output_key, relay_key);
}

}  // namespace relvo_core::room
