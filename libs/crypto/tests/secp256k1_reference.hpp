// An independent reference for the secp256k1 tests: OpenSSL's generic curve
// and big-number code.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <stdexcept>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"

namespace crypto::test {

// Lets unique_ptr hand a BIGNUM to BN_free, so a Bn is released on exceptions too.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The bytes are read as big-endian, and an empty view gives zero, which is why mul can convert an
// l that was not supplied.
inline Bn bn_from(ByteView be) {
    return Bn(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr));
}
inline Bn bn_hex(const char* hex) {
    BIGNUM* b = nullptr;
    // With b starting as null, BN_hex2bn allocates the number, and the Bn then owns it.
    BN_hex2bn(&b, hex);
    return Bn(b);
}
inline ByteArray<32> bn_to32(const BIGNUM* b) {
    ByteArray<32> out{};
    // Pads with leading zeros, so 1 becomes 31 zero bytes and then 01; a number wider than 32
    // bytes makes the call return -1 and throws here.
    if (BN_bn2binpad(b, out.data(), 32) != 32) throw std::runtime_error("BN_bn2binpad");
    return out;
}

class OsslCurve {
  public:
    OsslCurve() : group_(EC_GROUP_new_by_curve_name(NID_secp256k1)), ctx_(BN_CTX_new()) {
        if (group_ == nullptr || ctx_ == nullptr)
            throw std::runtime_error("OpenSSL secp256k1 unavailable");
    }
    ~OsslCurve() {
        EC_GROUP_free(group_);
        BN_CTX_free(ctx_);
    }
    // Both members are owning raw pointers, so a copied object would free them twice.
    OsslCurve(const OsslCurve&) = delete;
    OsslCurve& operator=(const OsslCurve&) = delete;

    // The context is scratch space that the const methods also write to, so one object must not be
    // used from two threads at once.
    BN_CTX* ctx() const { return ctx_; }
    // The group still owns this number; the pointer dies with this object.
    const BIGNUM* order() const { return EC_GROUP_get0_order(group_); }

    // The uncompressed encoding of k*G + l*P (P given uncompressed, or empty
    // for none), or an empty vector for the identity.
    Bytes mul(ByteView k, ByteView p_sec1 = {}, ByteView l = {}) const {
        EC_POINT* r = EC_POINT_new(group_);
        EC_POINT* p = nullptr;
        Bn kb = bn_from(k), lb = bn_from(l);
        if (!p_sec1.empty()) {
            p = EC_POINT_new(group_);
            if (EC_POINT_oct2point(group_, p, p_sec1.data(), p_sec1.size(), ctx_) != 1)
                throw std::runtime_error("oct2point");
        }
        // A null k drops the k*G term and a null p drops l*P. With neither, r becomes the identity
        // and the result is empty.
        if (EC_POINT_mul(group_, r, k.empty() ? nullptr : kb.get(), p, p ? lb.get() : nullptr,
                         ctx_) != 1)
            throw std::runtime_error("EC_POINT_mul");
        Bytes out = encode(r, POINT_CONVERSION_UNCOMPRESSED);
        EC_POINT_free(r);
        // EC_POINT_free accepts null, so p needs no test when no point was given.
        EC_POINT_free(p);
        return out;
    }

    Bytes add(ByteView a_sec1, ByteView b_sec1) const {
        EC_POINT* a = decode(a_sec1);
        EC_POINT* b = decode(b_sec1);
        EC_POINT* r = EC_POINT_new(group_);
        EC_POINT_add(group_, r, a, b, ctx_);
        Bytes out = encode(r, POINT_CONVERSION_UNCOMPRESSED);
        EC_POINT_free(a);
        EC_POINT_free(b);
        EC_POINT_free(r);
        return out;
    }

    Bytes recode(ByteView sec1, bool compressed) const {
        EC_POINT* a = decode(sec1);
        Bytes out =
            encode(a, compressed ? POINT_CONVERSION_COMPRESSED : POINT_CONVERSION_UNCOMPRESSED);
        EC_POINT_free(a);
        return out;
    }

  private:
    // The caller owns the returned point and frees it. Bytes that do not encode a curve point
    // throw.
    EC_POINT* decode(ByteView sec1) const {
        EC_POINT* p = EC_POINT_new(group_);
        if (EC_POINT_oct2point(group_, p, sec1.data(), sec1.size(), ctx_) != 1)
            throw std::runtime_error("oct2point");
        return p;
    }
    Bytes encode(const EC_POINT* p, point_conversion_form_t form) const {
        // OpenSSL would write the identity as a single zero byte; callers get an empty vector
        // instead.
        if (EC_POINT_is_at_infinity(group_, p)) return {};
        // A null buffer makes the call return just the length, 33 or 65 bytes, and the second call
        // fills the buffer.
        Bytes out(EC_POINT_point2oct(group_, p, form, nullptr, 0, ctx_));
        EC_POINT_point2oct(group_, p, form, out.data(), out.size(), ctx_);
        return out;
    }

    EC_GROUP* group_;
    BN_CTX* ctx_;
};

}  // namespace crypto::test
