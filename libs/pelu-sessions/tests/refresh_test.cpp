/*
 * Runs share refreshes among in-process members, carrying each round's tagged messages from one
 * session to the others, and checks the outcome, the refused starts and the failures that end a
 * session. `start` creates one session per contributor and RefreshRun drives them: messages are
 * generated and tagged for all sessions before any session processes its batch, because processing
 * can change the nonce that tags are made under. A full refresh takes three such rounds, one last
 * empty generation, and then finalizing. Tests that inspect or alter messages call the generating
 * and processing halves separately.
 */
#include "pelu_sessions/sessions/refresh.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "crypto/testing.hpp"
#include "pelu_dkg/chilldkg.hpp"
#include "pelu_sessions/sessions.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/session.hpp"
#include "signing_fixture.hpp"
#include "test_util.hpp"

namespace {

using namespace pelu_sessions::sessions::refresh;
namespace signing = pelu_sessions::test::signing;
namespace sessions = pelu_sessions::sessions;
using crypto::ByteArray;
using crypto::Bytes;
using crypto::testing::error_text;
using crypto::testing::filled;
using pelu_sessions::sessions::AuthKey;
using pelu_types::message::ProtocolMessage;

using pelu_sessions::test::short_tag;

// The refresh of some members of a group, each contributor's messages tagged
// as its device would, under protocol type 4 and the session's current nonce.
struct RefreshRun {
    // Pointers into the group given to `start`, which must outlive the run. Index i means the same
    // contributor here, in `sessions` and in `outgoing`.
    std::vector<const signing::Signer*> owners;
    std::vector<RefreshSession> sessions;
    // Holds the latest generated round only, as `generate` clears it first; read what is needed
    // before starting the next round.
    std::vector<std::vector<ProtocolMessage>> outgoing;

    void generate() {
        outgoing.clear();
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            auto msgs = sessions[i].generate_messages();
            signing::check(msgs.has_value(), msgs ? "" : msgs.error().to_string());
            // Tagged at once, while the sender's nonce is still the one this round's messages
            // belong under.
            for (auto& m : *msgs) tag(m, i);
            outgoing.push_back(std::move(*msgs));
        }
    }
    // Signs the canonical form of the message with the sender's own key. A message altered after
    // `generate` has to come through here again, or its old tag would no longer fit.
    void tag(ProtocolMessage& m, std::size_t sender) const {
        const auto canonical = sessions::auth::canonicalize(sessions::protocol_byte::kRefresh,
                                                            sessions[sender].current_nonce(), m);
        m.auth_tag = pelu_types::p256_ecdsa::sign_low_s_der(*owners[sender]->key, canonical);
    }
    std::vector<ProtocolMessage> batch_for(std::size_t i) const {
        return pelu_sessions::test::batch_for(outgoing, i, owners[i]->auth_key);
    }
    // Generation finishes for all before processing begins: each batch is drawn from what the
    // others sent in this same round.
    void round() {
        generate();
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            auto ok = sessions[i].process_messages(batch_for(i));
            signing::check(ok.has_value(), ok ? "" : ok.error().to_string());
        }
    }
};

// Members `who` of the group refresh their shares, which stand at `epoch`.
RefreshRun start(const signing::Group& g, std::vector<std::size_t> who, std::uint32_t epoch,
                 const ByteArray<32>& ceremony) {
    // The key list is completed in a loop of its own, because each session is given the whole
    // contributor set, itself included.
    RefreshRun run;
    std::vector<AuthKey> keys;
    for (auto i : who) keys.push_back(g.members.at(i).auth_key);
    for (auto i : who) {
        auto share = g.share(i);
        // Set on a copy, so the shared group keeps its own epoch and one group can serve tests at
        // different epochs.
        share.group_epoch = epoch;
        auto s = RefreshSession::new_inner(share, keys,
                                           pelu_dkg::host_key::InMemoryHostKey::random_boxed(),
                                           ceremony, true, std::nullopt);
        signing::check(s.has_value(), s ? "" : s.error().to_string());
        run.sessions.push_back(std::move(*s));
        run.owners.push_back(&g.members.at(i));
    }
    return run;
}

// ---- a refresh end to end --------------------------------------------------------------

