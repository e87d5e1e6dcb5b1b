// The constant-time check of the range proof's provers: the range circuit's
// prover with its values, digits, multiplicities and blindings secret (and
// every random draw secret), and the norm argument's prover on a secret
// witness. The proofs they send are public by design and are verified here.
#include <cstdio>
#include <vector>

#include "ct.hpp"

#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/sha256.hpp"
#include "ve_capsule/proofs/challenges.hpp"
#include "ve_capsule/generators.hpp"
#include "ve_capsule/proofs/norm_arg.hpp"
#include "ve_capsule/sealing/pedersen.hpp"
#include "ve_capsule/proofs/range_circuit.hpp"

namespace {

using namespace crypto;
using namespace crypto::secp256k1;
namespace vc = ve_capsule;
namespace rc = ve_capsule::range_circuit;

using ct::check;

// Its draws are secret (blindings, masks of the witness).
using ct::SecretRandom;

Sha256 seeded(const char* seed) {
    Sha256 h;
    h.update(seed);
    return h;
}

void check_range_prover(const std::array<std::uint32_t, 32>& values, const char* what,
                        DeterministicRandom& rng) {
    rc::RangeWitness w;
    rc::ValueCommitments v;
    for (std::size_t k = 0; k < 32; ++k) {
        w.values[k] = values[k];
        w.blindings[k] = Scalar::from_bytes_reduce(rng.array<32>());
        v[k] = vc::pedersen::Commitment::point_of(Scalar::from_u64(values[k]), w.blindings[k]);
    }
    ct::secret_bytes(w.values.data(), sizeof w.values);
    ct::secret_bytes(w.blindings.data(), sizeof w.blindings);

    SecretRandom srng(values[0] + 1);
    Sha256 prover_side = seeded("ct");
    rc::TranscriptChallenges pc(prover_side);
    auto proof = rc::prove(v, w, pc, srng);
    Sha256 verifier_side = seeded("ct");
    rc::TranscriptChallenges vch(verifier_side);
    const bool ok = proof.has_value() && rc::verify(v, *proof, vch).has_value();
    check(what, ok);
}

void check_norm_prover(DeterministicRandom& rng) {
    const auto& gens = rc::frozen_generators();
    vc::norm_arg::NormArg params{{gens.g_vec.begin(), gens.g_vec.begin() + 37},
                                 {gens.h_vec.begin(), gens.h_vec.begin() + 11},
                                 {},
                                 Point::generator(),
                                 Scalar::from_bytes_reduce(rng.array<32>()),
                                 {}};
    params.q = params.r.square();
    vc::SecretScalars l, n;
    for (std::size_t i = 0; i < 11; ++i) {
        params.c_vec.push_back(Scalar::from_bytes_reduce(rng.array<32>()));
        l.push_back(Scalar::from_bytes_reduce(rng.array<32>()));
    }
    for (std::size_t i = 0; i < 37; ++i) n.push_back(Scalar::from_bytes_reduce(rng.array<32>()));
    const Point c = vc::norm_arg::NormArg::commit_public(params, l, n);
    ct::secret_bytes(l.data(), l.size() * sizeof(Scalar));
    ct::secret_bytes(n.data(), n.size() * sizeof(Scalar));

    Sha256 prover_side = seeded("ct-norm");
    rc::TranscriptChallenges pc(prover_side);
    auto proof = vc::norm_arg::NormArg::prove(params, pc, std::move(l), std::move(n));
    Sha256 verifier_side = seeded("ct-norm");
    rc::TranscriptChallenges vch(verifier_side);
    const bool ok =
        proof.has_value() && vc::norm_arg::NormArg::verify(params, c, vch, *proof).has_value();
    check("norm argument prover (37 and 11 generators, odd splits)", ok);
}

}  // namespace

int main() {
    DeterministicRandom rng(0xC7);
    ct::banner("ve-capsule range proof");
    rc::frozen_generators();  // public; built before any secret is marked

    // Every digit value and both bits occur; zero values (whose digits and
    // multiplicities are zero scalars in the sums) among them.
    std::array<std::uint32_t, 32> max{}, mixed{};
    for (std::size_t k = 0; k < 32; ++k) {
        max[k] = k < 22 ? 0xFFFFFF : 1;
        mixed[k] = k < 22 ? static_cast<std::uint32_t>(0x0F1E2D * k) & 0xFFFFFF : k % 2;
    }
    mixed[7] = 0x012345;
    mixed[8] = 0x6789AB;
    mixed[9] = 0xCDEF00;
    check_range_prover(max, "range prover, all values the largest", rng);
    check_range_prover(mixed, "range prover, mixed digits, zeros and bits", rng);
    check_norm_prover(rng);
    return ct::finish("ct-check-ve_capsule_range");
}
