/*
 * Decodes P-256 keys and signatures, and runs ECDH and ECDSA on OpenSSL, with 32-byte big-endian
 * arrays at the edges and BIGNUMs in between. Points come in through decode_point and scalars
 * through ct_is_valid_scalar, and the later arithmetic relies on those checks. Signing reduces the
 * digest modulo n, draws a deterministic nonce, takes r from its multiple of the generator and
 * computes s in Montgomery form. Verification uses OpenSSL's EVP interface with a key object built
 * on first use and kept beside the public key. Refused input comes back as an error or as false.
 */
#include "crypto/p256.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <mutex>

#include "crypto/cursor.hpp"
#include "crypto/declassify.hpp"
#include "crypto/hmac.hpp"
#include "ossl.hpp"

namespace crypto::p256 {

namespace {

// The group order n, big-endian. Private keys, nonces and both signature halves must lie in 1 …
// n−1.
constexpr ByteArray<32> kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                  0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
// (n − 1) / 2: the largest low s.
constexpr ByteArray<32> kHalfOrder = {
    0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xDE, 0x73, 0x7D, 0x56, 0xD3, 0x8B, 0xCF, 0x42, 0x79, 0xDC, 0xE5, 0x61, 0x7E, 0x31, 0x92, 0xA8};

// ---- 32-byte big-endian integers, constant time --------------------------

// 1 when a < b, else 0; no branch on the values.
unsigned ct_less(const std::uint8_t* a, const std::uint8_t* b) noexcept {
    unsigned borrow = 0;
    for (int i = 31; i >= 0; --i) {
        // The difference lies in −256 … 255, and a negative one wraps in unsigned arithmetic and
        // sets bit 8: 5 − 7 gives 0xFFFFFFFE and borrow 1, while 7 − 5 gives 2 and borrow 0. The
        // borrow left after the top byte is set exactly when a < b.
        unsigned d = static_cast<unsigned>(a[i]) - static_cast<unsigned>(b[i]) - borrow;
        borrow = (d >> 8) & 1;
    }
    return borrow;
}

unsigned ct_is_zero(const std::uint8_t* a) noexcept {
    unsigned acc = 0;
    for (int i = 0; i < 32; ++i) acc |= a[i];
    // acc is 0 … 255. Only 0 wraps to 0xFFFFFFFF when 1 is taken off, which sets bit 8; 1 … 255
    // become 0 … 254 and leave it clear.
    return ((acc - 1) >> 8) & 1;
}

// 1 when 1 <= a < n.
unsigned ct_is_valid_scalar(const std::uint8_t* a) noexcept {
    // A bitwise & runs both tests whatever the first one gives; && would branch on a secret.
    return ct_less(a, kOrder.data()) & (ct_is_zero(a) ^ 1);
}

// out = a − b (mod 2^256).
ByteArray<32> sub(const ByteArray<32>& a, const ByteArray<32>& b) noexcept {
    ByteArray<32> out{};
    unsigned borrow = 0;
    for (int i = 31; i >= 0; --i) {
        unsigned d = static_cast<unsigned>(a[i]) - static_cast<unsigned>(b[i]) - borrow;
        out[i] = static_cast<std::uint8_t>(d);
        borrow = (d >> 8) & 1;
    }
    // The last borrow is dropped, so a < b would wrap by 2^256. The callers here pass a >= b.
    return out;
}

// A digest as an integer modulo n. With a 256-bit hash and a 256-bit order
// this is bits2int followed by at most one subtraction. Digests are public.
ByteArray<32> digest_mod_n(const Digest32& h) noexcept {
    // n is above 2^255, so a 256-bit value is below 2n and one subtraction brings it under n.
    return ct_less(h.data(), kOrder.data()) ? h : sub(h, kOrder);
}

// ---- OpenSSL group and helpers -------------------------------------------

struct Curve {
    EC_GROUP* group = nullptr;
    // Borrowed from group: it lives as long as the group does and is not freed on its own.
    const BIGNUM* n = nullptr;
    // The exponent for inversion by Fermat: for a prime n, k^(n−2) is the inverse of k. With n = 7
    // and k = 3, 3^5 = 243 = 5 mod 7, and 3 · 5 = 15 = 1 mod 7.
    BIGNUM* n_minus_2 = nullptr;
    // Montgomery constants for n, computed once and reused by the exponentiation and products of
    // each signature.
    BN_MONT_CTX* mont_n = nullptr;
};

// Shared for the life of the process; OpenSSL group objects are safe to use
// from several threads once built.
const Curve& curve() {
    // A local static is built once, and threads that arrive meanwhile wait for it. Curve has no
    // destructor, so its objects stay valid for code that runs during exit.
    static const Curve c = [] {
        Curve k;
        k.group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        if (k.group == nullptr) ossl::fail_hard("EC_GROUP_new_by_curve_name");
        k.n = EC_GROUP_get0_order(k.group);
        k.n_minus_2 = BN_dup(k.n);
        ossl::BnCtx ctx(BN_CTX_new());
        k.mont_n = BN_MONT_CTX_new();
        // The null checks stand first, so the arithmetic calls after them run only on allocated
        // objects.
        if (k.n == nullptr || k.n_minus_2 == nullptr || !ctx || k.mont_n == nullptr ||
            BN_sub_word(k.n_minus_2, 2) != 1 || BN_MONT_CTX_set(k.mont_n, k.n, ctx.get()) != 1)
            ossl::fail_hard("P-256 setup");
        return k;
    }();
    return c;
}

ossl::BnCtx new_ctx() {
    // A secure context: its temporaries are cleared when it is freed.
    ossl::BnCtx ctx(BN_CTX_secure_new());
    if (!ctx) ossl::fail_hard("BN_CTX_new");
    return ctx;
}

ossl::Point new_point() {
    ossl::Point p(EC_POINT_new(curve().group));
    if (!p) ossl::fail_hard("EC_POINT_new");
    return p;
}

ossl::SecretBn secret_from_bytes(const std::uint8_t* bytes) {
    ossl::SecretBn b = ossl::secret_bn();
    // Fills a number that already carries the constant-time flag, where public_from_bytes lets
    // BN_bin2bn allocate an unflagged one. 32 bytes must be readable at bytes.
    if (BN_bin2bn(bytes, 32, b.get()) == nullptr) ossl::fail_hard("BN_bin2bn");
    return b;
}

ossl::Bn public_from_bytes(const ByteArray<32>& bytes) {
    ossl::Bn b(BN_bin2bn(bytes.data(), 32, nullptr));
    if (!b) ossl::fail_hard("BN_bin2bn");
    return b;
}

void to_bytes32(const BIGNUM* b, std::uint8_t* out) {
    // Pads on the left, so leading zeros are kept: the value 1 becomes 31 zero bytes and then
    // 0x01. A value too large for 32 bytes aborts.
    if (BN_bn2binpad(b, out, 32) != 32) ossl::fail_hard("BN_bn2binpad");
}

ByteArray<kUncompressedSize> encode_uncompressed(const EC_POINT* p, BN_CTX* ctx) {
    ByteArray<kUncompressedSize> out{};
    // The identity encodes as a single byte and would fail this size test, so p must be another
    // point. The callers pass points that decode_point accepted, or d·G with d in 1 … n−1.
    if (EC_POINT_point2oct(curve().group, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                           ctx) != out.size())
        ossl::fail_hard("EC_POINT_point2oct");
    return out;
}

// The affine x coordinate of d·P (P = G when `base` is null), or nothing for
// the point at infinity.
bool mul_x(const BIGNUM* d, const EC_POINT* base, std::uint8_t* x_out, BN_CTX* ctx) {
    // x_out is written only when the result is true.
    const Curve& c = curve();
    ossl::Point r = new_point();
    // The generator goes through EC_POINT_mul's own scalar argument, and another base through the
    // point and scalar pair; the unused half is null.
    int ok = base == nullptr ? EC_POINT_mul(c.group, r.get(), d, nullptr, nullptr, ctx)
                             : EC_POINT_mul(c.group, r.get(), nullptr, base, d, ctx);
    if (ok != 1) ossl::fail_hard("EC_POINT_mul");
    // Whether the product is the identity is public: an ECDH refuses it
    // openly and a signing skips the nonce (neither happens for valid keys).
    if (declassified(EC_POINT_is_at_infinity(c.group, r.get())) == 1) return false;
    ossl::SecretBn x = ossl::secret_bn();
    // Only x is needed, so y is null. x is a field element below p and may be n or more:
    // sign_digest reduces it, while ecdh returns it as it stands.
    if (EC_POINT_get_affine_coordinates(c.group, r.get(), x.get(), nullptr, ctx) != 1)
        ossl::fail_hard("EC_POINT_get_affine_coordinates");
    to_bytes32(x.get(), x_out);
    return true;
}

Result<ossl::Point> decode_point(ByteView bytes, BN_CTX* ctx) {
    const Curve& c = curve();
    ossl::Point p = new_point();
    // EC_POINT_is_on_curve can also return a negative value on error, so the results are compared
    // with 1 and not merely with 0.
    if (EC_POINT_oct2point(c.group, p.get(), bytes.data(), bytes.size(), ctx) != 1 ||
        EC_POINT_is_on_curve(c.group, p.get(), ctx) != 1) {
        // A refused point is an expected outcome, not a library fault; keep
        // OpenSSL's error queue clean for the caller.
        ERR_clear_error();
        return fail(Errc::invalid_point, "P-256 public key is not a point of the curve");
    }
    // The one-byte encoding 0x00 decodes to the identity without an error, so it needs its own
    // test.
    if (EC_POINT_is_at_infinity(c.group, p.get()) == 1)
        return fail(Errc::invalid_point, "P-256 public key is the identity");
    return p;
}

// ---- RFC 6979 §3.2 -------------------------------------------------------

// HMAC-DRBG over SHA-256 producing nonce candidates for one (key, digest).
// With qlen = hlen = 256 every candidate is one HMAC block.
class NonceGenerator {
public:
    // The state depends only on the key and the reduced digest, so signing the same digest twice
    // gives the same nonces and needs no random source. x must point at 32 bytes.
    NonceGenerator(const std::uint8_t* x, const ByteArray<32>& h_mod_n) {
        v_.array().fill(0x01);
        k_.array().fill(0x00);
        // Two passes that differ only in the separator byte. Each derives a new K from the old K
        // and V, then a new V under the new K. RFC 6979 fixes this order, and a change to it would
        // change the signatures.
        for (std::uint8_t sep : {std::uint8_t{0x00}, std::uint8_t{0x01}}) {
            HmacSha256 h(k_.view());
            h.update(v_.view()).update_u8(sep).update(ByteView(x, 32)).update(h_mod_n);
            set(k_, h.finalize());
            step_v();
        }
    }

