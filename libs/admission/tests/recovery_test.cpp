// Recovery keys: making one, checking a stored one, and the recovery public
// data a member publishes and the others check.
#include <gtest/gtest.h>

#include <string>

#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "pelu_admission/recovery.hpp"
#include "pelu_types/session.hpp"
#include "recovery_test_support.hpp"

namespace pelu_admission::test {
namespace {

using namespace pelu_admission::recovery;

// These tests pin down which recovery keys and descriptors are accepted, and the exact error text
// for many refusals. Keys come from scripted or seeded generators, so the outcomes repeat from run
// to run. The key tests cover generation and the comparison of a stored pair with the pinned
// parameters; the public data tests build a member's descriptor, sign and publish it, then
// validate the bytes against an auth key. kOrder is the secp256k1 group order in big-endian form,
// the smallest 32-byte value too large to be a canonical scalar.
const crypto::Bytes kOrder = crypto::Bytes{
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

crypto::Bytes repeat(std::uint8_t byte, std::size_t n) {
    return crypto::Bytes(n, byte);
}

TEST(RecoveryKey, DrawsAtMostEightTimes) {
    // Draws of 2^256 - 1, of the group order and of zero are all refused.
    crypto::Bytes script;
    // Each draw consumes 32 bytes, so five of these plus the order and zero fill 224 bytes, and
    // the good value sits at bytes 224 to 255 of script8.
    for (int i = 0; i < 5; ++i) crypto::append(script, repeat(0xFF, 32));
    crypto::append(script, kOrder);
    crypto::append(script, repeat(0x00, 32));
    const crypto::Bytes seventh = script;  // seven refused draws so far

    // The eighth draw is still taken.
    crypto::Bytes good(32, 0x00);
    good[31] = 7;
    crypto::Bytes script8 = seventh;
    crypto::append(script8, good);
    auto rng = crypto::DeterministicRandom::scripted(script8);
    auto key = generate_recovery_key(rng);
    ASSERT_TRUE(key) << key.error().to_string();
    EXPECT_TRUE(key->secret.equals(good));
    // The expected public key is computed separately as 7 times the base point, which ties the
    // returned public half to the scripted secret.
    const auto seven_g =
        *crypto::secp256k1::mul_base(crypto::secp256k1::Scalar::from_u64(7)).to_compressed();
    EXPECT_EQ(key->public_key_bytes, seven_g);

    // Eight refused draws end it, although the ninth would have been good.
    crypto::Bytes script9 = repeat(0xFF, 8 * 32);
    // The good scalar starts at byte 256, just after eight draws of 32 bytes. A generator that
    // allowed one more attempt would reach it and succeed, so this fixes the limit from above as
    // the previous case does from below.
    crypto::append(script9, good);
    auto rng9 = crypto::DeterministicRandom::scripted(script9);
    auto refused = generate_recovery_key(rng9);
    ASSERT_FALSE(refused);
    // The error must carry a crypto cause as well as the right text.
    ASSERT_NE(refused.error().crypto(), nullptr);
    EXPECT_EQ(refused.error().to_string(),
              "ve-capsule keygen error: ve-capsule keygen failed to sample a canonical scalar");
}

TEST(RecoveryKey, StoredKeyMustBeThisDevices) {
    crypto::DeterministicRandom rng(3);
    const auto key = generate_recovery_key(rng).value();
    const auto& pinned = pinned_params_id();
    // Written out as a literal so that a change to the pinned parameters shows up here, rather
    // than passing because both sides moved together.
    EXPECT_EQ(crypto::to_hex(pinned),
              "e04bf2759873bd2ffb93101e5b958d443059d4752751adda5666f70226e171ab");
    EXPECT_TRUE(check_recovery_key(pinned, key.public_key_bytes, key.secret.view()));

    // Drawn from the same generator after the first key, so it is a valid key whose secret does
    // not belong to the first public key.
    const auto other = generate_recovery_key(rng).value();
    crypto::ByteArray<32> other_params = pinned;
    other_params[0] ^= 1;
    // The prefix 0x02 is a valid compressed form, but x is then 2^256 - 1, which is above the
    // field prime. The refusal therefore comes from the coordinate, not from the length or the
    // prefix.
    crypto::Bytes off_curve(33, 0xFF);
    off_curve[0] = 0x02;
    const crypto::Bytes pk(key.public_key_bytes.begin(), key.public_key_bytes.end());
    const crypto::Bytes short_pk(pk.begin(), pk.end() - 1);
    crypto::Bytes long_pk = pk;
    long_pk.push_back(0);

    // One call to check_recovery_key with the complete error text it must return. Apart from the
    // first row, which breaks two inputs to show which is reported, a row departs from the
    // accepted triple in one input.
    struct Case {
        const char* name;
        crypto::ByteArray<32> params;
        crypto::Bytes public_key;
        crypto::Bytes secret;
        std::string error;
    };
    const crypto::Bytes s(key.secret.view().begin(), key.secret.view().end());
    // The rows run from parameters to public key to secret. Note that 33 zero bytes are reported
    // as the identity rather than as a failed decode, and that a secret of the wrong length shares
    // its message with one out of range.
    const Case cases[] = {
        // The parameters are refused before the key is looked at.
        {"other parameters, short key", other_params, short_pk, s,
         "validation error (params_hash): ve-capsule recovery descriptor params_hash does not "
         "match the pinned v1 deployment profile"},
        {"32-byte key", pinned, short_pk, s,
         "validation error (public_key_bytes): ve-capsule recovery public key must be 33 bytes"},
        {"34-byte key", pinned, long_pk, s,
         "validation error (public_key_bytes): ve-capsule recovery public key must be 33 bytes"},
        {"not a point", pinned, off_curve, s,
         "validation error (public_key_bytes): ve-capsule recovery descriptor public key is "
         "invalid: SEC1 point decode failed: point is not on the secp256k1 curve or x >= p"},
        {"identity", pinned, repeat(0, 33), s,
         "validation error (public_key_bytes): ve-capsule recovery descriptor public key is "
         "invalid: degenerate input rejected: public key is the identity"},
        {"secret of another key", pinned, pk,
         crypto::Bytes(other.secret.view().begin(), other.secret.view().end()),
         "security violation (authentication): ve-capsule recovery key material secret does not "
         "derive the supplied public key"},
        {"secret at the group order", pinned, pk, kOrder,
         "security violation (authentication): ve-capsule recovery key material secret is not a "
         "canonical scalar"},
        {"zero secret", pinned, pk, repeat(0, 32),
         "security violation (authentication): ve-capsule recovery key material secret is not a "
         "canonical scalar"},
        {"short secret", pinned, pk, repeat(1, 31),
         "security violation (authentication): ve-capsule recovery key material secret is not a "
         "canonical scalar"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(check_recovery_key(c.params, c.public_key, c.secret)), c.error)
            << c.name;
    }
}

TEST(RecoveryPublicData, RoundTripForTheMemberOnly) {
    const RecoveryMember a("a");
    const RecoveryMember b("b");
    const auto d = a.descriptor();

    // The signed message frames the capability statement B as 77 + len(B) bytes.
    const auto message = d.provenance_signing_message().value();
    ASSERT_GT(message.size(), 77u);
    // The 77 bytes are a 30-byte prefix, an 8-byte length, a 31-byte label (0x1f) at offsets 38 to
    // 68, and an 8-byte body length at 69 to 76. Changing this layout would change the bytes that
    // get signed.
    const std::string prefix(message.begin(), message.begin() + 30);
    EXPECT_EQ(prefix, "pelu/p256-canonical-message/v1");
    EXPECT_EQ(crypto::to_hex(crypto::ByteView(message).subspan(30, 8)), "000000000000001f");
    EXPECT_EQ(std::string(message.begin() + 38, message.begin() + 69),
              "pelu.recovery-key.provenance.v1");
    std::uint64_t body_len = 0;
    // Reads the length big-endian: if the last two bytes are 0x01 and 0x2C and the rest zero,
    // body_len ends as 300.
    for (int i = 69; i < 77; ++i) body_len = (body_len << 8) | message[static_cast<std::size_t>(i)];
    EXPECT_EQ(message.size(), 77 + body_len);
    EXPECT_EQ(message[77], 0xA8);  // the statement: a map of eight entries

    const auto data = a.public_data();
    auto capability = validate_recovery_public_data(a.auth_key(), data);
    ASSERT_TRUE(capability) << capability.error().to_string();
    EXPECT_EQ(crypto::to_hex(capability->public_key_bytes()), crypto::to_hex(a.recovery_key));
    EXPECT_EQ(capability->params_hash(), pinned_params_id());
    EXPECT_EQ(crypto::to_hex(capability->provenance_key_id()), crypto::to_hex(a.auth_key()));
    EXPECT_TRUE(participant_check(a.auth_key(), data));

    // Member b cannot pass a's data off as its own.
    const std::string tag_b = pelu_types::session::auth_key_hex_prefix(b.auth_key());
    // The bytes are the ones just accepted for a; the auth key passed in is the sole difference.
    // The refusal is tagged with b, the party they were checked for.
    EXPECT_EQ(error_text(validate_recovery_public_data(b.auth_key(), data)),
              "validation error (recovery_capability.participant_id): recovery capability "
              "participant_id is not bound to the auth key (expected "
              "LogicalIdentityId::derive(auth_key), got mismatched participant_id) [party " +
                  tag_b + "]");

    // Nor can b vouch for a key in a's name, whether it names its own key as
    // the provenance key or signs under a's.
    const std::string tag_a = pelu_types::session::auth_key_hex_prefix(a.auth_key());
    // Here the provenance key id and the signing key agree with each other, so the refusal has to
    // come from comparing the id with the member's auth key. The tag names a, whose descriptor it
    // is, not b.
    auto named_b = a.descriptor();
    named_b.provenance_key_id.assign(b.auth_key().begin(), b.auth_key().end());
    EXPECT_EQ(error_text(RecoveryMember::publish(named_b, b.auth)),
              "validation error (provenance_key_id): recovery provenance_key_id is not the "
              "member's auth key (expected the member's auth key, got another P-256 key) [party " +
                  tag_a + "]");
    // The descriptor correctly names a's key, so the id comparison passes and the signature check
    // is what stops it.
    EXPECT_EQ(error_text(RecoveryMember::publish(a.descriptor(), b.auth)),
              "security violation (authentication): recovery provenance signature does not "
              "verify [sender " +
                  tag_a + "]");
}

TEST(RecoveryPublicData, DescriptorFaults) {
    const RecoveryMember a("a");

    // The capability's own field rules come back as they are.
    auto epoch0 = a.descriptor();
    epoch0.epoch = 0;
    auto message = epoch0.provenance_signing_message();
    ASSERT_FALSE(message);
    ASSERT_NE(message.error().ve(), nullptr);
    EXPECT_EQ(message.error().to_string(), "invalid epoch: epoch must be >= 1");
    // The single byte stands in for a signature, since no message could be built to sign. The Ve
    // kind shows that the epoch rule is what is reported, not the malformed signature.
    auto unsigned_data = epoch0.public_data(crypto::Bytes{0x30});
    ASSERT_FALSE(unsigned_data);
    EXPECT_EQ(unsigned_data.error().kind(), ReconfigureError::Kind::Ve);

    // Data published under other parameters is refused by the receiver.
    auto other_params = a.descriptor();
    other_params.params_hash[5] ^= 0x40;
    auto data = RecoveryMember::publish(other_params, a.auth);
    // Publishing has to succeed with the altered hash, otherwise the receiver's comparison below
    // would not be exercised.
    ASSERT_TRUE(data) << data.error().to_string();
    EXPECT_EQ(error_text(validate_recovery_public_data(a.auth_key(), *data)),
              "validation error (params_hash): ve-capsule recovery descriptor params_hash does not "
              "match the pinned v1 deployment profile");

    // A key that is no secp256k1 point never becomes public data.
    auto not_a_key = a.descriptor();
    // The same impossible x coordinate as in the stored key test, but publishing reports it with
    // the Crypto kind, where check_recovery_key gives a validation error.
    not_a_key.public_key_bytes.assign(33, 0xFF);
    not_a_key.public_key_bytes[0] = 0x02;
    auto refused = RecoveryMember::publish(not_a_key, a.auth);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ReconfigureError::Kind::Crypto);

    // Bytes that are not the canonical bundle are refused before any check.
    auto good = a.public_data();
    // One extra byte after data that would otherwise be accepted is enough for refusal.
    good.push_back(0);
    EXPECT_FALSE(validate_recovery_public_data(a.auth_key(), good));
}

}  // namespace
}  // namespace pelu_admission::test
