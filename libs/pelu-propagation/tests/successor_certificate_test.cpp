/*
 * Exercises the successor certificate check on reconfigure edges, where a quorum of parent members
 * attests a child state that keeps, retires and admits members. A passing edge is checked first,
 * and the later tests alter the attesters, the parent or the child and compare the full error
 * text. The fixture takes attesters and package contributors separately, so a test that changes
 * one must change the other unless their mismatch is the point. A founding certificate is also
 * built, to show that this verifier turns it away.
 */
#include "pelu_propagation/certified_edge/successor_certificate.hpp"

#include <gtest/gtest.h>

#include "successor_fixture.hpp"

namespace {

using namespace pelu_propagation::test;

// Some errors name a party by its derived identity and others by the start of its auth key. This
// gives the first form; hp gives the second.
std::string idp(std::uint32_t key) {
    return id_of(key).debug_string();
}
// The verifier reports keys in byte order, which does not follow the fixture's numbering: key 3
// sorts before keys 1 and 2, so {1, 2, 3} comes back as 3, 1, 2.
std::vector<AuthKey> sorted_keys(const std::vector<std::uint32_t>& keys) {
    auto out = keys_of(keys);
    std::sort(out.begin(), out.end());
    return out;
}

// The 2-of-3 edge that retires member 3 and admits member 4, attested by 1
// and 2, who contributed every package.

TEST(SuccessorCertificate, ReconfigureEdgeRetiringOneAndAddingOnePasses) {
    const auto parent = make_parent();
    const auto cert = reconfigure_certificate(make_child(parent, retire_3_add_4()), {1, 2});

    const auto verified = ce::verify_successor_certificate(cert, parent.certified());
    ASSERT_TRUE(verified) << verified.error().to_string();
    EXPECT_EQ(verified->certificate, cert);
    EXPECT_EQ(verified->attesters, sorted_keys({1, 2}));
    // No slot signs on a reconfigure edge, so the contributors are exactly the attesters. A
    // substitution edge would add the retiring slot's key.
    EXPECT_EQ(verified->authorized_contributors, verified->attesters);

    // A reconfigure edge needs no verifying shares: the parent built from
    // trusted parts will do.
    EXPECT_TRUE(ce::verify_successor_certificate(cert, parent.trusted()));

    const auto from_public =
        ce::verify_successor_certificate_with_public_parent(cert, parent.state);
    ASSERT_TRUE(from_public) << from_public.error().to_string();
    EXPECT_EQ(from_public->attesters, verified->attesters);
    EXPECT_EQ(from_public->authorized_contributors, verified->authorized_contributors);

    // More attesters than the threshold are accepted; they are then the
    // contributors every entry must name.
    auto all_three = retire_3_add_4();
    // The entries must be changed along with the attesters, or the set {1, 2} would be refused
    // against three attestations. Member 3 may attest here even though this edge retires it.
    all_three.contributors = {1, 2, 3};
    const auto wide = ce::verify_successor_certificate(
        reconfigure_certificate(make_child(parent, all_three), {1, 2, 3}), parent.certified());
    ASSERT_TRUE(wide) << wide.error().to_string();
    EXPECT_EQ(wide->authorized_contributors, sorted_keys({1, 2, 3}));
}

TEST(SuccessorCertificate, AttestationsMustReachTheThresholdAndAllVerify) {
    const auto parent = make_parent(roster({{1}, {2}, {3}, {4}}, 3));
    // Member 4 retires and 5 joins, with the threshold of 3 carried over. This passing edge is the
    // baseline; only the contributors change below, in step with the attesters, so that the entry
    // check is not what fails.
    auto shape = edge({{1}, {2}, {3}}, {{5}}, {4}, {1, 2, 3});
    EXPECT_EQ(
        error_text(ce::verify_successor_certificate(
            reconfigure_certificate(make_child(parent, shape), {1, 2, 3}), parent.certified())),
        "<ok>");

    shape.contributors = {1, 2};
    EXPECT_EQ(error_text(ce::verify_successor_certificate(
                  reconfigure_certificate(make_child(parent, shape), {1, 2}), parent.certified())),
              "security violation (insufficient_attestations): required 3 certificate "
              "attestations, found 2");

    // Key 9 is no parent member; its signature is sound, and the three
    // members' attestations would be enough without it.
    shape.contributors = {1, 2, 3, 9};
    // One attestation that fails refuses the whole certificate; it is not dropped from the count,
    // although 3 of the 4 would still meet the threshold.
    EXPECT_EQ(
        error_text(ce::verify_successor_certificate(
            reconfigure_certificate(make_child(parent, shape), {1, 2, 3, 9}), parent.certified())),
        "security violation (authentication): invalid reconfiguration certificate "
        "attestation [sender " +
            hp(9) + "]");
}

TEST(SuccessorCertificate, FoundingKindAndAnotherParentAreRefused) {
    namespace cs = pelu_types::types::certified_state;
    // A founding certificate of members 1..3 at threshold 2.
    std::vector<cs::FoundingDkgTranscriptParticipantV1> founders;
    // Each founder gets two keys: i as its auth key and 100 + i as the key that signs the certeq
    // certificate below.
    for (std::uint32_t i : {1, 2, 3}) {
        founders.push_back(must(cs::FoundingDkgTranscriptParticipantV1::create(
            auth_key(i), auth_key(100 + i), crypto::Bytes{1, 2, static_cast<std::uint8_t>(i)}, 0)));
    }
    const auto transcript = must(cs::FoundingDkgTranscriptV1::create(2, std::move(founders)));
    std::vector<cs::FoundingCerteqCertificateV1> certeq;
    for (const auto& p : transcript.participants()) {
        // The transcript's order is not assumed to be the order of creation, so the number is
        // found again from the auth key. The search ends because each participant was built from
        // 1, 2 or 3.
        std::uint32_t i = 1;
        while (auth_key(i) != p.auth_key()) ++i;
        certeq.push_back(must(cs::FoundingCerteqCertificateV1::create(
            p.auth_key(), pelu_types::p256_ecdsa::sign_low_s_der(
                              p256_key(100 + i), transcript.certeq_signing_digest()))));
    }
    // Two contributors are kept, matching the founding threshold of 2.
    auto contributors = transcript.participant_auth_keys();
    contributors.resize(2);
    const auto proof =
        must(cs::FoundingDkgProofV1::create(transcript, std::move(certeq), contributors));
    std::vector<cs::ChildParticipant> members;
    for (std::uint32_t i : {1, 2, 3})
        members.push_back(capsule_member(i, 0, cs::MembershipKind::New));
    // The package is three filler bytes instead of a dealt key package, which is enough here
    // because the expected refusal concerns only the transition kind.
    auto child = capsule_state(cs::StateId(fill32(0xa5)), 2, 1, std::move(members), {}, {},
                               crypto::Bytes{1, 2, 3}, {1, 2}, std::nullopt);
    child = std::move(child).with_founding_context_field(must(cs::FoundingContextV1::create(
        transcript.participant_auth_keys(), transcript.certeq_transcript_hash())));
    const auto founding = must(cs::SuccessorCertificate::create_founding(child, proof, {}));

    // Even a parent carrying the very id the certificate names.
    const auto keys = keys_of({1, 2, 3});
    // Taking the id from the certificate rules out a parent id mismatch, so the kind alone has to
    // cause the refusal.
    const auto named_parent =
        must(ce::CertifiedParentState::create(founding.parent_state_id(), 2, keys, fill32(0x33),
                                              {{keys[0], 0}, {keys[1], 0}, {keys[2], 0}}));
    EXPECT_EQ(error_text(ce::verify_successor_certificate(founding, named_parent)),
              "validation error (transition_kind): founding_roster_v1 requires the parentless "
              "founding verifier (expected verify_founding_certificate, got founding_roster_v1)");

    // A reconfigure edge checked against another state of the same group.
    const auto parent = make_parent();
    // Same members, threshold and polynomial as the parent above, but epoch 4 instead of 3, which
    // gives the state another id. In the error, the expected id is that of the parent passed in
    // and the other is the one in the certificate.
    const auto later = make_parent(roster().at_epoch(4));
    const auto cert = reconfigure_certificate(make_child(parent, retire_3_add_4()), {1, 2});
    EXPECT_EQ(error_text(ce::verify_successor_certificate(cert, later.certified())),
              "validation error (parent_state_id): certificate parent_state_id does not match "
              "expected parent (expected " +
                  later.id.debug_string() + ", got " + parent.id.debug_string() + ")");
}

TEST(SuccessorCertificate, ChildMustContinueTheParent) {
    const auto parent = make_parent();
    // In the two contributor rows all three entries carry the same wrong set, and the error names
    // the first in identity order. That is the smallest of the child's identities, which the
    // member numbers do not reveal.
    const auto entry_party = std::min({id_of(1), id_of(2), id_of(4)}).debug_string();
    // The rows run from membership to group key, ranks and contributors. The last two show that
    // the contributor set must match exactly: leaving out attester 2 is refused, and so is adding
    // member 3, who is in the parent but did not attest.
    const struct {
        const char* what;
        ChildShape child;
        std::string error;
    } cases[] = {
        {"a retired identity the parent never had, before any participant is looked at "
         "(member 1 comes back as new)",
         edge({{2}, {3}}, {{1}}, {9}, {1, 2}),
         "validation error (retired_logical_ids): retired identities must come from the parent "
         "roster (expected parent roster identity, got non-parent identity) [party " +
             idp(9) + "]"},
        {"a parent member marked new", edge({{2}, {3}}, {{1}}, {}, {1, 2}),
         "validation error (participants): new child identities must not already exist in the "
         "parent roster (expected non-parent identity, got parent identity marked new) [party " +
             idp(1) + "]"},
        {"an outsider kept", edge({{1}, {2}, {3}, {5}}, {}, {}, {1, 2}),
         "validation error (participants): preserved child identities must come from the parent "
         "roster (expected parent roster identity, got non-parent preserved identity) [party " +
             idp(5) + "]"},
        {"a parent member neither kept nor retired", edge({{1}, {2}}, {{4}}, {}, {1, 2}),
         "validation error (participants): preserved and retired identities must partition the "
         "complete parent roster (expected " +
             id_set({1, 2, 3}) + ", got " + id_set({1, 2}) + ")"},
        {"another group key", edge({{1}, {2}}, {{4}}, {3}, {1, 2}).dealt_from(Scalar::from_u64(99)),
         "security violation (malicious_party): child group key diverges from the parent "
         "(same-Y reshare violated)"},
        {"a kept member's rank changed", edge({{1}, {2}, {3, 1}}, {}, {}, {1, 2}),
         "security violation (malicious_party): preserved participant rank diverges from the "
         "parent [sender " +
             hp(3) + "]"},
        {"an entry's contributor set one short", edge({{1}, {2}}, {{4}}, {3}, {1}),
         "validation error (package_entries): package contributor set must equal the carried "
         "certificate attester set (expected " +
             ce::debug_auth_keys(sorted_keys({1, 2})) + ", got " +
             ce::debug_auth_keys(keys_of({1})) + ") [party " + entry_party + "]"},
        {"an entry's contributor set one long", edge({{1}, {2}}, {{4}}, {3}, {1, 2, 3}),
         "validation error (package_entries): package contributor set must equal the carried "
         "certificate attester set (expected " +
             ce::debug_auth_keys(sorted_keys({1, 2})) + ", got " +
             ce::debug_auth_keys(sorted_keys({1, 2, 3})) + ") [party " + entry_party + "]"},
    };
    const auto certified = parent.certified();
    for (const auto& c : cases) {
        // Members 1 and 2 attest each child with sound signatures and reach the threshold of 2, so
        // a refusal must come from the child itself.
        const auto cert = reconfigure_certificate(make_child(parent, c.child), {1, 2});
        EXPECT_EQ(error_text(ce::verify_successor_certificate(cert, certified)), c.error) << c.what;
    }

    // Called on its own, the continuity check names a kept member the parent
    // has no rank for (the full check refuses such a child at the partition).
    EXPECT_EQ(error_text(ce::verify_parent_continuity(
                  make_child(parent, edge({{1}, {2}, {3}, {5}}, {}, {}, {1, 2})), certified)),
              "validation error (participants): preserved participant unknown to the parent rank "
              "map (expected preserved identity present in parent, got missing) [party " +
                  hp(5) + "]");
}

}  // namespace
