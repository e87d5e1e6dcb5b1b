/*
 * Feeds hashes and buffers with length-framed fields: four big-endian length bytes, then the bytes
 * themselves, so that "ab", "c" and "a", "bc" give different input. The challenge and the
 * parameter id both pass a label of their own through this framing first, which keeps their hash
 * inputs apart.
 */
#include "ve_capsule/proofs/transcript.hpp"

#include <limits>

#include "crypto/sha256.hpp"
#include "ve_capsule/proofs/dleq.hpp"
#include "ve_capsule/params.hpp"

namespace ve_capsule {

namespace transcript {

// A size of 300 becomes 00 00 01 2c. A size beyond 32 bits is held at ff ff ff ff rather than
// wrapped.
crypto::ByteArray<4> frame_length(std::size_t size) noexcept {
    const auto n = static_cast<std::uint32_t>(
        std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max()));
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

void push_framed(crypto::Bytes& buffer, crypto::ByteView bytes) {
    const auto len = frame_length(bytes.size());
    buffer.insert(buffer.end(), len.begin(), len.end());
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

crypto::secp256k1::Scalar Transcript::derive_labeled(crypto::ByteView label,
                                                     const crypto::ByteArray<32>& state) {
    crypto::Sha256 h;
    dleq::absorb_nonce_field(h, "ve-capsule.ec-segve.secp256k1.v1.challenge");
    dleq::absorb_nonce_field(h, label);
    dleq::absorb_nonce_field(h, state);
    return crypto::secp256k1::Scalar::from_bytes_reduce(h.finalize());
}

}  // namespace transcript

namespace dleq {

void absorb_nonce_field(crypto::Sha256& hash, crypto::ByteView bytes) {
    hash.update(transcript::frame_length(bytes.size()));
    hash.update(bytes);
}

}  // namespace dleq

namespace params {

crypto::ByteArray<32> Params::id() const {
    crypto::Sha256 h;
    dleq::absorb_nonce_field(h, "ve-capsule.params-id.v1");
    // The order of this list is part of the id: each value is framed as a 4-byte field, so
    // swapping two unequal ones changes the digest.
    for (std::uint32_t field : {limb_bits, limb_count, digit_base, digits_per_limb}) {
        crypto::Bytes be;
        crypto::append_u32_be(be, field);
        dleq::absorb_nonce_field(h, be);
    }
    return h.finalize();
}

}  // namespace params

}  // namespace ve_capsule
