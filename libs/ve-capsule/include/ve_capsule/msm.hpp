// The capsule's three multiplication routines. generator_mul and msm are
// constant-time in their scalars and serve everything that touches a
// witness, a blinding or a key; msm_vartime_public is for the verifiers'
// sums of public points and public scalars only.
#pragma once

#include <span>
#include <vector>

#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"

namespace ve_capsule::msm {

// s * G.
crypto::secp256k1::Point generator_mul(const crypto::secp256k1::Scalar& s) noexcept;

// Sum of scalars[i] * points[i] over the shorter of the two lists (entries
// of the longer one past it are ignored; empty lists give the identity).
// Constant-time in the scalars: zero scalars are summed like any other, and
// only identity points (public) are left out.
crypto::secp256k1::Point msm(std::span<const crypto::secp256k1::Point> points,
                             std::span<const crypto::secp256k1::Scalar> scalars);

// The same sum in variable time (a bucket method for many terms), for public
// scalars only: nothing that depends on a witness, a blinding or a secret
// key may go through it. When many terms fall on the capsule's fixed
// generators (G and the range proof's vectors), those are summed through
// tables built once per process.
crypto::secp256k1::Point msm_vartime_public(std::span<const crypto::secp256k1::Point> points,
                                            std::span<const crypto::secp256k1::Scalar> scalars);

// The terms of a public sum being put together (a verifier's batched
// equations), summed by msm_vartime_public.
struct PublicTerms {
    std::vector<crypto::secp256k1::Point> points;
    std::vector<crypto::secp256k1::Scalar> scalars;

    void add(const crypto::secp256k1::Point& p, const crypto::secp256k1::Scalar& s) {
        points.push_back(p);
        scalars.push_back(s);
    }
    crypto::secp256k1::Point sum() const { return msm_vartime_public(points, scalars); }
};

}  // namespace ve_capsule::msm
