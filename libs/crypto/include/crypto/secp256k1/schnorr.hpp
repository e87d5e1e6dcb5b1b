// BIP-340 Schnorr signatures and the BIP-341 key tweak.
#pragma once

#include <optional>
#include <string_view>

#include "crypto/secp256k1/point.hpp"
#include "crypto/sha256.hpp"

namespace crypto::secp256k1 {

// SHA-256(SHA-256(tag) || SHA-256(tag) || ...): the returned state has the
// two tag hashes absorbed; callers add the message and finalize.
Sha256 tagged_hasher(std::string_view tag);
Digest32 tagged_hash(std::string_view tag, ByteView msg);

namespace bip340 {
// The x-only public key of a secret key; none for 0 or >= n.
std::optional<ByteArray<32>> xonly_public_key(const ByteArray<32>& secret_key);
// Signs any-length message; none for an invalid secret key.
std::optional<ByteArray<64>> sign(const ByteArray<32>& secret_key, ByteView msg, const ByteArray<32>& aux_rand);
bool verify(const ByteArray<32>& xonly_public_key, ByteView msg, const ByteArray<64>& signature) noexcept;
}  // namespace bip340

namespace bip341 {
// t = tagged_hash("TapTweak", P || merkle_root?), refused (none) when t >= n.
std::optional<Scalar> tweak_scalar(const ByteArray<32>& internal_xonly, std::optional<ByteArray<32>> merkle_root);
struct TweakedKey {
    ByteArray<32> xonly;
    bool odd_y;
};
// Q = lift_x(P) + t*G; none if P is not a valid x-only key, t >= n or Q is the identity.
std::optional<TweakedKey> tweak_public_key(const ByteArray<32>& internal_xonly,
                                           std::optional<ByteArray<32>> merkle_root);
// The secret key of Q: d negated if d*G has odd y, plus t.
std::optional<ByteArray<32>> tweak_secret_key(const ByteArray<32>& internal_secret,
                                              std::optional<ByteArray<32>> merkle_root);
}  // namespace bip341

}  // namespace crypto::secp256k1
