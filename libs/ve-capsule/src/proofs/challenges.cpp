/*
 * Derives the challenges of an interactive argument from a running hash, so that prover and
 * verifier get the same scalars without talking. Each method absorbs the points of its step and
 * then squeezes; a squeeze feeds its result back, which makes later challenges depend on the
 * earlier ones. Both sides must therefore make the same calls in the same order.
 */
#include "ve_capsule/proofs/challenges.hpp"

#include "ve_capsule/codec.hpp"
#include "ve_capsule/proofs/dleq.hpp"
#include "ve_capsule/proofs/transcript.hpp"

namespace ve_capsule::range_circuit {

using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;

void TranscriptChallenges::absorb_point(const Point& p) {
    dleq::absorb_nonce_field(running_, codec::encode_points_public(std::span(&p, 1))[0]);
}

Scalar TranscriptChallenges::squeeze(crypto::ByteView label) {
    const crypto::ByteArray<32> d = running_.finalize();  // restarts the running hash
    Scalar c = transcript::Transcript::derive_labeled(label, d);
    // finalize left the running hash empty, so the digest is put back to carry the whole history
    // forward.
    dleq::absorb_nonce_field(running_, "ve-capsule.ec-segve.secp256k1.v1.ratchet");
    dleq::absorb_nonce_field(running_, label);
    dleq::absorb_nonce_field(running_, d);
    dleq::absorb_nonce_field(running_, c.to_bytes());
    return c;
}

Scalar TranscriptChallenges::alpha(const Point& p1, const Point& p2) {
    absorb_point(p1);
    absorb_point(p2);
    return squeeze(crypto::view("alpha"));
}

// Nothing new is absorbed between the four squeezes; the labels and the feedback keep the scalars
// apart, and their order is fixed.
std::array<Scalar, 4> TranscriptChallenges::rho_lambda_beta_delta(const Point& p) {
    absorb_point(p);
    std::array<Scalar, 4> out;
    out[0] = squeeze(crypto::view("rho"));
    out[1] = squeeze(crypto::view("lambda"));
    out[2] = squeeze(crypto::view("beta"));
    out[3] = squeeze(crypto::view("delta"));
    return out;
}

Scalar TranscriptChallenges::tau(const Point& p) {
    absorb_point(p);
    return squeeze(crypto::view("tau"));
}

Scalar TranscriptChallenges::gamma(std::uint16_t round, const Point& x, const Point& r) {
    // High byte first: round 258 gives the bytes 1, 2, which also end the label.
    const crypto::ByteArray<2> j = {static_cast<std::uint8_t>(round >> 8),
                                    static_cast<std::uint8_t>(round)};
    dleq::absorb_nonce_field(running_, j);
    absorb_point(x);
    absorb_point(r);
    const crypto::ByteArray<7> label = {'g', 'a', 'm', 'm', 'a', j[0], j[1]};
    return squeeze(label);
}

}  // namespace ve_capsule::range_circuit
