/*
 * Seals a wallet seed list to a recovery public key, opens it with the matching secret, and checks
 * the epoch material that carries the sealed bytes. A payload is the 33-byte ephemeral key E, a
 * 12-byte nonce and the AES-GCM ciphertext with its 16-byte tag. Sealing and opening must derive
 * the same key and bind the same parent and logical ids, which fixed Python vectors, hand-built
 * payloads and single-fault inputs test from both ends. The carrier tests then cover its size
 * limit and the conversion to and from the wire form.
 */
#include "pelu_sessions/wallet_seed_payload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/sha256.hpp"
#include "python_vectors.hpp"
#include "test_util.hpp"

namespace pelu_sessions::wallet_seed_payload {
namespace {

using crypto::ByteArray;
using crypto::Bytes;
using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;
using pelu_types::wallet_chain_code::WalletSeed;
using test::error_of;
using test::kSealedFixed;
using test::kSealedRandom;
using Vectors = test::WalletVectors;

// Adds the prefix that the payload's own refusals share. Errors from the scalar sampler and from
// the seed list reader have other prefixes and are compared as whole texts.
std::string payload_error(const std::string& message) {
    return "validation error (auxiliary_sealed_payload): " + message;
}

// The order of the seeds counts: s1, then s2. A failed ASSERT leaves only this helper, so the
// calling test goes on with its next line.
void expect_seeds(const Result<WalletSeedList>& list, const Vectors& v) {
    ASSERT_TRUE(list) << list.error().to_string();
    ASSERT_EQ(list->seeds().size(), 2u);
    EXPECT_TRUE(list->seeds()[0].bytes().equals(v.s1));
    EXPECT_TRUE(list->seeds()[1].bytes().equals(v.s2));
}

TEST(WalletSeedPayload, SealsWhatPythonSealsAndOpensWhatPythonSeals) {
    const Vectors v;
    // Checks the vectors themselves first: R must be d·G, or the later opens would fail for a
    // reason that has nothing to do with the code under test.
    EXPECT_EQ(*crypto::secp256k1::mul_base(*Scalar::from_bytes(v.d)).to_compressed(), v.r);

    // With Python's e and nonce the payload is Python's, byte for byte: the
    // ECDH, the HKDF salt and info order, the additional data and the layout
    // all agree, so Python opens what this code seals.
    Bytes script(v.e.begin(), v.e.end());
    // The script must follow the order of the draws: the ephemeral scalar first, then the nonce.
    // The other way round, both values would change and the payload would no longer match.
    crypto::append(script, v.nonce());
    auto rng = crypto::DeterministicRandom::scripted(script);
    auto sealed = seal_wallet_seed_payload(v.r, v.parent, v.lid, v.seeds(), rng);
    ASSERT_TRUE(sealed) << sealed.error().to_string();
    EXPECT_EQ(crypto::to_hex(*sealed), crypto::to_hex(kSealedFixed));

    expect_seeds(open_wallet_seed_payload(v.d, v.parent, v.lid, kSealedFixed), v);
    // This payload is only opened, never rebuilt, since no script for its random values is used
    // here.
    expect_seeds(open_wallet_seed_payload(v.d, v.parent, v.lid, kSealedRandom), v);
}

TEST(WalletSeedPayload, TwoSealsDifferEverywhere) {
    const Vectors v;
    // Without a random source argument the function supplies its own randomness, so the two calls
    // share all their inputs and differ only in what they draw.
    auto a = seal_wallet_seed_payload(v.r, v.parent, v.lid, v.seeds());
    auto b = seal_wallet_seed_payload(v.r, v.parent, v.lid, v.seeds());
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size(), b->size());
    // Half-open ranges: 0 to 33 is E, 33 to 45 the nonce, and the rest is ciphertext and tag.
    const auto part = [](const Bytes& p, std::size_t from, std::size_t to) {
        return Bytes(p.begin() + static_cast<std::ptrdiff_t>(from),
                     p.begin() + static_cast<std::ptrdiff_t>(to));
    };
    EXPECT_NE(part(*a, 0, 33), part(*b, 0, 33));                  // E
    EXPECT_NE(part(*a, 33, 45), part(*b, 33, 45));                // nonce
    EXPECT_NE(part(*a, 45, a->size()), part(*b, 45, b->size()));  // ciphertext
    expect_seeds(open_wallet_seed_payload(v.d, v.parent, v.lid, *a), v);
}

TEST(WalletSeedPayload, OpenRefusals) {
    const Vectors v;
    // Takes the array by value and flips its lowest bit, so the shared vectors stay as they are
    // for the other cases.
    auto other = [](ByteArray<32> b) {
        b[31] ^= 1;
        return b;
    };
    Bytes tampered = kSealedFixed;
    // Encrypted data starts at offset 45, so this changes its sixteenth byte and leaves E and the
    // nonce intact.
    tampered[60] ^= 0x01;
    Bytes not_a_point = kSealedFixed;
    // A compressed point starts with 0x02 or 0x03, so the key is refused before any decryption.
    not_a_point[0] = 0x05;
    // One byte short of the smallest payload, 33 + 12 + 16 = 61.
    const Bytes short60(kSealedFixed.begin(), kSealedFixed.begin() + 60);
    // Exactly 61 bytes passes the length checks and fails at the tag.
    Bytes tag_only(kSealedFixed.begin(), kSealedFixed.begin() + 45);
    tag_only.resize(61, 0xaa);
    // 8,193 bytes with a bad E and a bad secret: the length is looked at first.
    Bytes long8193(8193, 0x05);
    // The group order n is the smallest value that is too large for a scalar. Reduced modulo n it
    // would become zero, but it is refused instead.
    ByteArray<32> order = crypto::secp256k1::kOrderBytes;
    const ByteArray<32> zero{};

    struct Case {
        const char* name;
        // A byte vector and not a 32-byte array, so that a secret of the wrong length can be
        // passed too.
        Bytes secret;
        ByteArray<32> parent, lid;
        Bytes payload;
        std::string error;
    };
    const auto d = Bytes(v.d.begin(), v.d.end());
    // A wrong id, a wrong secret and altered bytes all end at the tag check and give the same
    // message, so the caller can't tell them apart. Seed s1 serves as the other secret because it
    // is a valid scalar and gets past the scalar check.
    const std::vector<Case> cases = {
        {"other parent id", d, other(v.parent), v.lid, kSealedFixed,
         "wallet-seed payload open failed"},
        {"other logical id", d, v.parent, other(v.lid), kSealedFixed,
         "wallet-seed payload open failed"},
        {"other secret", Bytes(v.s1.begin(), v.s1.end()), v.parent, v.lid, kSealedFixed,
         "wallet-seed payload open failed"},
        {"tampered ciphertext", d, v.parent, v.lid, tampered, "wallet-seed payload open failed"},
        {"61 bytes", d, v.parent, v.lid, tag_only, "wallet-seed payload open failed"},
        {"60 bytes", d, v.parent, v.lid, short60, "wallet-seed payload is too short"},
        {"8,193 bytes", Bytes(zero.begin(), zero.end()), v.parent, v.lid, long8193,
         "wallet-seed payload exceeds the maximum sealed length"},
        {"E not a point", d, v.parent, v.lid, not_a_point,
         "wallet-seed payload ephemeral key is not a valid compressed secp256k1 point"},
        {"zero secret", Bytes(zero.begin(), zero.end()), v.parent, v.lid, kSealedFixed,
         "recovery secret is not a canonical secp256k1 scalar"},
        {"secret = n", Bytes(order.begin(), order.end()), v.parent, v.lid, kSealedFixed,
         "recovery secret is not a canonical secp256k1 scalar"},
        {"31-byte secret", Bytes(v.d.begin(), v.d.begin() + 31), v.parent, v.lid, kSealedFixed,
         "recovery secret is not a canonical secp256k1 scalar"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(open_wallet_seed_payload(c.secret, c.parent, c.lid, c.payload)),
                  payload_error(c.error))
            << c.name;
    }
}

// A payload that decrypts but holds no seed list fails at the list's reader,
// whose error is passed on unchanged.
TEST(WalletSeedPayload, PlaintextThatIsNoSeedListFailsAtTheListReader) {
    const Vectors v;
    const auto e = *Scalar::from_bytes(v.e);
    const auto e_bytes = *crypto::secp256k1::mul_base(e).to_compressed();
    // The payload is put together by hand because the sealing function accepts only a seed list.
    // The sender's side uses the secret e with the point R, and passes the encoded keys as R, then
    // E.
    auto key = derive_payload_key(e, *Point::from_sec1(v.r), v.r, e_bytes);
    ASSERT_TRUE(key);
    // The additional data is parent id ‖ logical id, in this order. Any other bytes would fail at
    // the tag and never reach the list reader.
    Bytes aad(v.parent.begin(), v.parent.end());
    crypto::append(aad, v.lid);
    const auto nonce = v.nonce();
    // The plaintext is empty, so the result is just the 16-byte tag.
    auto sealed = crypto::aes256gcm_seal(key->view(), nonce, aad, {});
    ASSERT_TRUE(sealed);
    Bytes payload(e_bytes.begin(), e_bytes.end());
    crypto::append(payload, nonce);
    crypto::append(payload, *sealed);
    // 33 + 12 + 16 = 61, so an empty plaintext gives exactly the smallest length that opening
    // accepts.
    ASSERT_EQ(payload.size(), kMinSealedLength);
    EXPECT_EQ(error_of(open_wallet_seed_payload(v.d, v.parent, v.lid, payload)),
              "serialization error (deserialize, cbor): failed to decode wallet seed list: "
              "unexpected end of input");
}

TEST(WalletSeedPayload, KeyIsTheSameOnBothSidesAndBindsRThenE) {
    const Vectors v;
    const auto d = *Scalar::from_bytes(v.d);
    const auto e = *Scalar::from_bytes(v.e);
    const auto e_bytes = *crypto::secp256k1::mul_base(e).to_compressed();
    const auto r_point = *Point::from_sec1(v.r);
    const auto e_point = *Point::from_sec1(e_bytes);

    auto sealing = derive_payload_key(e, r_point, v.r, e_bytes);
    // Both sides reach the same shared point, since e·R = e·d·G = d·E; the encoded keys are given
    // in the same order as when sealing.
    auto opening = derive_payload_key(d, e_point, v.r, e_bytes);
    // The shared point is the same again and only the two encoded keys trade places, so a
    // different result shows that their order enters the key.
    auto swapped = derive_payload_key(d, e_point, e_bytes, v.r);
    ASSERT_TRUE(sealing && opening && swapped);
    EXPECT_TRUE(sealing->equals(opening->view()));
    EXPECT_FALSE(sealing->equals(swapped->view()));

    // Zero times any point is the identity, which has no x coordinate to derive a key from.
    EXPECT_EQ(error_of(derive_payload_key(Scalar::zero(), r_point, v.r, e_bytes)),
              payload_error("shared secret x-coordinate is not 32 bytes"));
}

TEST(WalletSeedPayload, SealRefusesARecipientKeyThatIsNoPoint) {
    const Vectors v;
    ByteArray<33> bad = v.r;
    // 0x04 marks an uncompressed point, which takes 65 bytes, so it can't start a 33-byte key.
    bad[0] = 0x04;
    EXPECT_EQ(error_of(seal_wallet_seed_payload(bad, v.parent, v.lid, v.seeds())),
              payload_error(
                  "wallet-seed payload recipient key is not a valid compressed secp256k1 point"));
    // A source that only gives zeros never yields an ephemeral scalar.
    crypto::DeterministicRandom zeros = crypto::DeterministicRandom::scripted(Bytes(8 * 32, 0));
    // The recipient key is good here, so the refusal comes from the sampling. A zero scalar would
    // make E the identity.
    EXPECT_EQ(error_of(seal_wallet_seed_payload(v.r, v.parent, v.lid, v.seeds(), zeros)),
              "secp256k1 scalar generation error: failed to sample a canonical nonzero ephemeral "
              "scalar");
}

TEST(WalletEpochMaterial, BoundsAndWireLengths) {
    const Vectors v;
    const auto seed = *WalletSeed::create(v.s1);
    // Any 32 bytes will do for this commitment, so a hash supplies them. The seed commitment has
    // to be a real curve point and is computed from a seed.
    const ByteArray<32> cw = crypto::sha256("wallet cc commitment");
    const auto cs = *pelu_types::wallet_chain_code::wallet_seed_commitment(seed);
    const auto commitments = *WalletCommitments::create(cw, cs);

    // Empty and 8,193 bytes lie outside the allowed range, and 8,192 is the largest size accepted.
    // The filler bytes are no real payload: creation looks at the length and leaves the content to
    // the opening step.
    EXPECT_EQ(error_of(WalletEpochMaterial::create(commitments, {})),
              "validation error (sealed_seed_payload): wallet epoch material requires a sealed "
              "seed payload");
    EXPECT_EQ(error_of(WalletEpochMaterial::create(commitments, Bytes(8193, 1))),
              "validation error (sealed_seed_payload): wallet seed payload exceeds the package "
              "carrier limit");
    auto material = WalletEpochMaterial::create(commitments, Bytes(8192, 1));
    ASSERT_TRUE(material);
    EXPECT_EQ(material->wallet_cc_commitment(), cw);
    EXPECT_EQ(material->wallet_seed_commitment(), cs);

    const auto wire = WalletEpochMaterialWire::from_material(*material);
    // Conversion consumes the wire value, so a copy is converted and the original stays usable for
    // the cases below.
    auto back = WalletEpochMaterialWire(wire).into_material();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *material);

