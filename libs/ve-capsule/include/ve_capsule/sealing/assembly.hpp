// One sealed core: the secret x cut into 11 limbs, each ElGamal-encrypted
// to Y and committed, with the proof that the ciphertexts hold exactly the
// limbs of the x behind X = x*G, that every limb is in range and that the
// limbs make a scalar below n (the complement limbs of n - 1 - x and the
// carries add up to the limbs of n - 1).
//
// Callers seal through the composite layer, which hands in the aggregate of
// the recipient and access keys as Y and its SealContext as the context.
#pragma once

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "ve_capsule/sealing/context.hpp"
#include "ve_capsule/error.hpp"
#include "ve_capsule/sealing/proof.hpp"

namespace ve_capsule::composite {
class SealContext;
}

namespace ve_capsule::assembly {

struct SealedCore {
    Proof proof;
    crypto::secp256k1::Point commitment;  // X = x*G
};

// Seals x to Y, in this order: the key screen of Y (DegenerateInput, before
// anything is drawn); the context limits ("context domain is empty", "...
// too large", "context binding_bytes failed", "context binding is too
// large"); the limbs of x and of n - 1 - x; per limb the draws s_i, t_i and
// the ElGamal mask r_i; the carry commitment, the range proof and the
// linking nonce seed, which draw in that order; the sigma responses; last
// the mask and commitment screens of the finished core ("ElGamal masks
// ...", "Pedersen commitment has a public opening"), all DegenerateInput.
// Every secret working value is wiped on every path out; no partial core
// is returned.
error::Result<SealedCore> seal(const crypto::secp256k1::Scalar& x,
                               const crypto::secp256k1::Point& y, const context::Context& context,
                               crypto::RandomSource& rng);

// Verifies a core, the first failure ending it: the key screen of Y
// (Verification); "proof shape mismatch" (not 11 ciphertexts, 11 limb and
// 11 complement commitments and 10 carry commitments); the mask and
// commitment screens (Verification); the context limits (DegenerateInput);
// the range proof; the carry and linking proofs under the shared sigma
// challenge.
error::Result<void> verify(const Proof& proof, const crypto::secp256k1::Point& x,
                           const crypto::secp256k1::Point& y, const context::Context& context);

// verify, with the lighter mask screen (no repeated, inverted or identity
// mask) when basic_mask_screen is set: a case screens the masks across all
// of its pieces itself.
error::Result<void> verify_with_mask_profile(const Proof& proof, const crypto::secp256k1::Point& x,
                                             const crypto::secp256k1::Point& y,
                                             const context::Context& context,
                                             bool basic_mask_screen);

// The seal binding bytes of a SealContext once the inner domain and the
// total length pass the limits: "context domain is empty", "context domain
// is too large", "context binding_bytes failed", "context binding is too
// large" (over 65,536 bytes), all DegenerateInput.
error::Result<crypto::Bytes> validate_context_limits(const composite::SealContext& context);

}  // namespace ve_capsule::assembly
