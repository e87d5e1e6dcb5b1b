// Framed absorption into a running SHA-256: the statement transcript, the
// range proof's challenge source, the linking nonces and the DLEQ nonce and
// challenge all feed their items through it.
//
// And the batch DLEQ proof of an authorizer partial: one secret s with
// P_i = s*B_i for every base B_i, shown by announcements A_i = k*B_i and one
// response z = k + c*s, with the challenge c hashed from a domain, the
// statement's binding bytes, the bases, the images and the announcements.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "crypto/sha256.hpp"
#include "ve_capsule/error.hpp"

namespace ve_capsule::dleq {

// Feeds the 4-byte big-endian length (saturated at 0xFFFFFFFF), then the bytes.
void absorb_nonce_field(crypto::Sha256& hash, crypto::ByteView bytes);
inline void absorb_nonce_field(crypto::Sha256& hash, std::string_view text) {
    absorb_nonce_field(hash, crypto::view(text));
}

// 32 bytes read big-endian and reduced modulo n.
crypto::secp256k1::Scalar reduce_be_to_scalar(const crypto::ByteArray<32>& bytes) noexcept;

// The DLEQ nonce k, never zero: 32 bytes drawn from rng, then for the
// counter 0..255 SHA-256 over the framed "ve-capsule.contribute-dleq.nonce.v1",
// the domain, the random bytes, s (32 bytes), the binding, the bases and the
// images (each list a bare 4-byte count and its framed encodings) and the
// framed counter byte, reduced mod n; the first non-zero value is taken, and
// 256 zeros draw new random bytes. Constant-time in s; the random bytes and
// digests are wiped.
crypto::secp256k1::Scalar statement_bound_nonce(std::string_view domain,
                                                const crypto::secp256k1::Scalar& s,
                                                crypto::ByteView binding,
                                                std::span<const crypto::secp256k1::Point> bases,
                                                std::span<const crypto::secp256k1::Point> images,
                                                crypto::RandomSource& rng);

// SHA-256 over the framed "ve-capsule.ec-segve.secp256k1.v1", the framed
// domain and binding, then the bases, images and announcements (each a bare
// count and its framed encodings), reduced mod n. Zero is not retried.
crypto::secp256k1::Scalar challenge(std::string_view domain, crypto::ByteView binding,
                                    std::span<const crypto::secp256k1::Point> bases,
                                    std::span<const crypto::secp256k1::Point> images,
                                    std::span<const crypto::secp256k1::Point> announcements);

struct BatchDleqProof {
    std::vector<crypto::secp256k1::Point> commitments;  // A_i
    crypto::secp256k1::Scalar response;                 // z

    // Verification "DLEQ statement shape mismatch" unless bases, images and
    // commitments are equally many; then c as `challenge` gives it and
    // z*B_i = A_i + c*P_i for every i in order, else Verification "DLEQ leg
    // does not satisfy z·B = A + c·P".
    error::Result<void> verify_with_domain(std::string_view domain, crypto::ByteView binding,
                                           std::span<const crypto::secp256k1::Point> bases,
                                           std::span<const crypto::secp256k1::Point> images) const;

    bool operator==(const BatchDleqProof&) const = default;
};

}  // namespace ve_capsule::dleq