    // The next candidate k of 1 … n−1.
    SecretArray<32> next() {
        for (;;) {
            // The first call uses the constructor's state directly. Later rounds, after a
            // candidate out of range or when the signer asks for another, must renew K and V first
            // to stay on the RFC's sequence.
            if (started_) {
                HmacSha256 h(k_.view());
                h.update(v_.view()).update_u8(0x00);
                set(k_, h.finalize());
                step_v();
            }
            started_ = true;
            // V is both the state and the candidate, so a clone is handed out and V stays for the
            // next renewal.
            step_v();
            // Whether a candidate is in range is public: RFC 6979 moves on
            // to the next one in plain sight (at odds of about 2^-32).
            if (declassified(ct_is_valid_scalar(v_.data()))) return v_.clone();
        }
    }

private:
    // d arrives by value, so this copy of secret state is wiped once it has been stored.
    static void set(SecretArray<32>& dst, Digest32 d) {
        dst.array() = d;
        wipe(d);
    }
    void step_v() { set(v_, hmac_sha256(k_.view(), v_.view())); }

    SecretArray<32> k_;
    SecretArray<32> v_;
    bool started_ = false;
};

}  // namespace

const ByteArray<32>& order() noexcept {
    return kOrder;
}

// ---- PublicKey -----------------------------------------------------------

struct PublicKey::Verifier {
    // Guards pkey: verify_digest fills it at the first verification, and once only even when
    // several threads arrive together.
    std::once_flag once;
    ossl::Pkey pkey;
};

// The Verifier starts empty, so a key that is never used to verify does not pay for an EVP object.
// sec1 must already be the encoding of a checked point.
PublicKey::PublicKey(const ByteArray<kUncompressedSize>& sec1)
    : sec1_(sec1), verifier_(std::make_shared<Verifier>()) {}

// Sorts out prefix and length before any curve arithmetic, then stores the point encoded afresh in
// 65 bytes, so the compressed and uncompressed forms of one point give the same sec1_.
Result<PublicKey> PublicKey::from_sec1(ByteView bytes) {
    if (bytes.empty()) return fail(Errc::invalid_point, "P-256 public key is empty");
    const std::uint8_t prefix = bytes[0];
    if (prefix == 0x00) return fail(Errc::invalid_point, "P-256 public key is the identity");
    if (prefix == 0x02 || prefix == 0x03) {
        if (bytes.size() != kCompressedSize)
            return fail(Errc::invalid_point, "compressed P-256 public key must be 33 bytes");
    } else if (prefix == 0x04) {
        if (bytes.size() != kUncompressedSize)
            return fail(Errc::invalid_point, "uncompressed P-256 public key must be 65 bytes");
    } else {
        // This also turns away the hybrid prefixes 0x06 and 0x07, which OpenSSL itself can decode,
        // and 0x05, which belongs to from_compact.
        return fail(Errc::invalid_point, "P-256 public key has an unknown prefix");
    }
    ossl::BnCtx ctx = new_ctx();
    auto point = decode_point(bytes, ctx.get());
    if (!point) return std::unexpected(point.error());
    return PublicKey(encode_uncompressed(point->get(), ctx.get()));
}

Result<PublicKey> PublicKey::from_compact(ByteView bytes) {
    if (bytes.size() != kCompressedSize || bytes[0] != 0x05)
        return fail(Errc::invalid_point, "compact P-256 public key must be 33 bytes starting 0x05");
    // The compact form carries x alone. Decoding it as 0x02 || x makes OpenSSL find the even y,
    // and refuses an x that no point has.
    ByteArray<kCompressedSize> even{};
    even[0] = 0x02;
    std::copy(bytes.begin() + 1, bytes.end(), even.begin() + 1);
    auto key = from_sec1(even);
    if (!key) return key;
    // y is even here; p - y is odd. Keep whichever is smaller.
    static constexpr ByteArray<32> kPrime = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01,
                                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                             0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ByteArray<32> y{};
    // In sec1_, byte 0 is the prefix, bytes 1 … 32 are x and bytes 33 … 64 are y.
    std::copy_n(key->sec1_.begin() + 33, 32, y.begin());
    ByteArray<32> neg{};
    int borrow = 0;
    for (std::size_t i = 32; i-- > 0;) {
        // Computes p − y from the lowest byte up. A prime byte 0x00 less a y byte 0x01 gives d =
        // −1, so borrow becomes 1 and the byte stored is 255.
        int d = int(kPrime[i]) - int(y[i]) - borrow;
        borrow = d < 0 ? 1 : 0;
        neg[i] = static_cast<std::uint8_t>(d + 256 * borrow);
    }
    // Big-endian arrays of equal length compare as numbers. y must be replaced before the first
    // verification: the EVP key is built once from sec1_ and would not follow a later change.
    if (std::lexicographical_compare(neg.begin(), neg.end(), y.begin(), y.end()))
        std::copy(neg.begin(), neg.end(), key->sec1_.begin() + 33);
    return key;
}

Result<PublicKey> PublicKey::from_sec1_or_compact(ByteView bytes) {
    // Empty input goes on to from_sec1, which refuses it, so bytes[0] is read only when it exists.
    if (!bytes.empty() && bytes[0] == 0x05) return from_compact(bytes);
    return from_sec1(bytes);
}

ByteArray<kCompressedSize> PublicKey::compressed() const noexcept {
    ByteArray<kCompressedSize> out{};
    // The last byte of y gives its parity: an even y yields 0x02 and an odd one 0x03.
    out[0] = static_cast<std::uint8_t>(0x02 | (sec1_[64] & 1));
    std::copy_n(sec1_.begin() + 1, 32, out.begin() + 1);
    return out;
}

// ---- Signature -----------------------------------------------------------

Result<Signature> Signature::from_raw(ByteView rs) {
    if (rs.size() != 64) return fail(Errc::invalid_input, "raw P-256 signature must be 64 bytes");
    Signature sig;
    std::copy_n(rs.begin(), 32, sig.r.begin());
    std::copy_n(rs.begin() + 32, 32, sig.s.begin());
    // A high s passes this test; a caller that needs the low form can use is_low_s or low_s.
    if (!ct_is_valid_scalar(sig.r.data()) || !ct_is_valid_scalar(sig.s.data()))
        return fail(Errc::invalid_input, "signature value out of range");
    return sig;
}

ByteArray<64> Signature::to_raw() const noexcept {
    ByteArray<64> out{};
    std::copy(r.begin(), r.end(), out.begin());
    std::copy(s.begin(), s.end(), out.begin() + 32);
    return out;
}

namespace {
void append_der_integer(Bytes& out, const ByteArray<32>& v) {
    // The scan stops at the last byte, so even a zero value keeps one body byte.
    std::size_t start = 0;
    while (start < 31 && v[start] == 0) ++start;
    // A set top bit would read as a minus sign, so a zero byte goes in front. The value 0x80 has
    // start = 31 and pad set and becomes 02 02 00 80; 0x7F becomes 02 01 7F.
    const bool pad = (v[start] & 0x80) != 0;
    out.push_back(0x02);
    out.push_back(static_cast<std::uint8_t>(32 - start + (pad ? 1 : 0)));
    if (pad) out.push_back(0x00);
    out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(start), v.end());
}

// Reads one INTEGER: tag, short-form length, a positive minimal body of at
// most 32 significant bytes whose value is 1 … n−1.
Result<ByteArray<32>> read_der_integer(ByteReader& in) {
    // With two bytes known to remain, the tag and length can be read below without testing each
    // result.
    if (in.remaining() < 2 || in.peek() != std::optional<std::uint8_t>(0x02))
        return fail(Errc::invalid_input, "DER signature: expected an INTEGER");
    in.u8();
    const std::uint8_t len = *in.u8();
    if (len & 0x80) return fail(Errc::invalid_input, "DER signature: length not in short form");
    if (len == 0) return fail(Errc::invalid_input, "DER signature: empty INTEGER");
    auto taken = in.take(len);
    if (!taken) return fail(Errc::invalid_input, "DER signature: truncated");
    ByteReader body(*taken);
    const std::uint8_t first = *body.peek();
    if (first & 0x80) return fail(Errc::invalid_input, "DER signature: negative INTEGER");
    if (first == 0x00 && len > 1) {
        // A leading zero is only there to keep the next byte's top bit from
        // reading as a sign.
        body.u8();
        // 00 80 passes, because 80 alone would be negative; 00 7F is refused, because 7F alone is
        // the minimal form. len > 1 guarantees a byte to look at.
        if ((*body.peek() & 0x80) == 0)
            return fail(Errc::invalid_input, "DER signature: redundant leading zero");
    }
    const ByteView value = body.rest();
    // Tested after the sign byte is gone, so a 33-byte body can still pass. It also keeps the
    // right-aligned copy below inside v.
    if (value.size() > 32) return fail(Errc::invalid_input, "signature value out of range");
    ByteArray<32> v{};
    std::copy(value.begin(), value.end(), v.end() - static_cast<std::ptrdiff_t>(value.size()));
    if (!ct_is_valid_scalar(v.data()))
        return fail(Errc::invalid_input, "signature value out of range");
    return v;
}
}  // namespace

