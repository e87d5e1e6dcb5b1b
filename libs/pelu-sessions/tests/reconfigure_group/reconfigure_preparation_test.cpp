// The preparation session of a reconfiguration on a group that the key
// generation made (ranked 2-of-3, ranks 0, 0, 1 in key order) whose members
// 0 and 2 refreshed their shares: what its constructor refuses and in which
// order, the wallet epoch of the child's rank-zero member, and its state
// machine through both rounds.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "pelu_sessions/sessions/reconfigure_group/preparation.hpp"
#include "pelu_sessions/wallet_seed_payload.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/wallet_chain_code.hpp"
#include "preparation_fixture.hpp"

namespace pelu_sessions::sessions::reconfigure_group {
// Lends the session's wallet_epoch_ without copying it, so the result may be used only while the
// session lives. A test that needs the epoch after finalize() has to take its own copy first.
struct ReconfigureGroupPreparationSessionTestAccess {
    static const std::optional<PreparedWalletEpoch>& wallet_epoch(
        const ReconfigureGroupPreparationSession& s) {
        return s.wallet_epoch_;
    }
};
}  // namespace pelu_sessions::sessions::reconfigure_group

namespace pelu_sessions::test::prep {
namespace {

using namespace sessions::reconfigure_group;
namespace wcc = pelu_types::wallet_chain_code;
using pelu_types::types::keyshare::hex_prefix;

// Turns a member of the generated group into the fixture's Member form, which the roster builders
// take. An index past the roster throws.
Member member(std::size_t i) {
    return share::member_of(group().members.at(i));
}
// Kept in a static so that each roster which adds a new member adds the same one.
const Member& newcomer() {
    static const auto m = members(1, 3301);
    return m.front();
}
// A fixed label's hash serves as the parent state id. The session takes the id from its inputs, so
// no parent state is built, but the inputs, the newcomer's enrolment and the expected wallet
// values must all use this one.
cs::StateId parent_id() {
    return cs::StateId(crypto::sha256("reconfiguration parent"));
}

// Members 0 (rank 0) and 2 (rank 1) refreshed their shares at epoch 4.
struct Refreshed {
    // contributors and shares run in parallel: index 0 is member 0 and index 1 is member 2. An
    // index into them is therefore not a member number.
    std::vector<Device> contributors;
    std::vector<KeyShare> shares;  // at epoch 5
    std::vector<sessions::RankedKey> parent_roster;
};
// The refresh ceremony runs on the first call and its result is kept, so all sessions of a test
// start from the same refreshed shares.
const Refreshed& refreshed() {
    static const Refreshed r = [] {
        Refreshed r;
        const auto& g = group();
        for (std::size_t i : {0, 2})
            r.contributors.push_back({g.members[i].key, g.members[i].auth_key});
        const auto s0 = reconfigure::share_of(g, 0);
        const auto s2 = reconfigure::share_of(g, 2);
        r.shares = refresh(r.contributors, {&s0, &s2}, crypto::sha256("refresh ceremony"));
        // The parent roster is read from a share as it was before the refresh. The refreshed
        // shares list only the two contributors, so member 1 would be lacking if it were read from
        // them.
        for (const auto& e : s0.ranked_roster())
            r.parent_roster.emplace_back(e.auth_key, e.rank.value);
        return r;
    }();
    return r;
}

// Everything but the children is the same on each call. Sessions built from equal rosters thus
// agree on the ceremony and can check each other's messages.
PreparationInputs inputs(std::vector<cs::ChildParticipant> children) {
    PreparationInputs in;
    in.parent_state_id = parent_id();
    in.ranked_roster = refreshed().parent_roster;
    // The fingerprints are taken before the next line moves the children away; the other way round
    // they would be computed from an emptied vector.
    in.fingerprints = fingerprints_of(children);
    in.children = std::move(children);
    in.ceremony = crypto::sha256("preparation ceremony");
    return in;
}

// The three members at their parent ranks and a new rank-0 member.
std::vector<cs::ChildParticipant> grown_roster() {
    // Members 0 and 1 and the newcomer hold rank 0 and member 2 holds rank 1, so this roster
    // cannot be a wallet child, which allows a single rank-zero member. Only the newcomer is given
    // the parent id, because it is enrolled under that parent.
    return {capsule_member(member(0), 0, 0), capsule_member(member(1), 1, 0),
            capsule_member(member(2), 2, 1), capsule_member(newcomer(), 3, 0, parent_id())};
}
// Member 1 leaves: the contributors alone, one of rank 0 and one of rank 1.
std::vector<cs::ChildParticipant> contributor_roster() {
    // One member of rank 0 and one of rank 1 meet the wallet rule, so the wallet tests use this
    // roster. The recovery key indices 0 and 2 are the ones with which payloads are opened later.
    return {capsule_member(member(0), 0, 0), capsule_member(member(2), 2, 1)};
}

// The same number gives the same seed each time, so a test can rebuild a seed to compare with
// instead of keeping it.
wcc::WalletSeed seed(int i) {
    return must(wcc::WalletSeed::create(crypto::sha256("wallet seed " + std::to_string(i))));
}
// The two arguments are independent, so that contradictory inputs can be made as well, such as
// seeds without a wallet parent.
rg::ReconfigurationWalletInput wallet(bool wallet_parent, std::size_t seeds) {
    rg::ReconfigurationWalletInput in;
    in.wallet_parent = wallet_parent;
    // With no seeds the list stays unset, which is how a contributor without seed material looks;
    // it is not an empty list.
    if (seeds > 0) {
        std::vector<wcc::WalletSeed> list;
        // Numbered from 1, oldest first: for three seeds the list is seed(1), seed(2), seed(3),
        // and seed(3) is the newest.
        for (std::size_t i = 1; i <= seeds; ++i) list.push_back(seed(static_cast<int>(i)));
        in.wallet_seed_list = must(wcc::WalletSeedList::create(std::move(list)));
    }
    return in;
}


// ---- construction -------------------------------------------------------------------

TEST(ReconfigurePreparation, ConstructionRefusesInOrder) {
    const auto& r = refreshed();
    const std::string own = hex_prefix(r.contributors[0].auth_key);
    const std::string rank_one = hex_prefix(r.contributors[1].auth_key);
    const auto split = std::string(cs::kSplitPartialRecoveryKeyType);
    const auto self_held = std::string(cs::kSelfHeldRecoveryKeyType);
    const auto& m0 = member(0).auth_key;
    const auto& m2 = member(2).auth_key;
    // The three members agree on the split-partial type and just one has rank 0. Neither the
    // mixed-type check nor the rank-zero check can refuse this roster, which leaves the wallet's
    // need for a sealed carrier as the reason.
    const auto split_roster =
        std::vector{own_key_member(m0, 0, split), own_key_member(m2, 1, split),
                    split_partial_new_member(newcomer(), 3, 1, parent_id())};
    // A share that was never refreshed still lists every parent member.
    const auto unrefreshed = reconfigure::share_of(group(), 0, 5);

    // The share decides whose session is constructed: shares[0] is the rank-0 contributor's and
    // shares[1] the rank-1 contributor's. seeds and wallet_parent are handed to wallet().
    struct Case {
        std::string name;
        std::vector<cs::ChildParticipant> children;
        const KeyShare* share;
        std::size_t seeds = 0;
        bool wallet_parent = false;
        std::string error;
    };
    // The cases follow the order of the checks: signer sets, one package construction, a
    // construction usable after founding, the number of contributors, then the wallet rules. The
    // wallet cases with contributor_roster() differ only in share, seeds and wallet_parent, so the
    // roster plays no part in their refusals.
    const std::vector<Case> cases = {
        // The roster check runs first: no roster has no signer set.
        {"empty roster",
         {},
         &r.shares[0],
         0,
         false,
         validation("child_participants", "child topology has no Birkhoff-admissible signer set",
                    "at least one accepted signer set", "none")},
        {"mixed recovery key types",
         {capsule_member(member(0), 0, 0), own_key_member(m2, 1, split)},
         &r.shares[0],
         0,
         false,
         validation("child_participants",
                    "all child participants must agree on one package construction",
                    std::string(cs::kVeCapsuleRecoveryKeyType), split, rank_one)},
        {"self-held types",
         {own_key_member(m0, 0, self_held), own_key_member(m2, 1, self_held)},
         &r.shares[0],
         0,
         false,
         validation("package_construction_id",
                    "none-all-live-v1 is supported only by the founding session",
                    "a post-founding reconfiguration construction", "none-all-live-v1")},
        {"share lists threshold + 1 keys", grown_roster(), &unrefreshed, 0, false,
         validation("contributor_set",
                    "reconfiguration preparation requires exactly threshold-many contributors", "2",
                    "3", own)},
        {"wallet transition under split-partial", split_roster, &r.shares[0], 1, true,
         validation("package_construction_id",
                    "wallet reconfiguration requires a sealed ve-capsule package carrier",
                    "ve-capsule-secp256k1-v1", "split-partial-secp256k1-v1", own)},
        {"wallet child with two rank-0 members", grown_roster(), &r.shares[0], 1, true,
         failed("wallet child roster must contain exactly one rank-zero participant")},
        {"rank-zero member without seeds", contributor_roster(), &r.shares[0], 0, true,
         failed("rank-zero participant is missing wallet seed material")},
        {"seeds for a rank-1 member", contributor_roster(), &r.shares[1], 1, true,
         failed("rank-one-or-higher participant received wallet seed material")},
        {"seeds in a non-wallet transition", contributor_roster(), &r.shares[0], 1, false,
         failed("unexpected wallet seed material for a non-wallet transition")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The inputs are built anew for each case, with fingerprints that fit its roster, so that
        // a mismatch between the two is not what gets refused.
        const auto in = inputs(c.children);
        EXPECT_EQ(error_of(prepare(in, *c.share, wallet(c.wallet_parent, c.seeds))), c.error);
    }

    // The construction of an empty roster is refused on its own terms too.
    EXPECT_EQ(error_of(package_construction_for_child({})),
              validation("child_participants", "child_participants must not be empty",
                         ">= 1 child participant", "0"));
}

TEST(ReconfigurePreparation, MembersMustBeWhatTheirKeysMake) {
    // The plain field form can be altered one field at a time. The untouched copy must pass first,
    // which shows that the later refusals come from the altered field.
    const auto canonical = capsule_member(member(0), 0, 0).to_repr();
    EXPECT_TRUE(detail::validate_child_participant_is_canonical(canonical));
    // Both alterations give this same text. It names the auth key of the participant but not the
    // field that drifted.
    const std::string drift =
        validation("child_participants",
                   "child participant CBOR is not canonical for its auth and recovery key",
                   "canonical ChildParticipant::new output",
                   "deserialized participant fields drift from canonical values",
                   hex_prefix(member(0).auth_key));
    auto other_identity = canonical;
    // A well-formed identity, but derived from member 1's key while the auth key is still member
    // 0's.
    other_identity.logical_identity_id = cs::LogicalIdentityId::derive(member(1).auth_key).bytes();
    EXPECT_EQ(error_of(detail::validate_child_participant_is_canonical(other_identity)), drift);
    auto other_fingerprint = canonical;
    // Flipping a bit changes the byte whatever its value; writing a constant there might leave the
    // fingerprint as it was.
    other_fingerprint.recovery_key_fingerprint[0] ^= 1;
    EXPECT_EQ(error_of(detail::validate_child_participant_is_canonical(other_fingerprint)), drift);
}

TEST(ReconfigurePreparation, ConstructionQueuesTheNonceAndTheDeltasUnderARosterBoundNonce) {
    const auto& r = refreshed();
    const auto in = inputs(grown_roster());
    auto first = must(prepare(in, r.shares[0]));
    auto second = must(prepare(in, r.shares[1]));
    EXPECT_EQ(first.state(), ReconfigureGroupState::Ready);
    EXPECT_EQ(first.round(), 1);
    // The contributors are the keys that the refreshed share lists, in the same order.
    EXPECT_EQ(first.contributor_auth_keys(), r.shares[0].auth_keys);
    // Both contributors check each other's round-1 tags under one nonce,
    // which a different child roster changes.
    EXPECT_EQ(first.current_nonce(), second.current_nonce());
    EXPECT_NE(must(prepare(inputs(contributor_roster()), r.shares[0])).current_nonce(),
              first.current_nonce());

    const auto out = must(first.generate_messages());
    // The size is asserted, not merely expected, because the lines below index both messages: the
    // nonce for everybody first, then the deltas for the one other contributor.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].round, 1);
    EXPECT_EQ(out[0].sender, r.contributors[0].auth_key);
    EXPECT_FALSE(out[0].recipient);
    EXPECT_EQ(out[0].data.size(), 32u);
    EXPECT_EQ(out[1].recipient, r.contributors[1].auth_key);
    // One entry for each of the four members of the grown roster, the newcomer and the absent
    // member 1 included.
    EXPECT_EQ(must(read_preparation_delta_batch(out[1].data)).entries.size(), 4u);
    // Generating is what moves the session from Ready to waiting. A session that has not generated
    // its own messages is not yet in the state that takes a batch.
    EXPECT_EQ(first.state(), ReconfigureGroupState::WaitingForMessages);
}

TEST(ReconfigurePreparation, RankZeroMemberSealsTheChildsWalletEpochFromTheNewestSeed) {
    const auto& r = refreshed();
    const auto in = inputs(contributor_roster());
    // The session needs a name of its own, since the epoch below is a reference into it.
    const auto session = must(prepare(in, r.shares[0], wallet(true, 3)));
    const auto& epoch = ReconfigureGroupPreparationSessionTestAccess::wallet_epoch(session);
    ASSERT_TRUE(epoch);

    const auto newest = seed(3);
    // The expected code is computed from seed(3) and the parent id. Had the session used the
    // oldest seed of its list, this comparison and the seed commitment's would both fail.
    const auto chain_code = wcc::wallet_chain_code_v1(newest, parent_id().bytes());
    EXPECT_TRUE(epoch->wallet_chain_code.equals(chain_code.view()));
    EXPECT_EQ(epoch->material.wallet_seed_commitment(), must(wcc::wallet_seed_commitment(newest)));
    // The commitment binds the code to epoch 5, the epoch of the refreshed shares and of the
    // child, as well as to the parent id.
    EXPECT_EQ(epoch->material.wallet_cc_commitment(),
              wcc::wallet_cc_commitment_v1(5, parent_id().bytes(), chain_code.array()));
    // The whole list, oldest first, is sealed to the rank-zero member alone.
    const auto opened = must(wallet_seed_payload::open_wallet_seed_payload(
        share::recovery_secret(0), parent_id().bytes(),
        cs::LogicalIdentityId::derive(member(0).auth_key).bytes(),
        epoch->material.sealed_seed_payload()));
    ASSERT_EQ(opened.seeds().size(), 3u);
    // Position 0 holds seed(1), so the sealed list keeps its order and the newest seed stays last.
    EXPECT_TRUE(opened.seeds()[0].bytes().equals(seed(1).bytes().view()));
    // Member 2 tries with its own recovery secret and its own identity, a pair that fits together.
    // It fails because the payload was sealed to member 0.
    EXPECT_FALSE(wallet_seed_payload::open_wallet_seed_payload(
        share::recovery_secret(2), parent_id().bytes(),
        cs::LogicalIdentityId::derive(member(2).auth_key).bytes(),
        epoch->material.sealed_seed_payload()));
}

// ---- the state machine ----------------------------------------------------------------

// Member 1 leaves a group with a wallet: contributor a (member 0, rank 0)
// holds the seeds and b (member 2, rank 1) does not. A third session of b's
// device on the same inputs, the spare, takes a's messages too and is where
// the refused batches go, so that a and b can finish; a spare of a's device
// takes b's messages and a wallet announcement b may not make.
TEST(ReconfigurePreparation, BatchChecksLeaveTheSessionAsItWasAndRoundErrorsAreFinal) {
    const auto& r = refreshed();
    const auto in = inputs(contributor_roster());
    Exchange<ReconfigureGroupPreparationSession> run;
    run.protocol = sessions::protocol_byte::kReconfigure;
    run.devices = r.contributors;
    run.sessions.push_back(must(prepare(in, r.shares[0], wallet(true, 3))));
    run.sessions.push_back(must(prepare(in, r.shares[1], wallet(true, 0))));
    // These references point into run.sessions, so no session may be added there afterwards:
    // growth could move the elements. The spares are kept as separate variables.
    auto& a = run.sessions[0];
    auto& b = run.sessions[1];
    auto spare = must(prepare(in, r.shares[1], wallet(true, 0)));
    auto spare_a = must(prepare(in, r.shares[0], wallet(true, 3)));
    // A copy that does not depend on the session: a is consumed by finalize() below, while its
    // epoch is still compared with the child, the packages and the shares after that. The chain
    // code is copied by an explicit clone().
    const PreparedWalletEpoch epoch{
        ReconfigureGroupPreparationSessionTestAccess::wallet_epoch(a)->material,
        ReconfigureGroupPreparationSessionTestAccess::wallet_epoch(a)->wallet_chain_code.clone()};
    // A contributor's message as a spare must see it: tagged under its nonce.
    const auto retag = [&](const ReconfigureGroupPreparationSession& receiver, std::size_t sender,
                           ProtocolMessage m) {
        // The signed bytes cover the protocol, the receiver's current nonce and the message.
        // Whatever a test changes in a message must therefore be changed before it is retagged, or
        // the tag would be refused before the check under test is reached.
        const auto canonical = sessions::auth::canonicalize(sessions::protocol_byte::kReconfigure,
                                                            receiver.current_nonce(), m);
        m.auth_tag = pelu_types::p256_ecdsa::sign_low_s_der(*r.contributors[sender].key, canonical);
        return m;
    };
    const auto for_spare = [&](ProtocolMessage m) { return retag(spare, 0, std::move(m)); };

    run.generate();
    // The spares must generate too, only to reach the waiting state; what they send is dropped,
    // since a and b exchange messages with each other.
    must(spare.generate_messages());
    must(spare_a.generate_messages());
    const auto round1 = run.batch_for(1);
    ASSERT_EQ(round1.size(), 2u);  // a's nonce broadcast and its deltas for b

    // A message of the next round.
    auto early = round1;
    // Only the round is changed, and the tag is made again after that, so the round is the one
    // thing wrong with the message.
    early[1].round = 2;
    early[1] = for_spare(early[1]);
    EXPECT_EQ(error_of(spare.process_messages(early)),
              validation("round", "message round 2 does not match session round 1", "1", "2"));
    // A refused batch leaves state and round untouched, so the caller may try again with a correct
    // one.
    EXPECT_EQ(spare.state(), ReconfigureGroupState::WaitingForMessages);
    EXPECT_EQ(spare.round(), 1);

    // One message twice, both tags valid.
    auto repeated = round1;
    // The copy is appended unchanged and its tag stays valid, so the refusal rests on the
    // repetition alone.
    repeated.push_back(round1[0]);
    EXPECT_EQ(error_of(spare.process_messages(repeated)),
              "security violation (duplicate_message): duplicate message received [sender " +
                  tag(r.contributors[0].auth_key) + "] [round 1]");
    EXPECT_EQ(spare.state(), ReconfigureGroupState::WaitingForMessages);

    // The right batch still goes through, and round 2 runs under the nonce
    // both contributions made.
    const auto round1_nonce = a.current_nonce();
    // The same spare has refused two batches that held these very messages. That it now accepts
    // them shows nothing from those attempts was kept, or they would count as duplicates.
    ASSERT_TRUE(spare.process_messages(round1));
    // Given b's messages while they are still those of round 1, before deliver() takes a and b to
    // the next round.
    ASSERT_TRUE(spare_a.process_messages(run.batch_for(0)));
    EXPECT_EQ(spare.state(), ReconfigureGroupState::Ready);
    EXPECT_EQ(spare.round(), 2);
    run.deliver();
    EXPECT_NE(a.current_nonce(), round1_nonce);
    EXPECT_EQ(a.current_nonce(), b.current_nonce());

    run.generate();
    must(spare.generate_messages());
    ASSERT_EQ(run.outgoing[0].size(), 1u);
    EXPECT_FALSE(run.outgoing[0][0].recipient);
    // a's fragment batch sent to the spare alone: the spare fails for good.
    auto directed = run.outgoing[0][0];
    // The message is addressed to the spare's own device and keeps its data, so neither a wrong
    // recipient nor bad contents explains the refusal: in round 2 a directed message is itself the
    // offence.
    directed.recipient = r.contributors[1].auth_key;
    EXPECT_EQ(error_of(spare.process_messages(std::vector{for_spare(directed)})),
              "security violation (malicious_party): ReconfigureGroup round 2 expects broadcast "
              "messages only [sender " +
                  tag(r.contributors[0].auth_key) + "] [round 2]");
    // Unlike the two refusals in round 1, this one ends the session. The proper broadcast that
    // follows is turned away because of the state, and finalize() gives no result either.
    EXPECT_EQ(spare.state(), ReconfigureGroupState::Failed);
    EXPECT_EQ(error_of(spare.process_messages(std::vector{for_spare(run.outgoing[0][0])})),
              "invalid state: expected WaitingForMessages, got Failed [operation "
              "reconfigure_group]");
    EXPECT_EQ(error_of(std::move(spare).finalize()),
              "invalid state: expected Complete, got Failed [operation reconfigure_group]");

    // b's fragment batch announcing wallet material: only the child's
    // rank-zero member (a) may.
    must(spare_a.generate_messages());
    auto announcing = must(read_preparation_fragment_batch(run.outgoing[1][0].data));
    // The material is a's genuine epoch, so nothing is wrong with it except who announces it: b
    // has rank 1.
    announcing.wallet_material = WalletEpochMaterialWire::from_material(epoch.material);
    auto b_announces = run.outgoing[1][0];
    // The batch is encoded again before the retag below, so that the tag covers the data with the
    // wallet material in it.
    b_announces.data = must(pelu_types::cbor::cbor_to_vec(announcing));
    EXPECT_EQ(error_of(spare_a.process_messages(std::vector{retag(spare_a, 1, b_announces)})),
              failed("only the rank-zero participant may announce wallet material"));

    // a and b complete.
    run.deliver();
    for (auto* s : {&a, &b}) {
        EXPECT_EQ(s->round(), 3);
        // After the second round there is nothing left to send, but the call is still needed: it
        // moves the session from Ready to Complete, the state that finalize() asks for.
        EXPECT_TRUE(must(s->generate_messages()).empty());
        EXPECT_EQ(s->state(), ReconfigureGroupState::Complete);
        EXPECT_EQ(error_of(s->generate_messages()),
                  "invalid state: expected Ready, got Complete [operation reconfigure_group]");
        // Calling once too often is an error without consequences: the session stays Complete and
        // can still be finalized.
        EXPECT_EQ(s->state(), ReconfigureGroupState::Complete);
    }
    // finalize() consumes the session, so a and b must not be used from here on.
    const auto from_a = must(std::move(a).finalize());
    const auto from_b = must(std::move(b).finalize());
    const auto& child = from_a.child_public_state();
    // Each contributor assembles the child by itself. The results must be equal, since both will
    // attest the same statement hash.
    EXPECT_EQ(from_b.child_public_state(), child);
    EXPECT_EQ(from_b.forward_share_packages(), from_a.forward_share_packages());
    EXPECT_EQ(must(from_a.statement_hash()), must(from_b.statement_hash()));
    EXPECT_EQ(child.group_epoch(), 5u);
    // Member 1 is in the parent roster but not among the children, so its identity, and no other,
    // is recorded as retired.
    EXPECT_EQ(child.retired_logical_ids(),
              std::vector{cs::LogicalIdentityId::derive(member(1).auth_key)});
    std::vector<AuthKey> attesters{r.contributors[0].auth_key, r.contributors[1].auth_key};
    std::sort(attesters.begin(), attesters.end());
    EXPECT_EQ(from_a.attester_auth_keys(), attesters);

    // The wallet: the child commits a's epoch, whose sealed seed list rides
    // in the rank-zero member's package only; a's share carries the chain
    // code, b's none.
    EXPECT_EQ(child.wallet_cc_commitment(), epoch.material.wallet_cc_commitment());
    EXPECT_EQ(child.wallet_seed_commitment(), epoch.material.wallet_seed_commitment());
    ASSERT_EQ(from_a.forward_share_packages().size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& package = from_a.forward_share_packages()[i];
        EXPECT_EQ(package.target_identity_id(), child.package_entries()[i].logical_identity_id());
        EXPECT_EQ(package.to_state_id(), must(child.state_id()));
        // The rank-zero package is recognised by its identity, because the packages follow the
        // manifest's order and its index is not known beforehand.
        const bool rank_zero =
            package.target_identity_id() == cs::LogicalIdentityId::derive(member(0).auth_key);
        // For the other member the payload must be empty, not just different, so no part of the
        // seed list travels in its package.
        EXPECT_EQ(package.auxiliary_sealed_payload(),
                  rank_zero ? epoch.material.sealed_seed_payload() : crypto::Bytes{});
    }
    const auto share_a = must(KeyShare::from_bytes(from_a.local_pending_share()->bytes()));
    const auto share_b = must(KeyShare::from_bytes(from_b.local_pending_share()->bytes()));
    EXPECT_EQ(share_a.own_auth_key, r.contributors[0].auth_key);
    // Asserted before the next line dereferences it.
    ASSERT_TRUE(share_a.wallet_chain_code);
    EXPECT_TRUE(share_a.wallet_chain_code->equals(epoch.wallet_chain_code.view()));
    EXPECT_FALSE(share_b.wallet_chain_code);
    // What a stored state's share is held to: the code opens C_w(e).
    for (const auto* share : {&share_a, &share_b})
        EXPECT_TRUE(pelu_types::types::stored_certified_state::
                        validate_stored_key_share_matches_child_public_state(*share, child));
}

}  // namespace
}  // namespace pelu_sessions::test::prep
