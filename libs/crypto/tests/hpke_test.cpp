/*
 * Tests HPKE in base mode at two levels. The parameterised suite loads one published vector per
 * run and follows it from key derivation through encapsulation and the key schedule to sealed
 * messages and exports. The round-trip fixture seals one message under fresh keys, then changes
 * one input at a time and checks which error code comes back. Sender and recipient contexts count
 * their messages, so both sides have to handle them in the same order.
 */
#include <gtest/gtest.h>

#include <map>

#include "crypto/hpke.hpp"
#include "test_util.hpp"

namespace crypto::hpke {
namespace {

// The key has to be present and hold a string: operator[] on a const json object does not add a
// missing key.
std::string field(const nlohmann::json& j, const char* name) {
    return j[name].get<std::string>();
}

// The parameter is an index into the file's "vectors" array, so each test body runs once for each
// index given at the instantiation below.
class HpkeVectors : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        const auto doc = test::read_json("hpke_p256_sha256.json");
        v = doc["vectors"].at(static_cast<std::size_t>(GetParam()));
        // The vector is picked by position alone, so these checks stop the test if the entry
        // belongs to another mode, KEM or KDF. The AEAD is the part that may differ and is read
        // from the entry.
        ASSERT_EQ(v["mode"], 0);
        ASSERT_EQ(v["kem_id"], kKemId);
        ASSERT_EQ(v["kdf_id"], kKdfId);
        aead = static_cast<Aead>(v["aead_id"].get<std::uint16_t>());
        info = test::hex(field(v, "info"));
    }
    nlohmann::json v;
    Aead aead{};
    Bytes info;
};

TEST_P(HpkeVectors, DeriveKeyPairEncapAndKeySchedule) {
    auto skE = derive_key_pair(test::hex(field(v, "ikmE")));
    auto skR = derive_key_pair(test::hex(field(v, "ikmR")));
    ASSERT_TRUE(skE && skR);
    EXPECT_TRUE(skE->to_bytes().equals(test::hex(field(v, "skEm"))));
    EXPECT_TRUE(skR->to_bytes().equals(test::hex(field(v, "skRm"))));
    EXPECT_EQ(to_hex(skE->public_key().uncompressed()), field(v, "pkEm"));
    EXPECT_EQ(to_hex(skR->public_key().uncompressed()), field(v, "pkRm"));

    // Encapsulation gets the same ikmE that produced skE above. The ephemeral key is therefore
    // fixed, and enc and the shared secret can be compared with printed values.
    auto encap = detail::encap_with_ikm(skR->public_key(), test::hex(field(v, "ikmE")));
    ASSERT_TRUE(encap);
    EXPECT_EQ(to_hex(encap->enc), field(v, "enc"));
    EXPECT_TRUE(encap->shared_secret.equals(test::hex(field(v, "shared_secret"))));
    // The recipient has to reach the same secret from enc and its private key alone.
    auto decap = detail::decap(encap->enc, *skR);
    ASSERT_TRUE(decap);
    EXPECT_TRUE(decap->equals(test::hex(field(v, "shared_secret"))));

    // The schedule is fed the sender's secret, already matched against the vector, so a mismatch
    // below lies in the schedule itself.
    auto ks = detail::key_schedule_base(aead, encap->shared_secret.view(), info);
    ASSERT_TRUE(ks);
    EXPECT_TRUE(ks->key.equals(test::hex(field(v, "key"))));
    EXPECT_TRUE(ks->base_nonce.equals(test::hex(field(v, "base_nonce"))));
    EXPECT_TRUE(ks->exporter_secret.equals(test::hex(field(v, "exporter_secret"))));
}

