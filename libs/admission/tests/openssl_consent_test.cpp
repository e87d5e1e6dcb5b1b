// A consent made by an independent ECDSA implementation (OpenSSL's EVP
// interface) verifies once its s is made low; its high-S twin, which ECDSA
// alone would accept, is refused.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>

#include "admission_test_support.hpp"
#include "crypto/p256.hpp"
#include "pelu_admission/consent.hpp"

namespace pelu_admission::test {
namespace {

// One test carries a single signature through the flow: OpenSSL makes a P-256 key, the key becomes
// a member of a founding transcript, and OpenSSL signs that transcript's consent message. The
// signature's s is then turned into a low and a high form, and der_of encodes each with the same
// r, so the two inputs to the consent code differ in s alone. Owned frees the OpenSSL objects
// through Free's overloads even when a failed ASSERT returns early.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// ECDSA_SIG_set0 takes ownership of the numbers it is given, so r and s are duplicated and the
// caller's copies stay valid. With out null, i2d_ECDSA_SIG allocates the buffer itself, hence the
// OPENSSL_free after copying.
crypto::Bytes der_of(const BIGNUM* r, const BIGNUM* s) {
    Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
    ECDSA_SIG_set0(sig.get(), BN_dup(r), BN_dup(s));
    unsigned char* out = nullptr;
    const int len = i2d_ECDSA_SIG(sig.get(), &out);
    crypto::Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
}

TEST(OpenSslConsent, LowSVerifiesAndItsHighSTwinIsRefused) {
    Owned<EVP_PKEY> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ASSERT_TRUE(pkey);
    // An uncompressed SEC1 point takes 65 bytes: one prefix byte and two 32-byte coordinates.
    unsigned char point[65];
    std::size_t point_len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                              sizeof point, &point_len),
              1);
    auto public_key = crypto::p256::PublicKey::from_sec1(crypto::ByteView(point, point_len));
    ASSERT_TRUE(public_key);
    const Key33 auth_key = public_key->compressed();

    // A transcript in which the OpenSSL key is the host.
    const auto other = Founder::make(8);
    auto t = FoundingSetupTranscript::create(
        {}, 3, auth_key, 2, PackageConstructionId::NoneAllLiveV1,
        {*FoundingSetupMember::create(auth_key, {}, other.channel_key(), 0, false),
         live_member(other)});
    ASSERT_TRUE(t) << error_of(t);
    const auto bytes = bytes_of(*t);
    auto message = consent::founding_setup_consent_signing_message(bytes);
    ASSERT_TRUE(message);

    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()), 1);
    std::size_t sig_len = 0;
    ASSERT_EQ(EVP_DigestSign(ctx.get(), nullptr, &sig_len, message->data(), message->size()), 1);
    crypto::Bytes der(sig_len);
    ASSERT_EQ(EVP_DigestSign(ctx.get(), der.data(), &sig_len, message->data(), message->size()), 1);
    // The sizing call gives an upper bound, while the second call sets the real length; DER
    // integers vary in size.
    der.resize(sig_len);

    // d2i_ECDSA_SIG advances the pointer it is given, so it gets a separate one.
    const unsigned char* p = der.data();
    Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(sig);
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    BIGNUM* order_raw = nullptr;
    ASSERT_NE(
        BN_hex2bn(&order_raw, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"),
        0);
    Owned<BIGNUM> order(order_raw);
    Owned<BIGNUM> half(BN_dup(order.get()));
    // The order n is odd, so the shift yields (n - 1) / 2, the largest low s. With n = 13, half is
    // 6: s = 9 becomes low 4, and high is 9 again.
    BN_rshift1(half.get(), half.get());
    Owned<BIGNUM> low(BN_dup(s));
    if (BN_cmp(s, half.get()) > 0) BN_sub(low.get(), order.get(), s);
    Owned<BIGNUM> high(BN_new());
    // Derived from low, not from s, so it is the high form whichever one OpenSSL produced.
    BN_sub(high.get(), order.get(), low.get());

    const auto low_der = der_of(r, low.get());
    const auto high_der = der_of(r, high.get());

    auto consent = consent::FoundingSetupSignature::create(auth_key, low_der);
    ASSERT_TRUE(consent) << error_of(consent);
    EXPECT_TRUE(consent->verify(bytes));

    EXPECT_EQ(error_of(consent::FoundingSetupSignature::create(auth_key, high_der)),
              malformed("founding consent signature is not canonical low-S DER"));
    EXPECT_EQ(
        error_of(signing::verify_signature(auth_key, high_der, *message,
                                           "founding setup consent signature does not verify")),
        malformed("founding setup consent signature does not verify"));
    // The twin is a valid ECDSA signature: only the canonical-form rule refuses it.
    EXPECT_TRUE(crypto::p256::verify_der(*public_key, *message, high_der));
}

}  // namespace
}  // namespace pelu_admission::test
