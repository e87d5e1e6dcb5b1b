/*
 * Checks the v3 ciphertext format from several sides: a fixed known answer, test helpers that
 * build and open ciphertexts apart from encrypt and decrypt, the accepted key forms, and the exact
 * error for each kind of bad input. Scripted or seeded random sources make all but the last test
 * repeatable; that one uses the system source to see that calls differ. Several cases carry two
 * faults at once, so that the reported text shows which check runs first.
 */
#include "pelu_envelope/p256_encryption.hpp"

#include <gtest/gtest.h>

#include "crypto/random.hpp"
#include "test_util.hpp"

namespace {

using namespace envelope_test;
using pelu_envelope::EnvelopeError;
namespace v3 = pelu_envelope::p256_encryption;

const ByteView kContext = crypto::view("request piece context");

// Computed with Python's cryptography package: ECDH of the ephemeral scalar
// 01…01 with the recipient scalar 11…11, HKDF-SHA256(salt = the context,
// info "pelu/v3-dkg-encryption/v1"), AES-256-GCM with the nonce 00 01 … 0b.
constexpr std::string_view kKnownCiphertext =
    "046ff03b949241ce1dadd43519e6960e0a85b41a69a05c328103aa2bce1594ca163c4f753a55bf01dc53f6c0b0c7ee"
    "e78b40c6ff7d25a96e2282b989cef71c144a000102030405060708090a0bb048ce274dd2f8c4cee95d2dfbdec284ab"
    "8038d6efd41a6fbe2defcbd213106b8d7edb71a7248a5b1ab328";

// The random source gives the ephemeral scalar first and the nonce second.
TEST(P256Encryption, KnownAnswerAndDrawOrder) {
    const PrivateKey recipient = key_of(0x11);
    const Bytes plaintext = ascii("a piece of the password key");
    // The script is 44 bytes: 32 for the ephemeral scalar, then the nonce 00 to 0b. Swapping the
    // two draws in encrypt would change the ciphertext.
    Bytes script(32, 0x01);
    for (std::uint8_t i = 0; i < 12; ++i) script.push_back(i);

    auto rng = crypto::DeterministicRandom::scripted(script);
    auto ct = v3::encrypt(recipient.public_key().compressed(), plaintext, kContext, rng);
    ASSERT_TRUE(ct) << error_of(ct);
    EXPECT_EQ(crypto::to_hex(*ct), kKnownCiphertext);

    // Opens the constant rather than ct, so decrypt is tested against the outside computation too.
    auto plain = v3::decrypt(hex(kKnownCiphertext), recipient, kContext);
    ASSERT_TRUE(plain) << error_of(plain);
    EXPECT_EQ(Bytes(plain->view().begin(), plain->view().end()), plaintext);

    // Both draws happen before the context is checked: a refused call still
    // takes 44 bytes from the source.
    auto scripted = crypto::DeterministicRandom::scripted(concat({script, Bytes{0xAB}}));
    auto refused = v3::encrypt(recipient.public_key().compressed(), plaintext, {}, scripted);
    EXPECT_EQ(error_of(refused), "empty v3 domain context");
    // 0xAB is byte 45 of the script. Reading it next shows that the refused call took exactly 44
    // bytes, no more and no fewer.
    EXPECT_EQ(scripted.array<1>()[0], 0xAB);
}

// A plain round trip would miss a mistake that encrypt and decrypt share. Here each is paired with
// a helper instead: encrypt with hand_open_v3, and decrypt with hand_encrypt_v3.
TEST(P256Encryption, AgreesWithHandWrittenConstructionBothWays) {
    crypto::DeterministicRandom rng(7);
    const PrivateKey recipient = PrivateKey::generate(rng);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{1000}}) {
        const Bytes plaintext(size, 0x5A);
        auto ct = v3::encrypt(recipient.public_key().compressed(), plaintext, kContext, rng);
        ASSERT_TRUE(ct);
        EXPECT_EQ(ct->size(), 93 + size);
        // 0x04 marks an uncompressed SEC1 point, the form the ephemeral key must have.
        EXPECT_EQ((*ct)[0], 0x04);
        EXPECT_EQ(hand_open_v3(*ct, recipient, kContext), plaintext) << size;

        const PrivateKey ephemeral = PrivateKey::generate(rng);
        const Bytes built = hand_encrypt_v3(ephemeral, rng.array<12>(), recipient.public_key(),
                                            kContext, plaintext);
        auto plain = v3::decrypt(built, recipient, kContext);
        ASSERT_TRUE(plain) << error_of(plain);
        EXPECT_EQ(Bytes(plain->view().begin(), plain->view().end()), plaintext);
    }
    // The sizes the envelope and the request path rely on.
    EXPECT_EQ(v3::encrypt(recipient.public_key().compressed(), Bytes(32, 1), kContext, rng)->size(),
              125u);
    // An empty plaintext is allowed and leaves only the overhead: 65 + 12 + 16 = 93.
    EXPECT_EQ(v3::encrypt(recipient.public_key().compressed(), {}, kContext, rng)->size(), 93u);
}

