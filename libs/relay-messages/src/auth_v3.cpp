/*
 * Builds two fixed-size credentials by appending a tag byte, public keys, a big-endian time and a
 * signature in a set order, so that each part can be found by its offset alone.
 */
#include "pelu_relay_core/auth_v3.hpp"

#include <algorithm>

#include "crypto/cursor.hpp"

namespace pelu_relay_core::auth_v3 {

namespace {

template <std::size_t N>
crypto::ByteArray<N> fixed(const crypto::ByteWriter& w) {
    // N must equal the number of bytes written: fewer would leave zeros at the end, and more would
    // be copied past the array.
    crypto::ByteArray<N> out{};
    std::ranges::copy(w.view(), out.begin());
    return out;
}

}  // namespace

crypto::ByteArray<106> signer_auth(const pelu_ssh_auth::cc_key::CcKey& room_key,
                                   crypto::ByteView room_id, std::uint64_t time) {
    // 1 + 33 + 8 + 64 = 106. The room id is signed but not carried, so a verifier must already
    // have it.
    crypto::ByteWriter out(106);
    out.u8(kSignerTag)
        .bytes(room_key.public_key())
        .u64_be(time)
        .bytes(room_key.sign_signer_auth(room_id, time));
    return fixed<106>(out);
}

crypto::ByteArray<235> requester_auth(const pelu_ssh_auth::cc_key::RelayKey& relay_key,
                                      const crypto::ByteArray<33>& room_public_key,
                                      const crypto::ByteArray<64>& endorsement,
                                      const crypto::ByteArray<16>& room_id, std::uint64_t time,
                                      const crypto::ByteArray<32>& nonce) {
    // 1 + 33 + 33 + 64 + 8 + 32 + 64 = 235.
    crypto::ByteWriter out(235);
    out.u8(kRequesterTag)
        .bytes(room_public_key)
        .bytes(relay_key.public_key())
        .bytes(endorsement)
        .u64_be(time)
        .bytes(nonce)
        .bytes(relay_key.sign_token(room_id, time, nonce));
    return fixed<235>(out);
}

}  // namespace pelu_relay_core::auth_v3
