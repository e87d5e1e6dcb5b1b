// What a reconfiguration ceremony refuses, and a ceremony of three
// contributors end to end.
//
// Two seeded runs are recorded to the durability checkpoint: the founded
// group's (founders 0 and 1 add a member; a wallet transition, founder 0 the
// child's rank-zero member) and that of a 3-of-4 group that key generation
// made without a wallet (members 0, 1 and 2 add a member). Each refusal
// replays one contributor up to one batch, hands it that batch altered, and
// then the recorded batches that follow, until a call fails: once to the
// ceremony, and, when the batch falls in the preparation, once more to the
// replayed preparation itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ceremony_fixture.hpp"
#include "crypto/sha256.hpp"
#include "founded_group_fixture.hpp"
#include "pelu_propagation/certified_edge/parent_state.hpp"
#include "pelu_propagation/certified_edge/public_parent.hpp"
#include "pelu_sessions/sessions/reconfigure_group/active_state.hpp"
#include "pelu_sessions/sessions/reconfigure_group/child_share.hpp"
#include "pelu_sessions/sessions/reconfigure_group/child_state_recovery.hpp"
#include "pelu_sessions/sessions/reconfigure_group/records.hpp"
#include "pelu_sessions/sessions/reconfigure_group/ve_capsule_clean.hpp"
#include "pelu_sessions/wallet_seed_payload.hpp"
#include "pelu_types/cbor.hpp"

namespace pelu_sessions::sessions::reconfigure_group {
struct ReconfigureGroupCeremonySessionTestAccess {
    // The preparation a ceremony runs, taken out of it.
    static ReconfigureGroupPreparationSession take_preparation(ReconfigureGroupCeremonySession& s) {
        return std::move(std::get<ReconfigureGroupPreparationSession>(s.phase_));
    }
};
}  // namespace pelu_sessions::sessions::reconfigure_group

namespace pelu_sessions::test::ceremony {
namespace {

using namespace sessions::reconfigure_group;
using pelu_propagation::certified_edge::CertifiedParentState;
using State = ReconfigureGroupCeremonyState;
using Access = ReconfigureGroupCeremonySessionTestAccess;

// The steps of a ceremony run: process_messages calls 0 to 2 are the
// refresh's rounds, 3 and 4 the preparation's.
constexpr std::size_t kRefreshRound1 = 0;
constexpr std::size_t kRefreshRound2 = 1;
constexpr std::size_t kPreparationRound1 = 3;
constexpr std::size_t kPreparationRound2 = 4;


cs::ChildParticipant preserved(const cs::ChildParticipant& p) {
    return must(cs::ChildParticipant::create(p.auth_key(), p.recovery_key_type(),
                                             p.recovery_public_key(), p.rank(),
                                             cs::MembershipKind::Preserved, std::nullopt));
}

// A seeded run recorded to the checkpoint, with what it was started from.
struct Recorded {
    explicit Recorded(Ceremony c) : ceremony(std::move(c)) {}

    Ceremony ceremony;
    std::vector<Start> starts;
    std::vector<std::uint64_t> seeds;
    std::unique_ptr<CeremonyRun> run;
    // Who signs as whom, and with which recovery secret each child member
    // opens its package (by the child's roster order).
    std::vector<founding::Founder> signers;  // by child roster order
    std::vector<crypto::ByteArray<32>> recovery_secrets;