TEST_P(HpkeVectors, EveryCiphertextAndExport) {
    auto skR = derive_key_pair(test::hex(field(v, "ikmR")));
    ASSERT_TRUE(skR);
    auto sender =
        setup_base_sender_with_ikm(skR->public_key(), info, aead, test::hex(field(v, "ikmE")));
    ASSERT_TRUE(sender);
    EXPECT_EQ(to_hex(sender->enc), field(v, "enc"));
    // The key is checked on the sender's context and the base nonce on the recipient's, so both
    // setup paths are tied to the vector.
    EXPECT_TRUE(detail::schedule_of(sender->context).key.equals(test::hex(field(v, "key"))));
    auto recipient = setup_base_recipient(sender->enc, *skR, info, aead);
    ASSERT_TRUE(recipient);
    EXPECT_TRUE(
        detail::schedule_of(*recipient).base_nonce.equals(test::hex(field(v, "base_nonce"))));

    // An ordered map, because the loop below takes the highest printed sequence number from its
    // last entry.
    std::map<std::uint64_t, nlohmann::json> wanted;
    for (const auto& e : v["encryptions"]) wanted[e["sequence_number"].get<std::uint64_t>()] = e;
    ASSERT_FALSE(wanted.empty());
    // The printed sequence numbers are sparse (up to 256); the messages in
    // between are sealed and opened too so that both contexts advance.
    for (std::uint64_t seq = 0; seq <= wanted.rbegin()->first; ++seq) {
        SCOPED_TRACE("sequence " + std::to_string(seq));
        auto it = wanted.find(seq);
        const Bytes aad = it != wanted.end() ? test::hex(field(it->second, "aad")) : Bytes{};
        // Numbers without a printed entry use an empty AAD and a one-byte filler message. Only
        // their place in the sequence matters, as each nonce depends on the sequence number.
        const Bytes pt = it != wanted.end() ? test::hex(field(it->second, "pt")) : Bytes{0x2a};
        auto ct = sender->context.seal(aad, pt);
        ASSERT_TRUE(ct);
        if (it != wanted.end()) {
            EXPECT_EQ(to_hex(*ct), field(it->second, "ct"));
        }
        // Opening right after each seal keeps the two contexts in step. A printed message 4, for
        // example, opens only once messages 0 to 3 have been opened.
        auto back = recipient->open(aad, *ct);
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->equals(pt));
    }

    // Exports come from the exporter secret and not from the message counter, so they still match
    // after the messages above.
    for (const auto& e : v["exports"]) {
        const Bytes context = test::hex(field(e, "exporter_context"));
        const auto length = e["L"].get<std::size_t>();
        const Bytes expected = test::hex(field(e, "exported_value"));
        auto from_sender = sender->context.export_secret(context, length);
        auto from_recipient = recipient->export_secret(context, length);
        ASSERT_TRUE(from_sender && from_recipient);
        EXPECT_TRUE(from_sender->equals(expected));
        EXPECT_TRUE(from_recipient->equals(expected));
    }
}

// The names rely on the order of the vectors in the file. SetUp takes the AEAD from the entry
// itself, so a reordered file would run under the wrong names.
INSTANTIATE_TEST_SUITE_P(Rfc9180, HpkeVectors, ::testing::Values(0, 1), [](const auto& info) {
    return info.param == 0 ? std::string("Aes128Gcm") : std::string("Aes256Gcm");
});

// Members are initialised in the order they are declared, so `sealed` has to stay below the four
// it is made from. GoogleTest builds a new fixture for each test, which gives each its own
// recipient key.
struct HpkeRoundTrip : ::testing::Test {
    p256::PrivateKey recipient = p256::PrivateKey::generate();
    Bytes info = test::hex("70656c752d6b6579636861696e");
    Bytes aad = test::hex("53454e5601");
    Bytes secret = test::hex("00112233445566778899aabbccddeeff");
    Sealed sealed = seal_base(recipient.public_key(), info, aad, secret).value();

    static void expect_refused(const Result<SecretBytes>& r, Errc code) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, code);
    }
};

