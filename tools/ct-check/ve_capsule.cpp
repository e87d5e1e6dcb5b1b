// The constant-time check of the capsule's secret paths: fixed-base
// multiplication, the multi-scalar sum for secret scalars (with zero scalars
// among the secrets, which must cost the same as any other), limb
// encryption, and the carry and linking provers.
#include <cstdio>
#include <vector>

#include "ct.hpp"

#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "ve_capsule/proofs/carry.hpp"
#include "ve_capsule/draw.hpp"
#include "ve_capsule/sealing/elgamal.hpp"
#include "ve_capsule/sealing/limbs.hpp"
#include "ve_capsule/proofs/linking.hpp"
#include "ve_capsule/msm.hpp"
#include "ve_capsule/sealing/pedersen.hpp"

namespace {

using namespace crypto;
using namespace crypto::secp256k1;

using ct::check;
using ct::public_;
using ct::secret;

// Marks a copy, so the caller's s stays unmarked and can still feed the variable-time reference
// computation.
Scalar secret_scalar(const Scalar& s) {
    Scalar k = s;
    secret(k);
    return k;
}

// Compares the secret multiplication with mul_var on the unmarked scalar, for a random value and
// for the two ends of the scalar range, 0 and n - 1 (written as 0 - 1).
void check_generator_mul(DeterministicRandom& rng) {
    for (const Scalar& pub : {Scalar::from_bytes_reduce(rng.array<32>()), Scalar::zero(),
                              Scalar::zero() - Scalar::one()}) {
        Point r = ve_capsule::msm::generator_mul(secret_scalar(pub));
        // The result derives from a marked scalar, so it has to be made public before the
        // comparison branches on it.
        public_(r);
        check("generator_mul", r == mul_var(Point::generator(), pub));
    }
}

// Secret scalars over public points, every third scalar zero.
void check_msm(DeterministicRandom& rng, std::size_t n) {
    std::vector<Point> pts;
    std::vector<Scalar> pub, sec;
    for (std::size_t i = 0; i < n; ++i) {
        pts.push_back(mul_base(Scalar::from_bytes_reduce(rng.array<32>())));
        // Zeros fall at indices 1, 4, 7 and so on: one among 3 terms, 100 among 300.
        Scalar s = i % 3 == 1 ? Scalar::zero() : Scalar::from_bytes_reduce(rng.array<32>());
        pub.push_back(s);
        sec.push_back(secret_scalar(s));
    }
    Point r = ve_capsule::msm::msm(pts, sec);
    public_(r);
    char what[64];
    std::snprintf(what, sizeof what, "msm (%zu terms, zero scalars among them)", n);
    check(what, r == msm_var(pub, pts));
}

// Its draws are secret (masks, blindings, nonce seeds).
using ct::SecretRandom;

// The secret x of a core, its limbs, their masks and blindings: limb
// decomposition and encryption, Pedersen commitments, then the carry and
// linking provers over them.
void check_core_provers(const Scalar& x_pub, DeterministicRandom& rng) {
    namespace vc = ve_capsule;
    // Seeded from the unmarked x_pub, so the seed itself carries no secret marking.
    SecretRandom srng(x_pub.words()[0]);
    const Scalar sk = Scalar::from_bytes_reduce(rng.array<32>());
    const Point y = mul_base(sk);
    Scalar x = secret_scalar(x_pub);

    vc::limbs::LimbVector m = vc::limbs::decompose_secret(x);
    vc::SecretScalars values, masks, s, t;
    std::vector<vc::elgamal::LimbCiphertext> cts;
    std::vector<Point> coms, comps;
    // Limbs of the complement n - 1 - x, which the carry proof needs beside those of x. For x = 0
    // they encode n - 1, and for x = n - 1 they are all zero.
    const vc::limbs::LimbVector mb =
        vc::limbs::decompose_secret(Scalar::zero() - Scalar::one() - x);
    bool encrypted = true;
    for (std::size_t k = 0; k < vc::limbs::kLimbCount; ++k) {
        auto ct = vc::elgamal::LimbCiphertext::encrypt(m[k], y, srng);
        encrypted = encrypted && ct.has_value();
        if (!ct) return;
        cts.push_back(ct->first);
        // The encryption mask is kept because the linking prover needs it as part of its witness.
        masks.push_back(ct->second);
        values.push_back(Scalar::from_u64(m[k]));
        // Each limb gets two separate blindings: s opens the commitment to the limb of x, t the
        // one to the complement's limb at the same index.
        s.push_back(vc::draw::canonical_scalar(srng));
        t.push_back(vc::draw::canonical_scalar(srng));
        coms.push_back(vc::pedersen::Commitment::point_of(values.back(), s.back()));
        comps.push_back(vc::pedersen::Commitment::point_of(Scalar::from_u64(mb[k]), t.back()));
    }
    // Decryption stops at the point: d - sk*e must equal m_k*G, so no discrete logarithm has to be
    // solved. The expected limbs come from x_pub.
    bool decrypts = true;
    const auto m_pub = vc::limbs::decompose(x_pub);
    for (std::size_t k = 0; k < cts.size(); ++k)
        decrypts = decrypts && cts[k].d - mul_var(cts[k].e, sk) ==
                                   mul_var(Point::generator(), Scalar::from_u64(m_pub[k]));
    check("limb decomposition, limb encryption", encrypted && decrypts);

    // The challenge is drawn from the public generator instead of a transcript, and both provers
    // below answer this same e.
    const Scalar e = Scalar::from_bytes_reduce(rng.array<32>());
    auto carry = vc::carry::carry_commit(x, s, t, srng);
    bool carry_ok = carry.has_value();
    if (carry) {
        // Responding consumes the prover state, since one set of nonces answering two different
        // challenges would reveal the witness.
        auto z = std::move(carry->state).respond(e);
        carry_ok = vc::carry::carry_verify(coms, comps, carry->commitment, z, e).has_value();
    }
    check("carry prover", carry_ok);

    // The statement for the linking proof, computed from the unmarked x_pub: ciphertexts and
    // commitments must both belong to the x behind this point.
    const Point c = mul_var(Point::generator(), x_pub);
    const Bytes binding = {1, 2, 3};
    auto link = vc::linking::linking_commit_owned(values, masks, s, y, binding, srng);
    bool link_ok = link.has_value();
    if (link) {
        auto z = std::move(link->state).respond(e);
        link_ok = vc::linking::linking_verify(cts, coms, c, y, link->commitment, z, e).has_value();
    }
    check("linking prover", link_ok);
}

}  // namespace

int main() {
    DeterministicRandom rng(0xCA);
    ct::banner("ve-capsule");
    check_generator_mul(rng);
    check_msm(rng, 3);
    check_msm(rng, 300);
    // Zero and n - 1 swap roles between x and its complement, so each side is run once with all
    // limbs zero.
    for (const Scalar& x : {Scalar::from_bytes_reduce(rng.array<32>()), Scalar::zero(),
                            Scalar::zero() - Scalar::one(), Scalar::from_u64((1u << 24) - 1)})
        check_core_provers(x, rng);
    return ct::finish("ct-check-ve_capsule");
}
