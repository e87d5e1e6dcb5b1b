/*
 * Writes a signature as 64 bytes, x(R) followed by z, and reads it back. The parity of R is not
 * stored, so an R with odd y comes back negated. Errors from the point and scalar decoders are
 * passed on unchanged.
 */
#include "quorix_core/signature.hpp"

#include <algorithm>

#include "quorix_core/serialization.hpp"

namespace quorix_core::signature {

error::Result<crypto::ByteArray<64>> Signature::serialize() const {
    auto r = serialization::serialize_element(R_);
    if (!r) return error::fail(r.error());
    crypto::ByteArray<64> out{};
    // BIP-340 keeps only x(R); the parity byte is dropped.
    std::copy(r->begin() + 1, r->end(), out.begin());
    const auto z = z_.to_bytes();
    std::copy(z.begin(), z.end(), out.begin() + 32);
    return out;
}

error::Result<Signature> Signature::deserialize(crypto::ByteView bytes) {
    if (bytes.size() != 64) return error::fail(Error::Kind::MalformedSignature);
    crypto::ByteArray<33> r{};
    // Prefix 0x02 picks the even-y point for the stored x.
    r[0] = 0x02;
    std::copy(bytes.begin(), bytes.begin() + 32, r.begin() + 1);
    auto R = serialization::deserialize_element(r);
    if (!R) return error::fail(R.error());
    auto z = serialization::deserialize_scalar(bytes.subspan(32));
    if (!z) return error::fail(z.error());
    return Signature(*R, *z);
}

}  // namespace quorix_core::signature
