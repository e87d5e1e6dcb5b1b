#include "relvo_core/member/member.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "pelu_types/p256_ecdsa.hpp"
#include "pelu_types/types/domain_hash.hpp"
#include "relvo_core/fatal.hpp"

namespace relvo_core::member {

namespace {

Error bad_secret() noexcept {
    return Error::state("bad member secret");
}
Error bad_key() noexcept {
    return Error::state("bad member key");
}

}  // namespace

MemberSecret::MemberSecret(crypto::p256::PrivateKey key) noexcept
    : key_(std::move(key)), public_key_(key_.public_key().compressed()) {}

MemberSecret MemberSecret::random(crypto::RandomSource& rng) {
    return MemberSecret(crypto::p256::PrivateKey::generate(rng));
}

Result<MemberSecret> MemberSecret::from_bytes(crypto::ByteView bytes) {
    // A scalar stored without its leading zero bytes is the same number.
    if (bytes.size() < 24 || bytes.size() > crypto::p256::kScalarSize) return fail(bad_secret());
    crypto::SecretArray<32> padded;
    std::copy(bytes.begin(), bytes.end(), padded.data() + (32 - bytes.size()));
    auto key = crypto::p256::PrivateKey::from_bytes(padded.view());
    if (!key) return fail(bad_secret());
    return MemberSecret(std::move(*key));
}

crypto::SecretArray<32> MemberSecret::to_bytes() const {
    return key_.to_bytes();
}

Result<crypto::Bytes> MemberSecret::sign(crypto::ByteView message) const {
    return pelu_types::p256_ecdsa::sign_low_s_der(key_, message);
}

Result<crypto::SecretArray<32>> MemberSecret::ecdh(const crypto::p256::PublicKey& peer) const {
    auto shared = key_.ecdh(peer);
    // Unreachable for a point of this prime-order curve and a scalar in
    // range; the peer's point is the only thing that could be at fault.
    if (!shared) return fail(bad_key());
    return std::move(*shared);
}

Result<MemberKey> MemberKey::from_bytes(crypto::ByteView bytes) {
    auto point = crypto::p256::PublicKey::from_sec1(bytes);
    if (!point) return fail(bad_key());
    const KeyBytes compressed = point->compressed();
    if (!std::ranges::equal(bytes, compressed))
        return fail(Error::state("member key isn't compressed"));
    return MemberKey(compressed, *point);
}

crypto::Bytes typed_message(std::string_view label, crypto::ByteView payload) {
    // The shared framing would cut a long label's length to 16 bits; here a
    // label or payload that doesn't fit its length field is a caller's bug.
    if (label.size() > std::numeric_limits<std::uint16_t>::max()) fatal("a short domain");
    if (payload.size() > std::numeric_limits<std::uint32_t>::max()) fatal("a bounded payload");
    auto message = pelu_types::types::certified_state::p256_canonical_message(label, payload);
    if (!message) fatal("a bounded payload");
    return std::move(*message);
}

Result<void> verify_signature(std::span<const std::uint8_t, kKeySize> key, crypto::ByteView message,
                              crypto::ByteView signature) {
    auto point = crypto::p256::PublicKey::from_sec1(key);
    if (!point) return fail(bad_key());
    auto sig = pelu_types::p256_ecdsa::parse_canonical_p256_der(signature);
    if (!sig) return fail(Error::state("a signature isn't low-S DER"));
    if (!crypto::p256::verify(*point, message, *sig))
        return fail(Error::state("a signature doesn't verify"));
    return {};
}

}  // namespace relvo_core::member
