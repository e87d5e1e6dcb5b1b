/*
 * Condenses the public points of a piece into one digest and refuses a case in which two digests
 * are equal.
 */
#include "ve_capsule/recovery/signature.hpp"

#include <algorithm>
#include <vector>

#include "crypto/sha256.hpp"
#include "ve_capsule/codec.hpp"

namespace ve_capsule::signature {

// The commitment is hashed first, then e and d of each ciphertext in the given order, so that
// order is part of the digest.
CoreDigest core_digest(std::span<const elgamal::LimbCiphertext> ciphertexts,
                       const crypto::secp256k1::Point& commitment) {
    // Everything here is public: encode it with one shared inversion.
    std::vector<crypto::secp256k1::Point> points{commitment};
    for (const auto& ct : ciphertexts) {
        points.push_back(ct.e);
        points.push_back(ct.d);
    }
    crypto::Sha256 h;
    for (const auto& e : codec::encode_points_public(points)) h.update(e);
    return h.finalize();
}

error::Result<void> reject_duplicate_cores(std::span<const CoreDigest> cores) {
    std::vector<CoreDigest> sorted(cores.begin(), cores.end());
    // Sorting a copy puts equal digests side by side and leaves the caller's order alone.
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        return error::verification("case contains duplicate piece cores");
    return {};
}

}  // namespace ve_capsule::signature
