/*
 * Builds the byte strings of two push statements, each a label, its keys, the token and a
 * big-endian time.
 */
#include "pelu_push_core/push.hpp"

#include <string_view>

#include "crypto/cursor.hpp"

namespace pelu_push_core {

namespace {
// The two labels differ, so an identity message can't equal a deregister message, whatever the
// token holds.
constexpr std::string_view kIdentityLabel = "pelu-push-identity-v1:";
constexpr std::string_view kDeregisterLabel = "pelu-push-deregister-v1:";
}  // namespace

crypto::Bytes identity_message(const crypto::ByteArray<33>& key, crypto::ByteView token,
                               std::uint64_t time) {
    // The token has no length prefix: it is whatever lies between the 33-byte key and the last 8
    // bytes.
    crypto::ByteWriter out(kIdentityLabel.size() + 33 + token.size() + 8);
    out.bytes(crypto::view(kIdentityLabel)).bytes(key).bytes(token).u64_be(time);
    return std::move(out).take();
}

crypto::Bytes deregister_message(const crypto::ByteArray<33>& first_key,
                                 const crypto::ByteArray<33>& second_key, crypto::ByteView token,
                                 std::uint64_t time) {
    crypto::ByteWriter out(kDeregisterLabel.size() + 66 + token.size() + 8);
    out.bytes(crypto::view(kDeregisterLabel))
        .bytes(first_key)
        .bytes(second_key)
        .bytes(token)
        .u64_be(time);
    return std::move(out).take();
}

}  // namespace pelu_push_core