    struct Case {
        std::size_t cw_len, cs_len;
        std::string error;
    };
    // Each case has one wrong length, one below or one above the required 32 and 33 bytes, so the
    // error can only come from that field.
    const std::vector<Case> cases = {
        {31, 33,
         "validation error (wallet_cc_commitment): wallet chain-code commitment must be exactly "
         "32 bytes"},
        {33, 33,
         "validation error (wallet_cc_commitment): wallet chain-code commitment must be exactly "
         "32 bytes"},
        {32, 32,
         "validation error (wallet_seed_commitment): wallet seed commitment must be exactly 33 "
         "bytes"},
        {32, 34,
         "validation error (wallet_seed_commitment): wallet seed commitment must be exactly 33 "
         "bytes"},
    };
    // The arrays of the wrong length travel as CBOR: the reader takes them,
    // into_material refuses them.
    for (const auto& c : cases) {
        // Starts from the good wire value each time, so no change carries over from the case
        // before.
        WalletEpochMaterialWire w = wire;
        // Resizing cuts the array or pads it with sevens; at the right length it changes nothing.
        w.wallet_cc_commitment.resize(c.cw_len, 7);
        w.wallet_seed_commitment.resize(c.cs_len, 7);
        auto read = pelu_types::cbor::cbor_from_slice_with_max<WalletEpochMaterialWire>(
            *pelu_types::cbor::cbor_to_vec(w), "wallet material", 65536);
        // The wrong lengths must survive the reading, or the error compared next would come from
        // the CBOR reader and not from the conversion.
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(error_of(std::move(*read).into_material()), c.error)
            << c.cw_len << " " << c.cs_len;
    }
    // C_s must be a point: the commitments' own check speaks.
    WalletEpochMaterialWire w = wire;
    // The length stays 33, so the length check passes and only the point check can refuse it.
    w.wallet_seed_commitment[0] = 0x05;
    // The expected text is taken from WalletCommitments::create with the same bad bytes, so the
    // test holds even if that wording changes. The lambda edits a copy because cs is const.
    EXPECT_EQ(error_of(std::move(w).into_material()), error_of(WalletCommitments::create(cw, [&] {
                  auto bad = cs;
                  bad[0] = 0x05;
                  return bad;
              }())));
}

}  // namespace
}  // namespace pelu_sessions::wallet_seed_payload
