// Members with real P-256 auth keys, and public key packages dealt in the
// test from a polynomial of its own: a rank-r member's share is the r-th
// derivative at its identifier's scalar, so the package checks are compared
// with an algebra computed independently of them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "pelu_dkg/identifier.hpp"
#include "pelu_math/polynomial.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/participants.hpp"
#include "quorix_core/keys.hpp"

namespace pelu_propagation::test {

namespace cs = pelu_types::types::certified_state;
using AuthKey = crypto::ByteArray<33>;
using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;

template <class T, class E>
T must(std::expected<T, E> r) {
    if (!r) throw std::runtime_error("fixture failed: " + r.error().to_string());
    return std::move(*r);
}

// The display text of a failed result, or "<ok>".
template <class T>
std::string error_text(const pelu_types::error::Result<T>& r) {
    return r ? std::string("<ok>") : r.error().to_string();
}

inline crypto::Bytes hex(std::string_view h) {
    auto b = crypto::from_hex(h);
    if (!b) throw std::runtime_error("bad hex in test: " + std::string(h));
    return *b;
}

// The P-256 key with private scalar i (1, 2, ...).
inline crypto::p256::PrivateKey p256_key(std::uint32_t i) {
    crypto::ByteArray<32> scalar{};
    for (int b = 0; b < 4; ++b) scalar[31 - b] = static_cast<std::uint8_t>(i >> (8 * b));
    return must(crypto::p256::PrivateKey::from_bytes(scalar));
}
inline AuthKey auth_key(std::uint32_t i) {
    return p256_key(i).public_key().compressed();
}

inline Scalar identifier_scalar(const AuthKey& key) {
    return must(pelu_dkg::auth_key_to_identifier(key)).to_scalar();
}

// One member of a roster: the scalar of its auth key and its rank.
struct Seat {
    std::uint32_t key;
    std::uint8_t rank = 0;
};

// The public key package of the polynomial `f` for the seats, with
// `min_signers` (absent when nullopt).
inline quorix_core::keys::PublicKeyPackage dealt_package(const pelu_math::polynomial::Polynomial& f,
                                                         const std::vector<Seat>& seats,
                                                         std::optional<std::uint16_t> min_signers) {
    quorix_core::keys::PublicKeyPackage::VerifyingShares shares;
    for (const auto& s : seats) {
        const auto key = auth_key(s.key);
        const auto id = must(pelu_dkg::auth_key_to_identifier(key));
        shares.emplace(id,
                       crypto::secp256k1::mul_base(f.evaluate_derivative(id.to_scalar(), s.rank)));
    }
    return quorix_core::keys::PublicKeyPackage::create(
        std::move(shares),
        quorix_core::keys::VerifyingKey(
            crypto::secp256k1::mul_base(f.evaluate_derivative(Scalar::zero(), 0))),
        min_signers);
}

// A polynomial with `t` coefficients that differ with `seed`.
inline pelu_math::polynomial::Polynomial polynomial(std::size_t t, std::uint64_t seed = 1) {
    std::vector<Scalar> c;
    for (std::size_t i = 0; i < t; ++i) c.push_back(Scalar::from_u64(seed * 1000003 + 7 * i + 11));
    return pelu_math::polynomial::Polynomial(c);
}

inline cs::ChildParticipant member(const AuthKey& key, std::uint8_t rank) {
    return must(cs::ChildParticipant::create(key, std::string(cs::kSelfHeldRecoveryKeyType),
                                             crypto::Bytes(key.begin(), key.end()), rank,
                                             cs::MembershipKind::Preserved, std::nullopt));
}

// An all-live state of these members holding `package_bytes`.
inline cs::ChildPublicState state_of(std::vector<cs::ChildParticipant> participants,
                                     std::uint16_t threshold, crypto::Bytes package_bytes,
                                     std::uint32_t epoch = 3) {
    crypto::ByteArray<32> parent{};
    parent.fill(0xa5);
    return must(cs::ChildPublicState::create(
        cs::StateId(parent), threshold, std::nullopt, epoch, "none-all-live-v1",
        "frost-secp256k1-tr", {}, std::move(participants), {}, {}, std::move(package_bytes), {}));
}

inline cs::ChildPublicState state_with(const std::vector<Seat>& seats, std::uint16_t threshold,
                                       crypto::Bytes package_bytes, std::uint32_t epoch = 3) {
    std::vector<cs::ChildParticipant> participants;
    for (const auto& s : seats) participants.push_back(member(auth_key(s.key), s.rank));
    return state_of(std::move(participants), threshold, std::move(package_bytes), epoch);
}

// The state of the seats with the package dealt from `f` at `threshold`.
inline cs::ChildPublicState dealt_state(const std::vector<Seat>& seats, std::uint16_t threshold,
                                        const pelu_math::polynomial::Polynomial& f) {
    return state_with(seats, threshold, must(dealt_package(f, seats, threshold).serialize()));
}

}  // namespace pelu_propagation::test
