// The sealed password: the gate key and the AEAD against values computed
// outside this code, sealing with a known one-time secret (so the test can
// decrypt what seal wrote), the length limit, and the byte form's reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relvo_core/password/sealed.hpp"
#include "relvo_core/request/tagged.hpp"
#include "sealing.hpp"

namespace {

using relvo_core::SealedPassword;
using relvo_core::test::error_of;
using relvo_core::test::fill32;
using relvo_core::test::hex;
using relvo_core::test::must;

// A group whose key is 5·G (no shares: the gate needs the group key only).
relvo_core::head::PublicKeyPackage package_group() {
    return relvo_core::head::PublicKeyPackage::create(
        {}, quorix_core::keys::VerifyingKey(relvo_core::test::k1_point(5)), 2);
}

crypto::secp256k1::Scalar scalar_of(const crypto::ByteArray<32>& bytes) {
    return must(ve_capsule::capsule::PrivateKey::from_secret(bytes)).scalar();
}

// Computed with Python (secp256k1 by hand, `cryptography`'s HKDF and
// AESGCM): P = 5·G; t = tagged("relvo.v1.unlock", P) mod n; GK = P + t·G;
// the AEAD key = HKDF-SHA256(salt GK, ikm k = 11…11, info
// "relvo.v1.password.aead"); "hunter2" sealed under nonce 22…22 with
// K = k·G as associated data.
constexpr const char* kTweak = "f90234a1dbad68cec21667abb49d931999bbaa1c03d1632f4fa916d3c1e930b9";
constexpr const char* kGate = "028c784da9cd1a194624151fe776f7c9b7b143d1514d1065b8226d650f34ff4638";
constexpr const char* kOneTimeKey =
    "034f355bdcb7cc0af728ef3cceb9615d90684bb5b2ca5f859ab0f0b704075871aa";
constexpr const char* kCiphertext = "ad3148dd0a8f111532eec764e55f74434431e623f508ec";

TEST(SealedPassword, GateAndCipherMatchAnOutsideComputation) {
    const auto gate = must(relvo_core::unlock(package_group()));
    EXPECT_EQ(gate.tweak.to_bytes(), crypto::testing::hex_array<32>(kTweak));
    const auto encoding = gate.encoding();
    EXPECT_EQ(crypto::Bytes(encoding.begin(), encoding.end()), hex(kGate));

    const auto k = scalar_of(fill32(0x11));
    crypto::ByteArray<12> nonce{};
    nonce.fill(0x22);
    const auto cipher = relvo_core::aead(k, encoding);
    const auto sealed = must(
        cipher.seal(nonce, hex(kOneTimeKey), crypto::Bytes{'h', 'u', 'n', 't', 'e', 'r', '2'}));
    EXPECT_EQ(sealed, hex(kCiphertext));
    EXPECT_TRUE(must(cipher.open(nonce, hex(kOneTimeKey), sealed)).equals(crypto::view("hunter2")));
    auto tampered = sealed;
    tampered[0] ^= 1;
    EXPECT_EQ(error_of(cipher.open(nonce, hex(kOneTimeKey), tampered)), "Decrypt");
    EXPECT_EQ(error_of(cipher.open(nonce, hex(kGate), sealed)), "Decrypt");
}

// Seals with the one-time secret k = 11…11 (the first draw), so the test
// can open the copy itself.
struct KnownSeal {
    SealedPassword sealed;
    ve_capsule::capsule::PrivateKey device;
};

KnownSeal seal_known(crypto::ByteView password) {
    auto rng = crypto::DeterministicRandom::scripted(fill32(0x11), 3);
    auto device = relvo_core::new_device_key(rng);
    auto script = crypto::DeterministicRandom::scripted(fill32(0x11), 4);
    auto sealed = must(relvo_core::seal(password, device.public_key(), package_group(), script));
    return {std::move(sealed), std::move(device)};
}

TEST(SealedPassword, SealsUpToTheLongestPassword) {
    const auto encoding = must(relvo_core::unlock(package_group())).encoding();
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, relvo_core::kMaxPasswordSize}) {
        const crypto::Bytes password(size, 'x');
        const auto [sealed, device] = seal_known(password);
        const auto k = scalar_of(fill32(0x11));
        EXPECT_EQ(sealed.key().to_canonical_bytes(), crypto::testing::hex_array<33>(kOneTimeKey));
        const auto opened =
            must(relvo_core::aead(k, encoding)
                     .open(sealed.nonce(), sealed.key().to_canonical_bytes(), sealed.ciphertext()));
        EXPECT_TRUE(opened.equals(password)) << size;

        // The capsule's commitment is K: its canonical bytes carry the
        // magic, version 1, then K.
        const std::string magic = "ve-capsule.cap.v1";
        ASSERT_GT(sealed.capsule().size(), magic.size() + 34);
        EXPECT_TRUE(std::equal(magic.begin(), magic.end(), sealed.capsule().begin()));
        EXPECT_TRUE(std::equal(sealed.capsule().begin() + magic.size() + 1,
                               sealed.capsule().begin() + magic.size() + 34,
                               sealed.key().to_canonical_bytes().begin()));

        const auto bytes = sealed.to_bytes();
        EXPECT_EQ(must(SealedPassword::from_bytes(bytes)), sealed);
        EXPECT_EQ(sealed.digest(), relvo_core::request::tagged("relvo.v1.sealed", bytes));
    }

    crypto::DeterministicRandom rng(1);
    const auto device = relvo_core::new_device_key(rng);
    const crypto::Bytes too_long(relvo_core::kMaxPasswordSize + 1, 'x');
    EXPECT_EQ(error_of(relvo_core::seal(too_long, device.public_key(), package_group(), rng)),
              R"(Malformed("That password is too long."))");
}

