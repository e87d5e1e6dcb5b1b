// The share construction's deltas and sigmas, the checks of round-one
// batches, the assembly of fragments per child member and the child's
// verifying shares.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "pelu_dkg/identifier.hpp"
#include "pelu_sessions/sessions/reconfigure_group/records.hpp"
#include "pelu_sessions/sessions/reconfigure_group/share_construction.hpp"
#include "pelu_types/cbor.hpp"
#include "reconfigure_fixture.hpp"
#include "share_construction_fixture.hpp"

namespace pelu_sessions::test::share {
namespace {

using namespace sessions::reconfigure_group;
using crypto::secp256k1::Scalar;
using pelu_types::message::ProtocolMessage;
using reconfigure::fields_of;

// The secret share inside a stored key share, reached through the same validation that yields its
// key package. Tests use it as the reference value for what the helpers reconstruct.
Scalar signing_share_of(const pelu_types::types::keyshare::KeyShare& share) {
    return must(protocol::frost::validate_frost_payload(share)).key_package.signing_share();
}

// Each helper's sigmas for every child member add up to that member's share:
// a contributor keeps its own share, the others get the share the parent's
// polynomial gives them (a derivative share at rank 1). The child's verifying
// shares are the public side of the same sums.
TEST(ShareConstruction, EveryHelpersSigmasAddUpToEachChildMembersShare) {
    // The helpers are indexes into the group's members, while ranks has one entry per child
    // member. The second case needs a rank-1 helper, since its share is a derivative and not a
    // point on the polynomial.
    struct Case {
        std::string name;
        const Group& group;
        std::vector<std::size_t> helpers;
        std::vector<std::uint8_t> ranks;
    };
    const Case cases[] = {
        {"flat 2-of-3, member 2 not a helper", signing::flat_2_of_3(), {0, 1}, {0, 0, 0}},
        {"ranked 2-of-3, the rank-1 member helps", signing::ranked_2_of_3(), {0, 2}, {0, 0, 1}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto c = make_construction(tc.group, tc.helpers, tc.ranks);
        // A fixed seed makes the random split into deltas repeat from run to run, so a failure can
        // be reproduced.
        crypto::DeterministicRandom rng(301);
        const auto round1 = run_round1(c, rng);

        // One running sum per child member, in the order of c.children. It has to start at zero,
        // as every helper's sigma is added to it.
        std::vector<Scalar> sums(c.children.size());
        for (const auto& helper : c.contributors) {
            const auto& context = c.context_of(helper);
            // Each helper reads its own inbox, which holds what the other helpers sent. Its own
            // deltas never travel and come from self_deltas below.
            auto batches = read_round1_delta_batches(helper, context, round1.inbox(helper));
            ASSERT_TRUE(batches) << batches.error().to_string();
            for (std::size_t i = 0; i < c.children.size(); ++i) {
                // A sigma joins the delta a helper kept with those it received for the same child.
                // With two helpers, helper 0 covers its own and the one from helper 1, and helper
                // 1 the mirrored pair, so the two sigmas together take in all four deltas once.
                auto sigma = round2_child_sigma(round1.by_helper.at(helper).self_deltas, *batches,
                                                c.children[i]);
                ASSERT_TRUE(sigma) << sigma.error().to_string();
                sums[i] += *sigma;
            }
        }
        const auto& shares = c.contexts.front().child_verifying_shares;
        ASSERT_EQ(shares.size(), c.children.size());
        for (std::size_t i = 0; i < c.children.size(); ++i) {
            // Relies on children and group.shares having the same order. It also covers the member
            // that didn't help, whose share comes out of the others' deltas.
            EXPECT_EQ(sums[i], signing_share_of(tc.group.shares[i])) << "member " << i;
            // The verifying shares are keyed by FROST identifier, which is derived from the auth
            // key, so a position in the roster can't be used to look them up.
            const auto id = must(pelu_dkg::auth_key_to_identifier(c.children[i].auth_key()));
            // Multiplying the secret sum by the generator must give the verifying share, which the
            // context computed from public data without seeing the sum.
            EXPECT_EQ(crypto::secp256k1::mul_base(sums[i]), shares.at(id)) << "member " << i;
        }
        // Both helpers derive the same child.
        EXPECT_EQ(c.contexts[0].child_public_key_package, c.contexts[1].child_public_key_package);
    }
}

// Uses the middle of three helpers, so that the recipients lie on both sides of the sender and
// skipping oneself is tested inside the list and not at its edge.
TEST(ShareConstruction, RoundOneSendsEachOtherHelperOneSortedBatch) {
    const auto c = make_construction(signing::flat_3_of_3(), {0, 1, 2}, {0, 0, 0});
    const auto& own = c.contributors[1];
    auto out = build_round1_delta_messages(own, c.context_of(own));
    ASSERT_TRUE(out) << out.error().to_string();
    // Two messages for the two other helpers, while the sender's own deltas, one for each of the
    // three children, are handed back separately and must be kept for round two.
    ASSERT_EQ(out->messages.size(), 2u);
    EXPECT_EQ(out->self_deltas.size(), 3u);
    const AuthKey others[] = {c.contributors[0], c.contributors[2]};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& m = out->messages[i];
        EXPECT_EQ(m.round, 1);
        EXPECT_EQ(m.sender, own);
        EXPECT_EQ(m.recipient, others[i]);
        // The builder leaves the tag empty, so authentication has to be added by whoever sends the
        // message.
        EXPECT_FALSE(m.auth_tag);
        auto batch = must(read_preparation_delta_batch(m.data));
        ASSERT_EQ(batch.entries.size(), 3u);
        // Strictly less, so this proves both the order by identity and that no identity occurs
        // twice.
        for (std::size_t j = 1; j < 3; ++j)
            EXPECT_LT(batch.entries[j - 1].logical_identity_id,
                      batch.entries[j].logical_identity_id);
    }

    // Member 2 belongs to the group but is not among helpers 0 and 1. Being a member is not enough
    // to take part in round one.
    const auto outsider = make_construction(signing::flat_2_of_3(), {0, 1}, {0, 0, 0});
    const auto& stranger = outsider.members[2].auth_key;
    EXPECT_EQ(error_of(build_round1_delta_messages(stranger, outsider.contexts[0])),
              "reconfigure_group failed: own auth key missing from the contributor set");
}

TEST(ShareConstruction, TargetRowCoefficientNeedsAuthorizedHelpersAndAnIndexAmongThem) {
    const auto c = make_construction(signing::flat_2_of_3(), {0, 1}, {0, 0, 0});
    using pelu_math::birkhoff::BirkhoffParameter;
    const auto x = [](std::uint64_t v) { return Scalar::from_u64(v); };
    // Two first derivatives cannot give a value.
    const BirkhoffParameter derivatives[] = {*BirkhoffParameter::try_create(x(3), 1),
                                             *BirkhoffParameter::try_create(x(5), 1)};
    EXPECT_EQ(error_of(own_target_row_coefficient(derivatives, 0, c.children[0])),
              "reconfigure_group failed: contributor set is not Birkhoff-authorized for "
              "redistribution");
    // The same positions at rank 0 give the rows (1, 3) and (1, 5) with determinant 2, so the set
    // can be solved.
    const BirkhoffParameter values[] = {*BirkhoffParameter::try_create(x(3), 0),
                                        *BirkhoffParameter::try_create(x(5), 0)};
    EXPECT_TRUE(own_target_row_coefficient(values, 1, c.children[0]));
    // Two helpers have the indexes 0 and 1. Index 2 is one past the end and must come back as an
    // error, not as a read outside the coefficients.
    EXPECT_EQ(error_of(own_target_row_coefficient(values, 2, c.children[0])),
              "reconfigure_group failed: target-row coefficient missing for own helper index");
}

// Helper 1's batch for helper 0, changed one way at a time.
TEST(ShareConstruction, RoundOneBatchesAreCheckedBeforeAnyDeltaIsUsed) {
    const auto c = make_construction(signing::flat_2_of_3(), {0, 1}, {0, 0, 0});
    crypto::DeterministicRandom rng(302);
    const auto round1 = run_round1(c, rng);
    const auto& me = c.contributors[0];
    const auto& other = c.contributors[1];
    const auto& stranger = c.members[2].auth_key;
    // With two helpers the inbox holds exactly one message, the one from the other helper. All the
    // cases below are derived from it.
    const ProtocolMessage good = round1.inbox(me).at(0);
    // Decodes the good batch, lets the case change it and encodes it again. Sender, recipient and
    // round stay valid, so the refusal must come from the contents.
    const auto rewrite = [&](const std::function<void(ReconfigurePreparationDeltaBatch&)>& f) {
        auto batch = must(read_preparation_delta_batch(good.data));
        f(batch);
        auto m = good;
        m.data = must(pelu_types::cbor::cbor_to_vec(batch));
        return m;
    };
    const std::string sender = cs::hex_prefix(other);
    const auto unknown = cs::LogicalIdentityId(crypto::sha256("not a child"));

    struct Case {
        std::string name;
        std::vector<ProtocolMessage> batch;
        std::string error;
    };
    // These copies change the envelope or replace the payload outright and leave the rest as it
    // was.
    auto to_stranger = good;
    to_stranger.recipient = stranger;
    auto broadcast = good;
    broadcast.recipient.reset();
    auto from_stranger = good;
    from_stranger.sender = stranger;
    auto garbage = good;
    garbage.data = {0x01};
    // The edits of entries[1] keep the count at three, so they pass the count check and reach the
    // check by identity. Sending the good message twice leaves the set of senders correct, which
    // is why duplicates need an error of their own. An undecodable payload must return the
    // reader's error unchanged.
    const Case cases[] = {
        {"nothing", {}, "security violation (authentication): delta sender set mismatch [round 1]"},
        {"a stranger too",
         {good, from_stranger},
         "security violation (authentication): delta sender set mismatch [round 1]"},
        {"to another helper",
         {to_stranger},
         "reconfigure_group failed: delta round must route messages only to the intended helper"},
        {"broadcast",
         {broadcast},
         "reconfigure_group failed: delta round must route messages only to the intended helper"},
        {"twice", {good, good}, "reconfigure_group failed: duplicate delta batch sender for round"},
        {"not a batch", {garbage}, error_of(read_preparation_delta_batch(garbage.data))},
        {"one entry short",
         {rewrite([](auto& b) { b.entries.pop_back(); })},
         "validation error (child_participants): delta batch must contain exactly one entry per "
         "child identity (expected 3, got 2) [party " +
             sender + "]"},
        {"unknown identity",
         {rewrite([&](auto& b) { b.entries[1].logical_identity_id = unknown; })},
         "validation error (child_participants): delta batch contains an unknown child identity "
         "[party " +
             sender + "]"},
        {"identity twice",
         {rewrite(
             [](auto& b) { b.entries[1].logical_identity_id = b.entries[0].logical_identity_id; })},
         "validation error (child_participants): delta batch duplicated a child identity "
         "(expected unique child identity entries, got duplicate child identity) [party " +
             sender + "]"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(error_of(read_round1_delta_batches(me, c.context_of(me), tc.batch)), tc.error);
    }
    // The rendered text for an unknown identity leaves out the offending value, so the table above
    // can't check it. The error's got field is read here instead.
    auto unknown_case = read_round1_delta_batches(
        me, c.context_of(me),
        std::vector{rewrite([&](auto& b) { b.entries[1].logical_identity_id = unknown; })});
    EXPECT_EQ(fields_of(unknown_case).got, unknown.debug_string());
}

TEST(ShareConstruction, SigmaNeedsTheOwnDeltaEveryBatchsDeltaAndValidDeltas) {
    const auto c = make_construction(signing::flat_2_of_3(), {0, 1}, {0, 0, 0});
    crypto::DeterministicRandom rng(303);
    const auto round1 = run_round1(c, rng);
    const auto& me = c.contributors[0];
    // A reference into round1, which must outlive it.
    const auto& self = round1.by_helper.at(me).self_deltas;
    const auto batches = must(read_round1_delta_batches(me, c.context_of(me), round1.inbox(me)));
    const auto& child = c.children[1];
    const auto id = child.logical_identity_id();

    // With no own deltas at all, the function must refuse and not return a sum over the received
    // batches alone, which would be a wrong sigma.
    EXPECT_EQ(error_of(round2_child_sigma({}, batches, child)),
              "reconfigure_group failed: missing own delta for child identity");

    // A fresh read gives this case a batch list of its own to damage, and the intact one stays as
    // it is.
    auto uncovered = must(read_round1_delta_batches(me, c.context_of(me), round1.inbox(me)));
    uncovered[0].deltas.erase(id);
    EXPECT_EQ(error_of(round2_child_sigma(self, uncovered, child)),
              "reconfigure_group failed: delta batch did not cover every child identity");

    auto invalid = must(read_round1_delta_batches(me, c.context_of(me), round1.inbox(me)));
    // Thirty-two bytes of 0xff are above the order of the secp256k1 group and so are not a valid
    // scalar. The value must be refused, not reduced to some other delta.
    crypto::ByteArray<32> above_order{};
    above_order.fill(0xff);
    invalid[0].deltas.at(id) = crypto::SecretBytes(above_order);
    const std::string sender = cs::hex_prefix(c.contributors[1]);
    // The whole context is compared. It names the helper whose batch held the bad delta, so the
    // fault can be traced to its sender.
    EXPECT_EQ(fields_of(round2_child_sigma(self, invalid, child)),
              (pelu_types::error::ValidationContext{"delta", "invalid delta from " + sender, sender,
                                                    "valid FROST RTS delta", "invalid delta"}));
}

// Fragments as the helpers would send them (the capsule bytes are not read
// here).
ReconfigurePreparationFragmentEntry fragment_for(const cs::ChildParticipant& child,
                                                 std::uint8_t marker) {
    // The marker fills both byte fields, so the assertions can tell whose fragment they see: 1 for
    // the own helper, 2 for the other. The 40 bytes come back as ciphertext() and the 65 bytes as
    // recovery_hint().
    return {child.logical_identity_id(), crypto::Bytes(40, marker), {}, crypto::Bytes(65, marker)};
}

TEST(ShareConstruction, AssemblyGivesEveryChildMemberOneFragmentPerHelper) {
    const auto c = make_construction(signing::flat_2_of_3(), {0, 1}, {0, 0, 0});
    const auto& me = c.contributors[0];
    const auto& other = c.contributors[1];
    std::vector<ReconfigurePreparationFragmentEntry> own;
    ReconfigurePreparationFragmentBatch theirs;
    for (const auto& child : c.children) {
        own.push_back(fragment_for(child, 1));
        theirs.entries.push_back(fragment_for(child, 2));
    }
    // A round-two message from the other helper without a recipient, unlike round one, where a
    // message without one is refused.
    const auto message = [&](const ReconfigurePreparationFragmentBatch& b) {
        return ProtocolMessage{2, other, std::nullopt, must(pelu_types::cbor::cbor_to_vec(b)),
                               std::nullopt};
    };

    // The own fragments are passed as they are, beside the messages. The batches hold just what
    // came from other helpers.
    auto assembled =
        assemble_forward_share_packages(me, c.context_of(me), own, std::vector{message(theirs)});
    ASSERT_TRUE(assembled) << assembled.error().to_string();
    ASSERT_EQ(assembled->size(), 3u);
    for (const auto& child : c.children) {
        const auto& fragments = assembled->at(child.logical_identity_id());
        // One fragment from each of the two helpers, each labelled with its helper's key. For the
        // received one that key is the message's sender, as the entries themselves don't carry it.
        ASSERT_EQ(fragments.size(), 2u);
        EXPECT_EQ(fragments[0].helper_auth_key(), me);
        EXPECT_EQ(fragments[0].ciphertext(), crypto::Bytes(40, 1));
        EXPECT_EQ(fragments[1].helper_auth_key(), other);
        EXPECT_EQ(fragments[1].recovery_hint(), crypto::Bytes(65, 2));
    }

    auto short_batch = theirs;
    short_batch.entries.pop_back();
    auto repeated = theirs;
    // Still three entries, so the coverage count is right and the duplicate itself has to be
    // noticed.
    repeated.entries[2].logical_identity_id = repeated.entries[0].logical_identity_id;
    auto stray = theirs;
    stray.entries[2].logical_identity_id = cs::LogicalIdentityId(crypto::sha256("stray"));
    // Drops the last child from the own fragments. The stray batch lacks the same child, so nobody
    // covers it; with the full own list it would still have had one fragment.
    const std::vector<ReconfigurePreparationFragmentEntry> own_short(own.begin(), own.end() - 1);
    struct Case {
        std::string name;
        std::vector<ReconfigurePreparationFragmentEntry> own;
        std::vector<ProtocolMessage> batches;
        std::string error;
    };
    // The count of fragments per child must equal the two contributors. The same sender twice
    // makes three, the own fragment plus two, and a missing helper leaves one, so both end in the
    // same error.
    const Case cases[] = {
        {"one entry short",
         own,
         {message(short_batch)},
         "fragment batch coverage mismatch for child roster"},
        {"identity twice", own, {message(repeated)}, "fragment batch duplicated a child identity"},
        {"the same sender twice",
         own,
         {message(theirs), message(theirs)},
         "assembled package fragment count does not match contributor set"},
        {"a helper missing",
         own,
         {},
         "assembled package fragment count does not match contributor set"},
        {"a child nobody covers",
         own_short,
         {message(stray)},
         "assembled package map missing child identity"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(
            error_of(assemble_forward_share_packages(me, c.context_of(me), tc.own, tc.batches)),
            "reconfigure_group failed: " + tc.error);
    }
}

TEST(ShareConstruction, AContributorMustHaveARefreshedVerifyingShare) {
    const auto c = make_construction(signing::flat_2_of_3(), {0, 1}, {0, 0, 0});
    // Another group's package knows none of these members.
    const auto foreign =
        must(protocol::frost::validate_frost_payload(signing::flat_3_of_3().shares[0]))
            .public_key_package;
    // Both contributors are unknown to the foreign package, and the error names the first of them.
    // A contributor keeps its share, so its verifying share must be found in the refreshed package
    // and is not derived from the others.
    EXPECT_EQ(fields_of(derive_child_verifying_shares(c.contributors, foreign,
                                                      c.contexts[0].key_share, c.children)),
              (pelu_types::error::ValidationContext{
                  "child_participants",
                  "contributing child participant is missing from refreshed public key package",
                  cs::hex_prefix(c.children[0].auth_key()), "verifying share present", "missing"}));
}

}  // namespace
}  // namespace pelu_sessions::test::share
