/*
 * Implements the field element's public interface on top of the limb arithmetic in fe, with values
 * held in five limbs of 52 bits. Arithmetic results may be left unnormalized, so code here that
 * reads limbs directly normalizes a copy first. Bytes and modular inversion both go through four
 * 64-bit words, least significant first, as the bridge between the limb form and the outside.
 * Batch inversion shares a single inversion among many elements.
 */
#include "crypto/secp256k1/field.hpp"

#include <vector>

#include "secp256k1/field_impl.hpp"
#include "secp256k1/modinv.hpp"

namespace crypto::secp256k1 {

using fe::u64;

namespace {

// 1 when the four words are below p.
u64 words_below_p(const u64 w[4]) noexcept {
    // p = 2^256 - 0x1000003D1: a value is at least p exactly when adding
    // 0x1000003D1 carries out of 256 bits.
    fe::u128 t = static_cast<fe::u128>(w[0]) + fe::kR256;
    // Each step passes the carry on in the high half of t. For p itself the low word sums to
    // exactly 2^64 and the carry runs through the all-ones words above, giving 0; p - 1 produces
    // no carry and gives 1.
    t = (t >> 64) + w[1];
    t = (t >> 64) + w[2];
    t = (t >> 64) + w[3];
    return 1 ^ static_cast<u64>(t >> 64);
}

}  // namespace

FieldElement fe::inverse_var(const FieldElement& a) noexcept {
    FieldElement n = fe::normalized(a);
    const u64* l = fe::L(n);
    // Repacks 5x52 bits into 4x64: word 0 takes limb 0 and the low 12 bits of limb 1, word 1 the
    // other 40 bits and 24 of limb 2, and so on. The ORs need normalized limbs, since excess bits
    // would overlap their neighbours.
    u64 w[4] = {l[0] | l[1] << 52, l[1] >> 12 | l[2] << 40, l[2] >> 24 | l[3] << 28,
                l[3] >> 36 | l[4] << 16};
    modinv::Signed62 r = modinv::inverse_var(modinv::from_words(w), modinv::kFieldModulus);
    modinv::to_words(r, w);
    return fe::from_words(w);
}

FieldElement fe::inverse(const FieldElement& a) noexcept {
    FieldElement n = fe::normalized(a);
    const u64* l = fe::L(n);
    u64 w[4] = {l[0] | l[1] << 52, l[1] >> 12 | l[2] << 40, l[2] >> 24 | l[3] << 28,
                l[3] >> 36 | l[4] << 16};
    modinv::Signed62 x = modinv::from_words(w);
    modinv::Signed62 r = modinv::inverse_ct(x, modinv::kFieldModulus);
    modinv::to_words(r, w);
    // Must come before the wipes, because w now holds the words of the inverse.
    const FieldElement result = fe::from_words(w);
    // The input's words and the inverse's limbs are as secret as a.
    wipe(w, sizeof w);
    wipe(&x, sizeof x);
    wipe(&r, sizeof r);
    wipe(&n, sizeof n);
    return result;
}

FieldElement FieldElement::from_u64(std::uint64_t v) noexcept {
    // The low 52 bits fill limb 0 and the top 12 go to limb 1. Any 64-bit value is below p, so no
    // reduction is needed.
    return fe::make(v & fe::kM52, v >> 52, 0, 0, 0);
}

std::optional<FieldElement> FieldElement::from_bytes(const ByteArray<32>& bytes) noexcept {
    u64 w[4];
    ct::words_from_be(bytes.data(), w);
    // Values from p upward are refused, not reduced, so no element has two accepted encodings.
    if (!words_below_p(w)) return std::nullopt;
    return fe::from_words(w);
}

std::optional<FieldElement> FieldElement::from_bytes(ByteView bytes) noexcept {
    // The length has to be checked first, as the word loader gets only a pointer.
    if (bytes.size() != 32) return std::nullopt;
    u64 w[4];
    ct::words_from_be(bytes.data(), w);
    if (!words_below_p(w)) return std::nullopt;
    return fe::from_words(w);
}

FieldElement FieldElement::from_bytes_reduce(const ByteArray<32>& bytes) noexcept {
    u64 w[4];
    ct::words_from_be(bytes.data(), w);
    FieldElement r = fe::from_words(w);
    // Inputs from p to 2^256 - 1 wrap around here: the encoding of p + 5 yields 5.
    fe::normalize(fe::L(r));
    return r;
}

ByteArray<32> FieldElement::to_bytes() const noexcept {
    FieldElement t = fe::normalized(*this);
    const u64* n = fe::L(t);
    u64 w[4] = {n[0] | n[1] << 52, n[1] >> 12 | n[2] << 40, n[2] >> 24 | n[3] << 28,
                n[3] >> 36 | n[4] << 16};
    ByteArray<32> out{};
    // Big-endian output: word 0, the least significant, lands in bytes 24 to 31, and j = 0 writes
    // the top byte of each word.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j)
            out[(3 - i) * 8 + j] = static_cast<std::uint8_t>(w[i] >> (56 - 8 * j));
    return out;
}

FieldElement FieldElement::operator+(const FieldElement& o) const noexcept {
    return fe::add(*this, o);
}
FieldElement FieldElement::operator-(const FieldElement& o) const noexcept {
    return fe::sub(*this, o);
}
FieldElement FieldElement::operator*(const FieldElement& o) const noexcept {
    return fe::mul(*this, o);
}
FieldElement FieldElement::negate() const noexcept {
    return fe::negate(*this);
}
FieldElement FieldElement::square() const noexcept {
    return fe::sqr(*this);
}
FieldElement FieldElement::mul_small(std::uint32_t k) const noexcept {
    return fe::mul(*this, FieldElement::from_u64(k));
}
FieldElement FieldElement::inverse() const noexcept {
    return fe::inverse(*this);
}

FieldElement FieldElement::inverse_var() const noexcept {
    return fe::inverse_var(*this);
}

std::optional<FieldElement> FieldElement::sqrt() const noexcept {
    FieldElement r = fe::sqrt_candidate(*this);
    // Only squares have a root, so squaring the candidate back decides whether it is one.
    if (!fe::equal(fe::sqr(r), *this)) return std::nullopt;
    return fe::normalized(r);
}

bool FieldElement::is_square_var() const noexcept {
    return fe::is_square_var(*this);
}

FieldElement FieldElement::normalized() const noexcept {
    return fe::normalized(*this);
}
bool FieldElement::is_zero() const noexcept {
    return fe::is_zero(*this) != 0;
}
bool FieldElement::is_odd() const noexcept {
    // Parity is meaningful only for the reduced value: p is odd, so 2 and p + 2 are the same
    // element with different low bits.
    return (fe::normalized(*this).n_[0] & 1) != 0;
}
bool FieldElement::operator==(const FieldElement& o) const noexcept {
    return fe::equal(*this, o) != 0;
}

FieldElement FieldElement::select(const FieldElement& a, const FieldElement& b,
                                  std::uint64_t flag) noexcept {
    FieldElement r = a;
    // Yields b when flag is 1 and a when it is 0, through a mask instead of a branch.
    fe::cmov(r, b, ct::mask_from_bit(flag));
    return r;
}

// Replaces each element by its inverse in place, leaving zeros as zero, at the cost of one
// inversion and 3n - 1 multiplications. The constant_time flag selects only the inversion routine;
// zeros are handled by masks either way.
void FieldElement::batch_inverse(std::span<FieldElement> elements, bool constant_time) {
    const std::size_t n = elements.size();
    if (n == 0) return;
    // prefix[i] = product of elements 0..i, with zeros counted as one so that
    // a zero neither spoils the others nor gets an inverse.
    std::vector<FieldElement> prefix(n);
    std::vector<u64> zero(n);
    FieldElement acc = FieldElement::one();
    for (std::size_t i = 0; i < n; ++i) {
        zero[i] = fe::is_zero(elements[i]);
        FieldElement e = elements[i];
        fe::cmov(e, FieldElement::one(), ct::mask_from_bit(zero[i]));
        acc = fe::mul(acc, e);
        prefix[i] = acc;
    }
    // acc cannot be zero here, since every factor is nonzero and p is prime.
    FieldElement inv = constant_time ? fe::inverse(acc) : fe::inverse_var(acc);
    // On entry to each step inv is the inverse of prefix[i]. For {a, 0, b} the prefixes are a, a,
    // ab: i = 2 gives (1/ab)*a = 1/b and leaves inv = 1/a, i = 1 multiplies by one and stores
    // zero, and i = 0 stores 1/a.
    for (std::size_t i = n; i-- > 0;) {
        FieldElement e = elements[i];
        fe::cmov(e, FieldElement::one(), ct::mask_from_bit(zero[i]));
        FieldElement r = i > 0 ? fe::mul(inv, prefix[i - 1]) : inv;
        // Cancels this element from inv for the next step; r has to be computed before this, from
        // the old inv.
        inv = fe::mul(inv, e);
        fe::cmov(r, FieldElement::zero(), ct::mask_from_bit(zero[i]));
        elements[i] = r;
    }
}

}  // namespace crypto::secp256k1
