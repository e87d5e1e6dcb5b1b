// Keys and sealed capsules shared by the sealing and opening tests. Every key
// is derived from a label, so a test names the keys it uses and every run
// seals the same capsules. A capsule is sealed at most once per test process
// (each test runs in its own), since sealing screens in full.
#pragma once

#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "test_util.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace ve_capsule::error {
// gtest prints an error by its kind and text.
inline void PrintTo(const Error& e, std::ostream* os) {
    *os << e.debug_string();
}
}  // namespace ve_capsule::error

namespace ve_capsule::testing {

using capsule::Capsule;
using capsule::PrivateKey;
using capsule::PublicKey;
using capsule::VerifiedCapsule;

// The private key SHA-256("key:" + label).
inline PrivateKey key(std::string_view label) {
    return *PrivateKey::from_secret(crypto::sha256("key:" + std::string(label)));
}

inline PublicKey pub(std::string_view label) {
    return key(label).public_key();
}

// The access keys "gate-0", ..., "gate-(n-1)".
inline std::vector<PublicKey> gates(std::size_t n) {
    std::vector<PublicKey> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(pub("gate-" + std::to_string(i)));
    return out;
}

inline std::vector<Point> points(std::span<const PublicKey> keys) {
    std::vector<Point> out;
    for (const PublicKey& k : keys) out.push_back(k.point());
    return out;
}

// A password capsule of the secret "secret" for the recipient "device"
// under the binding "binding" (33 bytes), with what verifies it.
struct PasswordCapsule {
    PrivateKey secret = key("secret");
    PrivateKey device = key("device");
    std::vector<PublicKey> access_keys;
    crypto::ByteArray<33> binding;
    Capsule capsule;
};

inline crypto::ByteArray<33> password_binding() {
    crypto::ByteArray<33> b{};
    const auto h = crypto::sha256("binding");
    b[0] = 0x02;
    std::copy(h.begin(), h.end(), b.begin() + 1);
    return b;
}

inline PasswordCapsule seal_password(std::vector<PublicKey> access_keys, std::uint64_t seed = 1) {
    PasswordCapsule out;
    out.access_keys = std::move(access_keys);
    out.binding = password_binding();
    crypto::DeterministicRandom rng(seed);
    const PublicKey recipient = out.device.public_key();
    auto sealed = capsule::CapsuleBuilder<capsule::PasswordContext>(out.secret.scalar(), recipient,
                                                                    out.access_keys, out.binding)
                      .seal(rng);
    if (!sealed) throw std::runtime_error("sealing failed: " + sealed.error().to_string());
    out.capsule = std::move(*sealed);
    return out;
}

// The password capsule with n gates, sealed on first use in this process.
inline const PasswordCapsule& password_capsule(std::size_t n_gates) {
    static std::map<std::size_t, PasswordCapsule> sealed;
    auto it = sealed.find(n_gates);
    if (it == sealed.end()) it = sealed.emplace(n_gates, seal_password(gates(n_gates))).first;
    return it->second;
}

inline VerifiedCapsule verified(const PasswordCapsule& c) {
    auto v =
        c.capsule.verify(c.secret.public_key(), c.device.public_key(), c.access_keys, c.binding);
    if (!v) throw std::runtime_error("verification failed: " + v.error().to_string());
    return std::move(*v);
}

// n private keys that add up to `whole`: n - 1 drawn from the label, the
// last one the rest.
inline std::vector<PrivateKey> additive_pieces(const PrivateKey& whole, std::size_t n,
                                               std::string_view label) {
    std::vector<PrivateKey> out;
    Scalar rest = whole.scalar();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        out.push_back(key(std::string(label) + "-" + std::to_string(i)));
        rest = rest - out.back().scalar();
    }
    out.push_back(*PrivateKey::from_secret(rest.to_bytes()));
    return out;
}

}  // namespace ve_capsule::testing
