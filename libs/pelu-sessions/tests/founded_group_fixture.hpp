// A group founded through the ceremony, once per test program: four members
// in key order at ranks 0, 1, 1, 1, the first three the live founders,
// threshold 2, "ve-capsule-secp256k1-v1" with the wallet enabled (the rank-0
// founder draws the seed). The contributors are founders 0 and 1; founder 2 is
// live but deals nothing; member 3 is dormant and gets its share only from its
// package. Every founder finalizes, takes its pending certified state, keeps
// its stored form (the commit) and confirms the installation.
//
// A reconfiguration's tests take it as their parent: active_state(i) and
// share(i) give a member's certified state and share, members[i].key its auth
// key, capsule_recovery_secret(i) its recovery secret.
//
// The run also keeps what the tests look at on the way: who announced a
// wallet, what each founder queued in rounds 4 and 5, the ids messages were
// tagged under, and a preparation tried on a fragment map that lacks one
// member.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/secp256k1/schnorr.hpp"
#include "crypto/sha256.hpp"
#include "founding_fixture.hpp"
#include "pelu_sessions/sessions/reconfigure_group/active_state.hpp"
#include "pelu_sessions/sessions/reconfigure_group/records.hpp"
#include "pelu_sessions/sessions/reconfigure_group/share_construction.hpp"
#include "pelu_sessions/sessions/reconfigure_group/ve_capsule_clean.hpp"
#include "pelu_sessions/sessions/signing.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/types/active_certified_state.hpp"
#include "signing_fixture.hpp"

namespace pelu_sessions::test::founding {

struct FoundedGroup {
    static constexpr std::size_t kMembers = 4;
    static constexpr std::size_t kFounders = 3;
    static constexpr std::size_t kDormant = 3;
    static constexpr std::uint16_t kThreshold = 2;
    static constexpr std::uint8_t kRanks[kMembers] = {0, 1, 1, 1};

    std::vector<Founder> members;  // key order; recovery secret i is capsule_recovery_secret(i)
    crypto::ByteArray<32> ceremony_id{};
    std::optional<FoundingConfig> config;
    InMemoryFoundingJournal journal;  // the founders' shared journal

    // One per founder, after finalize, take and confirm_installed.
    std::vector<FoundingOutput> outputs;
    // What each founder committed: its pending certified state, stored.
    std::vector<pelu_types::types::stored_certified_state::StoredCertifiedStatePayload> stored;

    // Observations of the run, per founder.
    std::vector<bool> announced_wallet;  // holds wallet material right after begin_construction
    std::vector<bool> kept_deltas;       // its construction state kept round-4 deltas
    std::map<int, std::vector<std::vector<ProtocolMessage>>> sent;  // round → per founder
    std::map<int, crypto::ByteArray<32>> session_id;  // round → founder 0's id when it sent
    // The preparation of founder 2 on its round-5 fragments less member 1's.
    std::string missing_identity_error;
    std::optional<FoundingJournalState> journal_after_missing_identity;

    const SuccessorCertificate& certificate() const { return outputs.front().certificate(); }
    const ChildPublicState& child() const { return certificate().child_public_state(); }
    const std::vector<AuthKey>& contributors() const {
        return certificate().founding_dkg_proof()->contributor_set();
    }
    const std::vector<ForwardSharePackage>& packages() const { return outputs.front().packages(); }
    FoundingJournalKey journal_key(std::size_t founder) const {
        return FoundingJournalKey(ceremony_id, members.at(founder).auth_key);
    }