Bytes Signature::to_der() const {
    Bytes out;
    // The largest encoding is 2 + 2 · (2 + 33) = 72 bytes, so one allocation is enough.
    out.reserve(72);
    out.push_back(0x30);
    out.push_back(0x00);  // the length, set below; always under 128
    append_der_integer(out, r);
    append_der_integer(out, s);
    out[1] = static_cast<std::uint8_t>(out.size() - 2);
    return out;
}

bool Signature::is_low_s() const noexcept {
    // Written as "not half < s", so s = (n − 1) / 2 itself counts as low.
    return !ct_less(kHalfOrder.data(), s.data());
}

Signature Signature::low_s() const noexcept {
    if (is_low_s()) return *this;
    // (r, n − s) verifies whenever (r, s) does. For a high s below n, n − s falls in 1 … (n − 1) /
    // 2.
    return Signature{r, sub(kOrder, s)};
}

// Accepts only the bytes that to_der would write for the same values, so each (r, s) has a single
// accepted encoding.
Result<Signature> parse_der(ByteView der) {
    ByteReader in(der);
    if (in.remaining() < 2 || in.peek() != std::optional<std::uint8_t>(0x30))
        return fail(Errc::invalid_input, "DER signature: expected a SEQUENCE");
    in.u8();
    const std::uint8_t len = *in.u8();
    // Two INTEGERs of at most 33 bytes each never need the long length form.
    if (len & 0x80) return fail(Errc::invalid_input, "DER signature: length not in short form");
    // Compared after the two header bytes are consumed, so len must equal exactly what is left.
    if (len != in.remaining()) {
        return fail(Errc::invalid_input, len < in.remaining() ? "DER signature: trailing bytes"
                                                              : "DER signature: truncated");
    }
    auto r = read_der_integer(in);
    if (!r) return std::unexpected(r.error());
    auto s = read_der_integer(in);
    if (!s) return std::unexpected(s.error());
    // The outer length may cover more than two INTEGERs; this catches whatever follows s inside
    // it.
    if (!in.at_end()) return fail(Errc::invalid_input, "DER signature: extra data in the SEQUENCE");
    return Signature{*r, *s};
}

