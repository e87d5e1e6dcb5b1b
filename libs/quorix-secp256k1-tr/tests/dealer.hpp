// A trusted dealer for signing tests: shares of a chosen secret for a flat
// t-of-n group (Lagrange weights) or a ranked group (Birkhoff weights, rank r
// holding the r-th derivative), and one full signing run over them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "pelu_math/birkhoff.hpp"
#include "pelu_math/polynomial.hpp"
#include "quorix_core/frost.hpp"
#include "quorix_core/keys.hpp"
#include "quorix_secp256k1_tr/ciphersuite.hpp"
#include "quorix_secp256k1_tr/frost_core.hpp"
#include "quorix_secp256k1_tr/signing.hpp"

namespace quorix_secp256k1_tr::test {

using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;
using quorix_core::CoefficientMap;
using quorix_core::identifier::Identifier;
using quorix_core::keys::KeyPackage;
using quorix_core::keys::PublicKeyPackage;

inline Identifier member_id(int i) {
    const std::string label = "member-" + std::to_string(i);
    return *Identifier::create(Secp256K1Sha256TR::HID(crypto::view(label)));
}

struct Dealt {
    Scalar secret;
    std::vector<std::uint32_t> ranks;  // per member, in member order
    std::vector<KeyPackage> keys;      // in member order (not identifier order)
    PublicKeyPackage public_key_package;
    Point group_key() const { return public_key_package.verifying_key().element(); }
};

// f(z) = secret + a1·z + … with random a_k; member i gets f^(r_i)(x_i).
inline Dealt deal(const Scalar& secret, std::uint16_t t, const std::vector<std::uint32_t>& ranks,
                  crypto::RandomSource& rng) {
    std::vector<Scalar> coefficients = {secret};
    for (std::uint16_t k = 1; k < t; ++k) {
        coefficients.push_back(Scalar::reduce_be(rng.array<32>()));
    }
    const pelu_math::polynomial::Polynomial poly(coefficients);
    const Point group_key = crypto::secp256k1::mul_base(secret);
    std::vector<KeyPackage> keys;
    PublicKeyPackage::VerifyingShares shares;
    for (std::size_t i = 0; i < ranks.size(); ++i) {
        const Identifier id = member_id(static_cast<int>(i) + 1);
        const Scalar s = poly.evaluate_derivative(id.to_scalar(), ranks[i]);
        const Point y = crypto::secp256k1::mul_base(s);
        keys.push_back(
            KeyPackage::create(id, s, y, quorix_core::verifying_key::VerifyingKey(group_key), t));
        shares.emplace(id, y);
    }
    return Dealt{secret, ranks, std::move(keys),
                 PublicKeyPackage::create(std::move(shares),
                                          quorix_core::verifying_key::VerifyingKey(group_key), t)};
}

// The weights of the chosen members: Birkhoff when any rank is above zero,
// else Lagrange at zero; the tweak signers are the rank-0 members of a ranked
// set and absent for a flat one.
struct Weights {
    CoefficientMap coefficients;
    std::optional<TweakSigners> tweak_signers;
};

inline Weights weights(const Dealt& d, const std::vector<std::size_t>& members) {
    Weights w;
    bool ranked = false;
    for (auto m : members) ranked = ranked || d.ranks[m] > 0;
    if (ranked) {
        std::vector<pelu_math::birkhoff::BirkhoffParameter> params;
        for (auto m : members) {
            params.push_back(*pelu_math::birkhoff::BirkhoffParameter::try_create(
                d.keys[m].identifier().to_scalar(), d.ranks[m]));
        }
        auto lambda = pelu_math::birkhoff::compute_coefficients(params);
        EXPECT_TRUE(lambda.has_value());
        w.tweak_signers.emplace();
        for (std::size_t i = 0; i < members.size(); ++i) {
            const auto& id = d.keys[members[i]].identifier();
            w.coefficients.emplace(id, (*lambda)[i]);
            if (d.ranks[members[i]] == 0) w.tweak_signers->insert(id);
        }
    } else {
        std::set<Identifier> set;
        for (auto m : members) set.insert(d.keys[m].identifier());
        for (const auto& id : set) {
            w.coefficients.emplace(
                id, *quorix_core::compute_lagrange_coefficient(set, std::nullopt, id));
        }
    }
    return w;
}

struct Run {
    std::optional<quorix_core::SigningPackage> package;
    quorix_core::round2::SignatureShares shares;
    quorix_core::error::Result<quorix_core::signature::Signature> signature =
        quorix_core::error::fail(quorix_core::Error::Kind::InvalidSignature);
};

// Commit, sign and aggregate with the given members. `tamper` may change a
// share before aggregation.
inline Run sign_with(
    const Dealt& d, const std::vector<std::size_t>& members, crypto::ByteView message,
    std::optional<crypto::ByteView> merkle_root, const Weights& w, crypto::RandomSource& rng,
    const std::function<void(quorix_core::round2::SignatureShares&)>& tamper = {}) {
    std::vector<quorix_core::round1::SigningNonces> nonces;
    quorix_core::round1::CommitmentsMap commitments;
    for (auto m : members) {
        auto [n, c] = quorix_core::round1::commit(d.keys[m].signing_share(), rng);
        commitments.emplace(d.keys[m].identifier(), c);
        nonces.push_back(std::move(n));
    }
    Run run;
    run.package = quorix_core::SigningPackage::create(std::move(commitments), message);
    for (std::size_t i = 0; i < members.size(); ++i) {
        auto share = round2::sign(*run.package, nonces[i], d.keys[members[i]], merkle_root,
                                  w.coefficients, w.tweak_signers);
        EXPECT_TRUE(share.has_value()) << share.error().debug_string();
        if (share) run.shares.emplace(d.keys[members[i]].identifier(), *share);
    }
    if (tamper) tamper(run.shares);
    run.signature = aggregate(*run.package, run.shares, d.public_key_package, merkle_root,
                              w.coefficients, w.tweak_signers);
    return run;
}

}  // namespace quorix_secp256k1_tr::test
