/*
 * Makes and checks BIP-340 signatures and derives tweaked keys from scalars, points and tagged
 * hashes. An x-only key stands for the point with even y, so signing and secret-key tweaking
 * negate their scalars where needed to agree with the point that verification and public-key
 * tweaking lift from x. Signing and verification share challenge(), and refusals come back as
 * nullopt or false.
 */
#include "crypto/secp256k1/schnorr.hpp"

#include <cstring>

#include "secp256k1/group_impl.hpp"

namespace crypto::secp256k1 {

using fe::u64;

// The two 32-byte digests fill exactly one 64-byte SHA-256 block, so a saved hasher has already
// absorbed the whole prefix.
Sha256 tagged_hasher(std::string_view tag) {
    Digest32 t = sha256(tag);
    Sha256 h;
    h.update(t).update(t);
    return h;
}

Digest32 tagged_hash(std::string_view tag, ByteView msg) {
    return tagged_hasher(tag).update(msg).finalize();
}

namespace {

// The prefixes of the three BIP-340 hashes, computed once.
const Sha256& hasher_for(int which) {
    static const Sha256 aux = tagged_hasher("BIP0340/aux");
    static const Sha256 nonce = tagged_hasher("BIP0340/nonce");
    static const Sha256 challenge = tagged_hasher("BIP0340/challenge");
    return which == 0 ? aux : which == 1 ? nonce : challenge;
}

// x-coordinate bytes and the parity bit (1 = odd) of a point known not to be
// the identity; constant-time.
void xonly_and_parity(const Point& p, ByteArray<32>& x, u64& odd) noexcept {
    AffinePoint a = p.to_affine();
    x = a.x.to_bytes();
    odd = fe::L(a.y)[0] & 1;
}

// Reduces the digest modulo n, whereas tweak_scalar refuses a digest of n or more.
Scalar challenge(const ByteArray<32>& rx, const ByteArray<32>& px, ByteView msg) {
    Sha256 h = hasher_for(2);
    return Scalar::from_bytes_reduce(h.update(rx).update(px).update(msg).finalize());
}

}  // namespace

namespace bip340 {

std::optional<ByteArray<32>> xonly_public_key(const ByteArray<32>& secret_key) {
    auto d = Scalar::from_bytes(secret_key);
    if (!d || ct::declassified(static_cast<u64>(d->is_zero()))) return std::nullopt;
    ByteArray<32> px;
    u64 odd;
    // d is in 1..n-1 here, so the point isn't the identity, as xonly_and_parity requires.
    xonly_and_parity(mul_base(*d), px, odd);
    ct::declassify(px.data(), px.size());
    return px;
}

std::optional<ByteArray<64>> sign(const ByteArray<32>& secret_key, ByteView msg,
                                  const ByteArray<32>& aux_rand) {
    auto d0 = Scalar::from_bytes(secret_key);
    if (!d0 || ct::declassified(static_cast<u64>(d0->is_zero()))) return std::nullopt;
    Scalar d = *d0;
    ByteArray<32> px;
    u64 p_odd;
    xonly_and_parity(mul_base(d), px, p_odd);
    // The public key is public: its bytes may steer the hashing below.
    ct::declassify(px.data(), px.size());
    // Negating d turns a P with odd y into -P, which has the same x and an even y, so px stays
    // valid.
    d.conditional_negate(p_odd);

    ByteArray<32> t = d.to_bytes();
    Digest32 aux_hash = Sha256(hasher_for(0)).update(aux_rand).finalize();
    // Masks the key with the hash of aux_rand before it enters the nonce hash. That hash also
    // covers msg, because using one k for two different messages would reveal d.
    for (int i = 0; i < 32; ++i) t[i] ^= aux_hash[i];
    Digest32 rand = Sha256(hasher_for(1)).update(t).update(px).update(msg).finalize();
    Scalar k = Scalar::from_bytes_reduce(rand);
    wipe(t);
    wipe(aux_hash);
    wipe(rand);
    // k = 0 has probability 2^-256; refusing is what the standard asks.
    if (ct::declassified(static_cast<u64>(k.is_zero()))) return std::nullopt;

    ByteArray<32> rx;
    u64 r_odd;
    xonly_and_parity(mul_base(k), rx, r_odd);
    ct::declassify(rx.data(), rx.size());
    k.conditional_negate(r_odd);

    Scalar e = challenge(rx, px, msg);
    // With P = d*G and R = k*G after the negations, s*G - e*P = k*G, which is the R that verify
    // recomputes.
    Scalar s = k + e * d;
    ByteArray<64> sig{};
    std::memcpy(sig.data(), rx.data(), 32);
    ByteArray<32> sb = s.to_bytes();
    std::memcpy(sig.data() + 32, sb.data(), 32);
    ct::declassify(sig.data(), sig.size());
    // Checking our own signature guards against a fault during signing
    // leaking the key through a bad signature.
    if (!verify(px, msg, sig)) return std::nullopt;
    return sig;
}

bool verify(const ByteArray<32>& xonly_public_key, ByteView msg,
            const ByteArray<64>& signature) noexcept {
    auto p = Point::lift_x(xonly_public_key);
    if (!p) return false;
    ByteArray<32> rb, sb;
    std::memcpy(rb.data(), signature.data(), 32);
    std::memcpy(sb.data(), signature.data() + 32, 32);
    auto rx = FieldElement::from_bytes(rb);
    if (!rx) return false;
    auto s = Scalar::from_bytes(sb);
    if (!s) return false;
    Scalar e = challenge(rb, xonly_public_key, msg);
    // R = s*G - e*P
    Point r = mul_base_add_var(*s, *p, e.negate());
    // The identity has no affine coordinates, so this test must come before the conversion.
    if (r.is_identity()) return false;
    AffinePoint a = r.to_affine_var();
    return (fe::L(a.y)[0] & 1) == 0 && a.x == *rx;
}

}  // namespace bip340

namespace bip341 {

// Hashes the key alone when there is no root. A digest of n or more gives nullopt, and both tweak
// functions then fail too.
std::optional<Scalar> tweak_scalar(const ByteArray<32>& internal_xonly,
                                   std::optional<ByteArray<32>> merkle_root) {
    Sha256 h = tagged_hasher("TapTweak");
    h.update(internal_xonly);
    if (merkle_root) h.update(*merkle_root);
    return Scalar::from_bytes(h.finalize());
}

std::optional<TweakedKey> tweak_public_key(const ByteArray<32>& internal_xonly,
                                           std::optional<ByteArray<32>> merkle_root) {
    auto p = Point::lift_x(internal_xonly);
    if (!p) return std::nullopt;
    auto t = tweak_scalar(internal_xonly, merkle_root);
    if (!t) return std::nullopt;
    // Q = t*G + P, with P lifted from the x-only key.
    Point q = mul_base_add_var(*t, *p, Scalar::one());
    if (q.is_identity()) return std::nullopt;
    AffinePoint a = q.to_affine_var();
    return TweakedKey{a.x.to_bytes(), (fe::L(a.y)[0] & 1) != 0};
}

std::optional<ByteArray<32>> tweak_secret_key(const ByteArray<32>& internal_secret,
                                              std::optional<ByteArray<32>> merkle_root) {
    auto d0 = Scalar::from_bytes(internal_secret);
    if (!d0 || ct::declassified(static_cast<u64>(d0->is_zero()))) return std::nullopt;
    Scalar d = *d0;
    ByteArray<32> px;
    u64 odd;
    xonly_and_parity(mul_base(d), px, odd);
    ct::declassify(px.data(), px.size());
    // Makes d*G the same P that tweak_public_key lifts, so q*G equals its Q. Without this, a key
    // with odd y would lead to t*G - P.
    d.conditional_negate(odd);
    auto t = tweak_scalar(px, merkle_root);
    if (!t) return std::nullopt;
    Scalar q = d + *t;
    // q = 0 is the case in which tweak_public_key meets the identity.
    if (ct::declassified(static_cast<u64>(q.is_zero()))) return std::nullopt;
    return q.to_bytes();
}

}  // namespace bip341

}  // namespace crypto::secp256k1
