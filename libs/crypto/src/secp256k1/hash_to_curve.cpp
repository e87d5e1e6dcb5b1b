#include "crypto/secp256k1/hash_to_curve.hpp"

#include <cstring>
#include <string_view>

#include "crypto/sha256.hpp"
#include "secp256k1/group_impl.hpp"

namespace crypto::secp256k1 {

using fe::u64;

namespace {

constexpr std::size_t kL = 48;  // bytes per field element: ceil((256 + 128) / 8)
// The most elements one expansion (at most 255 blocks of 32 bytes) can feed.
constexpr std::size_t kMaxElements = 255 * 32 / kL;
constexpr const char* kTooLong = "expand_message_xmd: requested length too large";

FieldElement constant(std::string_view hex) {
    auto b = array_from_hex<32>(hex);
    return FieldElement::from_bytes(*b).value();
}

// The curve E': y^2 = x^3 + A'x + B' that is 3-isogenous to secp256k1, the
// SWU constant Z = -11, and the isogeny's coefficients.
struct SswuConstants {
    FieldElement a = constant("3f8731abdd661adca08a5558f0f5d272e953d363cb6f0e5d405447c01a444533");
    FieldElement b = FieldElement::from_u64(1771);
    FieldElement z = FieldElement::from_u64(11).negate();
    FieldElement minus_b_over_a =
        constant("0bc56cee718538b2a00c4df5d3e87b0c6df4ff98e82d74fdaa01d58e8d2345c3");
    FieldElement b_over_za =
        constant("bb407e4438dd90ca6ba40716591522757e5c173c7232ad8b6c8bcd97de490391");
    FieldElement xnum[4] = {
        constant("8e38e38e38e38e38e38e38e38e38e38e38e38e38e38e38e38e38e38daaaaa8c7"),
        constant("07d3d4c80bc321d5b9f315cea7fd44c5d595d2fc0bf63b92dfff1044f17c6581"),
        constant("534c328d23f234e6e2a413deca25caece4506144037c40314ecbd0b53d9dd262"),
        constant("8e38e38e38e38e38e38e38e38e38e38e38e38e38e38e38e38e38e38daaaaa88c")};
    FieldElement xden[2] = {
        constant("d35771193d94918a9ca34ccbb7b640dd86cd409542f8487d9fe6b745781eb49b"),
        constant("edadc6f64383dc1df7c4b2d51b54225406d36b641f5e41bbc52a56612a8c6d14")};
    FieldElement ynum[4] = {
        constant("4bda12f684bda12f684bda12f684bda12f684bda12f684bda12f684b8e38e23c"),
        constant("c75e0c32d5cb7c0fa9d0a54b12a0a6d5647ab046d686da6fdffc90fc201d71a3"),
        constant("29a6194691f91a73715209ef6512e576722830a201be2018a765e85a9ecee931"),
        constant("2f684bda12f684bda12f684bda12f684bda12f684bda12f684bda12f38e38d84")};
    FieldElement yden[3] = {
        constant("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffff93b"),
        constant("7a06534bb8bdb49fd5e9e6632722c2989467c1bfc8e8d978dfb425d2685c2573"),
        constant("6484aa716545ca2cf3a70c3fa8fe337e0a3d21162f0d6299a7bf8192bfd2a76f")};
};

const SswuConstants& sswu() {
    static const SswuConstants c;
    return c;
}

// A 48-byte big-endian integer reduced modulo p: hi * 2^256 + lo with
// 2^256 = 0x1000003D1 (mod p).
FieldElement field_from_48(const std::uint8_t* b) noexcept {
    u64 hi[2] = {0, 0}, lo[4] = {0, 0, 0, 0};
    for (int i = 0; i < 16; ++i) hi[1 - i / 8] = hi[1 - i / 8] << 8 | b[i];
    for (int i = 0; i < 32; ++i) lo[3 - i / 8] = lo[3 - i / 8] << 8 | b[16 + i];
    fe::u128 c = static_cast<fe::u128>(hi[0]) * fe::kR256;
    u64 t[4];
    t[0] = static_cast<u64>(c);
    c >>= 64;
    c += static_cast<fe::u128>(hi[1]) * fe::kR256;
    t[1] = static_cast<u64>(c);
    t[2] = static_cast<u64>(c >> 64);
    t[3] = 0;
    FieldElement r = fe::add(fe::from_words(lo), fe::from_words(t));
    fe::normalize(fe::L(r));
    return r;
}

// Evaluates c[0] + c[1] x + ... + c[k-1] x^(k-1) + (monic ? x^k : 0).
FieldElement horner(const FieldElement* c, int k, bool monic, const FieldElement& x) noexcept {
    FieldElement acc = monic ? fe::add(x, c[k - 1]) : c[k - 1];
    for (int i = k - 2; i >= 0; --i) acc = fe::add(fe::mul(acc, x), c[i]);
    return acc;
}

}  // namespace

Result<Bytes> expand_message_xmd(ByteView msg, ByteView dst, std::size_t len_in_bytes) {
    if (dst.empty())
        return fail(Errc::invalid_input, "expand_message_xmd: empty domain separation tag");
    const std::size_t ell = (len_in_bytes + 31) / 32;
    if (ell > 255 || len_in_bytes > 65535) return fail(Errc::invalid_input, kTooLong);
    Digest32 long_dst;
    if (dst.size() > 255) {
        long_dst = Sha256().update("H2C-OVERSIZE-DST-").update(dst).finalize();
        dst = long_dst;
    }
    const std::uint8_t dst_len = static_cast<std::uint8_t>(dst.size());
    static const std::uint8_t zero_pad[64] = {};
    Sha256 h;
    h.update(ByteView(zero_pad, 64)).update(msg);
    h.update_u8(static_cast<std::uint8_t>(len_in_bytes >> 8))
        .update_u8(static_cast<std::uint8_t>(len_in_bytes));
    h.update_u8(0).update(dst).update_u8(dst_len);
    Digest32 b0 = h.finalize();
    Bytes out;
    out.reserve(ell * 32);
    Digest32 bi = h.update(b0).update_u8(1).update(dst).update_u8(dst_len).finalize();
    out.insert(out.end(), bi.begin(), bi.end());
    for (std::size_t i = 2; i <= ell; ++i) {
        Digest32 x;
        for (int j = 0; j < 32; ++j) x[j] = b0[j] ^ bi[j];
        bi = h.update(x)
                 .update_u8(static_cast<std::uint8_t>(i))
                 .update(dst)
                 .update_u8(dst_len)
                 .finalize();
        out.insert(out.end(), bi.begin(), bi.end());
        wipe(x);
    }
    // The message may be secret (FROST nonces hash a signing share), and b0
    // alone determines the whole output.
    wipe(b0);
    wipe(bi);
    out.resize(len_in_bytes);
    return out;
}

Result<std::vector<FieldElement>> hash_to_field(ByteView msg, ByteView dst, std::size_t count) {
    // Checked before multiplying, so that no count makes the byte length wrap
    // around to a short expansion.
    if (count > kMaxElements) return fail(Errc::invalid_input, kTooLong);
    auto bytes = expand_message_xmd(msg, dst, count * kL);
    if (!bytes) return std::unexpected(bytes.error());
    std::vector<FieldElement> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(field_from_48(bytes->data() + i * kL));
    wipe(*bytes);
    return out;
}

Result<std::vector<Scalar>> hash_to_scalar_field(ByteView msg, ByteView dst, std::size_t count) {
    if (count > kMaxElements) return fail(Errc::invalid_input, kTooLong);
    auto bytes = expand_message_xmd(msg, dst, count * kL);
    if (!bytes) return std::unexpected(bytes.error());
    std::vector<Scalar> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(Scalar::reduce_be(ByteView(bytes->data() + i * kL, kL)));
    // The scalars may be secret (nonces); so are the bytes they came from.
    wipe(*bytes);
    return out;
}

Point map_to_curve(const FieldElement& u) noexcept {
    const SswuConstants& c = sswu();
    // Simplified SWU on E', without branches.
    FieldElement zu2 = fe::mul(c.z, fe::sqr(u));
    FieldElement tv1 = fe::add(fe::sqr(zu2), zu2);  // Z^2 u^4 + Z u^2
    u64 tv1_zero = fe::is_zero(tv1);
    FieldElement x1 = fe::mul(c.minus_b_over_a, fe::add(FieldElement::one(), fe::inverse(tv1)));
    fe::cmov(x1, c.b_over_za, ct::mask_from_bit(tv1_zero));
    FieldElement gx1 = fe::add(fe::mul(fe::add(fe::sqr(x1), c.a), x1), c.b);
    FieldElement x2 = fe::mul(zu2, x1);
    FieldElement gx2 = fe::add(fe::mul(fe::add(fe::sqr(x2), c.a), x2), c.b);
    FieldElement y1 = fe::sqrt_candidate(gx1);
    FieldElement y2 = fe::sqrt_candidate(gx2);
    u64 gx1_square = fe::equal(fe::sqr(y1), gx1);
    FieldElement x = x2, y = y2;
    fe::cmov(x, x1, ct::mask_from_bit(gx1_square));
    fe::cmov(y, y1, ct::mask_from_bit(gx1_square));
    FieldElement yn = fe::normalized(y);
    u64 flip = (fe::L(fe::normalized(u))[0] ^ fe::L(yn)[0]) & 1;
    fe::cmov(y, fe::negate(y), ct::mask_from_bit(flip));

    // The 3-isogeny to secp256k1, x = xn/xd and y = y' yn/yd, in Jacobian
    // form without inversions: Z = xd yd, X = xn xd yd^2, Y = y' yn xd^3 yd^2.
    // A zero denominator (a point of the kernel) gives Z = 0, the identity.
    FieldElement xn = horner(c.xnum, 4, false, x);
    FieldElement xd = horner(c.xden, 2, true, x);
    FieldElement ynum = horner(c.ynum, 4, false, x);
    FieldElement yd = horner(c.yden, 3, true, x);
    FieldElement Z = fe::mul(xd, yd);
    FieldElement xd_yd2 = fe::mul(Z, yd);
    FieldElement X = fe::mul(xn, xd_yd2);
    FieldElement Y = fe::mul(fe::mul(y, ynum), fe::mul(fe::sqr(xd), xd_yd2));
    return PointAccess::make(X, Y, Z);
}

Result<Point> hash_to_curve(ByteView msg, ByteView dst) {
    auto u = hash_to_field(msg, dst, 2);
    if (!u) return std::unexpected(u.error());
    return grp::add_ct(map_to_curve((*u)[0]), map_to_curve((*u)[1]));
}

}  // namespace crypto::secp256k1