TEST(RefreshSession, TwoOfThreeRefreshKeepsTheKeyAndSigns) {
    struct Case {
        const char* name;
        const signing::Group& group;
        std::vector<std::size_t> contributors;
    };
    // Ranked: a signing share and the recovery share (ranks 0 and 1).
    for (const Case& c : {Case{"flat", signing::flat_2_of_3(), {2, 0}},
                          Case{"ranked", signing::ranked_2_of_3(), {1, 2}}}) {
        SCOPED_TRACE(c.name);
        // Contributors are positions in this group, given out of roster order in the flat case;
        // sessions keep the given order, while the key list inside a session need not.
        const auto& g = c.group;
        const auto ceremony = filled<32>(0x61);
        const std::uint32_t epoch = 7;
        auto run = start(g, c.contributors, epoch, ceremony);
        // The share of the first contributor, hence the one `sessions[0]` and `refreshed[0]` start
        // from; the comparison of old and new secrets below depends on that.
        const auto parent = g.share(c.contributors[0]);

        // Round 1 goes under the partial nonce of this ceremony, contributors,
        // group and epoch; rounds 2 and 3 under the full nonce.
        Bytes epoch_bytes;
        // Four bytes, most significant first: epoch 7 becomes 00 00 00 07.
        crypto::append_u32_be(epoch_bytes, epoch);
        // Takes the contributor list from the session instead of `c.contributors`, as the nonce
        // depends on the keys in the session's own order.
        const auto partial = sessions::compute_partial_nonce(
            sessions::protocol_byte::kRefresh, ceremony, run.sessions[0].contributors(),
            parent.group_public_key, epoch_bytes);
        for (const auto& s : run.sessions) EXPECT_EQ(s.current_nonce(), partial);
        // Only generates, since the round-1 payloads must be read for their nonce contributions
        // before the sessions move on.
        run.generate();
        sessions::NonceContributions contributions;
        for (const auto& sent : run.outgoing) {
            auto p = pelu_types::cbor::cbor_from_slice_with_max<pelu_dkg::chilldkg::Round1Payload>(
                sent.at(0).data, pelu_dkg::chilldkg::kPayloadLabel,
                pelu_dkg::chilldkg::kMaxPayloadSize);
            ASSERT_TRUE(p);
            contributions.emplace(sent[0].sender,
                                  sessions::NonceContribution(p->nonce_contribution));
        }
        for (std::size_t i = 0; i < run.sessions.size(); ++i)
            ASSERT_TRUE(run.sessions[i].process_messages(run.batch_for(i)));
        // Needs the contributions of all contributors, which is why round 1 itself cannot be
        // tagged under it.
        const auto full = sessions::derive_full_nonce(sessions::protocol_byte::kRefresh,
                                                      parent.group_public_key, contributions);
        for (const auto& s : run.sessions) EXPECT_EQ(s.current_nonce(), full);
        run.round();
        run.round();

        std::vector<pelu_types::types::keyshare::KeyShare> refreshed;
        for (std::size_t i = 0; i < run.sessions.size(); ++i) {
            auto& s = run.sessions[i];
            EXPECT_EQ(s.state(), RefreshState::Ready);
            // Three rounds are done and the counter already stands past them. The next call sends
            // nothing but moves the session from Ready to Complete, the state `finalize` demands.
            EXPECT_EQ(s.round(), 4);
            auto last = s.generate_messages();
            ASSERT_TRUE(last);
            EXPECT_TRUE(last->empty());
            EXPECT_EQ(s.state(), RefreshState::Complete);
            EXPECT_EQ(error_text(s.generate_messages()),
                      "invalid state: expected Ready, got Complete [operation refresh]");
            auto pending = std::move(s).finalize();
            ASSERT_TRUE(pending) << pending.error().to_string();
            auto share = std::move(*pending).into_storage_payload().load_key_share();
            ASSERT_TRUE(share) << share.error().to_string();
            EXPECT_EQ(share->group_public_key, parent.group_public_key);
            // One step on from the parent, 7 to 8.
            EXPECT_EQ(share->group_epoch, epoch + 1);
            // The new share lists just the two contributors: the third member of the old group
            // took no part and is not carried over.
            EXPECT_EQ(share->auth_keys, run.sessions[0].contributors());
            // Looked up through `c.contributors[i]`, as i counts sessions and not places in the
            // group.
            EXPECT_EQ(share->rank, g.share(c.contributors[i]).rank);  // ranks carry over
            EXPECT_TRUE(pelu_sessions::validate_frost_payload(*share));
            refreshed.push_back(std::move(*share));
        }
        // The secret must have changed even though the group key has not; otherwise the refresh
        // would have done nothing.
        EXPECT_FALSE(refreshed[0].party_bytes.equals(parent.party_bytes.view()));
        EXPECT_EQ(refreshed[0].chain_code, refreshed[1].chain_code);

        // The two refreshed shares sign for the unchanged group key.
        signing::Group after;
        after.threshold = 2;
        // Members and shares are added together to keep them paired. The signers {0, 1} below are
        // therefore positions in `after`, not in the old group.
        for (std::size_t i = 0; i < refreshed.size(); ++i) {
            after.members.push_back(*run.owners[i]);
            after.shares.push_back(std::move(refreshed[i]));
        }
        const auto head = filled<32>(0x44);
        signing::ApprovalFields fields;
        fields.app_domain = Bytes{'o', 'p'};
        fields.head = head;
        fields.expires_at = 1'000;
        auto intent = signing::SigningIntent::approval(after.shares[0], fields, head, 999);
        ASSERT_TRUE(intent) << intent.error().to_string();
        const auto sigs = signing::start(after, *intent, {0, 1}).finish();
        // `<ok>` is what `error_text` gives for a success, so a failure prints its reason here
        // instead of a bare false.
        EXPECT_EQ(error_text(
                      signing::verify_approval_signature(parent.group_public_key, fields, sigs[0])),
                  "<ok>");
    }
}