TEST_F(HpkeRoundTrip, OpensOnlyUnchanged) {
    auto back = open_base(sealed.enc, recipient, info, aad, sealed.ciphertext);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->equals(secret));
    // The AEAD adds a 16-byte tag, so the 16-byte secret becomes 32 bytes.
    EXPECT_EQ(sealed.ciphertext.size(), secret.size() + 16);

    // The loop covers the encrypted bytes and the tag alike, with one changed byte per attempt.
    for (std::size_t i = 0; i < sealed.ciphertext.size(); ++i) {
        Bytes bad = sealed.ciphertext;
        bad[i] ^= 0x40;
        expect_refused(open_base(sealed.enc, recipient, info, aad, bad), Errc::auth_failed);
    }
    Bytes bad_aad = aad;
    bad_aad.back() ^= 1;
    expect_refused(open_base(sealed.enc, recipient, info, bad_aad, sealed.ciphertext),
                   Errc::auth_failed);
    // The info string goes into the key schedule, so a changed one gives another key and shows up
    // as a failed tag, not as an error of its own.
    Bytes bad_info = info;
    bad_info.push_back('!');
    expect_refused(open_base(sealed.enc, recipient, bad_info, aad, sealed.ciphertext),
                   Errc::auth_failed);
    expect_refused(
        open_base(sealed.enc, p256::PrivateKey::generate(), info, aad, sealed.ciphertext),
        Errc::auth_failed);
    expect_refused(open_base(sealed.enc, recipient, info, aad, sealed.ciphertext, Aead::Aes128Gcm),
                   Errc::auth_failed);
    // 15 bytes are too few to hold even the tag, yet the error is the same as for a wrong tag.
    expect_refused(
        open_base(sealed.enc, recipient, info, aad, ByteView(sealed.ciphertext).first(15)),
        Errc::auth_failed);
    auto r = open_base(sealed.enc, recipient, info, aad, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "HPKE open failed");
}

TEST_F(HpkeRoundTrip, TamperedOrMisshapenEncIsRefused) {
    // A changed coordinate byte either leaves the curve or names another
    // point; neither opens.
    for (std::size_t i : {1u, 32u, 33u, 64u}) {
        // Index 0 is the form byte. 1 and 32 are the first and last bytes of x, 33 and 64 those of
        // y.
        Bytes enc(sealed.enc.begin(), sealed.enc.end());
        enc[i] ^= 0x01;
        auto r = open_base(enc, recipient, info, aad, sealed.ciphertext);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().code == Errc::invalid_point || r.error().code == Errc::auth_failed);
    }
    // The compressed form names the same valid point, but enc is accepted only as the 65-byte
    // uncompressed form.
    const auto compressed = p256::PublicKey::from_sec1(sealed.enc).value().compressed();
    for (const Bytes& enc : {Bytes(compressed.begin(), compressed.end()),
                             Bytes(sealed.enc.begin(), sealed.enc.end() - 1), Bytes{0x00}}) {
        auto r = open_base(enc, recipient, info, aad, sealed.ciphertext);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Errc::invalid_point);
        EXPECT_EQ(r.error().message, "HPKE encapsulated key is not a valid P-256 point");
    }
}

TEST_F(HpkeRoundTrip, FreshEphemeralKeysAndContextOrder) {
    auto again = seal_base(recipient.public_key(), info, aad, secret).value();
    EXPECT_NE(again.enc, sealed.enc);
    EXPECT_NE(again.ciphertext, sealed.ciphertext);

    // Header-as-AAD shape: the sender's enc is known before the one seal.
    auto sender = setup_base_sender(recipient.public_key(), info).value();
    Bytes header(sender.enc.begin(), sender.enc.end());
    auto first = sender.context.seal(header, secret).value();
    // An empty plaintext is a valid message; it takes the context's second place in the sequence.
    auto second = sender.context.seal(header, {}).value();
    auto rcpt = setup_base_recipient(sender.enc, recipient, info).value();
    // Out of order fails and does not advance the context.
    expect_refused(rcpt.open(header, second), Errc::auth_failed);
    auto one = rcpt.open(header, first);
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->equals(secret));
    auto two = rcpt.open(header, second);
    ASSERT_TRUE(two);
    EXPECT_TRUE(two->empty());

    // A scripted source replays the same ephemeral key.
    DeterministicRandom a(9), b(9);
    // Both generators start from seed 9, so the two calls draw the same ephemeral key and give
    // equal ciphertexts.
    EXPECT_EQ(seal_base(recipient.public_key(), info, aad, secret, Aead::Aes256Gcm, a)->ciphertext,
              seal_base(recipient.public_key(), info, aad, secret, Aead::Aes256Gcm, b)->ciphertext);
}

TEST(Hpke, DeriveKeyPairRefusesShortInput) {
    // 31 bytes is one short of the minimum.
    auto r = derive_key_pair(Bytes(31, 7));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "HPKE key derivation input shorter than 32 bytes");
}

}  // namespace
}  // namespace crypto::hpke
