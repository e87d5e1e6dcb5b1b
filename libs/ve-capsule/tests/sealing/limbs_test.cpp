// Limb decomposition and limb ElGamal.
#include <gtest/gtest.h>

#include <vector>

#include "test_util.hpp"
#include "ve_capsule/codec.hpp"
#include "ve_capsule/sealing/elgamal.hpp"
#include "ve_capsule/sealing/limbs.hpp"

namespace {

using namespace ve_capsule;
using namespace ve_capsule::testing;
using error::Error;
using limbs::LimbVector;

TEST(Limbs, KnownDecompositions) {
    EXPECT_EQ(limbs::decompose_secret(Scalar::zero()), LimbVector{});
    const LimbVector n1({0x364140, 0x5E8CD0, 0x3BBFD2, 0xAF48A0, 0xAEDCE6, 0xFFFEBA, 0xFFFFFF,
                         0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFF});
    EXPECT_EQ(limbs::decompose_secret(n_minus_1()), n1);
    EXPECT_EQ(limbs::decompose(n_minus_1()), n1);
    EXPECT_EQ(limbs::decompose(Scalar::from_u64((1u << 24) + 5)),
              LimbVector({5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The top limb takes the top two bytes.
    EXPECT_EQ(limbs::decompose(scalar_hex("abcd" + std::string(60, '0')))[10], 0xabcdu);
}

TEST(Limbs, RecomposeAndWeights) {
    crypto::DeterministicRandom rng(3);
    for (int i = 0; i < 50; ++i) {
        const Scalar x = random_scalar(rng);
        const LimbVector l = limbs::decompose_secret(x);
        for (std::size_t k = 0; k < 10; ++k) EXPECT_LT(l[k], 1u << 24);
        EXPECT_LT(l[10], 1u << 16);
        EXPECT_EQ(limbs::recompose(l), x);
    }
    EXPECT_EQ(limbs::recompose(limbs::decompose(n_minus_1())), n_minus_1());
    // Limbs past their widths are summed without complaint.
    LimbVector wide;
    wide[0] = 1u << 24;
    wide[10] = 0xFFFFFFFF;
    const auto& w = limbs::limb_weights();
    EXPECT_EQ(limbs::recompose(wide), w[1] + w[10] * Scalar::from_u64(0xFFFFFFFF));

    ASSERT_EQ(w.size(), 11u);
    EXPECT_TRUE(w[0].is_one());
    for (std::size_t k = 1; k < 11; ++k) EXPECT_EQ(w[k], w[k - 1] * Scalar::from_u64(1u << 24));
    EXPECT_EQ(crypto::to_hex(w[10].to_bytes()), "0001" + std::string(60, '0'));
}

// A random source that counts what it hands out and returns zeros.
class ZeroRandom final : public crypto::RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override {
        std::fill(out.begin(), out.end(), 0);
        drawn += out.size();
    }
    std::size_t drawn = 0;
};

TEST(ElGamal, EveryLimbDecryptsUnderTheKey) {
    crypto::DeterministicRandom rng(11);
    const Scalar sk = random_scalar(rng);
    const Point y = crypto::secp256k1::mul_base(sk);
    for (const Scalar& x : {random_scalar(rng), n_minus_1(), Scalar::zero()}) {
        const LimbVector m = limbs::decompose_secret(x);
        for (std::size_t k = 0; k < 11; ++k) {
            auto ct = elgamal::LimbCiphertext::encrypt(m[k], y, rng);
            ASSERT_TRUE(ct) << ct.error().to_string();
            const auto& [c, r] = *ct;
            EXPECT_FALSE(r.is_zero());
            EXPECT_EQ(c.e, crypto::secp256k1::mul_base(r));
            EXPECT_EQ(c.d - crypto::secp256k1::mul(c.e, sk),
                      crypto::secp256k1::mul_base(Scalar::from_u64(m[k])))
                << "limb " << k;
        }
    }
    // Limb value 0: D = r*Y, and E is never the identity.
    auto zero = elgamal::LimbCiphertext::encrypt(0, y, rng);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->first.d, crypto::secp256k1::mul(y, zero->second));
    EXPECT_FALSE(zero->first.e.is_identity());

    Bytes bytes;
    elgamal::encode_limb(zero->first, bytes);
    ASSERT_EQ(bytes.size(), 66u);
    const auto e = codec::encode_point(zero->first.e);
    const auto d = codec::encode_point(zero->first.d);
    EXPECT_TRUE(std::equal(e.begin(), e.end(), bytes.begin()));
    EXPECT_TRUE(std::equal(d.begin(), d.end(), bytes.begin() + 33));
}

TEST(ElGamal, Refusals) {
    ZeroRandom zeros;
    auto id = elgamal::LimbCiphertext::encrypt(7, Point::identity(), zeros);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), Error::DegenerateInput("recovery public key is the identity (sk=0)"));
    EXPECT_EQ(zeros.drawn, 0u);  // refused before anything is drawn

    auto exhausted = elgamal::LimbCiphertext::encrypt(7, Point::generator(), zeros);
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error(), Error::DegenerateInput("ElGamal mask nonce generation exhausted"));
    EXPECT_EQ(zeros.drawn, 256u * 32u);

    // 255 zero draws and then a usable one still succeed; draws at or above
    // n are drawn again without counting as zeros.
    Bytes script(255 * 32, 0);
    script.insert(script.end(), 32, 0xff);
    Bytes one(32, 0);
    one[31] = 1;
    script.insert(script.end(), one.begin(), one.end());
    auto scripted = crypto::DeterministicRandom::scripted(script);
    auto ok = elgamal::LimbCiphertext::encrypt(7, Point::generator(), scripted);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->second.is_one());
}

}  // namespace
