/*
 * Checks founding from three sides: nonce derivation against fixed values, whole key-generation
 * runs between in-process sessions, and the exact text of refusals. Most session tests build
 * founders and a configuration, call start(), and then alternate generate(), which collects and
 * tags each session's messages, with deliver(), which hands every session the others' messages.
 * That order matters, because a session that has handed out messages waits for a batch before it
 * will hand out more. The sessions of one run share one journal, which decides whether a ceremony
 * id may be used and whether an attestation may leave.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "founding_fixture.hpp"
#include "pelu_dkg/chilldkg.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/session.hpp"

namespace {

using namespace pelu_sessions::test::founding;
using crypto::Bytes;
using pelu_types::message::ProtocolMessage;
namespace chilldkg = pelu_dkg::chilldkg;
using pelu_sessions::sessions::NonceContribution;
using pelu_sessions::sessions::NonceContributions;

using pelu_sessions::test::short_tag;

// The decoded value is dereferenced without a check, so pass exactly 64 hex digits; a shorter or
// mistyped literal does not turn into an ordinary test failure.
crypto::ByteArray<32> hex32(std::string_view hex) {
    return *crypto::array_from_hex<32>(hex);
}

// ---- nonces ----------------------------------------------------------------------------

// Expected values computed with Python's hashlib:
//   cid   = sha256(b"founding ceremony id")
//   phase = sha256(b"pelu/founding-phase-nonce/v1" + cid + len(name).to_bytes(2, "big") + name)
//   keys  = [b"\x02" + sha256(b"founder %d" % i) for i in (1, 2, 3)], contribution i =
//           sha256(b"contribution %d" % i)
//   sn    = sha256(b"pelu/session-nonce/v1" + b"\x07" + b"".join(k + c for k, c in sorted))
//   full  = sha256(b"pelu/founding-dkg-full-nonce/v1" + cid + b"founding/dkg" + sn)
// The phase-0 input is 74 bytes, the full nonce's outer input 107.
TEST(FoundingNonces, MatchPython) {
    // The same id feeds all the expected values below. For the Dkg phase the hashed input is a
    // 28-byte label, this 32-byte id, a 2-byte length and the 12-byte name, 74 bytes in total;
    // hence a changed label or name changes every digest built on it.
    const auto cid = crypto::sha256("founding ceremony id");
    EXPECT_EQ(founding_phase_nonce(cid, FoundingPhase::Dkg),
              hex32("6611b8d23f98dbe972b94b74bff6e501e13b88acdc7b9ff2ba394ef626d64f40"));
    EXPECT_EQ(founding_phase_nonce(cid, FoundingPhase::Construction),
              hex32("84a9a97e2f73265e150fade97299e7a38204931e80a6530a33a01fb8990cca26"));
    EXPECT_EQ(founding_phase_nonce(cid, FoundingPhase::Attest),
              hex32("2c69e3324bfed3ec2617e937a889f2d9644fdc6b5fbcab42681e2ef7ea9939be"));

    // The outer hash of the full nonce takes a 31-byte label, the 32-byte id, the 12-byte phase
    // name and the 32-byte session nonce, 107 bytes in all. The contributions enter through that
    // session nonce alone.
    NonceContributions contributions;
    for (int i = 3; i >= 1; --i) {  // arrival order does not matter
        AuthKey key{};
        // A compressed key is 33 bytes: this prefix, then the 32-byte hash copied in from index 1.
        // The bytes serve as a map key and hash input here, so they need not be a real curve
        // point.
        key[0] = 0x02;
        const auto h = crypto::sha256("founder " + std::to_string(i));
        std::copy(h.begin(), h.end(), key.begin() + 1);
        contributions.emplace(
            key, NonceContribution(crypto::sha256("contribution " + std::to_string(i))));
    }
    EXPECT_EQ(founding_dkg_full_nonce(cid, contributions),
              hex32("dabccdafcbec6c7b25d53f1926d49be8cf89eb9a49af87e4dfcac004d432d1a1"));

    // Covers all three phases with a second id, so that a derivation that dropped the ceremony id
    // for one phase would be caught.
    const auto other = crypto::sha256("another ceremony id");
    for (auto phase : {FoundingPhase::Dkg, FoundingPhase::Construction, FoundingPhase::Attest})
        EXPECT_NE(founding_phase_nonce(cid, phase), founding_phase_nonce(other, phase));
}

// ---- the key generation ------------------------------------------------------------

// Every founder's nonce contribution, as its round-1 broadcast carries it.
NonceContributions contributions_of(const FoundingRun& run) {
    // Reads run.outgoing, so call it after the first generate() and before the second, which
    // clears that list and fills it with round-2 messages. Anything that does not decode as a
    // round-1 payload throws through check().
    NonceContributions out;
    for (const auto& sent : run.outgoing) {
        for (const auto& m : sent) {
            auto payload = pelu_types::cbor::cbor_from_slice_with_max<chilldkg::Round1Payload>(
                m.data, chilldkg::kPayloadLabel, chilldkg::kMaxPayloadSize);
            check(payload.has_value(), "round-1 payload");
            out.emplace(m.sender, NonceContribution(payload->nonce_contribution));
        }
    }
    return out;
}

// Runs the three rounds twice, without and with ranks, and checks state, round and session id at
// each step before comparing the founders' results. Round 1 is split into generate() and deliver()
// so that the messages can be read in between.
TEST(FoundingSession, ThreeFoundersRunTheKeyGeneration) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> ranks;
    };
    // An empty rank list makes roster_of() give every member rank 0. Otherwise ranks[i] belongs to
    // the founder at position i in key order, not in order of creation.
    for (const Case& c : {Case{"flat", {}}, Case{"ranked 0, 1, 1", {0, 1, 1}}}) {
        SCOPED_TRACE(c.name);
        const auto f = founders(3, 21);
        const auto cid = crypto::sha256(std::string("ceremony ") + c.name);
        auto run = start(f, all_live_config(f, c.ranks), cid);
        // The first admissible pair in live-set order; with ranks 0, 1, 1
        // that is the rank-0 founder and the first rank-1 one.
        for (const auto& s : run.sessions) {
            EXPECT_EQ(s.contributor_set(), (std::vector<AuthKey>{f[0].auth_key, f[1].auth_key}));
            // Until round 1 has been processed the id depends on the ceremony and phase alone, so
            // founders can tag their first messages before they know each other's contributions.
            EXPECT_EQ(s.current_session_id(), founding_phase_nonce(cid, FoundingPhase::Dkg));
        }

        run.generate();
        // Handing out twice in a row is refused and changes nothing.
        EXPECT_EQ(text(run.sessions[0].generate_messages()),
                  "invalid state: expected Ready, got WaitingForMessages [operation keygen]");
        // Computed here from the messages themselves, independently of the sessions, which must
        // arrive at the same value once they have processed round 1.
        const auto full = founding_dkg_full_nonce(cid, contributions_of(run));
        run.deliver();
        for (const auto& s : run.sessions) {
            // Processing a batch moves the session to the next round and back to Ready. The id
            // changes at the same moment, so round-2 messages must be tagged under the new one;
            // generate() does this by asking each session for its current id.
            EXPECT_EQ(s.round(), 2);
            EXPECT_EQ(s.state(), FoundingState::Ready);
            EXPECT_EQ(s.current_session_id(), full);
        }
        run.round();  // round 2: directed shares, tagged under the full nonce
        run.round();  // round 3: CertEq signatures

        // Points into session 0, whose result is the yardstick for the others. The sessions must
        // agree on the public values, while each one's own key and rank are compared with its
        // position in f.
        const InternalDkgResult* first = run.sessions[0].dkg_result();
        ASSERT_NE(first, nullptr);
        for (std::size_t i = 0; i < run.sessions.size(); ++i) {
            const auto& s = run.sessions[i];
            EXPECT_EQ(s.state(), FoundingState::AwaitingConstruction);
            // Finishing round 3 does not move the phase or the round on. The session stays at Dkg,
            // round 3, until begin_construction() is called.
            EXPECT_EQ(s.phase(), FoundingPhase::Dkg);
            EXPECT_EQ(s.round(), 3);
            const InternalDkgResult* r = s.dkg_result();
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->key_share.group_public_key, first->key_share.group_public_key);
            EXPECT_EQ(r->chain_code, first->chain_code);
            EXPECT_EQ(r->key_share.chain_code, r->chain_code);
            EXPECT_EQ(r->transcript.chain_code(), r->chain_code);
            EXPECT_EQ(r->transcript.participant_auth_keys(), keys_of(f));
            // One certificate for each of the three founders, the session's own included.
            EXPECT_EQ(r->certeq_certificates.size(), 3u);
            EXPECT_FALSE(r->recovery_data.empty());
            EXPECT_EQ(r->key_share.own_auth_key, f[i].auth_key);
            EXPECT_EQ(r->key_share.rank.value, c.ranks.empty() ? 0 : c.ranks[i]);
            ASSERT_TRUE(r->key_share.party_ranks);
            EXPECT_TRUE(pelu_sessions::validate_frost_payload(r->key_share));
        }
        EXPECT_EQ(text(run.sessions[0].generate_messages()),
                  "invalid state: expected Ready, got AwaitingConstruction [operation keygen]");
    }
}

// ---- refused batches ---------------------------------------------------------------

TEST(FoundingSession, RefusedBatchFailsTheSessionForGood) {
    // One configuration serves every case, but each case starts its own run, since the refusal
    // leaves founder 0's session unusable.
    const auto f = founders(3, 23);
    const auto config = all_live_config(f);
    using Batch = std::vector<ProtocolMessage>;
    // Each case runs the rounds before `round` everywhere, then hands founder
    // 0 its batch of that round after `spoil`.
    struct Case {
        const char* name;
        int round;
        // Changes the batch in place. It also gets the run, from which a case can take another
        // session's current id for tagging, or a message meant for someone else.
        std::function<void(Batch&, FoundingRun&)> spoil;
        std::string error;
    };
    // Founders are sorted by key and the batch is sorted by sender, so b[0] comes from founder 1
    // and the last message from founder 2. That is why this tag appears in the expected errors.
    const std::string sender1 = short_tag(f[1].auth_key);
    const std::vector<Case> cases = {
        {"first message of another round", 1,
         [](Batch& b, FoundingRun&) { b[0].round = 2; },  // the check comes before the tag's
         "validation error (round): founding message round does not match the session round "
         "(expected 1, got 2)"},
        {"round-1 message to one founder", 1,
         [&](Batch& b, FoundingRun& run) {
             // Tagged again after the change, under the sender's real key and current id, so that
             // the tag matches the altered message and the refusal is about the recipient.
             b[0].recipient = f[0].auth_key;
             tag(b[0], *f[1].key, run.sessions[1].current_session_id());
         },
         "security violation (malicious_party): Keygen round 1 expects broadcast messages only "
         "[sender " +
             sender1 + "] [round 1]"},
        {"round-2 share for another founder", 2,
         [&](Batch& b, FoundingRun& run) {
             // Takes the share founder 1 really sent to founder 2, with the tag it already
             // carries. Nothing in the message is altered; it has merely reached the wrong
             // founder.
             for (const auto& m : run.outgoing[1])
                 if (m.recipient == f[2].auth_key) b[0] = m;
         },
         "security violation (authentication): Keygen round 2 expects directed messages to the "
         "local participant [sender " +
             sender1 + "] [round 2]"},
        {"a message twice", 3, [](Batch& b, FoundingRun&) { b.push_back(b[0]); },
         "security violation (duplicate_message): duplicate message received [sender " +
             short_tag(f[1].auth_key) + "] [round 3]"},
        {"a founder missing", 1, [](Batch& b, FoundingRun&) { b.pop_back(); },
         "security violation (authentication): sender set mismatch: expected 2 senders, got 1 "
         "[round 1]"},
        {"a tag under another id", 2,
         [&](Batch& b, FoundingRun&) { tag(b[0], *f[1].key, filled(0x01)); },
         "security violation (authentication): authentication failed for message [sender " +
             sender1 + "]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The ceremony id can be the same in every case because start() creates a new journal for
        // each run, so no earlier use of it is on record.
        auto run = start(f, config, filled(0x33));
        // Plays the earlier rounds in full; for a case in round 3 that is two. The generate()
        // after the loop then puts every session into WaitingForMessages, the state
        // process_messages() requires.
        for (int r = 1; r < c.round; ++r) run.round();
        run.generate();
        Batch batch = run.batch_for(0);
        // Fixes the positions the cases rely on: b[0] is founder 1's message, and pop_back()
        // removes founder 2's, leaving one sender where two are expected.
        std::sort(batch.begin(), batch.end(),
                  [](const auto& a, const auto& b) { return a.sender < b.sender; });
        c.spoil(batch, run);
        auto& s = run.sessions[0];
        EXPECT_EQ(text(s.process_messages(batch)), c.error);
        EXPECT_EQ(s.state(), FoundingState::Failed);
        EXPECT_EQ(s.dkg_result(), nullptr);
        // Every later call names the state.
        EXPECT_EQ(text(s.generate_messages()),
                  "invalid state: expected Ready, got Failed [operation keygen]");
        // The batch offered here is the unspoiled one for the same round, which shows that correct
        // messages do not bring a failed session back.
        EXPECT_EQ(text(s.process_messages(run.batch_for(0))),
                  "invalid state: expected WaitingForMessages, got Failed [operation keygen]");
    }
}

// ---- starting a session ------------------------------------------------------------------

TEST(FoundingSession, StartRefusals) {
    const auto f = founders(4, 25);
    const auto cid = filled(0x44);
    // Three live founders of four, ve-capsule.
    auto live3 = FoundingConfig::create(
        roster_of(f, {}, true), {f[0].auth_key, f[1].auth_key, f[2].auth_key}, 2,
        PackageConstructionId::VeCapsuleSecp256k1V1, std::nullopt, false);
    // Must come before the first call of create below, which dereferences live3 without checking
    // it.
    ASSERT_TRUE(live3) << live3.error().to_string();
    auto create = [&](const AuthKey& own, const InMemoryFoundingJournal& journal) {
        return FoundingSession::create(own, *live3,
                                       pelu_dkg::host_key::InMemoryHostKey::random_boxed(), cid,
                                       recovery_key(), journal.boxed());
    };

    // Passed to every attempt below, so what is recorded for one founder is there when the next
    // one tries.
    InMemoryFoundingJournal journal;
    // The fourth founder is in the roster but not in the live set. Membership alone is therefore
    // not enough to run a session.
    EXPECT_EQ(text(create(f[3].auth_key, journal)),
              "validation error (own_auth_key): only an explicit live founder can run "
              "FoundingSession");
    // An aborted ceremony still spends its id for that founder, and only for it.
    ASSERT_EQ(text(journal.abort(FoundingJournalKey(cid, f[0].auth_key))), "<ok>");
    EXPECT_EQ(text(create(f[0].auth_key, journal)),
              "validation error (ceremony_id): founding ceremony id was already used by this "
              "participant");
    // Uses the ceremony id just refused to founder 0. It is accepted because the journal key
    // combines the id with the founder's auth key, so the two founders have separate entries.
    auto other = create(f[1].auth_key, journal);
    ASSERT_TRUE(other) << other.error().to_string();
    EXPECT_EQ(other->state(), FoundingState::Ready);
    EXPECT_EQ(other->round(), 1);
    EXPECT_EQ(other->journal_key().bytes(), FoundingJournalKey(cid, f[1].auth_key).bytes());
    // The construction starts only after the key generation, and a refusal
    // changes nothing.
    EXPECT_EQ(text(other->begin_construction()),
              "invalid state: expected AwaitingConstruction, got Ready [operation keygen]");
    EXPECT_EQ(other->state(), FoundingState::Ready);
    EXPECT_EQ(other->phase(), FoundingPhase::Dkg);
    EXPECT_TRUE(std::holds_alternative<ConstructionNotStarted>(other->construction_state()));
}

// ---- the configuration -----------------------------------------------------------

TEST(FoundingConfig, RulesInOrder) {
    const auto f = founders(4, 27);
    const auto all = keys_of(f);
    // Leaves the fourth member dormant. The ve-capsule cases accept this; the all-live
    // construction does not.
    const std::vector<AuthKey> live3 = {f[0].auth_key, f[1].auth_key, f[2].auth_key};
    auto commitments = pelu_types::wallet_chain_code::WalletCommitments::create(
        filled(0x77),
        *crypto::secp256k1::mul_base(crypto::secp256k1::Scalar::from_u64(5)).to_compressed());
    ASSERT_TRUE(commitments);
    const std::optional<pelu_types::wallet_chain_code::WalletCommitments> fixed = *commitments;
    // A bundle issued to member 1, given to member 0.
    auto bundles = roster_of(f, {}, true);
    auto misissued = bundles;
    // The bundle names the identity derived from member 1's key, so under member 0 the expected
    // and actual ids in the error differ.
    misissued[0].recovery_public_data = bundles[1].recovery_public_data;

    struct Case {
        const char* name;
        std::vector<FoundingRosterMember> roster;
        std::vector<AuthKey> live;
        std::uint16_t threshold;
        PackageConstructionId construction;
        std::optional<pelu_types::wallet_chain_code::WalletCommitments> commitments;
        bool wallet;
        std::string error;
    };
    using P = PackageConstructionId;
    // Takes the roster by value, so an edit stays within its own case and the shared bundles
    // roster remains intact for the others.
    auto with = [](std::vector<FoundingRosterMember> r,
                   const std::function<void(std::vector<FoundingRosterMember>&)>& edit) {
        edit(r);
        return r;
    };
    auto v = [](const std::string& context, const std::string& message) {
        return "validation error (" + context + "): " + message;
    };
    // Some entries break more than one rule, and the expected text then fixes which check comes
    // first. With two live of four and threshold 3, the all-live construction also has dormant
    // members, yet the party size is what gets reported. Moving a check in create() can therefore
    // change these texts.
    const std::vector<Case> cases = {
        {"all live, given in any order",
         roster_of(f),
         {all[3], all[1], all[0], all[2]},
         2,
         P::NoneAllLiveV1,
         std::nullopt,
         false,
         "<ok>"},
        {"ve-capsule with a dormant member", bundles, live3, 2, P::VeCapsuleSecp256k1V1,
         std::nullopt, false, "<ok>"},
        {"wallet profile without commitments", roster_of(f, {0, 1, 1, 1}, true), live3, 2,
         P::VeCapsuleSecp256k1V1, std::nullopt, true, "<ok>"},
        {"wallet profile with commitments", roster_of(f, {0, 1, 1, 1}, true), live3, 2,
         P::VeCapsuleSecp256k1V1, fixed, true, "<ok>"},
        {"roster repeats a key",
         with(roster_of(f), [](auto& r) { r[3].auth_key = r[0].auth_key; }),
         {all[0], all[1]},
         2,
         P::NoneAllLiveV1,
         std::nullopt,
         false,
         v("full_roster", "full founding roster contains a duplicate auth key")},
        {"live set repeats a key",
         roster_of(f),
         {all[0], all[1], all[0]},
         2,
         P::NoneAllLiveV1,
         std::nullopt,
         false,
         v("founding_live_set", "founding live set must be strictly sorted and unique")},
        {"threshold 1", roster_of(f), all, 1, P::NoneAllLiveV1, std::nullopt, false,
         "validation error (threshold): threshold must be >= 2 (expected >= 2, got 1)"},
        // The subset check runs before the live members are looked up, so the
        // lookup's own text never shows.
        {"live key outside the roster",
         with(roster_of(f), [](auto& r) { r.pop_back(); }),
         {all[0], all[3]},
         2,
         P::NoneAllLiveV1,
         std::nullopt,
         false,
         v("founding_live_set", "founding live set is not a subset of the full roster")},
        {"live set below the threshold",
         roster_of(f),
         {all[0], all[1]},
         3,
         P::NoneAllLiveV1,
         std::nullopt,
         false,
         "validation error (party_set): group size 2 is less than threshold 3 (expected >= 3, "
         "got 2)"},
        {"split-partial", bundles, all, 2, P::SplitPartialSecp256k1V1, std::nullopt, false,
         v("package_construction_id",
           "split-partial founding is deferred and refused by the v1 session")},
        {"all-live with a dormant member", roster_of(f), live3, 2, P::NoneAllLiveV1, std::nullopt,
         false, v("founding_live_set", "none-all-live-v1 requires exactly zero dormant members")},
        {"all-live with a recovery bundle", bundles, all, 2, P::NoneAllLiveV1, std::nullopt, false,
         v("recovery_public_data",
           "none-all-live-v1 derives self-held markers and accepts no recovery bundle")},
        {"ve-capsule member without a bundle",
         with(bundles, [](auto& r) { r[2].recovery_public_data.reset(); }), live3, 2,
         P::VeCapsuleSecp256k1V1, std::nullopt, false,
         v("recovery_public_data",
           "ve-capsule founding requires a recovery capability bundle for every participant")},
        {"bundle issued to another member", misissued, live3, 2, P::VeCapsuleSecp256k1V1,
         std::nullopt, false,
         "validation error (recovery_public_key): ve-capsule recovery capability participant_id "
         "must match the child logical identity (expected LogicalIdentityId(" +
             pelu_types::types::keyshare::hex_prefix(
                 pelu_types::types::certified_state::LogicalIdentityId::derive(all[0]).bytes()) +
             "), got LogicalIdentityId(" +
             pelu_types::types::keyshare::hex_prefix(
                 pelu_types::types::certified_state::LogicalIdentityId::derive(all[1]).bytes()) +
             ")) [party " + pelu_types::types::keyshare::hex_prefix(all[0]) + "]"},
        {"commitments without the wallet profile", bundles, live3, 2, P::VeCapsuleSecp256k1V1,
         fixed, false,
         v("wallet_commitments", "wallet commitments require the wallet-enabled founding profile")},
        {"wallet profile, all-live", roster_of(f, {0, 1, 1, 1}), all, 2, P::NoneAllLiveV1,
         std::nullopt, true,
         v("package_construction_id",
           "wallet-enabled founding requires sealed ve-capsule packages")},
        {"wallet profile, two rank-zero members", bundles, live3, 2, P::VeCapsuleSecp256k1V1,
         std::nullopt, true,
         v("full_roster", "wallet-enabled founding requires exactly one rank-zero member")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = FoundingConfig::create(c.roster, c.live, c.threshold, c.construction,
                                             c.commitments, c.wallet);
        EXPECT_EQ(text(config), c.error);
        if (config) {
            // The first case passes its keys as 3, 1, 0, 2 and is accepted, so the configuration
            // must hold them sorted whatever the caller's order.
            EXPECT_TRUE(std::is_sorted(config->founding_live_set().begin(),
                                       config->founding_live_set().end()));
        }
    }
}

// ---- the attestation's release ---------------------------------------------------------

TEST(FoundingSession, AttestationLeavesOnlyBehindAPreparedRecord) {
    const auto f = founders(3, 29);
    const auto cid = filled(0x55);
    auto run = start(f, all_live_config(f), cid);
    // After three rounds the session holds a key-generation result, whose key share is needed for
    // the prepared founding below.
    for (int r = 0; r < 3; ++r) run.round();
    auto& s = run.sessions[0];
    // Built with the same ceremony id and founders as the run, so its payload is sealed for the
    // journal key of session 0.
    auto pending = pending_founding(f, cid);
    // A broadcast for round 6, the round enter_attestation() sets. The three data bytes are
    // arbitrary: the test follows when the message leaves, not what it says.
    ProtocolMessage attestation{6, f[0].auth_key, std::nullopt, Bytes{1, 2, 3}, std::nullopt};
    // Skips the construction by placing the session directly in the attest phase. The artifacts
    // are copied or cloned rather than moved, because pending.record() needs them again when the
    // journal entry is written.
    FoundingSessionTestAccess::enter_attestation(s,
                                                 PreparedFounding{s.dkg_result()->key_share.clone(),
                                                                  pending.child,
                                                                  pending.proof,
                                                                  {},
                                                                  pending.payload.clone(),
                                                                  pending.certificate},
                                                 attestation);

    const auto key = s.journal_key();
    EXPECT_EQ(text(s.generate_messages()),
              "validation error (founding_journal): attestation cannot release before PREPARED");
    // The refusal leaves the session Ready instead of Failed, so the same call can succeed once
    // the journal holds the record.
    EXPECT_EQ(s.state(), FoundingState::Ready);
    ASSERT_EQ(text(run.journal.prepare(key, pending.record())), "<ok>");

    auto out = s.generate_messages();
    ASSERT_TRUE(out) << out.error().to_string();
    // The message comes out exactly as it was queued, and handing it out also advances the journal
    // entry to Attested.
    EXPECT_EQ(*out, std::vector<ProtocolMessage>{attestation});
    EXPECT_EQ(s.state(), FoundingState::WaitingForMessages);
    EXPECT_EQ(*run.journal.state(key), FoundingJournalState::Attested);
}

}  // namespace
