// The capsule's range proof on one core: proving and verifying the 32 value
// commitments of a sealed core (the norm argument included), and reading the
// 5,363 proof bytes. Run on one core: taskset -c 0 build/bench/bench/ve_capsule_range_bench
#include <benchmark/benchmark.h>

#include <array>

#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/sha256.hpp"
#include "ve_capsule/proofs/challenges.hpp"
#include "ve_capsule/generators.hpp"
#include "ve_capsule/sealing/pedersen.hpp"
#include "ve_capsule/sealing/proof.hpp"
#include "ve_capsule/proofs/range_circuit.hpp"

namespace {

using namespace crypto::secp256k1;
namespace rc = ve_capsule::range_circuit;

// Entry k of the commitments opens to value k and blinding k of the witness; the prover is given
// both and they must agree.
struct Input {
    rc::RangeWitness witness;
    rc::ValueCommitments commitments;
};

// Built on first use and never deleted, so it stays valid until the process ends and no destructor
// runs at exit. The benchmarks reach it before their timed loops begin.
const Input& input() {
    static const Input* in = [] {
        auto* out = new Input;
        crypto::DeterministicRandom rng(7);
        for (std::size_t k = 0; k < 32; ++k) {
            const auto b = rng.array<4>();
            // Joins three random bytes, lowest first, into a number below 2^24: bytes 1, 2, 3 give
            // 0x030201 = 197,121.
            const std::uint32_t r = b[0] | b[1] << 8 | b[2] << 16;
            // The first 22 values are 24-bit numbers, at most 16,777,215; the other ten are single
            // bits. For 197,121 the result is the number itself when k < 22 and 1 from k = 22 on.
            out->witness.values[k] = k < 22 ? r & 0xFFFFFF : r & 1;
            out->witness.blindings[k] = Scalar::from_bytes_reduce(rng.array<32>());
            out->commitments[k] = ve_capsule::pedersen::Commitment::point_of(
                Scalar::from_u64(out->witness.values[k]), out->witness.blindings[k]);
        }
        // The result is dropped; the call is made here so that its first run falls in the set-up
        // and not in a timed iteration.
        rc::frozen_generators();
        return out;
    }();
    return *in;
}

// Proving and verifying must start from the same hash state, or the verifier would derive other
// challenges than the prover; both therefore begin with this one.
crypto::Sha256 transcript() {
    crypto::Sha256 h;
    h.update("bench");
    return h;
}

rc::RangeProof make_proof() {
    crypto::DeterministicRandom rng(8);
    auto t = transcript();
    rc::TranscriptChallenges ch(t);
    // Repeatable, because the seeds of the input and of this generator are fixed.
    return *rc::prove(input().commitments, input().witness, ch, rng);
}

void BM_RangeProve(benchmark::State& state) {
    const Input& in = input();
    crypto::DeterministicRandom rng(9);
    for (auto _ : state) {
        // A new transcript for each proof, so that every iteration starts from the same state
        // instead of continuing the last one.
        auto t = transcript();
        rc::TranscriptChallenges ch(t);
        auto p = rc::prove(in.commitments, in.witness, ch, rng);
        benchmark::DoNotOptimize(p);
    }
}

void BM_RangeVerify(benchmark::State& state) {
    // Proved once before the loop, so that only verification is timed.
    const rc::RangeProof proof = make_proof();
    for (auto _ : state) {
        auto t = transcript();
        rc::TranscriptChallenges ch(t);
        auto ok = rc::verify(input().commitments, proof, ch);
        if (!ok) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(ok);
    }
}

// The reader decodes and checks 132 points and 53 scalars.
void BM_ProofRead(benchmark::State& state) {
    crypto::DeterministicRandom rng(10);
    auto pt = [&rng] { return mul_base(Scalar::from_bytes_reduce(rng.array<32>())); };
    auto sc = [&rng] { return Scalar::from_bytes_reduce(rng.array<32>()); };
    ve_capsule::assembly::Proof p;
    // Fills one entry per limb for 11 limbs. Each pass adds 8 points and 4 scalars, 88 and 44 in
    // all; the 10 carries and the single sum announcement bring the points to 99. The range proof
    // supplies the rest.
    for (int i = 0; i < 11; ++i) {
        p.ciphertexts.push_back({pt(), pt()});
        p.limb_commitments.push_back(pt());
        p.complement_commitments.push_back(pt());
        p.carry_commitment.announcements.push_back(pt());
        p.carry_responses.push_back(sc());
        p.linking_commitment.mask_announcements.push_back(pt());
        p.linking_commitment.data_announcements.push_back(pt());
        p.linking_commitment.commitment_announcements.push_back(pt());
        p.linking_responses.z_alpha.push_back(sc());
        p.linking_responses.z_beta.push_back(sc());
        p.linking_responses.z_gamma.push_back(sc());
        // Carries sit between neighbouring limbs, so 11 limbs have 10 of them.
        if (i < 10) p.carry_commitment.carry_commitments.push_back(pt());
    }
    p.linking_commitment.sum_announcement = pt();
    // The range proof comes from the real prover, while the other fields are random points and
    // scalars that need only be encodable.
    p.range_proof = make_proof();
    const crypto::Bytes bytes = p.to_canonical_bytes();
    // Catches a fixture with a missing or surplus element, whose encoding would differ in length,
    // before anything is timed.
    if (bytes.size() != ve_capsule::assembly::kProofSize) state.SkipWithError("bad fixture");
    for (auto _ : state) {
        auto r = ve_capsule::assembly::Proof::from_canonical_bytes(bytes);
        benchmark::DoNotOptimize(r);
    }
}

BENCHMARK(BM_RangeProve)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangeVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProofRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
