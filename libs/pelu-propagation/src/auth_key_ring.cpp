#include "pelu_propagation/auth_key_ring.hpp"

#include <algorithm>

#include "pelu_types/p256_ecdsa.hpp"
#include "pelu_types/types/identifiers.hpp"

namespace pelu_propagation::auth_key_ring {

using pelu_types::error::CryptoError;
using pelu_types::error::Result;

std::string hex_prefix(crypto::ByteView bytes) {
    return pelu_types::types::certified_state::hex_prefix(bytes);
}

Result<AuthKeyRing> AuthKeyRing::create(std::vector<crypto::Bytes> keys) {
    AuthKeyRing ring;
    for (const auto& bytes : keys) {
        auto key = crypto::p256::PublicKey::from_sec1_or_compact(bytes);
        if (!key) {
            // The parser's own reason stays out of the message: every
            // refusal reads the same, whatever was wrong with the bytes.
            const std::string p = hex_prefix(bytes);
            return std::unexpected(CryptoError::validation(
                "auth_public_key",
                "invalid P-256 public key for party " + p + "...: signature error", p));
        }
        const AuthKey normalized = key->compressed();
        if (ring.keys_.contains(normalized)) {
            const std::string p = hex_prefix(normalized);
            return std::unexpected(CryptoError::validation(
                "auth_public_keys",
                "duplicate P-256 public key after SEC1 normalization for party " + p + "...", p,
                "unique normalized auth keys", "duplicate normalized key"));
        }
        ring.keys_.emplace(normalized, *key);
    }
    return ring;
}

Result<AuthKeyRing> AuthKeyRing::create(std::span<const AuthKey> keys) {
    std::vector<crypto::Bytes> owned;
    owned.reserve(keys.size());
    for (const auto& k : keys) owned.emplace_back(k.begin(), k.end());
    return create(std::move(owned));
}

Result<void> AuthKeyRing::verify_signature(crypto::ByteView key, crypto::ByteView message,
                                           crypto::ByteView signature) const {
    const std::string p = hex_prefix(key);
    auto refused = [&] {
        return std::unexpected(CryptoError(CryptoError::Security{
            pelu_types::error::SecurityViolation::Authentication,
            "authentication failed for party " + p + "...", p, std::nullopt}));
    };
    if (key.size() != std::tuple_size_v<AuthKey>) return refused();
    AuthKey lookup{};
    std::copy(key.begin(), key.end(), lookup.begin());
    const auto it = keys_.find(lookup);
    if (it == keys_.end()) return refused();
    // Only the one canonical encoding is accepted (low S, minimal DER), so a
    // signature cannot be re-encoded into a second valid attestation. The
    // parser also keeps r and s within 1 … n−1.
    const auto sig = pelu_types::p256_ecdsa::parse_canonical_p256_der(signature);
    if (!sig) return refused();
    if (!crypto::p256::verify(it->second, message, *sig)) return refused();
    return {};
}

}  // namespace pelu_propagation::auth_key_ring
