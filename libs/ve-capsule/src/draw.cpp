#include "ve_capsule/draw.hpp"

#include "crypto/declassify.hpp"

namespace ve_capsule::draw {

using crypto::secp256k1::Scalar;

Scalar canonical_scalar(crypto::RandomSource& rng) {
    crypto::SecretArray<32> bytes;
    for (;;) {
        rng.fill(bytes.span());
        // Whether a draw is below n is public: it only decides a redraw.
        if (auto s = Scalar::from_bytes(bytes.array())) return *s;
    }
}

std::optional<Scalar> nonzero_scalar(crypto::RandomSource& rng) {
    for (int attempt = 0; attempt < 256; ++attempt) {
        Scalar s = canonical_scalar(rng);
        // Zero-ness of a draw that is then thrown away tells nothing of the
        // scalar that is kept.
        if (!crypto::declassified(s.is_zero())) return s;
    }
    return std::nullopt;
}

}  // namespace ve_capsule::draw
