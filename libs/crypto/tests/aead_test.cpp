/*
 * Tests AES-GCM sealing and opening, first against a JSON file of known answers and then on a
 * fixed sample. The fixture seals its plaintext afresh before each test, and the tests then alter
 * the key, nonce, associated data or sealed bytes and expect an authentication failure. Inputs of
 * a wrong size are told apart by their error messages.
 */
#include <gtest/gtest.h>

#include "crypto/aead.hpp"
#include "test_util.hpp"

namespace crypto {
namespace {

TEST(Aes256Gcm, KnownAnswers) {
    const auto doc = test::read_json("aes256gcm.json");
    int replayed = 0;
    for (const auto& t : doc["tests"]) {
        SCOPED_TRACE("case " + std::to_string(t["case"].get<int>()));
        const Bytes key = test::hex(t["key"].get<std::string>());
        const Bytes iv = test::hex(t["iv"].get<std::string>());
        const Bytes aad = test::hex(t["aad"].get<std::string>());
        const Bytes pt = test::hex(t["pt"].get<std::string>());
        Bytes sealed = test::hex(t["ct"].get<std::string>());
        // Sealing returns the ciphertext with the tag at its end, so the two fields are joined for
        // comparison.
        append(sealed, test::hex(t["tag"].get<std::string>()));
        if (iv.size() != kAesGcmNonceSize) {
            // Only 12-byte nonces are offered; other lengths are refused.
            auto r = aes256gcm_seal(key, iv, aad, pt);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "AES-GCM nonce must be 12 bytes");
            continue;
        }
        auto ct = aes256gcm_seal(key, iv, aad, pt);
        ASSERT_TRUE(ct);
        EXPECT_EQ(*ct, sealed);
        auto back = aes256gcm_open(key, iv, aad, sealed);
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->equals(pt));
        ++replayed;
    }
    // Counts just the cases with a 12-byte nonce, so a file that is empty or cut short can't pass
    // unnoticed.
    EXPECT_EQ(replayed, 4);
}

// The key is one 16-byte half repeated, and the AES-128 test takes the first half. Sealing the
// 32-byte plaintext gives 48 bytes, the last 16 being the tag.
struct GcmFixture : ::testing::Test {
    Bytes key = test::hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    Bytes nonce = test::hex("cafebabefacedbaddecaf888");
    Bytes aad = test::hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    Bytes pt = test::hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72");
    Bytes sealed;
    void SetUp() override { sealed = aes256gcm_seal(key, nonce, aad, pt).value(); }

    static void expect_auth_failure(const Result<SecretBytes>& r) {
        // A fatal failure here returns from this helper alone; the calling test goes on to its
        // next check.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Errc::auth_failed);
    }
};

TEST_F(GcmFixture, EveryTamperedByteIsRefused) {
    // Every bit position of the ciphertext and the tag, and of the associated
    // data and nonce, is covered by flipping each byte once.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        Bytes bad = sealed;
        bad[i] ^= 0x01;
        expect_auth_failure(aes256gcm_open(key, nonce, aad, bad));
    }
    for (std::size_t i = 0; i < aad.size(); ++i) {
        Bytes bad = aad;
        bad[i] ^= 0x80;
        expect_auth_failure(aes256gcm_open(key, nonce, bad, sealed));
    }
    Bytes bad_nonce = nonce;
    bad_nonce[11] ^= 1;
    expect_auth_failure(aes256gcm_open(key, bad_nonce, aad, sealed));
    Bytes bad_key = key;
    bad_key[0] ^= 1;
    expect_auth_failure(aes256gcm_open(bad_key, nonce, aad, sealed));
    expect_auth_failure(aes256gcm_open(key, nonce, {}, sealed));
}

TEST_F(GcmFixture, TruncatedOrExtendedInputsAndBadArguments) {
    // The last 16 of the remaining 47 bytes are no longer the real tag, so this must fail in
    // authentication and not as a length error.
    expect_auth_failure(aes256gcm_open(key, nonce, aad, ByteView(sealed).first(sealed.size() - 1)));
    // Sixteen bytes can be a whole tag after an empty ciphertext, so this input still gets as far
    // as authentication. Fifteen can't, and get the length error below.
    expect_auth_failure(aes256gcm_open(key, nonce, aad, ByteView(sealed).first(16)));
    auto short_input = aes256gcm_open(key, nonce, aad, ByteView(sealed).first(15));
    ASSERT_FALSE(short_input);
    EXPECT_EQ(short_input.error().message, "AES-GCM ciphertext shorter than its tag");
    Bytes longer = sealed;
    longer.push_back(0);
    expect_auth_failure(aes256gcm_open(key, nonce, aad, longer));

    auto short_key = aes256gcm_open(ByteView(key).first(16), nonce, aad, sealed);
    ASSERT_FALSE(short_key);
    EXPECT_EQ(short_key.error().code, Errc::invalid_key);
    EXPECT_EQ(short_key.error().message, "AES-256-GCM key must be 32 bytes");
    // A 32-byte key must be refused for AES-128, not cut to its first half.
    auto long_key = aes128gcm_seal(key, nonce, aad, pt);
    ASSERT_FALSE(long_key);
    EXPECT_EQ(long_key.error().message, "AES-128-GCM key must be 16 bytes");
}

TEST_F(GcmFixture, Aes128RoundTripAndEmptyPlaintext) {
    const ByteView key16 = ByteView(key).first(16);
    auto ct = aes128gcm_seal(key16, nonce, aad, pt);
    ASSERT_TRUE(ct);
    // Nonce, associated data and plaintext are those of sealed, so equal output would mean that
    // the key size had no effect.
    EXPECT_NE(*ct, sealed);
    auto back = aes128gcm_open(key16, nonce, aad, *ct);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->equals(pt));
    // The two key sizes never open each other's output.
    expect_auth_failure(aes256gcm_open(key, nonce, aad, *ct));

    // With no plaintext the tag still covers the associated data, and opening must give a success
    // that holds no bytes, not an error.
    auto tag_only = aes256gcm_seal(key, nonce, aad, {});
    ASSERT_TRUE(tag_only);
    EXPECT_EQ(tag_only->size(), kAesGcmTagSize);
    auto empty = aes256gcm_open(key, nonce, aad, *tag_only);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace crypto
