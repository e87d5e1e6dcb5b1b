/*
 * Exercises threshold Schnorr signing from intent to verified signature, and checks the intents,
 * room keys and verifiers on their own. A session test takes a shared group, builds an intent from
 * one member's share and starts a Run, then either lets it finish or generates a round by hand,
 * alters session 0's batch and hands it over. Errors are compared as whole texts, so both the
 * wording and which check fires first are pinned. A tampered message gets past authentication only
 * if it is tagged again after the change, under the claimed sender's key and the session's current
 * id; the authentication cases break exactly that.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/secp256k1/schnorr.hpp"
#include "crypto/sha256.hpp"
#include "crypto/testing.hpp"
#include "pelu_sessions/sessions.hpp"
#include "pelu_ssh_auth/cc_key.hpp"
#include "pelu_ssh_auth/tags.hpp"
#include "pelu_types/session.hpp"
#include "pelu_types/types/ceremony_id.hpp"
#include "signing_fixture.hpp"

namespace {

using namespace pelu_sessions::test::signing;
using crypto::Bytes;
using crypto::testing::error_text;
using crypto::testing::filled;
using pelu_ssh_auth::cc_key::CcKey;
using pelu_ssh_auth::tags::TaggedHash;
using pelu_types::message::ProtocolMessage;

// The digests get different filler bytes, so two of them swapped in the hashed layout would change
// the result. Only the head and the expiry vary, as these are what the approval checks compare
// with outside values.
ApprovalFields approval_fields(const Bytes32& head, std::uint64_t expires_at) {
    ApprovalFields f;
    f.app_domain = Bytes{'o', 'p'};
    f.request_digest = filled<32>(0x11);
    f.head = head;
    f.expires_at = expires_at;
    f.attempt_id = filled<32>(0x22);
    f.start_digest = filled<32>(0x33);
    return f;
}

// Error texts name a party by this prefix, so expected messages are built with the same function.
std::string prefix(const AuthKey& k) {
    return pelu_types::session::auth_key_hex_prefix(k);
}

// x(Q) of a share's group key: what every group signature verifies under.
Bytes32 output_x(const KeyShare& share) {
    // Passing no Merkle root gives the output key tweaked by the internal key alone. The result is
    // dereferenced unchecked, so the share must hold a valid group key.
    return taproot_output_point(share.group_public_key, std::nullopt)->x_only();
}

// ---- end to end ------------------------------------------------------------------

TEST(SigningSession, ApprovalRoomInitAndRotationByThresholdSigners) {
    struct Case {
        const char* name;
        const Group& group;
        std::vector<std::size_t> signers;
    };
    // Two of the signer lists, {2, 0} and {2, 1}, are deliberately out of key order: the signature
    // must not depend on the order in which signers are named.
    const std::vector<Case> cases = {
        {"flat 2 of 3", flat_2_of_3(), {2, 0}},
        {"flat 3 of 3", flat_3_of_3(), {0, 1, 2}},
        // A signing share and the recovery share: Birkhoff weights, and the
        // tweak on the rank-0 signer only.
        {"ranked 2 of 3", ranked_2_of_3(), {2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto share = c.group.share(c.signers[0]);
        const auto head = filled<32>(0x44);
        const auto fields = approval_fields(head, 1'000);
        // The current time is 999 and the expiry 1000, the tightest pair that still passes, since
        // the expiry must be greater than the time.
        auto approval = SigningIntent::approval(share, fields, head, 999);
        ASSERT_TRUE(approval) << approval.error().to_string();

        const auto sigs = start(c.group, *approval, c.signers).finish();
        // Each signer produces the final signature by itself, and all must arrive at the same 64
        // bytes.
        for (const auto& sig : sigs) EXPECT_EQ(sig, sigs.front());
        EXPECT_EQ(error_text(verify_approval_signature(share.group_public_key, fields, sigs[0])),
                  "<ok>");
        // Any BIP-340 verifier accepts it under x(Q).
        EXPECT_TRUE(crypto::secp256k1::bip340::verify(output_x(share), approval->message, sigs[0]));
        auto other = fields;
        // Flipping one bit of the request digest changes the message the verifier rebuilds from
        // the fields, so the signature no longer fits.
        other.request_digest[0] ^= 1;
        EXPECT_EQ(error_text(verify_approval_signature(share.group_public_key, other, sigs[0])),
                  "security violation (authentication): Schnorr signature does not verify for the "
                  "typed signing intent");

        auto init = SigningIntent::room_init(share, 7, filled<32>(0x55));
        ASSERT_TRUE(init) << init.error().to_string();
        const auto room_key = derive_cc_key_for_share(share);
        ASSERT_TRUE(room_key);
        // The message is rebuilt from the output key, the room key and the number 7 alone. The
        // 0x55 bytes passed to `room_init` are therefore not part of what is signed.
        EXPECT_EQ(init->message, TaggedHash::room_init(output_x(share), room_key->public_key(), 7));
        const auto init_sig = start(c.group, *init, c.signers).finish().front();
        EXPECT_EQ(error_text(verify_taproot_schnorr(share.group_public_key, std::nullopt,
                                                    init->message, init_sig)),
                  "<ok>");

        // Stands for the chain code of the room being left; the share's own chain code gives the
        // room being entered.
        const auto live_chain = filled<32>(0x66);
        auto rotate = SigningIntent::room_rotate(share, live_chain, 8, filled<32>(0x77));
        ASSERT_TRUE(rotate) << rotate.error().to_string();
        const auto live = CcKey::derive(live_chain, output_x(share));
        // The order matters: the number 8, then the key of the live room, then the key of the new
        // one. Swapping the two keys would describe the opposite move.
        EXPECT_EQ(rotate->message,
                  TaggedHash::room_rotate(8, live->public_key(), room_key->public_key()));
        const auto rotate_sig = start(c.group, *rotate, c.signers).finish().front();
        EXPECT_EQ(error_text(verify_taproot_schnorr(share.group_public_key, std::nullopt,
                                                    rotate->message, rotate_sig)),
                  "<ok>");
    }
}

// Follows the session id through both rounds: it starts as a hash both signers can compute before
// any message is exchanged, and moves to one that covers their nonce contributions. Tags are bound
// to it, so the move also ends the validity of round-one tags.
TEST(SigningSession, SessionIdMovesFromPartialToFullNonce) {
    const auto& g = flat_2_of_3();
    const auto share = g.share(0);
    auto intent = SigningIntent::room_init(share, 1, filled<32>(0x01));
    ASSERT_TRUE(intent);
    auto run = start(g, *intent, {0, 1});

    // Before round one completes: the partial nonce over the ceremony, the
    // signers, the group key and the intent.
    Bytes context{0};
    // The context comes to 65 bytes: one zero byte, the 32-byte message, then 32 zero bytes.
    crypto::append(context, intent->message);
    crypto::append(context, Bytes32{});
    const auto partial = pelu_sessions::sessions::compute_partial_nonce(
        2, intent->ceremony_id, g.keys({0, 1}), share.group_public_key, context);
    EXPECT_EQ(run.sessions[0].session_id(), partial);
    EXPECT_EQ(run.sessions[1].session_id(), partial);

    run.generate();
    const auto round1 = run.outgoing;
    run.deliver();
    // After it: the full nonce, the same at both signers. Other devices
    // recompute it, so it is checked byte for byte: SHA-256 of the label, the
    // protocol byte, the group key, then each signer's key and contribution
    // in key order.
    EXPECT_NE(run.sessions[0].session_id(), partial);
    EXPECT_EQ(run.sessions[0].session_id(), run.sessions[1].session_id());
    // A std::map iterates in ascending key order, which is the order the hash below needs,
    // whatever order the messages came in.
    std::map<AuthKey, Bytes32> contributions;
    for (const auto& sent : round1) {
        auto d = pelu_sessions::protocol::frost::deserialize_signing_round1(sent);
        ASSERT_TRUE(d);
        for (const auto& [key, c] : d->nonce_contributions) contributions[key] = c.array();
    }
    ASSERT_EQ(contributions.size(), 2u);
    crypto::Sha256 full;
    full.update("pelu/session-nonce/v1").update_u8(2).update(share.group_public_key);
    for (const auto& [key, c] : contributions) full.update(key).update(c);
    EXPECT_EQ(run.sessions[0].session_id(), full.finalize());

    // A round-2 message tagged under the round-1 id is refused, blaming no one.
    run.generate();
    // With two signers this batch is the single message from member 1, so stale[0] is the one to
    // tag again. Its content stays genuine; only the id under the tag is old.
    auto stale = run.batch_for(0);
    tag(stale[0], *g.members[1].key, partial);
    auto refused = run.sessions[0].process_messages(stale);
    EXPECT_EQ(error_text(refused),
              "security violation (authentication): authentication failed "
              "for message [sender " +
                  prefix(g.members[1].auth_key) + "]");
    EXPECT_TRUE(run.sessions[0].blamed_signers().empty());
    EXPECT_EQ(run.sessions[0].state(), SigningState::WaitingForMessages);
    // The genuine message still completes the session.
    run.deliver();
    // Both rounds are already delivered here, so `finish` only collects the signatures.
    const auto sigs = run.finish();
    EXPECT_TRUE(
        verify_taproot_schnorr(share.group_public_key, std::nullopt, intent->message, sigs[0]));
}

// The sender field of a message that fails authentication is just a claim, so the error may name
// that sender but the blame list must stay empty. Otherwise anyone could get an honest signer
// blamed.
TEST(SigningSession, UnauthenticatedMessagesBlameNoOne) {
    const auto& g = flat_3_of_3();
    auto intent = SigningIntent::room_init(g.share(0), 1, filled<32>(0x02));
    ASSERT_TRUE(intent);
    auto run = start(g, *intent, {0, 1, 2});
    run.generate();
    // Every case starts from a copy of this batch and alters entry 1, so member 1's genuine
    // message is processed first each time.
    const auto honest = run.batch_for(0);  // from members 1 and 2, in that order

    struct Case {
        const char* name;
        std::function<void(std::vector<ProtocolMessage>&)> forge;
        AuthKey claimed;
    };
    const std::vector<Case> cases = {
        {"no tag", [](auto& b) { b[1].auth_tag.reset(); }, g.members[2].auth_key},
        {"data changed after tagging", [](auto& b) { b[1].data.push_back(0); },
         g.members[2].auth_key},
        // Signed by member 1 but claiming to come from member 2.
        {"another signer's key",
         [&](auto& b) {
             b[1].sender = g.members[2].auth_key;
             // The tag is made after the sender is changed, so the signed content is consistent
             // and only the key is wrong: member 1's signature is checked against member 2's key.
             tag(b[1], *g.members[1].key, run.sessions[0].session_id());
         },
         g.members[2].auth_key},
        // A wrong-round message whose tag does not verify: refused before its
        // round is looked at, so its claimed sender is not blamed.
        {"wrong round, unauthenticated", [](auto& b) { b[1].round = 2; }, g.members[2].auth_key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto batch = honest;
        c.forge(batch);
        // The same session takes all four forged batches in turn, so a refusal that left anything
        // behind would show in the next case or in the honest delivery at the end.
        auto r = run.sessions[0].process_messages(batch);
        EXPECT_EQ(error_text(r),
                  "security violation (authentication): authentication failed for "
                  "message [sender " +
                      prefix(c.claimed) + "]");
        EXPECT_TRUE(run.sessions[0].blamed_signers().empty());
        EXPECT_EQ(run.sessions[0].state(), SigningState::WaitingForMessages);
    }
    // The honest batch is still accepted: member 1's message, accepted
    // before each refusal above, does not count as a duplicate.
    run.deliver();
    const auto sigs = run.finish();
    EXPECT_TRUE(verify_taproot_schnorr(g.shares[0].group_public_key, std::nullopt, intent->message,
                                       sigs[0]));
}

// Here the faulty messages carry valid tags, so the sender can be held to them. Each refusal still
// leaves the session waiting in round one, ready for a correct batch.
TEST(SigningSession, AuthenticatedFaultsInRoundOneBlameTheSender) {
    const auto& g = flat_3_of_3();
    auto intent = SigningIntent::room_init(g.share(0), 1, filled<32>(0x03));
    ASSERT_TRUE(intent);
    auto run = start(g, *intent, {0, 1, 2});
    run.generate();
    // A reference, so the checks below see the session's current state after each call. `sid` can
    // be read once, because the id does not move until round one completes.
    const auto& me = run.sessions[0];
    const auto sid = me.session_id();

    // A round-2 message properly tagged by member 1 while the session is in round 1.
    auto batch = run.batch_for(0);
    batch[0].round = 2;
    tag(batch[0], *g.members[1].key, sid);
    auto r = run.sessions[0].process_messages(batch);
    EXPECT_EQ(error_text(r),
              "validation error (round): message round 2 does not match session round 1 (expected "
              "1, got 2)");
    // The blame list describes the latest call only: member 1 is blamed here, and after the next
    // fault the list holds member 2 alone.
    EXPECT_EQ(me.blamed_signers(), g.keys({1}));
    EXPECT_EQ(me.state(), SigningState::WaitingForMessages);
    EXPECT_EQ(me.round(), 1);

    // A directed message.
    batch = run.batch_for(0);
    // The address is correct, since session 0 belongs to member 0. The message is refused because
    // round one takes broadcasts only.
    batch[1].recipient = g.members[0].auth_key;
    tag(batch[1], *g.members[2].key, sid);
    EXPECT_EQ(error_text(run.sessions[0].process_messages(batch)),
              "security violation (malicious_party): Signing round 1 expects broadcast messages "
              "only [sender " +
                  prefix(g.members[2].auth_key) + "] [round 1]");
    EXPECT_EQ(me.blamed_signers(), g.keys({2}));

    // A second, different round-1 message under member 1's own tag: it
    // equivocated, so it is blamed.
    const std::string duplicate =
        "security violation (duplicate_message): duplicate message received [sender " +
        prefix(g.members[1].auth_key) + "] [round 1]";
    batch = run.batch_for(0);
    batch.push_back(batch[0]);
    // The extra byte makes the content differ and the new tag makes it authentic. Together they
    // show that member 1 signed two different messages for one round. The batch now holds three
    // messages where two are expected, yet the duplicate is what gets reported.
    batch.back().data.push_back(0);
    tag(batch.back(), *g.members[1].key, sid);
    EXPECT_EQ(error_text(run.sessions[0].process_messages(batch)), duplicate);
    EXPECT_EQ(me.blamed_signers(), g.keys({1}));
    EXPECT_EQ(me.state(), SigningState::WaitingForMessages);

    // The same message delivered twice: anyone on the path can replay a signed
    // message, so the copy is refused without blaming its sender.
    batch = run.batch_for(0);
    batch.push_back(batch[0]);
    // The text is the same as for the differing message above; only the blame list tells the two
    // cases apart.
    EXPECT_EQ(error_text(run.sessions[0].process_messages(batch)), duplicate);
    EXPECT_TRUE(me.blamed_signers().empty());
    EXPECT_EQ(me.state(), SigningState::WaitingForMessages);

    run.deliver();
    EXPECT_EQ(me.state(), SigningState::Ready);
    EXPECT_EQ(me.round(), 2);
}

// Unlike the faults above, these end the session for good, so each block starts a run of its own.
TEST(SigningSession, LaterFaultsLeaveTheSessionFailed) {
    const auto& g = flat_3_of_3();
    auto intent = SigningIntent::room_init(g.share(0), 1, filled<32>(0x04));
    ASSERT_TRUE(intent);

    {  // One round-1 message missing.
        auto run = start(g, *intent, {0, 1, 2});
        run.generate();
        auto batch = run.batch_for(0);
        // Drops member 2's message, leaving one of the two that session 0 expects.
        batch.pop_back();
        EXPECT_EQ(error_text(run.sessions[0].process_messages(batch)),
                  "signing failed: expected 2 messages, received 1");
        EXPECT_EQ(run.sessions[0].state(), SigningState::Failed);
        // A complete batch cannot revive the session: once it is Failed, the state check refuses
        // before the messages matter.
        EXPECT_EQ(error_text(run.sessions[0].process_messages(run.batch_for(0))),
                  "invalid state: expected WaitingForMessages, got Failed [operation signing]");
        EXPECT_EQ(error_text(std::move(run.sessions[0]).finalize()),
                  "invalid state: expected Complete, got Failed [operation signing]");
    }
    {  // A round-1 payload without a nonce contribution.
        auto run = start(g, *intent, {0, 1, 2});
        run.generate();
        auto batch = run.batch_for(0);
        const auto decoded =
            pelu_sessions::protocol::frost::deserialize_signing_round1(std::span(&batch[1], 1));
        ASSERT_TRUE(decoded);
        // Reuses member 2's genuine commitments, so the absent nonce contribution is the only
        // thing wrong with the payload.
        auto bare = pelu_sessions::protocol::frost::serialize_signing_round1(
            batch[1].sender, decoded->commitments.begin()->second, 0, std::nullopt);
        batch[1] = (*bare)[0];
        // The message was built anew and needs a tag; without one it would be refused as
        // unauthenticated and nobody would be blamed.
        tag(batch[1], *g.members[2].key, run.sessions[0].session_id());
        EXPECT_EQ(error_text(run.sessions[0].process_messages(batch)),
                  "validation error (nonce_contribution): missing nonce contribution in round-1 "
                  "payload from signer " +
                      prefix(g.members[2].auth_key) +
                      " (expected 32-byte nonce contribution, got "
                      "absent) [party " +
                      prefix(g.members[2].auth_key) + "]");
        EXPECT_EQ(run.sessions[0].blamed_signers(), g.keys({2}));
        EXPECT_EQ(run.sessions[0].state(), SigningState::Failed);
    }
    {  // A signature share that does not verify blames exactly its signer.
        auto run = start(g, *intent, {0, 1, 2});
        run.generate();
        run.deliver();
        run.generate();
        auto batch = run.batch_for(0);
        // Flips the lowest bit of the payload's last byte and tags it again, so the message is
        // authentic but the share inside is wrong. The error text names no signer, which leaves
        // the blame list as the way to find out who sent it.
        batch[1].data.back() ^= 1;
        tag(batch[1], *g.members[2].key, run.sessions[0].session_id());
        EXPECT_EQ(error_text(run.sessions[0].process_messages(batch)),
                  "signing failed: Invalid signature share.");
        EXPECT_EQ(run.sessions[0].blamed_signers(), g.keys({2}));
        EXPECT_EQ(run.sessions[0].state(), SigningState::Failed);
    }
}

// Calls each operation in a state that does not allow it. The round still generates after the
// first refusal, so a refused call does not move the session.
TEST(SigningSession, StateRules) {
    const auto& g = flat_2_of_3();
    auto intent = SigningIntent::room_init(g.share(0), 1, filled<32>(0x05));
    ASSERT_TRUE(intent);
    auto run = start(g, *intent, {0, 1});
    auto& s = run.sessions[0];
    EXPECT_EQ(s.state(), SigningState::Ready);
    EXPECT_EQ(error_text(s.process_messages({})),
              "invalid state: expected WaitingForMessages, got Ready [operation signing]");
    run.generate();
    EXPECT_EQ(error_text(s.generate_messages()),
              "invalid state: expected Ready, got WaitingForMessages [operation signing]");
    EXPECT_EQ(error_text(std::move(s).finalize()),
              "invalid state: expected Complete, got WaitingForMessages [operation signing]");
}

// The signer list is checked in a fixed order: empty, count, duplicates, this party's presence,
// then membership of the group. Several cases break two rules at once to pin that order.
TEST(SigningSession, CreationChecks) {
    const auto& g = flat_3_of_3();
    const auto share = g.share(0);
    auto intent = SigningIntent::room_init(share, 1, filled<32>(0x06));
    ASSERT_TRUE(intent);
    const auto k = g.keys({0, 1, 2});
    // A well-formed key from another seed, so it is refused for not belonging to the group and not
    // for its encoding.
    const AuthKey stranger = [] {
        crypto::DeterministicRandom rng(77);
        return crypto::p256::PrivateKey::generate(rng).public_key().compressed();
    }();
    struct Case {
        const char* name;
        std::vector<AuthKey> signers;
        std::string error;
    };
    // Four signers with k[1] repeated fail on the count, 4 against 3, before the repeat is seen;
    // k[0], k[1], k[1] has the right count and so reaches the duplicate check. The list {k[1],
    // k[2], stranger} lacks this party and also holds a stranger, and the missing party is
    // reported.
    const std::vector<Case> cases = {
        {"none",
         {},
         "validation error (signer_auth_keys): signer_auth_keys must not be empty (expected >= 1 "
         "signer, got 0)"},
        {"one too many: the count before duplicates",
         {k[0], k[1], k[1], k[2]},
         "validation error (signer_auth_keys): signer count 4 does not match threshold 3 (expected "
         "3 signers, got 4)"},
        {"repeated",
         {k[0], k[1], k[1]},
         "validation error (signer_auth_keys): signer_auth_keys contains duplicates"},
        {"without this member",
         {k[1], k[2], stranger},
         "validation error (signer_auth_keys): this party (" + prefix(k[0]) +
             ") is not in the signer set (expected present in signer set, got absent) [party " +
             prefix(k[0]) + "]"},
        {"a stranger",
         {k[0], stranger, k[2]},
         "validation error (signer_auth_keys): signer auth key " + prefix(stranger) +
             " not found in key share (expected present in key share auth_keys, got absent) "
             "[party " +
             prefix(stranger) + "]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(SigningSession::new_for_intent(share, *intent, c.signers)), c.error)
            << c.name;
    }

    // A share without a ranked roster needs an explicit flat upgrade first.
    auto flat = share.clone();
    // Works on a clone, so the shared group keeps its ranks for the other tests.
    flat.party_ranks.reset();
    EXPECT_EQ(error_text(SigningSession::new_for_intent(flat, *intent, k)),
              "validation error (party_ranks): key share is missing party_ranks; signing requires "
              "explicit topology or an explicit flat-topology upgrade (expected present, got "
              "absent) [party " +
                  prefix(k[0]) + "]");
    // A share whose FROST payload is broken is refused first.
    auto broken = share.clone();
    // The share now says 2 while its FROST key package still says 3. Three signers would also fail
    // the count against 2, so this error shows that the payload is checked before the signer list.
    broken.threshold = 2;
    EXPECT_EQ(error_text(SigningSession::new_for_intent(broken, *intent, k)),
              "validation error (threshold): FROST KeyPackage min_signers does not match KeyShare "
              "threshold (expected 2, got 3)");
}

// ---- intents ---------------------------------------------------------------------

TEST(SigningIntent, ApprovalChecksHeadThenExpiry) {
    const auto share = flat_2_of_3().share(0);
    const auto head = filled<32>(0x44);

    // An expiry equal to the current time already counts as expired; one more, 1001 against 1000,
    // passes.
    EXPECT_EQ(error_text(SigningIntent::approval(share, approval_fields(head, 1000), head, 1000)),
              "validation error (expires_at): approval intent's request has expired (expected > "
              "1000, got 1000)");
    EXPECT_TRUE(SigningIntent::approval(share, approval_fields(head, 1001), head, 1000));
    // Another head is refused before the (also failing) expiry is looked at.
    EXPECT_EQ(error_text(SigningIntent::approval(share, approval_fields(filled<32>(0x45), 1000),
                                                 head, 5000)),
              "security violation (authentication): approval intent names another head than the "
              "trusted one");

    auto fields = approval_fields(head, 1001);
    // 0 and 65 lie just outside the allowed range of 1 to 64 bytes, and the 64 tried afterwards is
    // its upper end. Head and expiry are valid throughout, so only the length can fail.
    for (std::size_t len : {0u, 65u}) {
        fields.app_domain.assign(len, 'a');
        EXPECT_EQ(error_text(SigningIntent::approval(share, fields, head, 1000)),
                  "validation error (app_domain): approval intent's app domain must be 1 to 64 "
                  "bytes (expected 1..=64 bytes, got " +
                      std::to_string(len) + ")");
    }
    fields.app_domain.assign(64, 'a');
    EXPECT_TRUE(SigningIntent::approval(share, fields, head, 1000));
}

// Rebuilds the hashed bytes by hand, so a change in field order, length prefix or byte order fails
// here even if signer and verifier still agree with each other.
TEST(SigningIntent, ApprovalDigestAndCeremonyIdLayouts) {
    const auto share = flat_2_of_3().share(0);
    const auto head = filled<32>(0x44);
    // Eight different bytes make the byte order of the expiry visible: it must appear as 1, 2, up
    // to 8, most significant first.
    const auto f = approval_fields(head, 0x0102030405060708ULL);
    Bytes m = crypto::from_hex("70656c752f7369676e696e672d696e74656e742f617070726f76616c2f7631")
                  .value();  // "pelu/signing-intent/approval/v1"
    crypto::append(m, share.group_public_key);
    // The domain has variable length, so a two-byte big-endian length goes before it: 0x00 0x02
    // for "op".
    crypto::append(m, Bytes{0x00, 0x02, 'o', 'p'});
    crypto::append(m, f.request_digest);
    crypto::append(m, f.head);
    crypto::append(m, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    crypto::append(m, f.attempt_id);
    crypto::append(m, f.start_digest);
    // That is 203 bytes: the 31-byte label, the 32-byte group key, length and domain with 2 each,
    // four 32-byte values and the 8-byte expiry.
    ASSERT_EQ(m.size(), 31u + 32 + 2 + 2 + 32 * 4 + 8);

    auto intent = SigningIntent::approval(share, f, head, 0);
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->message, crypto::sha256(m));
    EXPECT_FALSE(intent->merkle_root);
    Bytes token(crypto::view("pelu/approval").begin(), crypto::view("pelu/approval").end());
    // The ceremony id takes in only the label and these two values, 13 + 32 + 32 = 77 bytes.
    // Approvals that differ only in head or expiry therefore get the same id.
    crypto::append(token, f.attempt_id);
    crypto::append(token, f.start_digest);
    ASSERT_EQ(token.size(), 77u);
    EXPECT_EQ(intent->ceremony_id,
              pelu_types::types::ceremony_id::CeremonyId::from_room_token(token).bytes());
}

TEST(SigningIntent, RoomKeysNeedAChainCodeAndARotationMoves) {
    auto share = flat_2_of_3().share(0);
    // The live chain code is the share's own, so both rooms would be the same one.
    EXPECT_EQ(error_text(SigningIntent::room_rotate(share, *share.chain_code, 1, filled<32>(1))),
              "validation error (live_chain_code): a rotation must move to another room");

    share.chain_code.reset();
    const std::string missing =
        "validation error (key_share.chain_code): typed signing intent requires a "
        "chain-code-bound key share (expected present root chain code, got missing)";
    EXPECT_EQ(error_text(derive_cc_key_for_share(share)), missing);
    EXPECT_EQ(error_text(SigningIntent::room_init(share, 1, filled<32>(1))), missing);
    // The live chain code given here differs from the one just removed, so the refusal comes from
    // the share's missing code and not from the rule that a rotation must move.
    EXPECT_EQ(error_text(SigningIntent::room_rotate(share, filled<32>(9), 1, filled<32>(1))),
              missing);
}

// ---- verification ----------------------------------------------------------------

TEST(TaprootVerification, KeyAndSignatureChecks) {
    // BIP-341's tweak on BIP-340 vector 0's key, checked against the
    // primitive's tweak; a signature by the tweaked secret verifies.
    const Bytes32 internal_secret = [] {
        Bytes32 s{};
        // A big-endian scalar of value 3, the secret key of that vector.
        s[31] = 3;
        return s;
    }();
    const auto x = *crypto::secp256k1::bip340::xonly_public_key(internal_secret);
    const auto q = taproot_output_point(x, std::nullopt);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->x_only(), crypto::secp256k1::bip341::tweak_public_key(x, std::nullopt)->xonly);
    const auto tweaked =
        *crypto::secp256k1::bip341::tweak_secret_key(internal_secret, std::nullopt);
    const auto msg = filled<32>(0x5a);
    // Signs with the tweaked secret, while the verifier gets the untweaked key x and applies the
    // tweak itself. It passes only if both sides compute the same tweak.
    const auto sig = *crypto::secp256k1::bip340::sign(tweaked, msg, Bytes32{});
    EXPECT_TRUE(verify_taproot_schnorr(x, std::nullopt, msg, sig));
    // With a Merkle root the output key differs, and so does the verdict.
    EXPECT_FALSE(verify_taproot_schnorr(x, filled<32>(1), msg, sig));

    Bytes32 off_curve{};
    // Counts up to the first x that has no point on the curve. About half of all field elements
    // have none, so the search ends long before `v` could wrap.
    for (std::uint8_t v = 1;; ++v) {
        off_curve[31] = v;
        if (!crypto::secp256k1::Point::lift_x(off_curve)) break;
    }
    EXPECT_EQ(error_text(taproot_output_point(off_curve, std::nullopt)),
              "validation error (group_public_key): invalid x-only public key");

    const std::string encoding =
        "validation error (signature): invalid Schnorr signature encoding: expected a 64-byte "
        "BIP-340 Schnorr signature";
    auto bad = sig;
    // The first half of a signature is r and the second is s. Filling 32 bytes with 0xff puts the
    // value above both the field prime and the group order, so it fails as an encoding before any
    // curve equation is checked.
    std::fill(bad.begin(), bad.begin() + 32, 0xff);  // r not below p
    EXPECT_EQ(error_text(verify_taproot_schnorr(x, std::nullopt, msg, bad)), encoding);
    // Starts again from the good signature, so that s alone is out of range this time.
    bad = sig;
    std::fill(bad.begin() + 32, bad.end(), 0xff);  // s not below n
    EXPECT_EQ(error_text(verify_taproot_schnorr(x, std::nullopt, msg, bad)), encoding);
    EXPECT_EQ(schnorr_validation("c", "m").validation_context()->expected,
              "valid BIP-340 key and signature");
}

}  // namespace