// Compressed, uncompressed and compact keys name points with one x, so
// ciphertexts to any of them open with the same secret key. Among several
// keys some have the larger y, where the compact form names the negation.
TEST(P256Encryption, EveryKeyFormOpensAlike) {
    // The fixed seed gives the same six keys on each run, so the count of negated points checked
    // at the end can't vary.
    crypto::DeterministicRandom rng(11);
    int negated = 0;
    for (int i = 0; i < 6; ++i) {
        const PrivateKey recipient = PrivateKey::generate(rng);
        const auto compressed = recipient.public_key().compressed();
        const auto& uncompressed = recipient.public_key().uncompressed();
        Bytes compact(compressed.begin(), compressed.end());
        // Only the prefix changes. The x coordinate stays, but the parity of y that 0x02 or 0x03
        // carried is lost.
        compact[0] = 0x05;
        if (*PublicKey::from_compact(compact) != recipient.public_key()) ++negated;
        const Bytes forms[] = {Bytes(compressed.begin(), compressed.end()),
                               Bytes(uncompressed.begin(), uncompressed.end()), compact};
        for (const Bytes& form : forms) {
            auto ct = v3::encrypt(form, ascii("secret"), kContext, rng);
            ASSERT_TRUE(ct) << error_of(ct);
            // This holds even when the compact form named the negated point: multiplying −P by a
            // scalar gives the negation of the result for P, and ECDH uses only the x coordinate.
            EXPECT_EQ(hand_open_v3(*ct, recipient, kContext), ascii("secret"));
        }
    }
    EXPECT_GT(negated, 0) << "no key exercised the compact form's other point";
}

TEST(P256Encryption, RefusesBadInputWithItsText) {
    crypto::DeterministicRandom rng(3);
    const PrivateKey recipient = key_of(0x11);
    const auto pk = recipient.public_key().compressed();
    const ByteArray<33> off_curve = not_a_point();
    Bytes hybrid(recipient.public_key().uncompressed().begin(),
                 recipient.public_key().uncompressed().end());
    // The length stays 65 and the coordinates are unchanged, so the prefix is the only thing that
    // differs from a key encrypt accepts.
    hybrid[0] = 0x06;

    struct Case {
        const char* name;
        Bytes key;
        Bytes context;
        std::string text;
    };
    // The first case has an empty context and a bad key together; getting the context text proves
    // that this check comes first. The others use a valid context so that the key is what fails.
    const Case cases[] = {
        {"empty context before a bad key", Bytes{0x00}, {}, "empty v3 domain context"},
        {"identity", Bytes{0x00}, ascii("c"), "invalid v3 recipient key"},
        {"hybrid form", hybrid, ascii("c"), "invalid v3 recipient key"},
        {"no point", Bytes(off_curve.begin(), off_curve.end()), ascii("c"),
         "invalid v3 recipient key"},
        {"empty key", {}, ascii("c"), "invalid v3 recipient key"},
    };
    for (const Case& c : cases) {
        auto r = v3::encrypt(c.key, ascii("x"), c.context, rng);
        ASSERT_FALSE(r) << c.name;
        // Compares the whole error, so the kind must be Invalid as well as the text matching.
        EXPECT_EQ(r.error(), EnvelopeError::invalid(c.text)) << c.name;
    }

    const Bytes ct = *v3::encrypt(pk, ascii("payload"), kContext, rng);
    // Each call edits a fresh copy of the good ciphertext, so changes don't add up between checks.
    auto with = [&](auto edit) {
        Bytes b = ct;
        edit(b);
        return error_of(v3::decrypt(b, recipient, kContext));
    };
    // Five bytes are too short as well, so this text shows that the context is checked before the
    // length.
    EXPECT_EQ(error_of(v3::decrypt(Bytes(5), recipient, {})), "empty v3 domain context");
    // 92 is one byte below the smallest valid ciphertext, the 93 bytes of an empty plaintext.
    EXPECT_EQ(error_of(v3::decrypt(Bytes(92, 4), recipient, kContext)), "short v3 ciphertext");
    for (std::uint8_t first : {0x00, 0x02, 0x03, 0x05, 0x06, 0x07})
        EXPECT_EQ(with([&](Bytes& b) { b[0] = first; }), "invalid v3 ephemeral key") << int(first);
    // Byte 64 is the last byte of y. Flipping its low bit takes the point off the curve, so it is
    // refused before any key agreement.
    EXPECT_EQ(with([](Bytes& b) { b[64] ^= 1; }), "invalid v3 ephemeral key");
    // The ciphertext doesn't carry the context, so a wrong one can't be named. It yields another
    // AES key and shows up as a failed tag, of kind Crypto.
    EXPECT_EQ(v3::decrypt(ct, recipient, crypto::view("other context")).error(),
              EnvelopeError::crypto("v3 open failed"));
    EXPECT_EQ(error_of(v3::decrypt(ct, key_of(0x22), kContext)), "v3 open failed");
    // Every byte after the ephemeral key: nonce, ciphertext, tag.
    for (std::size_t i = 65; i < ct.size(); ++i)
        EXPECT_EQ(with([&](Bytes& b) { b[i] ^= 0x80; }), "v3 open failed") << i;
}

// Bytes 0 to 64 are the ephemeral key and 65 to 76 the nonce. They are compared apart, because a
// repeat of one would be hidden by a change in the other.
TEST(P256Encryption, FreshEphemeralKeyAndNoncePerCall) {
    const PrivateKey recipient = key_of(0x11);
    auto a = v3::encrypt(recipient.public_key().compressed(), ascii("same"), kContext,
                         crypto::os_random());
    auto b = v3::encrypt(recipient.public_key().compressed(), ascii("same"), kContext,
                         crypto::os_random());
    ASSERT_TRUE(a && b);
    EXPECT_NE(Bytes(a->begin(), a->begin() + 65), Bytes(b->begin(), b->begin() + 65));
    EXPECT_NE(Bytes(a->begin() + 65, a->begin() + 77), Bytes(b->begin() + 65, b->begin() + 77));
}

}  // namespace
