/*
 * Arithmetic modulo the group order n on four little-endian 64-bit words. Values are kept fully
 * reduced, below n, and the code leans on that: addition, subtraction and negation assume it of
 * their inputs, and the zero and equality tests compare words directly. Products go through mul512
 * to eight words and then reduce512, whose last step, final_reduce, also serves addition and the
 * 32-byte reducing loader. Choices that may depend on secrets use masks from ct instead of
 * branches.
 */
#include "crypto/secp256k1/scalar.hpp"

#include <cstring>

#include "secp256k1/ct.hpp"
#include "secp256k1/modinv.hpp"

namespace crypto::secp256k1 {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// n, little-endian words, and 2^256 - n (129 bits).
constexpr u64 kN[4] = {0xBFD25E8CD0364141ULL, 0xBAAEDCE6AF48A03BULL, 0xFFFFFFFFFFFFFFFEULL,
                       0xFFFFFFFFFFFFFFFFULL};
constexpr u64 kNC[3] = {0x402DA1732FC9BEBFULL, 0x4551231950B75FC4ULL, 1};
// floor(n / 2).
constexpr u64 kNHalf[4] = {0xDFE92F46681B20A0ULL, 0x5D576E7357A4501DULL, 0xFFFFFFFFFFFFFFFFULL,
                           0x7FFFFFFFFFFFFFFFULL};

// r = a - b over four words; returns the borrow (1 when a < b).
u64 sub4(u64 r[4], const u64 a[4], const u64 b[4]) noexcept {
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) {
        // A negative difference wraps and sets all the upper bits, so bit 64 is the borrow for the
        // next word.
        u128 t = static_cast<u128>(a[i]) - b[i] - borrow;
        r[i] = static_cast<u64>(t);
        borrow = static_cast<u64>(t >> 64) & 1;
    }
    return borrow;
}

// The mask must be all ones (r ^ r ^ a leaves a) or all zeros (r stays); nothing branches on it.
void cmov4(u64 r[4], const u64 a[4], u64 mask) noexcept {
    for (int i = 0; i < 4; ++i) r[i] ^= (r[i] ^ a[i]) & mask;
}

// Reduces (carry * 2^256 + w) modulo n, for a value below 2n.
void final_reduce(u64 w[4], u64 carry) noexcept {
    u64 t[4];
    // One subtraction is enough only below 2n. With carry 1 and w = 0 the value is 2^256: the
    // subtraction borrows, yet t wraps to 2^256 - n, the right residue, so the carry alone must
    // force the move.
    u64 borrow = sub4(t, w, kN);
    // Subtract when the value is at least n: a carry out, or no borrow.
    u64 take = ct::mask_from_bit(carry | (borrow ^ 1));
    cmov4(w, t, take);
}

// Reduces a 512-bit value (eight little-endian words) modulo n, using
// 2^256 = 2^256 - n (mod n), three folds and a final subtraction.
void reduce512(u64 r[4], const u64 l[8]) noexcept {
    // Fold 1: l[0..3] + l[4..7] * NC, below 2^386: seven words.
    u64 m[7];
    {
        u128 c = 0;
        u64 acc[7] = {l[0], l[1], l[2], l[3], 0, 0, 0};
        for (int i = 0; i < 4; ++i) {
            c = 0;
            for (int j = 0; j < 3; ++j) {
                // This can't overflow: (2^64 - 1)^2 plus two words of at most 2^64 - 1 is at most
                // 2^128 - 1.
                c += static_cast<u128>(l[4 + i]) * kNC[j] + acc[i + j];
                acc[i + j] = static_cast<u64>(c);
                c >>= 64;
            }
            for (int k = i + 3; k < 7; ++k) {
                c += acc[k];
                acc[k] = static_cast<u64>(c);
                c >>= 64;
            }
        }
        std::memcpy(m, acc, sizeof m);
    }
    // Fold 2: m[0..3] + m[4..6] * NC, below 2^259: five words.
    u64 p[5];
    {
        u64 acc[6] = {m[0], m[1], m[2], m[3], 0, 0};
        for (int i = 0; i < 3; ++i) {
            u128 c = 0;
            for (int j = 0; j < 3; ++j) {
                c += static_cast<u128>(m[4 + i]) * kNC[j] + acc[i + j];
                acc[i + j] = static_cast<u64>(c);
                c >>= 64;
            }
            for (int k = i + 3; k < 6; ++k) {
                c += acc[k];
                acc[k] = static_cast<u64>(c);
                c >>= 64;
            }
        }
        // The value is below 2^259, so acc[5] is zero and five words hold it all.
        std::memcpy(p, acc, sizeof p);
    }
    // Fold 3: p[0..3] + p[4] * NC, below 2^256 + 2^133 < 2n.
    u128 c = static_cast<u128>(p[4]) * kNC[0] + p[0];
    r[0] = static_cast<u64>(c);
    c >>= 64;
    c += static_cast<u128>(p[4]) * kNC[1] + p[1];
    r[1] = static_cast<u64>(c);
    c >>= 64;
    c += static_cast<u128>(p[4]) * kNC[2] + p[2];
    r[2] = static_cast<u64>(c);
    c >>= 64;
    c += p[3];
    r[3] = static_cast<u64>(c);
    c >>= 64;
    final_reduce(r, static_cast<u64>(c));
}