// ---- refused starts ------------------------------------------------------------------

TEST(RefreshSession, StartRefusals) {
    const auto& g = signing::flat_2_of_3();
    const auto own = g.members[0].auth_key;
    crypto::DeterministicRandom rng(97);
    // A real key that merely belongs to nobody in the group, so the roster check is what turns it
    // away and not the key format.
    const auto outsider = crypto::p256::PrivateKey::generate(rng).public_key().compressed();
    const std::string own_tag = short_tag(own);
    const std::string field = "validation error (expected_auth_keys): ";
    // Left open after "got " so that the cases can add their own count, 1 or 3, against the
    // expected 2.
    const std::string count = field +
                              "reconfiguration refresh requires exactly threshold-many parent "
                              "contributors (expected 2, got ";
    struct Case {
        const char* name;
        std::vector<AuthKey> contributors;
        bool reconfiguration;
        std::string error;
    };
    const auto k = [&](std::size_t i) { return g.members[i].auth_key; };
    // The local member is always member 0, so the errors name its tag, except where the outsider
    // is the one at fault. The last case has a valid contributor set, leaving the flag as its only
    // defect. Three contributors are refused although all are members: the count must equal the
    // threshold, not just reach it.
    const std::vector<Case> cases = {
        {"one short", {own}, true, count + "1) [party " + own_tag + "]"},
        {"one over", {k(2), own, k(1)}, true, count + "3) [party " + own_tag + "]"},
        // Three entries would fail the count too: the repeat is named first.
        {"a repeated key",
         {own, k(1), own},
         true,
         field +
             "expected_auth_keys must be unique (expected strictly sorted unique auth keys, got "
             "duplicate auth key present)"},
        {"without this member",
         {k(1), k(2)},
         true,
         field +
             "local parent identity must be in the reconfiguration contributor set (expected "
             "own_auth_key present, got absent) [party " +
             own_tag + "]"},
        {"a contributor from elsewhere",
         {own, outsider},
         true,
         field +
             "reconfiguration refresh contributor is not in the parent roster (expected parent "
             "roster member, got non-member) [party " +
             short_tag(outsider) + "]"},
        {"outside a reconfiguration",
         {own, k(1)},
         false,
         "validation error (reconfiguration): a share refresh runs only as the first phase of a "
         "reconfiguration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            error_text(RefreshSession::new_inner(
                g.share(0), c.contributors, pelu_dkg::host_key::InMemoryHostKey::random_boxed(),
                filled<32>(1), c.reconfiguration, std::nullopt)),
            c.error);
    }
}

// ---- refused batches and the last epoch --------------------------------------------------

TEST(RefreshSession, RefusalsFailTheSessionForGood) {
    const auto& g = signing::flat_2_of_3();
    const std::string refresh_failed =
        "invalid state: expected Ready, got Failed [operation refresh]";

    // A round-2 share readdressed (and tagged anew) to a member outside the refresh.
    auto run = start(g, {0, 1}, 3, filled<32>(0x62));
    // Round 1 is completed normally; round 2 is then generated but not delivered, which leaves its
    // messages open to change.
    run.round();
    run.generate();
    auto batch = run.batch_for(0);
    batch[0].recipient = g.members[2].auth_key;
    // Sender 1 signs, as in a refresh of two the message in member 0's batch comes from the other
    // one. With a fresh valid tag the refusal can only be about the recipient.
    run.tag(batch[0], 1);
    EXPECT_EQ(error_text(run.sessions[0].process_messages(batch)),
              "security violation (authentication): Refresh round 2 expects directed messages to "
              "the local participant [sender " +
                  short_tag(g.members[1].auth_key) + "] [round 2]");
    EXPECT_EQ(run.sessions[0].state(), RefreshState::Failed);
    // The failure sticks: the session does not return to Ready, and a correct batch would not be
    // asked for again.
    EXPECT_EQ(error_text(run.sessions[0].generate_messages()), refresh_failed);

    // A share at the last epoch has no successor: round 3 fails instead of wrapping to 0.
    auto last = start(g, {0, 1}, std::numeric_limits<std::uint32_t>::max(), filled<32>(0x63));
    // The first two rounds pass even at the last epoch. The advance is worked out only when round
    // 3 is processed, where 4294967295 + 1 would not fit in 32 bits.
    last.round();
    last.round();
    last.generate();
    EXPECT_EQ(error_text(last.sessions[0].process_messages(last.batch_for(0))),
              "refresh failed: group epoch cannot advance past 4294967295 [party " +
                  short_tag(g.members[0].auth_key) + "]");
    EXPECT_EQ(last.sessions[0].state(), RefreshState::Failed);
    EXPECT_EQ(error_text(last.sessions[0].generate_messages()), refresh_failed);
    // Finalizing is refused by state as well, so no share can be taken from a refresh that failed
    // in its last step.
    EXPECT_EQ(error_text(std::move(last.sessions[0]).finalize()),
              "invalid state: expected Complete, got Failed [operation refresh]");
}

}  // namespace
