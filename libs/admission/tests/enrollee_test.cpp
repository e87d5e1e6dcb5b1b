// The add-signer change's setup encoding and the enrollee admission: its
// transcript, channel binding, auth proof and consent binding.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admission_test_support.hpp"
#include "crypto/sha256.hpp"
#include "pelu_admission/enrollee.hpp"
#include "pelu_admission/reconfigure_setup.hpp"
#include "pelu_ssh_auth/ecies.hpp"

namespace pelu_admission::test {
namespace {

using namespace pelu_admission::enrollee;
using reconfigure_setup::AgreementKey;

// The eight bytes run from 1 to 8 and no two are alike, so an encoding that swapped the byte order
// or dropped half of the number would give other bytes than the expected ones.
constexpr std::uint64_t kEnrolleeEpoch = 0x0102030405060708;

// A group of three members, one enrollee and the channel keys of both ends. Keys and ids come from
// fixed seeds, so separate calls to setup() give equal values; the tests rely on this when they
// compare a setup of their own with the one inside admission().
struct EnrolleeChange {
    std::vector<KeyPair> members = {KeyPair::from_seed("m0"), KeyPair::from_seed("m1"),
                                    KeyPair::from_seed("m2")};
    KeyPair enrollee = KeyPair::from_seed("enrollee");
    KeyPair host_channel = KeyPair::from_seed("host channel");
    KeyPair enrollee_channel = KeyPair::from_seed("enrollee channel");
    Bytes32 group_key = crypto::sha256("group key");
    Bytes32 ceremony_id = crypto::sha256("ceremony");

    // The first member plays the host. Its auth key here is a different key from host_channel,
    // which the admission transcript names.
    const Key33& host_key() const { return members[0].public_key; }

    // The setup before the enrollee has consented: enrollee_binding_signature stays unset. The
    // numbers agree with one another: three members plus the enrollee make a participant_count of
    // 4, and there are as many contributors as the parent threshold asks for.
    ReconfigureSetup setup() const {
        ReconfigureSetup s;
        s.parent_state_id = crypto::sha256("parent");
        s.parent_threshold = 2;
        s.child_threshold = 2;
        s.participant_count = 4;
        for (const auto& m : members) s.parent_roster.push_back(m.public_key);
        s.contributors = {members[2].public_key, members[0].public_key};
        s.enrollee_auth_key = enrollee.public_key;
        s.child_roster = {0x84, 0xA7, 0x01};
        for (std::size_t i = 0; i < members.size(); ++i) {
            const auto agreement = KeyPair::from_seed("agreement " + std::to_string(i));
            s.agreement_keys.push_back({members[i].public_key, agreement.public_key});
        }
        // The enrollee's agreement key is its channel key, the same one admission() passes to
        // for_setup, while the members get agreement keys from seeds of their own.
        s.agreement_keys.push_back({enrollee.public_key, enrollee_channel.public_key});
        return s;
    }