TEST(SealedPassword, NewDeviceKeysDrawAgainPastInvalidDraws) {
    // Zero and the group order itself are no keys; the third draw is.
    crypto::Bytes script(32, 0);
    const auto order = hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
    script.insert(script.end(), order.begin(), order.end());
    const auto third = fill32(0x42);
    script.insert(script.end(), third.begin(), third.end());
    auto rng = crypto::DeterministicRandom::scripted(script);
    const auto key = relvo_core::new_device_key(rng);
    EXPECT_TRUE(key.to_secret_bytes().equals(third));
}

TEST(SealedPassword, ReaderRefusals) {
    const auto good = relvo_core::test::hand_sealed(3).to_bytes();
    const std::size_t capsule_at = 1 + 33;
    const std::size_t capsule_size = 40;
    const std::size_t ciphertext_at = capsule_at + 4 + capsule_size + 12;
    auto with = [&](auto change) {
        auto b = good;
        change(b);
        return b;
    };
    const std::vector<relvo_core::test::ReadCase> cases = {
        {"empty", {}, R"(Malformed("truncated"))"},
        {"version 2", with([](auto& b) { b[0] = 2; }),
         R"(Malformed("unknown sealed password version"))"},
        {"a key cut short", crypto::Bytes(good.begin(), good.begin() + 20),
         R"(Malformed("truncated"))"},
        {"a key that isn't a point", with([](auto& b) { b[1] = 0x05; }),
         "Capsule(PointDecode(\"non-canonical SEC1 tag: identity is 33 zero bytes, points are "
         "compressed 0x02/0x03\"))"},
        {"a capsule over 65,536 bytes", with([&](auto& b) {
             b[capsule_at + 1] = 0x01;
             b[capsule_at + 3] = 0x01;
         }),
         R"(Malformed("field too long"))"},
        {"a capsule longer than what follows", with([&](auto& b) { b[capsule_at + 2] = 0x01; }),
         R"(Malformed("truncated"))"},
        {"no nonce", crypto::Bytes(good.begin(), good.begin() + capsule_at + 4 + capsule_size + 11),
         R"(Malformed("truncated"))"},
        {"a ciphertext over 65,536 bytes", with([&](auto& b) {
             b[ciphertext_at + 1] = 0x01;
             b[ciphertext_at + 3] = 0x01;
         }),
         R"(Malformed("field too long"))"},
        {"a ciphertext cut short", with([](auto& b) { b.pop_back(); }),
         R"(Malformed("truncated"))"},
        {"a trailing byte", with([](auto& b) { b.push_back(0); }),
         R"(Malformed("trailing bytes"))"},
        {"as written", good, "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(SealedPassword::from_bytes(c.bytes)), c.error) << c.name;
}

TEST(Tagged, IsTheBip340TaggedHash) {
    // BIP-341's key-path tweak is tagged("TapTweak", internal key) when
    // there is no script tree.
    const auto doc = relvo_core::test::read_json("bip341_tweak_vectors.json");
    int checked = 0;
    for (const auto& v : doc["scriptPubKey"]) {
        if (!v["merkleRoot"].is_null()) continue;
        const auto tweak =
            relvo_core::request::tagged("TapTweak", hex(v["internalPubkey"].get<std::string>()));
        EXPECT_EQ(crypto::Bytes(tweak.begin(), tweak.end()), hex(v["tweak"].get<std::string>()));
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
