// Fixtures of the range proof and proof format tests: value commitments
// with their witness, challenge sources that count or override draws, and
// one whole core sealed as the library seals it.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "test_util.hpp"
#include "ve_capsule/sealing/assembly.hpp"
#include "ve_capsule/proofs/carry.hpp"
#include "ve_capsule/proofs/challenges.hpp"
#include "ve_capsule/sealing/elgamal.hpp"
#include "ve_capsule/sealing/limbs.hpp"
#include "ve_capsule/proofs/linking.hpp"
#include "ve_capsule/sealing/nonce_binding.hpp"
#include "ve_capsule/sealing/pedersen.hpp"
#include "ve_capsule/sealing/proof.hpp"
#include "ve_capsule/proofs/range_circuit.hpp"
#include "ve_capsule/sealing/statement.hpp"

namespace ve_capsule::testing {

namespace rc = range_circuit;

struct Committed {
    rc::RangeWitness witness;
    rc::ValueCommitments commitments;
};

// Commitments v_k*G + r_k*H to the given values with random blindings.
inline void commit_values(Committed& out, const std::array<std::uint32_t, 32>& values,
                          crypto::RandomSource& rng) {
    out.witness.values = values;
    for (std::size_t k = 0; k < 32; ++k) {
        out.witness.blindings[k] = random_scalar(rng);
        out.commitments[k] =
            pedersen::Commitment::point_of(Scalar::from_u64(values[k]), out.witness.blindings[k]);
    }
}

inline std::array<std::uint32_t, 32> random_values(crypto::RandomSource& rng) {
    std::array<std::uint32_t, 32> v{};
    for (std::size_t k = 0; k < 32; ++k) {
        const auto b = rng.array<4>();
        const std::uint32_t r =
            b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
        v[k] = k < 22 ? r & 0xFFFFFF : r & 1;
    }
    return v;
}

// A fresh running transcript, the same for prover and verifier.
inline crypto::Sha256 seeded_transcript(std::string_view seed) {
    crypto::Sha256 h;
    h.update(seed);
    return h;
}

// The transcript's challenges, any of which a test may replace, counting
// every draw so a test can see that a check came before the first one.
class ScriptedChallenges final : public rc::CircuitChallenges, public norm_arg::FoldChallenges {
public:
    explicit ScriptedChallenges(crypto::Sha256& running) : inner_(running) {}

    std::optional<Scalar> alpha_value, rho_value, beta_value, tau_value;
    int draws = 0;

    Scalar alpha(const Point& p1, const Point& p2) override {
        ++draws;
        const Scalar a = inner_.alpha(p1, p2);
        return alpha_value.value_or(a);
    }
    std::array<Scalar, 4> rho_lambda_beta_delta(const Point& p) override {
        ++draws;
        auto v = inner_.rho_lambda_beta_delta(p);
        if (rho_value) v[0] = *rho_value;
        if (beta_value) v[2] = *beta_value;
        return v;
    }
    Scalar tau(const Point& p) override {
        ++draws;
        const Scalar t = inner_.tau(p);
        return tau_value.value_or(t);
    }
    Scalar gamma(std::uint16_t round, const Point& x, const Point& r) override {
        ++draws;
        return inner_.gamma(round, x, r);
    }

private:
    rc::TranscriptChallenges inner_;
};

// A random source that counts the bytes asked of it.
class CountingRandom final : public crypto::RandomSource {
public:
    explicit CountingRandom(std::uint64_t seed) : inner_(seed) {}
    void fill(std::span<std::uint8_t> out) override {
        filled += out.size();
        inner_.fill(out);
    }
    std::size_t filled = 0;

private:
    crypto::DeterministicRandom inner_;
};

// One whole core proof of x under a random key, sealed as the library seals
// a core, with its statement, domain and binding.
struct CoreFixture {
    Scalar x;
    Point commitment;  // x*G
    Point key;         // Y
    crypto::Bytes domain{'t', 'e', 's', 't'};
    crypto::Bytes binding{1, 2, 3};
    assembly::Proof proof;

    assembly::StatementView statement() const {
        return {commitment,
                key,
                proof.ciphertexts,
                proof.limb_commitments,
                proof.complement_commitments,
                proof.carry_commitment.carry_commitments};
    }
};

inline CoreFixture make_core(const Scalar& x, crypto::RandomSource& rng) {
    CoreFixture f;
    f.x = x;
    f.key = random_point(rng);
    const context::OwnedContext context(f.domain, f.binding);
    auto sealed = assembly::seal(x, f.key, context, rng);
    if (!sealed) throw std::runtime_error("sealing failed: " + sealed.error().to_string());
    f.commitment = sealed->commitment;
    f.proof = std::move(sealed->proof);
    return f;
}

}  // namespace ve_capsule::testing