// ---- PrivateKey ----------------------------------------------------------

struct PrivateKey::Impl {
    // The private value is held twice: as bytes for the nonce generator and to_bytes, and as a
    // BIGNUM in d for the curve and modular arithmetic.
    SecretArray<32> scalar;
    ossl::SecretBn d;
    PublicKey pub;
};

PrivateKey::PrivateKey(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
// These members are defined here, where Impl is complete. A moved-from key has no Impl, so it may
// only be destroyed or assigned to.
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

Result<PrivateKey> PrivateKey::from_bytes(ByteView scalar) {
    // The size comes first because the range test reads 32 bytes.
    if (scalar.size() != kScalarSize)
        return fail(Errc::invalid_key, "P-256 private key must be 32 bytes");
    // Whether the bytes are a key is public: a caller refuses them or draws
    // again in plain sight.
    if (!declassified(ct_is_valid_scalar(scalar.data())))
        return fail(Errc::invalid_key, "P-256 private key out of range");
    // The plain array exists only to build the SecretArray, and is wiped at once so that no
    // unprotected copy stays on the stack.
    ByteArray<32> copy{};
    std::copy(scalar.begin(), scalar.end(), copy.begin());
    SecretArray<32> secret(copy);
    wipe(copy);
    ossl::SecretBn d = secret_from_bytes(secret.data());
    ossl::BnCtx ctx = new_ctx();
    ossl::Point p = new_point();
    if (EC_POINT_mul(curve().group, p.get(), d.get(), nullptr, nullptr, ctx.get()) != 1)
        ossl::fail_hard("EC_POINT_mul");
    // The public key is public.
    PublicKey pub(declassified(encode_uncompressed(p.get(), ctx.get())));
    return PrivateKey(std::make_unique<Impl>(Impl{std::move(secret), std::move(d), pub}));
}

PrivateKey PrivateKey::generate(RandomSource& rng) {
    SecretArray<32> candidate;
    for (;;) {
        rng.fill(candidate.span());
        // An out-of-range draw is replaced rather than reduced modulo n, which would make some
        // small scalars more likely. The loop has no other exit, so rng must in time yield a value
        // in 1 … n−1.
        auto key = from_bytes(candidate.view());
        if (key) return std::move(*key);
    }
}

const PublicKey& PrivateKey::public_key() const noexcept {
    return impl_->pub;
}

SecretArray<kScalarSize> PrivateKey::to_bytes() const {
    return impl_->scalar.clone();
}

Result<SecretArray<32>> PrivateKey::ecdh(const PublicKey& peer) const {
    ossl::BnCtx ctx = new_ctx();
    // PublicKey keeps bytes and not an EC_POINT, so the point is decoded anew for each exchange.
    // The shared value is the raw x coordinate, with no hash applied.
    auto q = decode_point(peer.uncompressed(), ctx.get());
    if (!q) return std::unexpected(q.error());
    SecretArray<32> shared;
    // Unreachable for a valid key and a point of this prime-order curve, but
    // an identity result must never become a shared secret.
    if (!mul_x(impl_->d.get(), q->get(), shared.data(), ctx.get()))
        return fail(Errc::invalid_point, "P-256 ECDH result is the identity");
    return shared;
}

Result<SecretArray<32>> PrivateKey::ecdh(ByteView peer_sec1) const {
    auto peer = PublicKey::from_sec1(peer_sec1);
    if (!peer) return std::unexpected(peer.error());
    return ecdh(*peer);
}

Signature PrivateKey::sign(ByteView message) const {
    return sign_digest(sha256(message));
}

Bytes PrivateKey::sign_der(ByteView message) const {
    return sign(message).to_der();
}

Signature PrivateKey::sign_digest(const Digest32& digest) const {
    const Curve& c = curve();
    const ByteArray<32> z_bytes = digest_mod_n(digest);
    // Made outside the loop, so a retry takes the next candidate; a new generator would repeat the
    // same nonce.
    NonceGenerator nonces(impl_->scalar.data(), z_bytes);
    ossl::BnCtx ctx = new_ctx();
    ossl::Bn z = public_from_bytes(z_bytes);

    for (;;) {
        SecretArray<32> k_bytes = nonces.next();
        ossl::SecretBn k = secret_from_bytes(k_bytes.data());

        Signature sig;
        if (!mul_x(k.get(), nullptr, sig.r.data(), ctx.get())) continue;
        // r is half of the signature: public.
        declassify(sig.r);
        // r = x(kG) mod n; x < p < 2n, so at most one subtraction.
        if (!ct_less(sig.r.data(), kOrder.data())) sig.r = sub(sig.r, kOrder);
        // A zero r is outside 1 … n−1 and verify_digest would refuse it, so the next nonce is
        // tried.
        if (ct_is_zero(sig.r.data())) continue;
        ossl::Bn r = public_from_bytes(sig.r);

        // s = k^-1 (z + r d) mod n, with OpenSSL's constant-time paths: the
        // inverse by Fermat with a fixed-window exponentiation, the products
        // in Montgomery form, the sum by a conditional subtraction.
        ossl::SecretBn kinv = ossl::secret_bn();
        // Holds r, and later k^-1, in Montgomery form, that is, multiplied by R. A Montgomery
        // product divides by R once, so with the other factor plain, rd and s come out plain.
        ossl::SecretBn tmp = ossl::secret_bn();
        ossl::SecretBn rd = ossl::secret_bn();
        // BN_mod_add_quick needs both inputs below n: z was reduced by digest_mod_n, and rd is a
        // modular product.
        ossl::SecretBn sum = ossl::secret_bn();
        ossl::SecretBn s = ossl::secret_bn();
        if (BN_mod_exp_mont_consttime(kinv.get(), k.get(), c.n_minus_2, c.n, ctx.get(), c.mont_n) !=
                1 ||
            BN_to_montgomery(tmp.get(), r.get(), c.mont_n, ctx.get()) != 1 ||
            BN_mod_mul_montgomery(rd.get(), tmp.get(), impl_->d.get(), c.mont_n, ctx.get()) != 1 ||
            BN_mod_add_quick(sum.get(), z.get(), rd.get(), c.n) != 1 ||
            BN_to_montgomery(tmp.get(), kinv.get(), c.mont_n, ctx.get()) != 1 ||
            BN_mod_mul_montgomery(s.get(), tmp.get(), sum.get(), c.mont_n, ctx.get()) != 1)
            ossl::fail_hard("ECDSA scalar arithmetic");
        to_bytes32(s.get(), sig.s.data());
        // s is the other half: public.
        declassify(sig.s);
        if (ct_is_zero(sig.s.data())) continue;
        return sig.low_s();
    }
}

// Follows the same reduction and generator as sign_digest and returns the first candidate, which
// is the nonce signing uses unless it leads to a zero r or s.
SecretArray<32> rfc6979_nonce_for_test(const PrivateKey& key, const Digest32& digest) {
    NonceGenerator nonces(key.impl_->scalar.data(), digest_mod_n(digest));
    return nonces.next();
}

// ---- Verification --------------------------------------------------------

namespace {
ossl::Pkey evp_public_key(const PublicKey& key) {
    static char group_name[] = "prime256v1";
    // The parameters only point at these bytes, so this copy must live until EVP_PKEY_fromdata has
    // read them.
    ByteArray<kUncompressedSize> sec1 = key.uncompressed();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, sec1.data(), sec1.size()),
        OSSL_PARAM_construct_end(),
    };
    ossl::PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
        EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
        ossl::fail_hard("EVP_PKEY_fromdata");
    return ossl::Pkey(raw);
}
}  // namespace