void mul512(u64 l[8], const u64 a[4], const u64 b[4]) noexcept {
    for (int i = 0; i < 8; ++i) l[i] = 0;
    for (int i = 0; i < 4; ++i) {
        u128 c = 0;
        for (int j = 0; j < 4; ++j) {
            c += static_cast<u128>(a[i]) * b[j] + l[i + j];
            l[i + j] = static_cast<u64>(c);
            c >>= 64;
        }
        // Earlier rows reached only l[i + 3], so this word is still zero and the carry can be
        // stored rather than added.
        l[i + 4] = static_cast<u64>(c);
    }
}

void secure_zero(u64* w, std::size_t count) noexcept {
    std::memset(w, 0, count * sizeof(u64));
    // The empty asm claims to read memory through w, so the compiler must keep the memset even
    // when the buffer is about to go out of scope.
    __asm__ __volatile__("" : : "r"(w) : "memory");
}

}  // namespace

const ByteArray<32> kOrderBytes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                   0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

Scalar::~Scalar() {
    wipe();
}

void Scalar::wipe() noexcept {
    secure_zero(d_, 4);
}

Scalar Scalar::from_u64(std::uint64_t v) noexcept {
    Scalar s;
    s.d_[0] = v;
    return s;
}

// A borrow from s - n means the value is below n: n - 1 is accepted, n and above give nullopt.
// Zero passes, so callers that need a nonzero key test for it themselves.
std::optional<Scalar> Scalar::from_bytes(const ByteArray<32>& bytes) noexcept {
    Scalar s;
    ct::words_from_be(bytes.data(), s.d_);
    u64 t[4];
    // Whether a key is in range is public (the caller refuses it openly).
    u64 below = ct::declassified(sub4(t, s.d_, kN));
    secure_zero(t, 4);
    if (!below) return std::nullopt;
    return s;
}

std::optional<Scalar> Scalar::from_bytes(ByteView bytes) noexcept {
    if (bytes.size() != 32) return std::nullopt;
    ByteArray<32> a;
    std::memcpy(a.data(), bytes.data(), 32);
    auto r = from_bytes(a);
    crypto::wipe(a);
    return r;
}

// Takes any 32 bytes: 2^256 is below 2n, as final_reduce requires. The encoding of n + 5 gives 5.
Scalar Scalar::from_bytes_reduce(const ByteArray<32>& bytes) noexcept {
    Scalar s;
    ct::words_from_be(bytes.data(), s.d_);
    final_reduce(s.d_, 0);
    return s;
}

Scalar Scalar::from_bytes_reduce_wide(const ByteArray<64>& bytes) noexcept {
    u64 l[8];
    // The input is big-endian, so its second half holds the low words.
    ct::words_from_be(bytes.data() + 32, l);
    ct::words_from_be(bytes.data(), l + 4);
    Scalar s;
    reduce512(s.d_, l);
    secure_zero(l, 8);
    return s;
}

Scalar Scalar::reduce_be(ByteView bytes) noexcept {
    // Horner's rule over 32-byte chunks: acc = acc * 2^256 + chunk, each step
    // a wide reduction. The first chunk takes the leading remainder bytes.
    Scalar acc;
    // For 40 bytes first is 8 and one chunk of 32 follows. For 64 bytes it must be 32, since a
    // length of 0 would leave pos at 0 and the loop would never end.
    std::size_t first = bytes.size() % 32;
    if (first == 0 && !bytes.empty()) first = 32;
    std::size_t pos = 0;
    ByteArray<64> buf{};
    while (pos < bytes.size()) {
        std::size_t len = pos == 0 ? first : 32;
        ByteArray<32> hi = acc.to_bytes();
        std::memcpy(buf.data(), hi.data(), 32);
        std::memset(buf.data() + 32, 0, 32);
        std::memcpy(buf.data() + 64 - len, bytes.data() + pos, len);
        acc = from_bytes_reduce_wide(buf);
        crypto::wipe(hi);
        pos += len;
    }
    crypto::wipe(buf);
    return acc;
}

ByteArray<32> Scalar::to_bytes() const noexcept {
    ByteArray<32> out{};
    // Word 3 goes out first. For the value 1, i = 0 and j = 7 shift by 0 and set out[31].
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j)
            out[(3 - i) * 8 + j] = static_cast<std::uint8_t>(d_[i] >> (56 - 8 * j));
    return out;
}