    EnrolleeAdmission admission() const {
        auto a = EnrolleeAdmission::for_setup(host_channel.public_key, enrollee_channel.public_key,
                                              setup(), group_key, kEnrolleeEpoch, ceremony_id);
        // ASSERT_TRUE returns from the function without a value, so it can't stand in a function
        // that returns one. EXPECT_TRUE records the library's error text before value() is read.
        EXPECT_TRUE(a) << error_of(a);
        return a.value();
    }
};

// Builds the expected bytes by hand next to the library's, so a change in field order, width or
// sorting shows up here. Such a change would also alter the digests the enrollee signs and
// compares.
TEST(ReconfigureSetup, EncodingIsFieldByFieldWithSortedLists) {
    const EnrolleeChange c;
    const auto s = c.setup();

    // Sorts its own copy and writes a four-byte count before the length-prefixed keys. The three
    // parent keys thus start with 0, 0, 0, 3 and follow in ascending byte order.
    auto sorted_keys = [](std::vector<Key33> keys) {
        std::sort(keys.begin(), keys.end());
        crypto::Bytes out;
        crypto::append_u32_be(out, static_cast<std::uint32_t>(keys.size()));
        for (const auto& k : keys) lp(out, k);
        return out;
    };
    crypto::Bytes expected{1};
    lp(expected, crypto::view("pelu.reconfigure.setup.v1"));
    lp(expected, s.parent_state_id);
    crypto::append_u64_be(expected, kEnrolleeEpoch);
    // The two thresholds of 2 and the participant count of 4, as four big-endian bytes each.
    crypto::append(expected, crypto::Bytes{0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 4});
    crypto::append(expected, sorted_keys(s.parent_roster));
    crypto::append(expected, sorted_keys(s.contributors));
    lp(expected, s.enrollee_auth_key);
    // The unset binding signature still takes its place, as a field of length zero between the
    // enrollee's auth key and the child roster.
    lp(expected, {});
    lp(expected, s.child_roster);
    auto pairs = s.agreement_keys;
    std::sort(pairs.begin(), pairs.end(),
              [](const auto& a, const auto& b) { return a.auth_key < b.auth_key; });
    crypto::append_u32_be(expected, static_cast<std::uint32_t>(pairs.size()));
    // The pairs go in without length prefixes, since both keys have the fixed size of a Key33: the
    // four pairs add 4 × 66 = 264 bytes after their count.
    for (const auto& p : pairs) {
        crypto::append(expected, p.auth_key);
        crypto::append(expected, p.agreement_key);
    }
    EXPECT_EQ(s.digest_encoding(kEnrolleeEpoch).value(), expected);
    EXPECT_EQ(s.digest(kEnrolleeEpoch).value(), crypto::sha256(expected));

    // The order the lists are held in is not part of the bytes.
    auto shuffled = s;
    std::reverse(shuffled.parent_roster.begin(), shuffled.parent_roster.end());
    std::reverse(shuffled.contributors.begin(), shuffled.contributors.end());
    std::rotate(shuffled.agreement_keys.begin(), shuffled.agreement_keys.begin() + 2,
                shuffled.agreement_keys.end());
    // Shows that the shuffle really changed the setup: equality looks at list order, while the
    // encoding doesn't.
    EXPECT_NE(shuffled, s);
    EXPECT_EQ(shuffled.digest_encoding(kEnrolleeEpoch).value(), expected);

    // An empty binding signature is written as an absent one.
    auto empty = s;
    empty.enrollee_binding_signature = crypto::Bytes{};
    EXPECT_EQ(empty.digest_encoding(kEnrolleeEpoch).value(), expected);
    // The epoch isn't a field of the setup but an argument, so the same setup has another digest
    // in another epoch.
    EXPECT_NE(s.digest(kEnrolleeEpoch + 1).value(), s.digest(kEnrolleeEpoch).value());
}

TEST(EnrolleeAdmission, TranscriptBindsTheSetupWithoutItsBinding) {
    const EnrolleeChange c;
    const auto s = c.setup();
    const auto a = c.admission();

    auto bytes = a.encode();
    ASSERT_TRUE(bytes);
    // The size is asserted, not just expected, because the std::equal calls below read the buffer
    // from both ends without a bounds check of their own.
    ASSERT_EQ(bytes->size(), 354u);
    EXPECT_EQ((*bytes)[0], 2);
    crypto::Bytes head{2};
    lp(head, crypto::view("pelu.reconfigure.enrollee-admission.v1"));
    lp(head, c.host_channel.public_key);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes->begin()));
    // The tail: the setup digest, then the ceremony id, each length-prefixed.
    crypto::Bytes tail;
    lp(tail, s.digest(kEnrolleeEpoch).value());
    lp(tail, c.ceremony_id);
    // Reverse iterators compare the end of the buffer without an offset to work out. The test thus
    // pins the first and last fields byte for byte and leaves the middle to the size and the
    // digests.
    EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), bytes->rbegin()));
    EXPECT_EQ(a.child_roster_digest, crypto::sha256(s.child_roster));
    EXPECT_EQ(a.digest().value(), crypto::sha256(*bytes));
    EXPECT_EQ(a.sas_indices().value(),
              pelu_ssh_auth::ecies::emoji_fingerprint_indices_from_bytes(crypto::sha256(*bytes)));

    // The binding signature changes the setup's digest; without_binding gives
    // back the one the admission holds.
    auto bound = s;
    // These bytes are no valid DER signature: the header announces six bytes and three follow. The
    // digest takes them as they are, since it encodes the field without verifying it.
    bound.enrollee_binding_signature = crypto::Bytes{0x30, 0x06, 1, 2, 3};
    EXPECT_NE(bound.digest(kEnrolleeEpoch).value(), a.setup_digest);
    EXPECT_EQ(bound.without_binding().digest(kEnrolleeEpoch).value(), a.setup_digest);
    EXPECT_EQ(bound.without_binding(), s);

    // The order of steps is fixed: the admission is made from the unsigned setup, then the
    // enrollee signs. for_setup refuses a setup that already carries a signature instead of
    // quietly dropping it.
    EXPECT_EQ(error_of(EnrolleeAdmission::for_setup(c.host_channel.public_key,
                                                    c.enrollee_channel.public_key, bound,
                                                    c.group_key, kEnrolleeEpoch, c.ceremony_id)),
              malformed("the enrollee admission must precede the enrollee binding signature"));
}