bool verify_digest(const PublicKey& key, const Digest32& digest, const Signature& sig) {
    // A Signature can be filled in directly, without from_raw or parse_der, so its range is tested
    // again here.
    if (!ct_is_valid_scalar(sig.r.data()) || !ct_is_valid_scalar(sig.s.data())) return false;
    PublicKey::Verifier& verifier = *key.verifier_;
    std::call_once(verifier.once, [&] { verifier.pkey = evp_public_key(key); });
    // A context holds the state of one operation, so each call makes its own and shares only the
    // key object.
    ossl::PkeyCtx vctx(EVP_PKEY_CTX_new_from_pkey(nullptr, verifier.pkey.get(), nullptr));
    if (!vctx || EVP_PKEY_verify_init(vctx.get()) != 1) ossl::fail_hard("EVP_PKEY_verify_init");
    const Bytes der = sig.to_der();
    // A mismatch (0) and an error (negative) both become false, and the error queue is then
    // cleared.
    const bool ok =
        EVP_PKEY_verify(vctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
    if (!ok) ERR_clear_error();
    return ok;
}

bool verify(const PublicKey& key, ByteView message, const Signature& sig) {
    return verify_digest(key, sha256(message), sig);
}

bool verify_der(const PublicKey& key, ByteView message, ByteView der) {
    // Malformed DER and a signature that does not match give the same false.
    auto sig = parse_der(der);
    return sig && verify(key, message, *sig);
}

}  // namespace crypto::p256