Scalar Scalar::operator+(const Scalar& o) const noexcept {
    Scalar r;
    u128 c = 0;
    for (int i = 0; i < 4; ++i) {
        c += static_cast<u128>(d_[i]) + o.d_[i];
        r.d_[i] = static_cast<u64>(c);
        c >>= 64;
    }
    final_reduce(r.d_, static_cast<u64>(c));
    return r;
}

Scalar Scalar::operator-(const Scalar& o) const noexcept {
    Scalar r;
    u64 borrow = sub4(r.d_, d_, o.d_);
    // Add n back when the subtraction wrapped.
    u64 mask = ct::mask_from_bit(borrow);
    // After a borrow r holds the difference plus 2^256, and the carry dropped at the end cancels
    // that: 1 - 2 gives 2^256 - 1, and adding n leaves n - 1.
    u128 c = 0;
    for (int i = 0; i < 4; ++i) {
        c += static_cast<u128>(r.d_[i]) + (kN[i] & mask);
        r.d_[i] = static_cast<u64>(c);
        c >>= 64;
    }
    return r;
}

Scalar Scalar::operator*(const Scalar& o) const noexcept {
    u64 l[8];
    mul512(l, d_, o.d_);
    Scalar r;
    reduce512(r.d_, l);
    secure_zero(l, 8);
    return r;
}

Scalar Scalar::negate() const noexcept {
    Scalar r;
    sub4(r.d_, kN, d_);
    // n - 0 = n must come out as 0.
    u64 nonzero = ct::mask_from_bit(1 ^ ct::is_zero_u64(d_[0] | d_[1] | d_[2] | d_[3]));
    for (int i = 0; i < 4; ++i) r.d_[i] &= nonzero;
    return r;
}

Scalar Scalar::inverse() const noexcept {
    modinv::Signed62 x = modinv::from_words(d_);
    modinv::Signed62 r = modinv::inverse_ct(x, modinv::kOrderModulus);
    Scalar s;
    modinv::to_words(r, s.d_);
    crypto::wipe(&x, sizeof x);
    crypto::wipe(&r, sizeof r);
    return s;
}
// Unlike inverse(), this doesn't clear its intermediates, so keep it for public values.
Scalar Scalar::inverse_var() const noexcept {
    modinv::Signed62 r = modinv::inverse_var(modinv::from_words(d_), modinv::kOrderModulus);
    Scalar s;
    modinv::to_words(r, s.d_);
    return s;
}

bool Scalar::is_zero() const noexcept {
    return ct::is_zero_u64(d_[0] | d_[1] | d_[2] | d_[3]) != 0;
}
bool Scalar::is_one() const noexcept {
    return ct::is_zero_u64((d_[0] ^ 1) | d_[1] | d_[2] | d_[3]) != 0;
}
bool Scalar::is_even() const noexcept {
    return (d_[0] & 1) == 0;
}

// n is odd, so for a nonzero v exactly one of v and n - v is high.
bool Scalar::is_high() const noexcept {
    u64 t[4];
    // n/2 - value borrows exactly when value > n/2.
    return sub4(t, kNHalf, d_) != 0;
}

bool Scalar::operator==(const Scalar& o) const noexcept {
    return ct::is_zero_u64((d_[0] ^ o.d_[0]) | (d_[1] ^ o.d_[1]) | (d_[2] ^ o.d_[2]) |
                           (d_[3] ^ o.d_[3])) != 0;
}

// Stops at the highest word that differs, so its running time depends on the values.
std::strong_ordering Scalar::compare_var(const Scalar& o) const noexcept {
    for (int i = 3; i >= 0; --i) {
        if (d_[i] != o.d_[i])
            return d_[i] < o.d_[i] ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return std::strong_ordering::equal;
}

Scalar Scalar::select(const Scalar& a, const Scalar& b, std::uint64_t flag) noexcept {
    Scalar r = a;
    cmov4(r.d_, b.d_, ct::mask_from_bit(flag));
    return r;
}

// The flag must be 0 or 1. The negation is computed either way, so the work done doesn't depend on
// it.
void Scalar::conditional_negate(std::uint64_t flag) noexcept {
    Scalar neg = negate();
    cmov4(d_, neg.d_, ct::mask_from_bit(flag));
}

// For offset 62 and count 5, w is 0 and s is 62: two bits come from d_[0] and three from d_[1]
// shifted left by 2. Bits past 255 read as zero, and a count above 32 acts as 32.
std::uint32_t Scalar::bits(unsigned offset, unsigned count) const noexcept {
    if (count == 0 || offset >= 256) return 0;
    unsigned w = offset / 64, s = offset % 64;
    u64 v = d_[w] >> s;
    // With s = 0 the shift would be by 64, which is undefined for a 64-bit word.
    if (s != 0 && w + 1 < 4) v |= d_[w + 1] << (64 - s);
    u64 mask = count >= 32 ? 0xFFFFFFFFULL : (1ULL << count) - 1;
    return static_cast<std::uint32_t>(v & mask);
}

}  // namespace crypto::secp256k1