    // Founder i's committed state, loaded as a device loads it at start (both
    // loaders: the state with its share checked, then the share).
    pelu_types::types::certified_state::ActiveCertifiedState active_state(
        std::size_t founder) const {
        return must(sessions::reconfigure_group::load_active_certified_state_from_storage_payload(
            stored.at(founder)));
    }
    // Member i's share of the group: a founder's from its committed state, the
    // dormant member's recovered from its package with its recovery secret.
    pelu_types::types::keyshare::KeyShare share(std::size_t member) const {
        namespace rg = sessions::reconfigure_group;
        if (member < kFounders)
            return must(rg::load_active_certified_state_key_share(active_state(member)));
        auto pending =
            must(rg::ve_capsule_clean::recover_pending_child_key_share_from_ve_capsule_package(
                packages().at(member), child().participants().at(member), child(), contributors(),
                capsule_recovery_secret(member)));
        return must(std::move(pending).into_storage_payload().load_key_share());
    }
};

// Signs an item-read approval with these shares through SigningSession and
// returns the intent's message and the signature.
inline std::pair<crypto::ByteArray<32>, crypto::ByteArray<64>> sign_approval(
    std::vector<const pelu_types::types::keyshare::KeyShare*> shares,
    const std::vector<const Founder*>& signers) {
    sessions::signing::ApprovalFields fields;
    const std::string domain = "com.1password.op";
    fields.app_domain.assign(domain.begin(), domain.end());
    fields.request_digest = crypto::sha256("op read op://Private/founded/password");
    fields.head = crypto::sha256("the founded group's head");
    fields.expires_at = 1'767'225'900;
    fields.attempt_id = crypto::sha256("attempt");
    fields.start_digest = crypto::sha256("attempt start");
    auto intent = must(
        sessions::signing::SigningIntent::approval(*shares[0], fields, fields.head, 1'767'225'600));
    std::vector<AuthKey> keys;
    for (const auto* s : signers) keys.push_back(s->auth_key);

    pelu_sessions::test::signing::Run run;
    std::vector<pelu_sessions::test::signing::Signer> owners;
    for (const auto* s : signers) owners.push_back({s->key, s->auth_key});
    for (std::size_t i = 0; i < shares.size(); ++i) {
        run.sessions.push_back(
            must(sessions::signing::SigningSession::new_for_intent(*shares[i], intent, keys)));
        run.owners.push_back(&owners[i]);
    }
    const auto signatures = run.finish();
    for (const auto& s : signatures) check(s == signatures.front(), "signers disagree");
    return {intent.message, signatures.front()};
}

inline bool verifies_as_bip340(const pelu_types::types::keyshare::KeyShare& share,
                               const crypto::ByteArray<32>& message,
                               const crypto::ByteArray<64>& signature) {
    auto q = must(sessions::signing::taproot_output_point(share.group_public_key, std::nullopt));
    return crypto::secp256k1::bip340::verify(q.x_only(), message, signature);
}

namespace detail {

inline void found(FoundedGroup& g) {
    namespace rg = sessions::reconfigure_group;
    g.members = founders(FoundedGroup::kMembers, 61);
    g.ceremony_id = crypto::sha256("the founded group's ceremony");
    const std::vector<std::uint8_t> ranks(std::begin(FoundedGroup::kRanks),
                                          std::end(FoundedGroup::kRanks));
    std::vector<AuthKey> live;
    for (std::size_t i = 0; i < FoundedGroup::kFounders; ++i) live.push_back(g.members[i].auth_key);
    g.config = must(
        FoundingConfig::create(capsule_roster(g.members, ranks), live, FoundedGroup::kThreshold,
                               PackageConstructionId::VeCapsuleSecp256k1V1, std::nullopt, true));

    std::vector<Founder> founders_only(g.members.begin(),
                                       g.members.begin() + FoundedGroup::kFounders);
    auto run = start(founders_only, *g.config, g.ceremony_id, 7);
    // The fixture's journal is the run's: copies of it are handles onto one.
    g.journal = run.journal;
    run.key_generation();
    run.begin_construction();
    for (const auto& s : run.sessions) {
        g.announced_wallet.push_back(s.wallet_material().has_value());
        const auto& step = std::get<ConstructionAwaitingDeltas>(s.construction_state());
        g.kept_deltas.push_back(step.kept_deltas.has_value());
    }

    for (int round : {4, 5}) {
        run.generate();
        g.sent[round] = run.outgoing;
        g.session_id[round] = run.sessions[0].current_session_id();
        if (round == 5) {
            // Founder 2's fragments, as its round 5 would assemble them, less
            // those for member 1.
            std::vector<ProtocolMessage> rewritten;
            for (const auto& m : run.batch_for(2)) {
                auto batch = must(read_construction_fragment_batch(m.data));
                rg::ReconfigurePreparationFragmentBatch entries{std::move(batch.entries),
                                                                std::nullopt};
                rewritten.push_back({m.round, m.sender, m.recipient,
                                     must(pelu_types::cbor::cbor_to_vec(entries)), m.auth_tag});
            }
            const auto& step =
                std::get<ConstructionAwaitingFragments>(run.sessions[2].construction_state());
            auto fragments = must(rg::assemble_forward_share_packages(
                g.members[2].auth_key, step.context, step.own_entries, rewritten));
            fragments.erase(pelu_types::types::certified_state::LogicalIdentityId::derive(
                g.members[1].auth_key));
            auto refused = FoundingSessionTestAccess::prepare_with(
                run.sessions[2], std::move(fragments), run.rng(2));
            g.missing_identity_error = refused ? "<ok>" : refused.error().to_string();
            g.journal_after_missing_identity = must(run.journal.state(g.journal_key(2)));
        }
        run.deliver();
    }

    run.attest();
    run.generate();
    g.sent[6] = run.outgoing;
    g.session_id[6] = run.sessions[0].current_session_id();
    run.deliver();

    for (auto& s : run.sessions) {
        check(s.state() == FoundingState::Complete, "founding incomplete");
        g.outputs.push_back(must(std::move(s).finalize()));
    }
    for (auto& out : g.outputs) {
        g.stored.push_back(must(out.take_pending_certified_state()).into_storage_payload());
        must_ok(out.confirm_installed());
    }
}

}  // namespace detail

// The group, founded on first use.
inline FoundedGroup& founded_group() {
    static FoundedGroup g;
    static const bool founded = (detail::found(g), true);
    (void)founded;
    return g;
}

}  // namespace pelu_sessions::test::founding