TEST(EnrolleeAdmission, ChannelBindingNamesTheFirstFieldThatDiffers) {
    const EnrolleeChange c;
    const auto a = c.admission();
    const auto& hc = c.host_channel.public_key;
    const auto& ec = c.enrollee_channel.public_key;
    const auto& me = c.enrollee.public_key;
    const auto other = KeyPair::from_seed("other").public_key;
    const auto other_id = crypto::sha256("other ceremony");

    EXPECT_TRUE(a.verify_channel_binding(hc, ec, me, c.ceremony_id));
    struct Case {
        Key33 host_channel;
        Key33 enrollee_channel;
        Key33 auth;
        Bytes32 ceremony;
        const char* text;
    };
    // Each row puts one more field right, from the left, and leaves the later ones wrong. The
    // error therefore shows the order of the checks: host channel, enrollee channel, enrollee
    // identity, ceremony.
    const Case cases[] = {
        {other, other, other, other_id, "the admission names another host channel key"},
        {hc, other, other, other_id, "the admission names another enrollee channel key"},
        {hc, ec, other, other_id, "the admission targets another enrollee identity"},
        {hc, ec, me, other_id, "the admission names another ceremony"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(error_of(a.verify_channel_binding(k.host_channel, k.enrollee_channel, k.auth,
                                                    k.ceremony)),
                  mismatch(k.text));
    }
}

TEST(EnrolleeAdmission, ConfirmedAdmissionChecksTheDeliveredSetup) {
    const EnrolleeChange c;
    const ConfirmedEnrolleeAdmission confirmed(c.admission());

    // The enrollee signs its consent binding; the host checks it and places it.
    auto binding_message = confirmed.consent_binding_signing_message();
    ASSERT_TRUE(binding_message);
    EXPECT_EQ(binding_message->size(), 36u + 43u + 145u);
    const auto binding = c.enrollee.sign(*binding_message);
    EXPECT_TRUE(verify_enrollee_consent_binding(c.enrollee.public_key, binding, c.group_key,
                                                confirmed.parent_state_id, c.ceremony_id));
    auto delivered = c.setup();
    // The signature goes into the setup and is also handed over as the one this device sent. The
    // match needs the two to be equal and the rest of the setup to give the confirmed digest.
    delivered.enrollee_binding_signature = binding;
    EXPECT_TRUE(confirmed.require_setup_matches(delivered, binding));

    // Another device's binding over the same admission fields.
    auto foreign = delivered;
    // A genuine signature over the right message, but by another key, so its bytes differ from
    // those this device sent.
    foreign.enrollee_binding_signature = KeyPair::from_seed("someone").sign(*binding_message);
    auto unbound = c.setup();
    auto changed = delivered;
    changed.participant_count = 5;
    auto other_roster = delivered;
    other_roster.child_roster.push_back(0);
    struct Case {
        const char* name;
        ReconfigureSetup setup;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"another device's binding", foreign,
         mismatch("the setup's binding signature differs from the one this device sent")},
        {"no binding", unbound,
         mismatch("the setup's binding signature differs from the one this device sent")},
        {"another setup", changed, mismatch("the setup differs from the confirmed admission")},
        // The child roster is in the setup's digest, so the digest check speaks first.
        {"another child roster", other_roster,
         mismatch("the setup differs from the confirmed admission")},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(error_of(confirmed.require_setup_matches(k.setup, binding)), k.error) << k.name;
    }
    // A changed roster also changes the setup digest, so the roster check can't be reached by
    // altering the setup. Flipping one bit in the confirmed copy leaves the digest check satisfied
    // and brings the roster check to speak.
    auto roster_only = confirmed;
    roster_only.child_roster_digest[0] ^= 1;
    EXPECT_EQ(error_of(roster_only.require_setup_matches(delivered, binding)),
              mismatch("the setup's child roster differs from the confirmed admission"));

    // The consent binding holds only for its own fields and signer.
    const auto refused = malformed("the enrollee binding signature is missing or invalid");
    EXPECT_EQ(
        error_of(verify_enrollee_consent_binding(c.enrollee.public_key, binding, c.group_key,
                                                 confirmed.parent_state_id, crypto::sha256("x"))),
        refused);
    EXPECT_EQ(error_of(verify_enrollee_consent_binding(c.enrollee.public_key, {}, c.group_key,
                                                       confirmed.parent_state_id, c.ceremony_id)),
              refused);
    // A compressed P-256 key starts with 0x02 or 0x03, so a first byte of 0x05 can't be parsed as
    // one.
    Key33 not_a_key{};
    not_a_key[0] = 0x05;
    EXPECT_EQ(error_of(enrollee_consent_binding_signing_message(
                  not_a_key, c.group_key, confirmed.parent_state_id, c.ceremony_id)),
              malformed("the enrollee auth key isn't a P-256 key"));
}

