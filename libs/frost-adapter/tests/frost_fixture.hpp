// A small trusted-dealer group for the adapter's tests: real P-256 auth keys,
// identifiers derived from them, and shares of a degree t − 1 polynomial.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "pelu_dkg/identifier.hpp"
#include "pelu_sessions/protocol/frost.hpp"

namespace frost_test {

using namespace pelu_sessions::protocol::frost;
using crypto::secp256k1::mul_base;

// Compressed P-256 public keys of the scalars 1 … n, in ascending byte order.
inline std::vector<AuthKey> auth_keys(std::size_t n) {
    std::vector<AuthKey> out;
    for (std::size_t k = 1; k <= n; ++k) {
        crypto::ByteArray<32> scalar{};
        // Only the last byte is set, so n must stay below 200: scalar 200 belongs to stranger_key,
        // and at 256 the cast would wrap to zero, which is no private key.
        scalar[31] = static_cast<std::uint8_t>(k);
        out.push_back(crypto::p256::PrivateKey::from_bytes(scalar)->public_key().compressed());
    }
    // After the sort, position 0 need not hold the key of scalar 1; members are addressed by their
    // place in this order.
    std::sort(out.begin(), out.end());
    return out;
}

// A valid auth key outside every roster the dealer makes (scalar 200).
inline AuthKey stranger_key() {
    crypto::ByteArray<32> scalar{};
    scalar[31] = 200;
    return crypto::p256::PrivateKey::from_bytes(scalar)->public_key().compressed();
}

// Dereferences the result unchecked, so k must be a key the derivation accepts.
inline Identifier id_of(const AuthKey& k) {
    return *pelu_dkg::auth_key_to_identifier(k);
}

// f(x) = Σ a_k x^k with an even-Y group key a_0·G.
struct Dealer {
    std::vector<AuthKey> keys;
    std::uint16_t threshold;
    // Constant term first; there are threshold of them, so the threshold must be at least 1.
    std::vector<Scalar> coefficients;

    Dealer(std::size_t n, std::uint16_t t, std::uint64_t seed = 1)
        : keys(auth_keys(n)), threshold(t) {
        // One seed replays one polynomial; another seed gives another group over the same member
        // keys.
        crypto::DeterministicRandom rng(seed);
        for (std::uint16_t i = 0; i < t; ++i)
            coefficients.push_back(Scalar::from_bytes_reduce(rng.array<32>()));
        // All coefficients are negated, not just a_0, so that the shares still lie on one
        // polynomial: −f has constant term −a_0, whose point has the same x and an even y.
        if (!mul_base(coefficients[0]).has_even_y())
            for (auto& c : coefficients) c = c.negate();
    }
    Scalar share(const Identifier& id) const {
        Scalar acc;
        // Horner's rule from the highest coefficient down: for t = 2, acc goes 0, then a_1, then
        // a_1·x + a_0.
        for (auto it = coefficients.rbegin(); it != coefficients.rend(); ++it)
            acc = acc * id.to_scalar() + *it;
        return acc;
    }
    Point group_key() const { return mul_base(coefficients[0]); }
    KeyPackage key_package(std::size_t member) const {
        const auto id = id_of(keys[member]);
        const auto s = share(id);
        return KeyPackage::create(id, s, mul_base(s),
                                  quorix_core::verifying_key::VerifyingKey(group_key()), threshold);
    }
    PublicKeyPackage::VerifyingShares verifying_shares() const {
        PublicKeyPackage::VerifyingShares out;
        for (const auto& k : keys) out.emplace(id_of(k), mul_base(share(id_of(k))));
        return out;
    }
    PublicKeyPackage public_key_package() const {
        return PublicKeyPackage::create(
            verifying_shares(), quorix_core::verifying_key::VerifyingKey(group_key()), threshold);
    }
    KeyShare key_share(std::size_t member,
                       std::optional<crypto::ByteArray<32>> chain_code = std::nullopt) const {
        auto s = FrostAdapter::key_package_to_key_share(key_package(member), public_key_package(),
                                                        keys[member], keys, chain_code, 0);
        // gtest's ASSERT macros need a void function, so a failure in this value-returning helper
        // is thrown instead and ends the test.
        if (!s) throw std::runtime_error(s.error().to_string());
        return std::move(*s);
    }
};

}  // namespace frost_test
