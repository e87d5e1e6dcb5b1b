// The carry proof. The limbs a of x and b of n - 1 - x, with ten carry bits,
// add up limb by limb to the limbs N of n - 1:
//   a_j + b_j + c_j = N_j + 2^24 c_(j+1),  c_0 = c_11 = 0.
// Each carry is committed as K_(j-1) = c_j*G + rho_j*H, and for every limb
// the residual R_j = C_j + Cbar_j + K_(j-1) - N_j*G - 2^24*K_j of the limb,
// complement and carry commitments is shown to be a multiple of H alone by a
// Schnorr proof whose challenge is the shared sigma challenge.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "ve_capsule/error.hpp"
#include "ve_capsule/msm.hpp"
#include "ve_capsule/scalars.hpp"

namespace ve_capsule::carry {

inline constexpr std::size_t kCarryCount = 10;

struct CarryCommitment {
    std::vector<crypto::secp256k1::Point> carry_commitments;  // K_0..K_9
    std::vector<crypto::secp256k1::Point> announcements;      // T_0..T_10, T_j = k_j*H
};

// The residual nonces k_j and residual blindings w_j (11 each); wiped when dropped.
class CarryProverState {
public:
    CarryProverState(SecretScalars nonces, SecretScalars residual_blindings)
        : nonces_(std::move(nonces)), residual_blindings_(std::move(residual_blindings)) {}

    // z_j = k_j + c*w_j over the shorter of the two lists; the state is
    // consumed and wiped.
    std::vector<crypto::secp256k1::Scalar> respond(const crypto::secp256k1::Scalar& c) &&;

private:
    SecretScalars nonces_;
    SecretScalars residual_blindings_;
};

// The carries c_1..c_10 and their blindings rho_1..rho_10: the last ten
// values of the range witness. Wiped when dropped.
struct CarryWitness {
    std::array<std::uint32_t, kCarryCount> carries{};
    SecretScalars blindings;

    CarryWitness() = default;
    CarryWitness(CarryWitness&&) noexcept = default;
    CarryWitness& operator=(CarryWitness&&) noexcept = default;
    ~CarryWitness() { crypto::wipe(carries.data(), sizeof carries); }
};

struct CarryCommit {
    CarryCommitment commitment;
    CarryProverState state;
    CarryWitness witness;
};

// s and t are the blindings of the limb and complement commitments (11
// each). Draws rho_1..rho_10, then k_0..k_10. DegenerateInput: "carry chain:
// blinding count != L", "carry chain: limb sum inconsistent with n-1",
// "carry chain: nonzero final carry" (neither happens for a scalar below n),
// "carry residual nonce generation exhausted". Constant-time in x, s and t.
error::Result<CarryCommit> carry_commit(const crypto::secp256k1::Scalar& x,
                                        std::span<const crypto::secp256k1::Scalar> s,
                                        std::span<const crypto::secp256k1::Scalar> t,
                                        crypto::RandomSource& rng);

// Verification, in this order: "carry chain: commitment count != L" (C or
// Cbar not 11 points), "carry chain: proof shape mismatch" (not 10 carry
// commitments, 11 announcements and 11 responses), "carry residual identity
// announcement", "carry residual Schnorr failed" (the first limb whose
// z_j*H = T_j + c*R_j fails).
error::Result<void> carry_verify(std::span<const crypto::secp256k1::Point> c,
                                 std::span<const crypto::secp256k1::Point> c_bar,
                                 const CarryCommitment& commitment,
                                 std::span<const crypto::secp256k1::Scalar> responses,
                                 const crypto::secp256k1::Scalar& challenge);

// The same equations for a batched check: each z_j*H - c*R_j - T_j weighted
// by weights[j] (11 weights) and appended to `out`, whose sum is then the
// identity when every equation holds. False, with nothing appended, where
// carry_verify stops before its equations (a shape or an identity
// announcement); the caller then runs carry_verify for the error.
bool append_weighted_carry_terms(std::span<const crypto::secp256k1::Point> c,
                                 std::span<const crypto::secp256k1::Point> c_bar,
                                 const CarryCommitment& commitment,
                                 std::span<const crypto::secp256k1::Scalar> responses,
                                 const crypto::secp256k1::Scalar& challenge,
                                 std::span<const crypto::secp256k1::Scalar> weights,
                                 msm::PublicTerms& out);

}  // namespace ve_capsule::carry
