/*
 * Verifies founding certificates, which have no parent state and must prove themselves from the
 * key-generation transcript they carry. Most tests describe a founding in a FoundingPlan, let
 * assemble build the certificate and compare the verifier's result or its exact error text. Others
 * alter a finished certificate through the test access, or call single steps such as the
 * attestation, group-point and rank checks directly. Key order runs through all of it: attesters,
 * contributors and the transcript follow the sorted auth keys, not the small numbers that name the
 * founders.
 */
#include "pelu_propagation/certified_edge/founding_certificate.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/sha256.hpp"
#include "founding_fixture.hpp"
#include "successor_fixture.hpp"

namespace {

using namespace pelu_propagation::test;
using Access = cs::SuccessorCertificateTestAccess;

// The live founders' keys in key order.
std::vector<std::uint32_t> by_key(std::vector<std::uint32_t> keys) {
    // Compares the compressed keys and not the numbers. A compressed key starts with the byte for
    // the parity of y, so founder 1 need not come before founder 2, and a test that speaks of the
    // smallest key has to ask here.
    std::sort(keys.begin(), keys.end(), [](auto a, auto b) { return auth_key(a) < auth_key(b); });
    return keys;
}

// BIP-340's tagged hash, written out here: SHA-256(SHA-256(tag) ‖ SHA-256(tag) ‖ message).
crypto::ByteArray<32> tagged_hash(std::string_view tag, crypto::ByteView message) {
    // The tag's digest goes in twice. Two digests of 32 bytes fill exactly one 64-byte SHA-256
    // block ahead of the message.
    const auto t = crypto::sha256(tag);
    crypto::Bytes in;
    crypto::append(in, t);
    crypto::append(in, t);
    crypto::append(in, message);
    return crypto::sha256(in);
}

// The default plan gives three live founders of rank 0 with threshold 2. The test recomputes the
// derived values, contributors, chain code and group key, by its own means and compares them.
TEST(FoundingCertificate, ThreeFoundersVerifyFromTheCertificateAlone) {
    const auto founding = assemble({});
    const auto verified = ce::verify_founding_certificate(founding.certificate);
    ASSERT_TRUE(verified) << verified.error().to_string();
    EXPECT_EQ(verified->certificate, founding.certificate);
    EXPECT_EQ(verified->attesters, sorted_auth_keys({1, 2, 3}));
    const auto order = by_key({1, 2, 3});
    // In a flat group any two founders can rebuild the secret, so the first admissible pair is
    // simply the two smallest keys. All three founders attest, but only these two are
    // contributors.
    EXPECT_EQ(verified->authorized_contributors, sorted_auth_keys({order[0], order[1]}));

    // The chain code is the tagged hash of what the founders signed in CertEq:
    // t, n, then per founder (in key order) its auth key, host key and
    // length-framed round-1 package; a flat group has no rank section.
    const auto& transcript = founding.certificate.founding_dkg_proof()->transcript();
    // The layout has to match byte for byte, since one different byte gives another hash. It opens
    // with 00 02 00 03, the threshold 2 and the count 3 as big-endian 16-bit numbers.
    crypto::Bytes eq_input;
    crypto::append_u16_be(eq_input, 2);
    crypto::append_u16_be(eq_input, 3);
    for (const auto& p : transcript.participants()) {
        crypto::append(eq_input, p.auth_key());
        crypto::append(eq_input, p.host_public_key());
        // The round-1 package is the only field given a length, in four big-endian bytes, so that
        // its end is fixed before the next founder's auth key begins.
        crypto::append_u32_be(eq_input, static_cast<std::uint32_t>(p.round1_package().size()));
        crypto::append(eq_input, p.round1_package());
    }
    EXPECT_EQ(founding.child().chain_code(), tagged_hash("BIP DKG/chain_code", eq_input));

    // The key generation's group key is the package's, and it is even-Y.
    const auto point = ce::founding_dkg_group_point(transcript);
    ASSERT_TRUE(point) << point.error().to_string();
    EXPECT_TRUE(point->has_even_y());
    // The derivative of order 0 at zero is the polynomial's constant term, and its multiple of the
    // base point is the group key. The verifier's side gets there from the transcript's
    // commitments instead.
    EXPECT_EQ(*point,
              crypto::secp256k1::mul_base(founding.group.evaluate_derivative(Scalar::zero(), 0)));
}

TEST(FoundingCertificate, ContributorsAreTheFirstAdmissibleSubsetOfARankedLiveSet) {
    // The two smallest keys hold rank 1: together they only know the
    // polynomial's slope, so the first admissible pair is the smallest key
    // with the largest.
    const auto order = by_key({1, 2, 3});
    FoundingPlan plan;
    // Take f(x) = 5 + 3x. A rank-1 founder holds the slope, so both smallest keys hold 3 and
    // cannot find the 5. The third founder holds f at its own identifier, and together with the
    // slope that gives 5.
    plan.live = {{order[0], 1}, {order[1], 1}, {order[2], 0}};
    plan.contributors = {order[0], order[2]};
    const auto verified = ce::verify_founding_certificate(assemble(plan).certificate);
    ASSERT_TRUE(verified) << verified.error().to_string();
    EXPECT_EQ(verified->authorized_contributors, sorted_auth_keys({order[0], order[2]}));

    // What an unranked count would pick is refused.
    plan.contributors = {order[0], order[1]};
    // The same text answers for every other subset, including this pair, which could not rebuild
    // the secret at all.
    EXPECT_EQ(error_text(ce::verify_founding_certificate(assemble(plan).certificate)),
              "validation error (contributor_set): founding contributors are not the first "
              "admissible sorted-key subset (expected lexicographically first admissible "
              "threshold subset, got different admissible subset)");
}

TEST(FoundingCertificate, CapsuleFoundingWithADormantMemberVerifies) {
    FoundingPlan plan;
    plan.construction = "ve-capsule-secp256k1-v1";
    // Member 4 has rank 1 and takes no part in the key generation; it must neither be needed as an
    // attester nor show up as one.
    plan.dormant = {{4, 1}};
    const auto founding = assemble(plan);
    const auto verified = ce::verify_founding_certificate(founding.certificate);
    ASSERT_TRUE(verified) << verified.error().to_string();
    // The attesters are the live founders only.
    EXPECT_EQ(verified->attesters, sorted_auth_keys({1, 2, 3}));
}

// Each row spoils one plan and expects the error of the step that should notice it. Some rows
// break more than one rule on purpose, and their text then fixes the order of the checks.
TEST(FoundingCertificate, EachDefectIsRefusedAtItsStep) {
    const auto order = by_key({1, 2, 3});
    // Supplies genuine round-1 packages for the rows that misplace them. It must outlive the rows,
    // because the transcript reference and the lambdas read from it.
    const auto honest = assemble({});
    const auto& transcript = honest.certificate.founding_dkg_proof()->transcript();
    // Searches by auth key, since the transcript lists the founders in key order and a position
    // would not tell whose package it is.
    auto round1_of = [&](std::uint32_t key) {
        for (const auto& p : transcript.participants())
            if (p.auth_key() == auth_key(key)) return p.round1_package();
        throw std::runtime_error("no such founder");
    };
    // Takes its argument by value, so the package it came from stays as it was.
    auto with_byte = [](crypto::Bytes b) {
        b.push_back(0x00);
        return b;
    };

    struct Row {
        const char* name;
        // Applied to a default plan just before the certificate is assembled, so the defect goes
        // in through the plan and not into a finished certificate.
        std::function<void(FoundingPlan&)> change;
        std::string error;
    };
    const std::vector<Row> rows{
        {"second capability", [](FoundingPlan& p) { p.capabilities.push_back("wallet-v1"); },
         "validation error (required_capabilities): founding capability set is not the frozen v1 "
         "set (expected [\"founding-dkg-proof-v1\"], got [\"founding-dkg-proof-v1\", "
         "\"wallet-v1\"])"},
        {"other protocol family", [](FoundingPlan& p) { p.protocol_family = "frost-secp256k1-tr"; },
         "validation error (protocol_family): founding protocol family is not the frozen v1 family "
         "(expected founding_roster_v1, got frost-secp256k1-tr)"},
        // The CertEq signatures are bad as well: the binding is checked first.
        {"roster rank changed after hashing",
         [](FoundingPlan& p) {
             // Gives founder 3 rank 1 in the roster only after the parent id has been derived, so
             // recomputing the binding yields another id.
             p.roster_rank_changes = {{3, 1}};
             p.certeq_by_auth_key = true;
         },
         "validation error (parent_state_id): founding parent id does not match the recomputed "
         "genesis binding (expected recomputed founding genesis binding, got binding mismatch)"},
        {"CertEq signed with the auth key", [](FoundingPlan& p) { p.certeq_by_auth_key = true; },
         "security violation (authentication): invalid founding CertEq signature [round 3]"},
        {"one live founder does not attest",
         [](FoundingPlan& p) {
             // Two attesters would meet the threshold of 2, but a founding needs every live
             // founder, so founder 3's absence is enough to refuse it.
             p.attesters = {1, 2};
         },
         "security violation (insufficient_attestations): founding attestations must equal the "
         "proven live set exactly"},
        {"an outsider attests too",
         [](FoundingPlan& p) {
             // All three live founders are present here. The extra key 9 still fails, because the
             // set must be equal and not merely contain the live founders.
             p.attesters = {1, 2, 3, 9};
         },
         "security violation (insufficient_attestations): founding attestations must equal the "
         "proven live set exactly"},
        {"chain code not from the transcript", [](FoundingPlan& p) { p.chain_code = fill32(0x01); },
         "validation error (chain_code): founding child chain code does not derive from the signed "
         "DKG transcript (expected tagged_hash(BIP DKG/chain_code, eq_input), got chain-code "
         "mismatch)"},
        // Founder 1's package with a byte appended: not canonical, and its
        // proof is for founder 1, not 2; the encoding is judged first.
        {"non-canonical round-1 package",
         [&](FoundingPlan& p) { p.round1[2] = with_byte(round1_of(1)); },
         "validation error (round1_package): founding round-1 package is not canonically encoded "
         "(expected canonical FROST round-1 package, got non-canonical encoding)"},
        {"another founder's round-1 package", [&](FoundingPlan& p) { p.round1[2] = round1_of(1); },
         "security violation (authentication): founding round-1 proof of knowledge is invalid "
         "[round 1]"},
        {"undecodable round-1 package", [](FoundingPlan& p) { p.round1[2] = crypto::Bytes{0x00}; },
         "serialization error (deserialize, frost-dkg-round1): failed to deserialize founding "
         "round-1 package: Error deserializing value."},
        {"odd-Y key package", [](FoundingPlan& p) { p.odd_y_package = true; },
         "security violation (malicious_party): founding DKG constant commitments do not match "
         "the child group key"},
        {"another admissible subset",
         [&](FoundingPlan& p) {
             // Both have rank 0, so they could rebuild the secret between them. They are refused
             // only because the pair of the first and second key comes earlier.
             p.contributors = {order[1], order[2]};
         },
         "validation error (contributor_set): founding contributors are not the first admissible "
         "sorted-key subset (expected lexicographically first admissible threshold subset, got "
         "different admissible subset)"},
        {"enrollment binding for another rank", [](FoundingPlan& p) { p.misbound = 2; },
         "validation error (enrollment_binding_hash): founding enrollment binding does not match "
         "the certified fields (expected recomputed binding, got binding mismatch)"},
    };
    for (const auto& row : rows) {
        // A fresh plan for every row keeps one row's change from carrying over into the next.
        FoundingPlan plan;
        row.change(plan);
        EXPECT_EQ(error_text(ce::verify_founding_certificate(assemble(plan).certificate)),
                  row.error)
            << row.name;
    }
}

// With an odd-Y package the full verification refuses the founding, as the table above shows. Here
// the group point is computed directly from the transcript, to show which point the package is
// compared with.
TEST(FoundingCertificate, OddYConstantTermsYieldTheirNegation) {
    FoundingPlan plan;
    plan.odd_y_package = true;
    const auto founding = assemble(plan);
    const auto package = must(ce::load_child_public_key_package(founding.child()));
    const Point raw = package.verifying_key().element();
    // Without an odd y to start from, the comparison with the negated point would say nothing
    // about the normalization.
    ASSERT_FALSE(raw.has_even_y());
    const auto point =
        ce::founding_dkg_group_point(founding.certificate.founding_dkg_proof()->transcript());
    ASSERT_TRUE(point) << point.error().to_string();
    // Negating a point keeps x and flips the parity of y, so the result is the even-Y point with
    // the same x.
    EXPECT_EQ(*point, raw.negate());
}

TEST(FoundingCertificate, OtherKindsAndBrokenAttestationsAreRefused) {
    // A reconfigure certificate that is sound by its own rules.
    const auto parent = make_parent();
    const auto reconfigure =
        reconfigure_certificate(make_child(parent, edge({{1}, {2}}, {{4}}, {3}, {1, 2})), {1, 2});
    // Shows that the certificate passes its own rules, so its transition kind is what the founding
    // verifier objects to.
    ASSERT_TRUE(reconfigure.validate());
    EXPECT_EQ(error_text(ce::verify_founding_certificate(reconfigure)),
              "validation error (transition_kind): parentless founding verification requires "
              "founding_roster_v1 (expected founding_roster_v1, got reconfigure_roster_v1)");

    const auto founding = assemble({});
    // The certificate keeps its attesters in key order, so the same founders
    // listed otherwise never reach the founding check: the certificate's own
    // rules refuse them.
    auto reordered = founding.certificate;
    // Writes into the fields of a copy through the test access. This goes round the rules applied
    // on creation, and the original certificate stays usable for the cases below.
    auto& attestations = Access::fields(reordered).attestations;
    // Exchanging the first and last of three sorted entries leaves the same founders but breaks
    // the strict order.
    std::swap(attestations.front(), attestations.back());
    EXPECT_EQ(error_text(ce::verify_founding_certificate(reordered)),
              "validation error (attestations): auth keys must be strictly sorted and unique");

    // The order rule itself: the live set in another order than the attesters.
    auto live = founding.child().founding_context()->founding_live_set();
    EXPECT_TRUE(ce::verify_founding_attestations(founding.certificate, live));
    // The members are the same and only the order differs, yet it is refused: the lists are
    // compared position by position and not as sets. The attestations themselves are untouched.
    std::reverse(live.begin(), live.end());
    EXPECT_EQ(error_text(ce::verify_founding_attestations(founding.certificate, live)),
              "security violation (insufficient_attestations): founding attestations must equal "
              "the proven live set exactly");

    // Two founders' signatures swapped: every founder is there, one signature
    // is not its own.
    auto swapped = founding.certificate;
    auto& sigs = Access::fields(swapped).attestations;
    // Only the signatures change places. The keys stay sorted and complete, so the order and
    // live-set rules hold and the failure comes from checking a signature against its key.
    std::swap(sigs[0].signature, sigs[1].signature);
    EXPECT_EQ(error_text(ce::verify_founding_certificate(swapped)),
              "security violation (authentication): invalid founding certificate attestation");
}

// The first argument is the name of the list being checked, and it comes back in parentheses in
// the error text so that a caller can tell which list was at fault.
TEST(FoundingCertificate, RankTopologyNamesItsList) {
    const auto order = by_key({1, 2, 3});
    const std::vector<ce::RankedEntry> flat{{auth_key(order[0]), 0}, {auth_key(order[1]), 0}};
    const auto parameters = ce::verify_founding_rank_topology("participants", flat, 2);
    ASSERT_TRUE(parameters) << parameters.error().to_string();
    ASSERT_EQ(parameters->size(), 2u);
    // On success there is one entry for each member, and its x is the scalar of the identifier
    // derived from that auth key.
    EXPECT_EQ((*parameters)[0].x(), identifier_scalar(auth_key(order[0])));

    struct Row {
        std::vector<ce::RankedEntry> entries;
        std::string error;
    };
    // With threshold 2 the polynomial is a line, so its second derivative is zero and rank 2 would
    // carry nothing; ranks 0 and 1 are the allowed ones. Two members of rank 1 each pass that
    // limit, but both know only the slope, so the topology as a whole is refused.
    const std::vector<Row> rows{
        {{{auth_key(1), 0}, {auth_key(2), 2}},
         "validation error (participants): founding rank must be below the declared threshold "
         "(expected rank < 2, got 2)"},
        {{{auth_key(1), 1}, {auth_key(2), 1}},
         "validation error (participants): founding rank topology violates the Tassa/Birkhoff "
         "rule (expected valid canonical rank topology, got invalid topology)"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(error_text(ce::verify_founding_rank_topology("participants", row.entries, 2)),
                  row.error);
}

}  // namespace