    void record() {
        for (std::size_t i = 0; i < starts.size(); ++i) seeds.push_back(4500 + i);
        run = std::make_unique<CeremonyRun>(start(ceremony, starts, seeds));
        run->run_to_checkpoint();
    }
};

// The founded group (threshold 2, ranks 0, 1, 1, 1, a wallet): founders 0
// and 1 add a member of rank 1.
const Recorded& founded_run() {
    static const auto r = [] {
        const auto& g = founding::founded_group();
        const auto& parent = g.child();
        auto r = std::make_unique<Recorded>(
            Ceremony{parent, {}, crypto::sha256("refusals: the founded group grows")});
        for (const auto& p : parent.participants()) r->ceremony.children.push_back(preserved(p));
        const auto newcomers = members(1, 4501);
        r->ceremony.children.push_back(
            capsule_member(newcomers[0], 11, 1, must(parent.state_id())));
        for (std::size_t i : {0, 1})
            r->starts.push_back(
                {{g.members[i].key, g.members[i].auth_key}, g.share(i), std::nullopt});
        r->starts[0].seeds = must(wallet_seed_payload::open_wallet_seed_payload(
            founding::capsule_recovery_secret(0), parent.parent_state_id().bytes(),
            parent.participants()[0].logical_identity_id().bytes(),
            g.packages()[0].auxiliary_sealed_payload()));
        r->record();
        return r;
    }();
    return *r;
}

// A 3-of-4 group that key generation made (ranks 0, 0, 0, 1 in key order),
// certified at epoch 4 with every member's capsule recovery key; members 0,
// 1 and 2 contribute and add a member of rank 1.
constexpr std::size_t kRefusedNewcomerRecoveryKey = 8;

const signing::Group& three_of_four() {
    static const auto g = signing::make_group(4, 3, std::vector<std::uint8_t>{0, 0, 0, 1}, 4502);
    return g;
}

cs::ChildPublicState three_of_four_parent() {
    const auto& g = three_of_four();
    const auto& first = g.shares.front();
    std::vector<cs::ChildParticipant> roster;
    std::vector<cs::ChildSharePackageEntry> entries;
    for (std::size_t i = 0; i < g.members.size(); ++i) {
        roster.push_back(capsule_member(share::member_of(g.members[i]), i,
                                        first.rank_for_auth_key(g.members[i].auth_key)->value));
        // What the grandparent's contributors committed for each member.
        entries.push_back(must(cs::ChildSharePackageEntry::create(
            roster.back().logical_identity_id(), roster.back().recovery_key_fingerprint(),
            g.keys({0, 1, 2}), crypto::sha256(g.members[i].auth_key))));
    }
    return must(cs::ChildPublicState::create(
        reconfigure::grandparent_id(), g.threshold, first.chain_code, reconfigure::kEpoch,
        std::string(cs::wire_name(cs::PackageConstructionId::VeCapsuleSecp256k1V1)),
        "frost-secp256k1-tr", {}, std::move(roster), {}, {},
        must(protocol::frost::extract_public_key_package_bytes(first)), std::move(entries)));
}

const Recorded& three_contributor_run() {
    static const auto r = [] {
        const auto& g = three_of_four();
        const auto parent = three_of_four_parent();
        auto r = std::make_unique<Recorded>(
            Ceremony{parent, {}, crypto::sha256("refusals: three contributors")});
        for (const auto& p : parent.participants()) r->ceremony.children.push_back(preserved(p));
        const auto newcomers = members(1, 4503);
        r->ceremony.children.push_back(
            capsule_member(newcomers[0], kRefusedNewcomerRecoveryKey, 1, must(parent.state_id())));
        for (std::size_t i : {0, 1, 2})
            r->starts.push_back({{g.members[i].key, g.members[i].auth_key},
                                 reconfigure::share_of(g, i),
                                 std::nullopt});
        for (std::size_t i = 0; i < g.members.size(); ++i) {
            r->signers.push_back({g.members[i].key, g.members[i].auth_key});
            r->recovery_secrets.push_back(share::recovery_secret(i));
        }
        r->signers.push_back(
            {std::make_shared<crypto::p256::PrivateKey>(
                 must(crypto::p256::PrivateKey::from_bytes(newcomers[0].key.to_bytes().view()))),
             newcomers[0].auth_key});
        r->recovery_secrets.push_back(share::recovery_secret(kRefusedNewcomerRecoveryKey));
        r->record();
        return r;
    }();
    return *r;
}

// ---- three contributors end to end ----------------------------------------------------

TEST(ReconfigureRefusals, ThreeContributorsAddAMemberAndEveryMemberRecoversItsShare) {
    const auto& r = three_contributor_run();
    const auto& parent = r.ceremony.parent;
    auto& sessions = r.run->sessions;
    ASSERT_EQ(sessions.size(), 3u);

    std::vector<ReconfigureGroupDurabilityCheckpoint> checkpoints;
    for (const auto& s : sessions) checkpoints.push_back(must(s.durability_checkpoint()));
    const auto& child = checkpoints[0].child_public_state;
    const auto child_id = must(child.state_id());
    for (const auto& c : checkpoints) {
        EXPECT_EQ(c.child_public_state, child);
        EXPECT_EQ(c.forward_share_packages, checkpoints[0].forward_share_packages);
    }
    EXPECT_EQ(child.threshold(), 3);
    EXPECT_EQ(child.group_epoch(), parent.group_epoch() + 1);
    ASSERT_EQ(child.participants().size(), 5u);
    for (const auto& entry : child.package_entries()) EXPECT_EQ(entry.contributor_set().size(), 3u);

    // The three attest; the certificate passes the check every device makes
    // of a head in its history, against the public parent alone.
    const auto certificate = prep::attested(
        child, {r.signers[0].key.get(), r.signers[1].key.get(), r.signers[2].key.get()});
    ASSERT_TRUE(pelu_propagation::certified_edge::verify_successor_certificate_with_public_parent(
        certificate, parent));
    const auto certified_parent = must(CertifiedParentState::from_public_state(parent));

    // Every member of the child, the contributors, the member that took no
    // part and the new one, recovers its share from its package with its
    // recovery secret alone; a contributor's is the share its ceremony made.
    // Shares in the order of r.signers: the members 0 to 3, then the new one.
    std::vector<KeyShare> shares;
    for (std::size_t k = 0; k < r.signers.size(); ++k) {
        SCOPED_TRACE("member " + std::to_string(k));
        const auto id = cs::LogicalIdentityId::derive(r.signers[k].auth_key);
        const auto& packages = checkpoints[0].forward_share_packages;
        const auto package = std::find_if(packages.begin(), packages.end(), [&](const auto& p) {
            return p.target_identity_id() == id;
        });
        ASSERT_NE(package, packages.end());
        auto adopted = must(recover_reconfigure_group_child_state(
            certificate, *package, certified_parent, r.recovery_secrets[k]));
        const auto head = must(load_active_certified_state_from_storage_payload(
            std::move(adopted).into_storage_payload()));
        EXPECT_EQ(head.active_state_id(), child_id);
        shares.push_back(must(load_active_certified_state_key_share(head)));
        EXPECT_EQ(shares.back().own_auth_key, r.signers[k].auth_key);
        EXPECT_EQ(shares.back().group_public_key, r.starts[0].share.group_public_key);
        if (k < 3) {
            const auto own = must(checkpoints[k].pending_key_share.load_key_share());
            EXPECT_EQ(own.own_auth_key, r.signers[k].auth_key);
            EXPECT_TRUE(
                must(protocol::frost::validate_frost_payload(own)).key_package.signing_share() ==
                must(protocol::frost::validate_frost_payload(shares.back()))
                    .key_package.signing_share());
        }
    }

    // A contributor, the member that took no part and the new member sign
    // together under the group's key.
    const auto [message, signature] = founding::sign_approval(
        {&shares[0], &shares[3], &shares[4]}, {&r.signers[0], &r.signers[3], &r.signers[4]});
    EXPECT_TRUE(founding::verifies_as_bip340(r.starts[0].share, message, signature));
}

// ---- the refusals ---------------------------------------------------------------------

// The batch a row hands its contributor, made from the recorded one.
struct Alter {
    const Recorded& recorded;
    std::size_t receiver;
    std::size_t step;
    std::uint8_t protocol;
    crypto::ByteArray<32> nonce;  // the receiver's, when it takes the batch