// Pins the 133 bytes the enrollee signs: two leading bytes, its key at 2, the byte 0x01 at 35, the
// host key at 36, the nonce at 69 and the label hash at 101. That adds up to 2 + 33 + 1 + 33 + 32
// + 32.
TEST(EnrolleeAuthProof, ProvesTheEnrolleeKeyToThisHostAndCeremony) {
    const EnrolleeChange c;
    const auto& host = c.host_key();
    const auto& me = c.enrollee.public_key;
    auto message = enrollee_auth_proof_signing_message(c.ceremony_id, host, me);
    ASSERT_TRUE(message);
    ASSERT_EQ(message->size(), 133u);
    EXPECT_EQ((*message)[0], 0x06);
    EXPECT_EQ((*message)[1], 0xF0);
    EXPECT_TRUE(std::equal(me.begin(), me.end(), message->begin() + 2));
    EXPECT_EQ((*message)[35], 0x01);
    EXPECT_TRUE(std::equal(host.begin(), host.end(), message->begin() + 36));
    // The nonce is derived, not random, so both sides can compute it. Its input has no length
    // prefixes: 42 label bytes, the 32-byte ceremony id and two 33-byte keys make 140.
    crypto::Bytes nonce_input(crypto::view("pelu/add-signer/enrollee-auth-key-proof/v1").begin(),
                              crypto::view("pelu/add-signer/enrollee-auth-key-proof/v1").end());
    crypto::append(nonce_input, c.ceremony_id);
    crypto::append(nonce_input, host);
    crypto::append(nonce_input, me);
    ASSERT_EQ(nonce_input.size(), 140u);
    const auto nonce = crypto::sha256(nonce_input);
    EXPECT_EQ(enrollee_auth_proof_nonce(c.ceremony_id, host, me).value(), nonce);
    EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), message->begin() + 69));
    const auto label_hash = crypto::sha256("pelu/add-signer/enrollee-auth-key-proof/v1");
    EXPECT_TRUE(std::equal(label_hash.begin(), label_hash.end(), message->begin() + 101));

    const auto proof = c.enrollee.sign(*message);
    EXPECT_TRUE(verify_enrollee_auth_proof(c.ceremony_id, host, me, proof));
    const auto refused = malformed("the enrollee auth proof doesn't verify");
    // The wrong signer here is the host itself, so a host can't prove the enrollee's key in its
    // place.
    EXPECT_EQ(
        error_of(verify_enrollee_auth_proof(c.ceremony_id, host, me, c.members[0].sign(*message))),
        refused);
    // Another ceremony id gives another nonce and so another message, which the old proof doesn't
    // cover.
    EXPECT_EQ(error_of(verify_enrollee_auth_proof(crypto::sha256("x"), host, me, proof)), refused);

    Key33 not_a_key{};
    not_a_key[0] = 0x05;
    // Both keys are bad here and the error names the host's, so that one is checked first. The
    // next call has a good host key and reaches the enrollee's.
    EXPECT_EQ(error_of(enrollee_auth_proof_nonce(c.ceremony_id, not_a_key, not_a_key)),
              malformed("the host auth key isn't a P-256 key"));
    EXPECT_EQ(error_of(enrollee_auth_proof_nonce(c.ceremony_id, host, not_a_key)),
              malformed("the enrollee auth key isn't a P-256 key"));
    EXPECT_EQ(error_of(enrollee_auth_proof_signing_message(c.ceremony_id, host, host)),
              malformed("the auth proof's host and enrollee keys must differ"));
    // The verifier reports equal keys with the same error as the signing side, not as a proof that
    // fails to verify.
    EXPECT_EQ(error_of(verify_enrollee_auth_proof(c.ceremony_id, me, me, proof)),
              malformed("the auth proof's host and enrollee keys must differ"));
}

}  // namespace
}  // namespace pelu_admission::test
