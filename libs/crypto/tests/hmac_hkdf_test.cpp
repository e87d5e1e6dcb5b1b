/*
 * Checks HMAC-SHA256 and HKDF-SHA256 against answers read from JSON files, then covers what those
 * answers do not show. For HMAC that is copying a half-fed state, reusing it after finalize and
 * the empty key; for HKDF it is the limits of the output length.
 */
#include <gtest/gtest.h>

#include "crypto/hkdf.hpp"
#include "crypto/hmac.hpp"
#include "test_util.hpp"

namespace crypto {
namespace {

TEST(HmacSha256, Rfc4231KnownAnswers) {
    const auto doc = test::read_json("hmac_sha256.json");
    ASSERT_EQ(doc["tests"].size(), 7u);
    for (const auto& t : doc["tests"]) {
        SCOPED_TRACE("case " + std::to_string(t["case"].get<int>()));
        const Bytes expected = test::hex(t["hmac_sha256"].get<std::string>());
        const Digest32 tag = hmac_sha256(test::hex(t["key"].get<std::string>()),
                                         test::hex(t["data"].get<std::string>()));
        // Case 5 prints only the first 128 bits.
        const std::size_t n =
            t.contains("truncate_bytes") ? t["truncate_bytes"].get<std::size_t>() : 32;
        // Ties the printed value to n, so that the comparison below covers all of it and a short
        // entry cannot pass as a full tag.
        ASSERT_EQ(expected.size(), n);
        EXPECT_EQ(Bytes(tag.begin(), tag.begin() + static_cast<std::ptrdiff_t>(n)), expected);
    }
}

TEST(HmacSha256, StreamingCopyAndReuseMatchOneShot) {
    const Bytes key = test::hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
    const Digest32 expected = hmac_sha256(key, view("Hi There"));
    HmacSha256 h(key);
    h.update("Hi ");
    // The copy is taken with "Hi " already absorbed. Finishing it must not disturb h, which goes
    // on with the same prefix and a different split of the rest.
    HmacSha256 copy = h;
    EXPECT_EQ(copy.update("There").finalize(), expected);
    EXPECT_EQ(h.update(view("The")).update("re").finalize(), expected);
    // After finalize the same key starts a new message.
    EXPECT_EQ(h.update("Hi There").finalize(), expected);
    // An empty key is a valid HMAC key, not "keep the previous one".
    EXPECT_EQ(to_hex(hmac_sha256({}, {})),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Hkdf, Rfc5869KnownAnswers) {
    const auto doc = test::read_json("hkdf_sha256.json");
    ASSERT_EQ(doc["tests"].size(), 3u);
    for (const auto& t : doc["tests"]) {
        SCOPED_TRACE(t["appendix"].get<std::string>());
        const Bytes ikm = test::hex(t["ikm"].get<std::string>());
        const Bytes salt = test::hex(t["salt"].get<std::string>());
        const Bytes info = test::hex(t["info"].get<std::string>());
        const Bytes okm = test::hex(t["okm"].get<std::string>());
        const auto length = t["L"].get<std::size_t>();

        // Extract and expand are checked one at a time before the combined hkdf(), so a failure
        // shows which step went wrong.
        SecretArray<32> prk = hkdf_extract(salt, ikm);
        EXPECT_TRUE(prk.equals(test::hex(t["prk"].get<std::string>())));
        auto expanded = hkdf_expand(prk.view(), info, length);
        ASSERT_TRUE(expanded);
        EXPECT_TRUE(expanded->equals(okm));
        auto both = hkdf(salt, ikm, info, length);
        ASSERT_TRUE(both);
        EXPECT_TRUE(both->equals(okm));
        // A shorter output is a prefix of the longer one.
        ByteArray<5> head{};
        // This overload fills the caller's buffer and takes the length from it, here 5 bytes.
        ASSERT_TRUE(hkdf_expand(prk.view(), info, head));
        EXPECT_EQ(Bytes(head.begin(), head.end()), Bytes(okm.begin(), okm.begin() + 5));
    }
}

TEST(Hkdf, OutputLengthLimit) {
    const SecretArray<32> prk = hkdf_extract({}, view("ikm"));
    auto max = hkdf_expand(prk.view(), {}, kHkdfSha256MaxOutput);
    ASSERT_TRUE(max);
    // HKDF numbers its blocks with a single byte starting at 1, so the most it can give is 255
    // blocks of 32 bytes, 8160 in all.
    EXPECT_EQ(max->size(), 8160u);
    // A failed ASSERT returns only from this lambda: error() is not read on a success, and the
    // later checks still run.
    auto check_refused = [](const Result<SecretBytes>& r) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Errc::invalid_input);
        EXPECT_EQ(r.error().message, "HKDF-SHA256 output longer than 8160 bytes");
    };
    check_refused(hkdf_expand(prk.view(), {}, kHkdfSha256MaxOutput + 1));
    check_refused(hkdf({}, view("ikm"), {}, kHkdfSha256MaxOutput + 1));
    // Length 0 is a valid request that yields an empty secret, not an error.
    auto empty = hkdf_expand(prk.view(), {}, 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace crypto