    const std::vector<ProtocolMessage>& recorded_batch(std::size_t at) const {
        return recorded.run->delivered.at(at).at(receiver);
    }
    // A message as `key` would tag it for the receiver.
    ProtocolMessage tagged(ProtocolMessage m, const crypto::p256::PrivateKey& key) const {
        const auto canonical = sessions::auth::canonicalize(protocol, nonce, m);
        m.auth_tag = pelu_types::p256_ecdsa::sign_low_s_der(key, canonical);
        return m;
    }
    // The message its sender, contributor `sender`, tags anew.
    ProtocolMessage retagged(ProtocolMessage m, std::size_t sender) const {
        return tagged(std::move(m), *recorded.run->devices.at(sender).key);
    }
    // The recorded batch with contributor `sender`'s message rewritten.
    std::vector<ProtocolMessage> rewrite(
        std::size_t sender, const std::function<void(ProtocolMessage&)>& change) const {
        auto batch = recorded_batch(step);
        for (auto& m : batch) {
            if (m.sender != recorded.run->devices.at(sender).auth_key) continue;
            change(m);
            m = retagged(std::move(m), sender);
        }
        return batch;
    }
    std::vector<ProtocolMessage> rewrite_fragments(
        std::size_t sender,
        const std::function<void(ReconfigurePreparationFragmentBatch&)>& change) const {
        return rewrite(sender, [&](ProtocolMessage& m) {
            auto batch = must(read_preparation_fragment_batch(m.data));
            change(batch);
            m.data = must(pelu_types::cbor::cbor_to_vec(batch));
        });
    }
};

// The rank-zero member's wallet material, as founder 0 announced it.
WalletEpochMaterialWire announced_wallet() {
    const auto& r = founded_run();
    for (const auto& m : r.run->delivered.at(kPreparationRound2).at(1)) {
        auto batch = must(read_preparation_fragment_batch(m.data));
        if (batch.wallet_material) return *batch.wallet_material;
    }
    throw std::runtime_error("fixture failed: no wallet announcement");
}

struct Row {
    std::string name;
    const Recorded& (*run)();
    std::size_t receiver;
    std::size_t step;
    std::function<std::vector<ProtocolMessage>(const Alter&)> batch;
    std::string error;
    // The preparation refuses the batch as a whole and stays where it was
    // (else its round fails it for good).
    bool preparation_stays_usable = false;
};

// Hands `batch` to the session at `step`, then the recorded batches that
// follow (generating in between), until a call fails; returns its error.
template <class Session>
std::string run_until_refused(Session& session, const Recorded& r, std::size_t receiver,
                              std::size_t step, const std::vector<ProtocolMessage>& batch,
                              crypto::RandomSource& rng, auto ready, auto generate) {
    auto ok = session.process_messages(batch, rng);
    while (ok) {
        ++step;
        while (session.state() == ready) {
            auto out = generate(session);
            if (!out) return out.error().to_string();
        }
        if (step >= r.run->delivered.size()) return "<ok>";
        ok = session.process_messages(r.run->delivered[step][receiver], rng);
    }
    return ok.error().to_string();
}

TEST(ReconfigureRefusals, AlteredBatchesThroughTheRefreshAndThePreparation) {
    const auto& g = founding::founded_group();
    // Founder 0 sends the altered messages; founder 2 is live in the
    // founded group but takes no part.
    const auto sender0 = g.members[0].auth_key;
    const auto outsider = g.members[2].auth_key;
    const auto unauthentic = [](const AuthKey& sender) {
        return "security violation (authentication): authentication failed for message [sender " +
               tag(sender) + "]";
    };
    const std::string duplicate =
        "security violation (duplicate_message): duplicate message received [sender " +
        tag(sender0) + "] [round 1]";
    const std::string round_mismatch =
        "validation error (round): message round 1 does not match session round 2 (expected 2, "
        "got 1)";
    const std::string mismatch =
        "security violation (authentication): sender set mismatch: expected 2 senders, got 1 "
        "[round 2]";
    // The check of each package before anything is attested.
    const std::string package_check =
        "validation error (forward_share_package): ve-capsule Case verification rejected the "
        "package: proof verification failed: case piece commitments do not sum to the expected "
        "commitment";
    const auto failed = [](std::string message) { return "reconfigure_group failed: " + message; };

    const std::vector<Row> rows = {
        // ---- the refresh: every refusal fails it, and the ceremony, for good
        {"refresh: a tag by another member's key", founded_run, 1, kRefreshRound1,
         [&](const Alter& a) {
             auto batch = a.recorded_batch(a.step);
             batch[0] = a.tagged(batch[0], *g.members[2].key);
             return batch;
         },
         unauthentic(sender0)},
        {"refresh: a message from a member outside the ceremony", founded_run, 1, kRefreshRound1,
         [&](const Alter& a) {
             auto batch = a.recorded_batch(a.step);
             batch[0].sender = g.members[2].auth_key;
             batch[0] = a.tagged(batch[0], *g.members[2].key);
             return batch;
         },
         unauthentic(outsider)},
        {"refresh: a round-two batch missing one contributor", three_contributor_run, 0,
         kRefreshRound2,
         [](const Alter& a) {
             auto batch = a.recorded_batch(a.step);
             batch.pop_back();
             return batch;
         },
         mismatch},
        {"refresh: the round-one batch again in round two", founded_run, 1, kRefreshRound2,
         [](const Alter& a) { return a.recorded_batch(kRefreshRound1); }, round_mismatch},
        {"refresh: one message twice", founded_run, 1, kRefreshRound1,
         [](const Alter& a) {
             auto batch = a.recorded_batch(a.step);
             batch.push_back(batch[0]);
             return batch;
         },
         duplicate},

        // ---- the preparation's batch checks
        {"preparation: a tag by another member's key", founded_run, 1, kPreparationRound2,
         [&](const Alter& a) {
             auto batch = a.recorded_batch(a.step);
             batch[0] = a.tagged(batch[0], *g.members[2].key);
             return batch;
         },
         unauthentic(sender0), true},
        {"preparation: a message from a member outside the ceremony", founded_run, 1,
         kPreparationRound2,
         [&](const Alter& a) {
             auto batch = a.recorded_batch(a.step);
             batch[0].sender = g.members[2].auth_key;
             batch[0] = a.tagged(batch[0], *g.members[2].key);
             return batch;
         },
         unauthentic(outsider), true},
        {"preparation: the round-one batch again in round two", founded_run, 1, kPreparationRound2,
         [](const Alter& a) { return a.recorded_batch(kPreparationRound1); }, round_mismatch, true},
        {"preparation: one message twice", founded_run, 1, kPreparationRound1,
         [](const Alter& a) {
             auto batch = a.recorded_batch(a.step);
             batch.push_back(batch[0]);
             return batch;
         },
         duplicate, true},

        // ---- the preparation's rounds: each fails it for good
        {"preparation: a round-two batch missing one contributor", three_contributor_run, 0,
         kPreparationRound2,
         [](const Alter& a) {
             auto batch = a.recorded_batch(a.step);
             batch.pop_back();
             return batch;
         },
         mismatch},
        {"preparation: a wrong delta", founded_run, 1, kPreparationRound1,
         [](const Alter& a) {
             return a.rewrite(0, [](ProtocolMessage& m) {
                 if (!m.recipient) return;  // the nonce broadcast
                 auto batch = must(read_preparation_delta_batch(m.data));
                 auto& delta = batch.entries.back().delta;
                 delta[delta.size() - 1] ^= 1;
                 m.data = must(pelu_types::cbor::cbor_to_vec(batch));
             });
         },
         package_check},
        {"preparation: a wrong fragment (two members' capsules swapped)", founded_run, 1,
         kPreparationRound2,
         [](const Alter& a) {
             return a.rewrite_fragments(0, [](ReconfigurePreparationFragmentBatch& b) {
                 std::swap(b.entries[0].ciphertext, b.entries[1].ciphertext);
             });
         },
         package_check},
        {"preparation: wallet material outside a wallet transition", three_contributor_run, 0,
         kPreparationRound2,
         [](const Alter& a) {
             return a.rewrite_fragments(1, [](ReconfigurePreparationFragmentBatch& b) {
                 b.wallet_material = announced_wallet();
             });
         },
         failed("fragment batch carried unexpected wallet material")},
        {"preparation: wallet material from a rank-one contributor", founded_run, 0,
         kPreparationRound2,
         [](const Alter& a) {
             return a.rewrite_fragments(1, [](ReconfigurePreparationFragmentBatch& b) {
                 b.wallet_material = announced_wallet();
             });
         },
         failed("only the rank-zero participant may announce wallet material")},
        {"preparation: the rank-zero member's announcement left out", founded_run, 1,
         kPreparationRound2,
         [](const Alter& a) {
             return a.rewrite_fragments(
                 0, [](ReconfigurePreparationFragmentBatch& b) { b.wallet_material.reset(); });
         },
         failed("wallet transition is missing the rank-zero material announcement")},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto& r = row.run();
        const bool in_preparation = row.step >= kPreparationRound1;

        // The ceremony fails for good whatever its phase refused.
        {
            auto replayed = replay(*r.run, r.starts, r.seeds, row.receiver, row.step);
            auto& s = replayed.session;
            const Alter alter{r, row.receiver, row.step, must(s.protocol_type()),
                              must(s.current_nonce())};
            const auto batch = row.batch(alter);
            EXPECT_EQ(run_until_refused(
                          s, r, row.receiver, row.step, batch, *replayed.rng, State::Ready,
                          [&](auto& session) { return session.generate_messages(*replayed.rng); }),
                      row.error);
            EXPECT_EQ(s.state(), State::Failed);
            EXPECT_EQ(error_of(s.process_messages(alter.recorded_batch(row.step), *replayed.rng)),
                      invalid_state("WaitingForMessages", "Failed"));
            EXPECT_EQ(error_of(s.durability_checkpoint()),
                      invalid_state("AwaitingAttestationSignature", "Failed"));
        }
        if (!in_preparation) continue;

        // The preparation itself.
        auto replayed = replay(*r.run, r.starts, r.seeds, row.receiver, row.step);
        auto preparation = Access::take_preparation(replayed.session);
        const Alter alter{r, row.receiver, row.step, sessions::protocol_byte::kReconfigure,
                          preparation.current_nonce()};
        const auto round = preparation.round();
        EXPECT_EQ(run_until_refused(preparation, r, row.receiver, row.step, row.batch(alter),
                                    *replayed.rng, ReconfigureGroupState::Ready,
                                    [](auto& session) { return session.generate_messages(); }),
                  row.error);
        if (row.preparation_stays_usable) {
            EXPECT_EQ(preparation.state(), ReconfigureGroupState::WaitingForMessages);
            EXPECT_EQ(preparation.round(), round);
            EXPECT_EQ(run_until_refused(preparation, r, row.receiver, row.step,
                                        alter.recorded_batch(row.step), *replayed.rng,
                                        ReconfigureGroupState::Ready,
                                        [](auto& session) { return session.generate_messages(); }),
                      "<ok>");
            EXPECT_EQ(preparation.state(), ReconfigureGroupState::Complete);
            EXPECT_TRUE(std::move(preparation).finalize());
        } else {
            // Nothing prepared, so nothing to attest.
            EXPECT_EQ(preparation.state(), ReconfigureGroupState::Failed);
            EXPECT_EQ(error_of(preparation.generate_messages()), invalid_state("Ready", "Failed"));
            EXPECT_EQ(error_of(std::move(preparation).finalize()),
                      invalid_state("Complete", "Failed"));
        }
    }
}

}  // namespace
}  // namespace pelu_sessions::test::ceremony
