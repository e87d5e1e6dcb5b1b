/*
 * Exercises the helpers that session protocols share for message handling: refusing duplicates,
 * collecting nonce contributions and hashing them into one nonce, checking senders and recipients
 * per round, and signing and verifying messages. Member keys come from a seeded generator, so each
 * test has fixed identities. Nonce messages pass from the broadcast builder through collection
 * into derivation, while signed ones pass from canonical bytes through signing into the
 * authenticator. Refusals are mostly checked by their full error text, so rewording an error
 * breaks these tests. Hash inputs and byte offsets are rebuilt by hand, which pins the formats
 * independently of the code that produces them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/sha256.hpp"
#include "crypto/testing.hpp"
#include "pelu_sessions/sessions.hpp"
#include "pelu_sessions/sessions/toolkit/auth.hpp"
#include "pelu_sessions/sessions/toolkit/dedup.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "pelu_types/session.hpp"
#include "test_util.hpp"

namespace pelu_sessions::sessions {
namespace {

using auth::MessageAuthenticator;
using auth::SessionId;
using crypto::testing::concat;
using pelu_types::error::Operation;
using test::error_of;
using test::tag;

// Repeats one byte 32 times, so a test can tell from the fill alone which message a collected
// value came from.
NonceContribution contribution(std::uint8_t fill) {
    crypto::ByteArray<32> b{};
    b.fill(fill);
    return NonceContribution(b);
}

// Within a round the tracker keys on sender plus recipient, with "no recipient" counting as a
// value of its own. The tracker is stateful, so the order of the checks matters: each accepted
// pair is refused when it comes again.
TEST(DedupTracker, OnePairPerRound) {
    const auto m = test::members(2, 10);
    const AuthKey a = m[0].auth_key, b = m[1].auth_key;
    dedup::DedupTracker tracker(1);
    EXPECT_TRUE(tracker.check(a, std::nullopt, 1));
    EXPECT_EQ(error_of(tracker.check(a, std::nullopt, 1)),
              "security violation (duplicate_message): duplicate message received [sender " +
                  tag(a) + "] [round 1]");
    // A directed message, or one to another recipient, is another pair.
    EXPECT_TRUE(tracker.check(a, b, 1));
    // A sender addressing itself is still just another pair; the tracker does not refuse it.
    EXPECT_TRUE(tracker.check(a, a, 1));
    EXPECT_FALSE(tracker.check(a, b, 1));
    // b has sent nothing yet, so the refusal comes from the round number alone. It still carries
    // the duplicate_message category; only the text tells the two cases apart.
    EXPECT_EQ(error_of(tracker.check(b, std::nullopt, 2)),
              "security violation (duplicate_message): round mismatch: tracker at round 1, message "
              "at round 2; call advance_round() first [sender " +
                  tag(b) + "] [round 2]");
    // Advancing forgets the pairs of round 1: the broadcast from a that was refused as a repeat
    // above is accepted again in round 2.
    tracker.advance_round(2);
    EXPECT_EQ(tracker.round(), 2);
    EXPECT_TRUE(tracker.check(a, std::nullopt, 2));
}

// Follows contributions from broadcast to derived nonce: which value wins when a sender appears
// twice, what is handed back as directed, and which inputs change the result.
TEST(Nonces, CollectAndDerive) {
    const auto m = test::members(3, 11);
    const AuthKey own = m[0].auth_key;
    const std::set<AuthKey> expected = {m[0].auth_key, m[1].auth_key, m[2].auth_key};

    auto own_c = generate_nonce_contribution();
    // Kept as the reference for the own entry in the collected map, while further clones of own_c
    // are passed to each collection call.
    const auto own_copy = own_c.clone();
    const auto broadcast = build_nonce_broadcast(own, own_c);
    // The builder fixes round 1 and leaves both recipient and tag empty; signing is a separate
    // step.
    EXPECT_EQ(broadcast.round, 1);
    EXPECT_EQ(broadcast.sender, own);
    EXPECT_FALSE(broadcast.recipient);
    EXPECT_FALSE(broadcast.auth_tag);
    EXPECT_EQ(broadcast.data, crypto::Bytes(own_c.view().begin(), own_c.view().end()));

    // m[2] appears twice, with fill 9 and then 2, and a message under our own key carries 7. With
    // the own value passed separately, these four broadcasts must shrink to three entries.
    std::vector<ProtocolMessage> messages = {build_nonce_broadcast(m[1].auth_key, contribution(1)),
                                             build_nonce_broadcast(m[2].auth_key, contribution(9)),
                                             build_nonce_broadcast(m[2].auth_key, contribution(2)),
                                             build_nonce_broadcast(own, contribution(7))};
    // Differs from the broadcasts in recipient and round, so it must come back unchanged in the
    // directed list instead of being read as a contribution.
    ProtocolMessage directed = build_nonce_broadcast(m[1].auth_key, contribution(3));
    directed.recipient = own;
    directed.round = 2;
    messages.push_back(directed);

    auto collected =
        collect_nonce_contributions(messages, own, own_c.clone(), expected, Operation::Signing);
    ASSERT_TRUE(collected) << collected.error().to_string();
    ASSERT_EQ(collected->contributions.size(), 3u);
    // The later broadcast replaces the earlier; the own value replaces a received one.
    EXPECT_TRUE(collected->contributions.at(m[2].auth_key).equals(contribution(2).view()));
    EXPECT_TRUE(collected->contributions.at(own).equals(own_copy.view()));
    ASSERT_EQ(collected->directed.size(), 1u);
    EXPECT_EQ(collected->directed[0], directed);

    // Arrival order doesn't change the nonce; the base does.
    std::vector<ProtocolMessage> in_order = {build_nonce_broadcast(m[1].auth_key, contribution(1)),
                                             build_nonce_broadcast(m[2].auth_key, contribution(2))};
    // Only one message per sender here, because with duplicates the later one wins and arrival
    // order would matter.
    std::vector<ProtocolMessage> reversed_order(in_order.rbegin(), in_order.rend());
    auto first =
        collect_nonce_contributions(in_order, own, own_c.clone(), expected, Operation::Signing);
    auto second = collect_nonce_contributions(reversed_order, own, own_c.clone(), expected,
                                              Operation::Signing);
    ASSERT_TRUE(first && second);
    // Sets the first byte to 0xaa and leaves the other 31 zero.
    const crypto::ByteArray<32> base{0xaa};
    EXPECT_EQ(derive_full_nonce(2, base, first->contributions),
              derive_full_nonce(2, base, second->contributions));
    // The first collection also saw the duplicates and the directed message. Equal nonces show
    // that fill 9 for m[2] and the directed fill 3 from m[1] left no trace in the map.
    EXPECT_EQ(derive_full_nonce(2, base, first->contributions),
              derive_full_nonce(2, base, collected->contributions));
    EXPECT_NE(derive_full_nonce(2, base, collected->contributions),
              derive_full_nonce(2, std::nullopt, collected->contributions));

    // SHA-256("pelu/session-nonce/v1" ‖ p ‖ base ‖ key ‖ contribution … in key order).
    crypto::Bytes input = concat({crypto::view("pelu/session-nonce/v1"), crypto::Bytes{2}, base});
    // std::set iterates in ascending key order, which is the order the hash needs; each key is
    // followed directly by its own contribution.
    for (const auto& key : expected) {
        crypto::append(input, key);
        crypto::append(input, collected->contributions.at(key).view());
    }
    EXPECT_EQ(derive_full_nonce(2, base, collected->contributions), crypto::sha256(input));
}

TEST(Nonces, CollectRefusals) {
    const auto m = test::members(3, 12);
    const AuthKey own = m[0].auth_key;
    const std::set<AuthKey> expected = {m[0].auth_key, m[1].auth_key, m[2].auth_key};
    auto short_msg = build_nonce_broadcast(m[1].auth_key, contribution(1));
    // Leaves 31 bytes, one short of the fixed contribution size.
    short_msg.data.pop_back();
    const std::vector<ProtocolMessage> bad_size = {short_msg};
    EXPECT_EQ(error_of(collect_nonce_contributions(bad_size, own, contribution(5), expected,
                                                   Operation::Keygen)),
              "keygen failed: nonce contribution from " + tag(m[1].auth_key) +
                  " is 31 bytes, expected 32");

    // Our own contribution is passed as an argument, so m[2] is the only expected participant left
    // without one.
    const std::vector<ProtocolMessage> one = {
        build_nonce_broadcast(m[1].auth_key, contribution(1))};
    EXPECT_EQ(error_of(collect_nonce_contributions(one, own, contribution(5), expected,
                                                   Operation::Refresh)),
              "security violation (authentication): missing nonce contribution from expected "
              "participant [sender " +
                  tag(m[2].auth_key) + "] [round 1]");
}

// Participants must reach the same partial nonce however they list the keys, so the function
// orders them itself before hashing.
TEST(Nonces, PartialNonceIgnoresParticipantOrder) {
    const auto m = test::members(3, 13);
    std::vector<AuthKey> keys = {m[0].auth_key, m[1].auth_key, m[2].auth_key};
    const crypto::ByteArray<32> value{1}, extra{2};
    const crypto::Bytes trailing = {9, 8, 7};
    const auto a = compute_partial_nonce(2, value, keys, extra, trailing);
    std::reverse(keys.begin(), keys.end());
    EXPECT_EQ(compute_partial_nonce(2, value, keys, extra, trailing), a);
    EXPECT_EQ(keys[0], m[2].auth_key);  // the caller's list is left as it was

    // Rebuilds the hash input with the keys ascending: label, the byte 2, value, sorted keys,
    // extra, trailing bytes.
    std::sort(keys.begin(), keys.end());
    crypto::Bytes input = concat({crypto::view("pelu/partial-nonce/v1"), crypto::Bytes{2}, value});
    for (const auto& k : keys) crypto::append(input, k);
    crypto::append(input, extra);
    crypto::append(input, trailing);
    EXPECT_EQ(a, crypto::sha256(input));
    // Leaving out the optional part changes the digest.
    EXPECT_NE(compute_partial_nonce(2, value, keys, std::nullopt, trailing), a);
}

TEST(RoundChecks, SendersAndRecipients) {
    const auto m = test::members(3, 14);
    const std::set<AuthKey> expected = {m[1].auth_key, m[2].auth_key};
    std::vector<ProtocolMessage> msgs = {build_nonce_broadcast(m[1].auth_key, contribution(1)),
                                         build_nonce_broadcast(m[2].auth_key, contribution(2))};
    EXPECT_TRUE(validate_sender_set(expected, msgs, 1));
    // Two messages remain but both now name m[1], so the check counts one distinct sender against
    // two expected. Comparing message counts would miss this.
    msgs[1].sender = m[1].auth_key;
    EXPECT_EQ(error_of(validate_sender_set(expected, msgs, 1)),
              "security violation (authentication): sender set mismatch: expected 2 senders, got "
              "1 [round 1]");

    // A copy of a broadcast, so it has no recipient; that is refused just like a message addressed
    // to someone else.
    ProtocolMessage directed = msgs[0];
    EXPECT_EQ(error_of(enforce_directed_to_self(directed, m[0].auth_key, Operation::Signing, 2)),
              "security violation (authentication): Signing round 2 expects directed messages to "
              "the local participant [sender " +
                  tag(m[1].auth_key) + "] [round 2]");
    directed.recipient = m[2].auth_key;
    EXPECT_FALSE(enforce_directed_to_self(directed, m[0].auth_key, Operation::ReconfigureGroup, 3));
    directed.recipient = m[0].auth_key;
    EXPECT_TRUE(enforce_directed_to_self(directed, m[0].auth_key, Operation::Keygen, 3));
}

// Pins the byte layout that signatures cover: protocol at 0, round at 1, sender at 2–34, recipient
// flag at 35, recipient at 36–68, session id at 69–100, SHA-256 of the data at 101–132. That makes
// 1+1+33+1+33+32+32 = 133 bytes. Moving any field invalidates tags made under the old layout.
TEST(Auth, CanonicalFormOffsets) {
    const auto m = test::members(2, 15);
    SessionId sid{};
    // Distinct bytes from 0xc0 to 0xdf, so a session id copied to a shifted offset would not
    // compare equal.
    for (std::size_t i = 0; i < 32; ++i) sid[i] = static_cast<std::uint8_t>(0xc0 + i);
    ProtocolMessage msg;
    msg.round = 3;
    msg.sender = m[0].auth_key;
    msg.data = {1, 2, 3};
    const auto c = auth::canonicalize(7, sid, msg);
    static_assert(sizeof(c) == 133);
    EXPECT_EQ(c[0], 7);
    EXPECT_EQ(c[1], 3);
    EXPECT_TRUE(std::equal(c.begin() + 2, c.begin() + 35, m[0].auth_key.begin()));
    EXPECT_EQ(c[35], 0);
    // Without a recipient its 33-byte slot is zero-filled rather than dropped, which keeps the
    // later offsets fixed.
    EXPECT_TRUE(std::all_of(c.begin() + 36, c.begin() + 69, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::equal(c.begin() + 69, c.begin() + 101, sid.begin()));
    const auto h = crypto::sha256(msg.data);
    EXPECT_TRUE(std::equal(c.begin() + 101, c.end(), h.begin()));

    auto changed = msg;
    changed.data[0] ^= 1;
    const auto c2 = auth::canonicalize(7, sid, changed);
    // The data enters only through its digest, so flipping one bit leaves the first 101 bytes as
    // they were.
    EXPECT_TRUE(std::equal(c.begin(), c.begin() + 101, c2.begin()));
    EXPECT_FALSE(std::equal(c.begin() + 101, c.end(), c2.begin() + 101));

    msg.recipient = m[1].auth_key;
    const auto d = auth::canonicalize(7, sid, msg);
    EXPECT_EQ(d[35], 1);
    EXPECT_TRUE(std::equal(d.begin() + 36, d.begin() + 69, m[1].auth_key.begin()));
}

// Takes the signing key apart from the claimed sender, so tests can sign in another member's name.
// The tag is computed last, once round, sender and data are set, since the signature covers them.
ProtocolMessage signed_message(const crypto::p256::PrivateKey& key, const AuthKey& sender,
                               std::uint8_t protocol, const SessionId& sid) {
    ProtocolMessage msg;
    msg.round = 1;
    msg.sender = sender;
    msg.data = {0xde, 0xad};
    msg.auth_tag =
        pelu_types::p256_ecdsa::sign_low_s_der(key, auth::canonicalize(protocol, sid, msg));
    return msg;
}

// Each refusal changes one thing about a message that verified, and those checked by text share
// the same wording, which names the sender but not the cause.
TEST(Auth, VerifiesOnlyCanonicalTagsFromTheRoster) {
    const auto m = test::members(3, 16);
    const SessionId sid{0x42};
    const std::vector<AuthKey> roster = {m[0].auth_key, m[1].auth_key};
    auto authenticator = MessageAuthenticator::new_mandatory_from_bytes(2, sid, roster);
    ASSERT_TRUE(authenticator);

    const auto good = signed_message(m[0].key, m[0].auth_key, 2, sid);
    EXPECT_TRUE(authenticator->verify(good));

    const std::string failed =
        "security violation (authentication): authentication failed for "
        "message [sender ";
    auto no_tag = good;
    no_tag.auth_tag.reset();
    EXPECT_EQ(error_of(authenticator->verify(no_tag)), failed + tag(m[0].auth_key) + "]");

    auto high_s = good;
    // Replaces s with n − s. ECDSA accepts both values for the same message, so the plain verify
    // below succeeds while the authenticator refuses the tag: one signature must not have two
    // valid encodings.
    auto sig = *crypto::p256::parse_der(*good.auth_tag);
    sig.s = test::order_minus(sig.s);
    high_s.auth_tag = sig.to_der();
    EXPECT_TRUE(crypto::p256::verify(m[0].key.public_key(), auth::canonicalize(2, sid, good), sig));
    EXPECT_EQ(error_of(authenticator->verify(high_s)), failed + tag(m[0].auth_key) + "]");

    // Correctly signed with its own key, but m[2] is not on the roster.
    const auto outsider = signed_message(m[2].key, m[2].auth_key, 2, sid);
    EXPECT_EQ(error_of(authenticator->verify(outsider)), failed + tag(m[2].auth_key) + "]");

    // Another ceremony, another session, or a changed field.
    EXPECT_FALSE(authenticator->verify(signed_message(m[0].key, m[0].auth_key, 4, sid)));
    EXPECT_FALSE(authenticator->verify(signed_message(m[0].key, m[0].auth_key, 2, SessionId{1})));
    auto altered = good;
    altered.round = 2;
    EXPECT_FALSE(authenticator->verify(altered));
    // Changes the authenticator for all later calls, so it comes after the checks that rely on the
    // first session id. The message accepted at the start is now refused.
    authenticator->set_session_id(SessionId{1});
    EXPECT_FALSE(authenticator->verify(good));

    // A key that is no curve point fails at construction, before any message is seen.
    const std::vector<AuthKey> bad_roster = {m[0].auth_key, test::not_a_point()};
    EXPECT_EQ(error_of(MessageAuthenticator::new_mandatory_from_bytes(2, sid, bad_roster)),
              "validation error (auth_key): invalid P-256 public key for party " +
                  tag(test::not_a_point()) + ": signature error [party " +
                  tag(test::not_a_point()) + "]");
}

// Substitution keeps the slot's identity as the sender name but checks its signatures against the
// successor's key.
TEST(Auth, SubstitutionMovesTheSlotToTheSuccessorKey) {
    const auto m = test::members(4, 17);
    const SessionId sid{0x24};
    const std::vector<AuthKey> roster = {m[0].auth_key, m[1].auth_key};
    const AuthKey slot = m[1].auth_key;
    const AuthKey successor = m[3].auth_key;
    auto authenticator = MessageAuthenticator::new_mandatory_from_bytes_with_substitution(
        6, sid, roster, slot, successor);
    ASSERT_TRUE(authenticator);

    // Signed by the successor, naming the slot as sender: accepted.
    EXPECT_TRUE(authenticator->verify(signed_message(m[3].key, slot, 6, sid)));
    // The slot's old key no longer speaks for it.
    EXPECT_FALSE(authenticator->verify(signed_message(m[1].key, slot, 6, sid)));
    // The successor is not a sender of its own.
    EXPECT_FALSE(authenticator->verify(signed_message(m[3].key, successor, 6, sid)));
    // Members other than the slot keep verifying under their own keys.
    EXPECT_TRUE(authenticator->verify(signed_message(m[0].key, m[0].auth_key, 6, sid)));

    EXPECT_EQ(error_of(MessageAuthenticator::new_mandatory_from_bytes_with_substitution(
                  6, sid, roster, m[2].auth_key, successor)),
              "validation error (substituted_slot): substituted slot is not a roster member "
              "(expected roster member, got absent) [party " +
                  tag(m[2].auth_key) + "]");
    // Covers both collisions: the successor equal to another member's key and equal to the slot's
    // own key.
    for (const auto& collision : roster) {
        EXPECT_EQ(error_of(MessageAuthenticator::new_mandatory_from_bytes_with_substitution(
                      6, sid, roster, slot, collision)),
                  "validation error (message_auth_key): substitution message-auth key must be "
                  "distinct from every roster identity (expected a fresh successor device key, got "
                  "collides with a roster identity) [party " +
                      tag(collision) + "]");
    }
    EXPECT_EQ(error_of(MessageAuthenticator::new_mandatory_from_bytes_with_substitution(
                  6, sid, roster, slot, test::not_a_point())),
              "validation error (message_auth_key): invalid P-256 public key for substitution "
              "message auth " +
                  tag(test::not_a_point()) + ": signature error [party " +
                  tag(test::not_a_point()) + "]");
}

}  // namespace
}  // namespace pelu_sessions::sessions
