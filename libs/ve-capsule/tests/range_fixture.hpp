// Fixtures of the range proof and proof format tests: value commitments
// with their witness, challenge sources that count or override draws, and
// one whole core proof assembled from the real provers.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "test_util.hpp"
#include "ve_capsule/carry.hpp"
#include "ve_capsule/challenges.hpp"
#include "ve_capsule/elgamal.hpp"
#include "ve_capsule/limbs.hpp"
#include "ve_capsule/linking.hpp"
#include "ve_capsule/nonce_binding.hpp"
#include "ve_capsule/pedersen.hpp"
#include "ve_capsule/proof.hpp"
#include "ve_capsule/range_circuit.hpp"
#include "ve_capsule/statement.hpp"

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

// One whole core proof of x under the key y, made from the real provers in
// the order sealing makes it, with its statement, domain and binding.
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
    f.commitment = crypto::secp256k1::mul_base(x);
    f.key = random_point(rng);
    const limbs::LimbVector m = limbs::decompose_secret(x);
    const limbs::LimbVector mb = limbs::decompose_secret(n_minus_1() - x);
    SecretScalars values, masks, s, t;
    for (std::size_t k = 0; k < limbs::kLimbCount; ++k) {
        s.push_back(random_scalar(rng));
        t.push_back(random_scalar(rng));
        values.push_back(Scalar::from_u64(m[k]));
        f.proof.limb_commitments.push_back(pedersen::Commitment::point_of(values.back(), s.back()));
        f.proof.complement_commitments.push_back(
            pedersen::Commitment::point_of(Scalar::from_u64(mb[k]), t.back()));
        auto ct = elgamal::LimbCiphertext::encrypt(m[k], f.key, rng);
        f.proof.ciphertexts.push_back(ct->first);
        masks.push_back(ct->second);
    }
    auto carry = carry::carry_commit(x, s, t, rng);
    f.proof.carry_commitment = carry->commitment;

    crypto::Sha256 running =
        assembly::statement_transcript_with_binding(f.statement(), f.domain, f.binding);
    rc::RangeWitness w;
    for (std::size_t k = 0; k < limbs::kLimbCount; ++k) {
        w.values[k] = m[k];
        w.blindings[k] = s[k];
        w.values[11 + k] = mb[k];
        w.blindings[11 + k] = t[k];
    }
    for (std::size_t j = 0; j < carry::kCarryCount; ++j) {
        w.values[22 + j] = carry->witness.carries[j];
        w.blindings[22 + j] = carry->witness.blindings[j];
    }
    const auto v =
        assembly::range_statement(f.proof.limb_commitments, f.proof.complement_commitments,
                                  f.proof.carry_commitment.carry_commitments);
    rc::TranscriptChallenges ch(running);
    f.proof.range_proof = *rc::prove(v, w, ch, rng);

    const auto& rp = f.proof.range_proof;
    const crypto::Bytes nonce_binding = assembly::linking_nonce_binding(
        f.statement(), f.domain, f.binding, f.proof.carry_commitment.announcements,
        {{rp.a, rp.b, rp.c, rp.d}, rp.norm.x, rp.norm.r, rp.norm.l, rp.norm.n});
    auto link = linking::linking_commit_owned(std::move(values), std::move(masks), s, f.key,
                                              nonce_binding, rng);
    f.proof.linking_commitment = link->commitment;
    const Scalar c =
        assembly::sigma_challenge(running, f.proof.carry_commitment, f.proof.linking_commitment);
    f.proof.carry_responses = std::move(carry->state).respond(c);
    f.proof.linking_responses = std::move(link->state).respond(c);
    return f;
}

}  // namespace ve_capsule::testing
