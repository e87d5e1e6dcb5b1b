// The constant-time check of FROST signing: the round-one nonces (drawn from
// a secret random source and mixed with the secret signing share) and the
// round-two signature shares, flat (Lagrange coefficients, every signer
// tweaked) and ranked (Birkhoff coefficients, the BIP-341 tweak on the rank-0
// signer only). The shares are made by a dealer in the clear, then marked
// secret before any signing step touches them.
#include <map>
#include <optional>
#include <vector>

#include "ct.hpp"

#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/schnorr.hpp"
#include "pelu_math/birkhoff.hpp"
#include "quorix_core/frost.hpp"
#include "quorix_core/keys.hpp"
#include "quorix_secp256k1_tr/frost_core.hpp"
#include "quorix_secp256k1_tr/signing.hpp"

namespace {

using namespace crypto::secp256k1;
using quorix_core::identifier::Identifier;
using quorix_core::keys::KeyPackage;
using quorix_core::keys::PublicKeyPackage;
using quorix_core::verifying_key::VerifyingKey;

struct Member {
    Identifier id;
    Scalar share;  // f(x), or f'(x) for rank 1
    std::uint32_t rank = 0;
};

// f(x) = s + a x: members of rank 0 hold f(x_i), of rank 1 f'(x_i) = a.
struct Group {
    std::vector<Member> members;
    PublicKeyPackage public_package = PublicKeyPackage::create({}, VerifyingKey(Point()), 2);
};

Group deal(crypto::RandomSource& rng, const std::vector<std::uint32_t>& ranks) {
    const Scalar s = Scalar::from_bytes_reduce(rng.array<32>());
    const Scalar a = Scalar::from_bytes_reduce(rng.array<32>());
    Group g;
    PublicKeyPackage::VerifyingShares shares;
    for (std::size_t i = 0; i < ranks.size(); ++i) {
        const auto id = *Identifier::create(Scalar::from_u64(101 + i));
        const Scalar share = ranks[i] == 0 ? s + a * id.to_scalar() : a;
        g.members.push_back({id, share, ranks[i]});
        shares.emplace(id, mul_var(Point::generator(), share));
    }
    g.public_package = PublicKeyPackage::create(std::move(shares),
                                                VerifyingKey(mul_var(Point::generator(), s)), 2);
    return g;
}

// One signing by members i and j; the coefficients and tweak signers as the
// signing session derives them. Returns whether the signature verifies.
bool sign(const Group& g, std::size_t i, std::size_t j, bool ranked, ct::SecretRandom& rng) {
    const Member* signers[2] = {&g.members[i], &g.members[j]};
    quorix_core::CoefficientMap coefficients;
    std::optional<quorix_secp256k1_tr::TweakSigners> tweak_signers;
    if (ranked) {
        std::vector<pelu_math::birkhoff::BirkhoffParameter> params;
        for (const Member* m : signers)
            params.push_back(
                *pelu_math::birkhoff::BirkhoffParameter::try_create(m->id.to_scalar(), m->rank));
        const auto weights = *pelu_math::birkhoff::compute_coefficients(params);
        tweak_signers.emplace();
        for (std::size_t k = 0; k < 2; ++k) {
            coefficients.emplace(signers[k]->id, weights[k]);
            if (signers[k]->rank == 0) tweak_signers->insert(signers[k]->id);
        }
    } else {
        const std::set<Identifier> ids = {signers[0]->id, signers[1]->id};
        for (const auto& id : ids)
            coefficients.emplace(id, *quorix_core::compute_lagrange_coefficient(ids, {}, id));
    }

    // The secrets: the signing shares, and (through the random source) the
    // fresh bytes of the nonces.
    std::vector<KeyPackage> packages;
    for (const Member* m : signers) {
        Scalar share = m->share;
        ct::secret(share);
        packages.push_back(KeyPackage::create(m->id, share,
                                              g.public_package.verifying_shares().at(m->id),
                                              g.public_package.verifying_key(), 2));
    }
    quorix_core::round1::CommitmentsMap commitments;
    std::vector<quorix_core::round1::SigningNonces> nonces;
    bool commitments_ok = true;
    for (const KeyPackage& kp : packages) {
        auto [n, c] = quorix_core::round1::commit(kp.signing_share(), rng);
        // The commitments are public (they are sent in round one); the
        // library declassifies them where it computes them.
        commitments_ok = commitments_ok &&
                         c.hiding() == mul_var(Point::generator(), ct::public_copy(n.hiding())) &&
                         c.binding() == mul_var(Point::generator(), ct::public_copy(n.binding()));
        commitments.emplace(kp.identifier(), c);
        nonces.push_back(std::move(n));
    }
    ct::check(ranked ? "round1::commit (ranked group)" : "round1::commit", commitments_ok);

    const crypto::ByteArray<32> message = {0xC7, 1, 2, 3};
    const auto package = quorix_core::SigningPackage::create(commitments, message);
    quorix_core::round2::SignatureShares shares;
    for (std::size_t k = 0; k < 2; ++k) {
        auto z = quorix_secp256k1_tr::round2::sign(package, nonces[k], packages[k], std::nullopt,
                                                   coefficients, tweak_signers);
        if (!z) return false;
        // A signature share is public: it is sent in round two.
        ct::public_(*z);
        shares.emplace(packages[k].identifier(), *z);
    }
    auto signature = quorix_secp256k1_tr::aggregate(package, shares, g.public_package, std::nullopt,
                                                    coefficients, tweak_signers);
    if (!signature) return false;
    const auto bytes = signature->serialize();
    const auto output =
        bip341::tweak_public_key(g.public_package.verifying_key().element().x_only(), std::nullopt);
    return bytes && output && bip340::verify(output->xonly, message, *bytes);
}

}  // namespace

int main() {
    ct::banner("FROST signing");
    crypto::DeterministicRandom dealer(0xF7);
    ct::SecretRandom rng(0xF8);

    const Group flat = deal(dealer, {0, 0, 0});
    ct::check("round2::sign, flat 2 of 3, every signer tweaked", sign(flat, 0, 2, false, rng));
    const Group ranked = deal(dealer, {0, 0, 1});
    ct::check("round2::sign, ranked 2 of 3, tweak on the rank-0 signer",
              sign(ranked, 1, 2, true, rng));
    return ct::finish("ct-check-frost");
}
