// The range proof's challenge source over the capsule's running statement
// transcript. Every challenge with label L finalises the running SHA-256 to
// d (restarting it empty), derives c = Transcript::derive_labeled(L, d) and
// re-seeds the running hash with the framed ratchet label, L, d and c, so
// each challenge depends on everything absorbed before it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "crypto/sha256.hpp"
#include "ve_capsule/proofs/norm_arg.hpp"

namespace ve_capsule::range_circuit {

// The range circuit's challenges, asked for in this order on both sides:
// alpha (A, B), rho_lambda_beta_delta (C), tau (D), then one gamma per fold
// round of the norm argument.
class CircuitChallenges {
public:
    virtual ~CircuitChallenges() = default;
    virtual crypto::secp256k1::Scalar alpha(const crypto::secp256k1::Point& p1,
                                            const crypto::secp256k1::Point& p2) = 0;
    // rho, lambda, beta, delta in that order.
    virtual std::array<crypto::secp256k1::Scalar, 4> rho_lambda_beta_delta(
        const crypto::secp256k1::Point& p) = 0;
    virtual crypto::secp256k1::Scalar tau(const crypto::secp256k1::Point& p) = 0;
};

// Exclusive use of the running transcript for one range proof (proving or
// verifying); the hash then carries on into the sigma challenge.
class TranscriptChallenges final : public CircuitChallenges, public norm_arg::FoldChallenges {
public:
    explicit TranscriptChallenges(crypto::Sha256& running) noexcept : running_(running) {}

    crypto::secp256k1::Scalar alpha(const crypto::secp256k1::Point& p1,
                                    const crypto::secp256k1::Point& p2) override;
    std::array<crypto::secp256k1::Scalar, 4> rho_lambda_beta_delta(
        const crypto::secp256k1::Point& p) override;
    crypto::secp256k1::Scalar tau(const crypto::secp256k1::Point& p) override;
    crypto::secp256k1::Scalar gamma(std::uint16_t round, const crypto::secp256k1::Point& x,
                                    const crypto::secp256k1::Point& r) override;

    // The common step: finalise, derive under `label`, ratchet.
    crypto::secp256k1::Scalar squeeze(crypto::ByteView label);

private:
    void absorb_point(const crypto::secp256k1::Point& p);

    crypto::Sha256& running_;
};

}  // namespace ve_capsule::range_circuit
