// Certificates forged from sound parts: signatures, artifacts and
// attestations that each verify somewhere, put where they don't belong. Each
// is refused at the check that owns it, with that check's text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "founding_fixture.hpp"
#include "pelu_propagation/certified_edge/founding_certificate.hpp"
#include "pelu_propagation/certified_edge/successor_certificate.hpp"
#include "successor_fixture.hpp"

namespace {

using namespace pelu_propagation::test;
using Access = cs::SuccessorCertificateTestAccess;


// The certificate with its attestations replaced, past the constructors.
cs::SuccessorCertificate with_attestations(cs::SuccessorCertificate certificate,
                                           std::vector<cs::ThresholdAttestation> attestations) {
    Access::fields(certificate).attestations = std::move(attestations);
    return certificate;
}

TEST(CertificateForgery, EachIsRefusedWithItsChecksText) {
    // Member 3 of the 2-of-3 parent retires; two edges of the same parent
    // admit member 4 or member 5, both attested by members 1 and 2.
    const auto parent = make_parent();
    const auto edge_to_4 =
        reconfigure_certificate(make_child(parent, edge({{1}, {2}}, {{4}}, {3}, {1, 2})), {1, 2});
    const auto edge_to_5 =
        reconfigure_certificate(make_child(parent, edge({{1}, {2}}, {{5}}, {3}, {1, 2})), {1, 2});
    ASSERT_TRUE(ce::verify_successor_certificate(edge_to_4, parent.certified()));
    ASSERT_TRUE(ce::verify_successor_certificate(edge_to_5, parent.certified()));
    const auto& sound = edge_to_4.attestations();
    ASSERT_EQ(sound.size(), 2u);
    // The certificate keeps attesters in key order: the first is the one
    // whose key sorts lower.
    const std::uint32_t first = sound[0].attester_id == auth_key(1) ? 1 : 2;
    const std::uint32_t second = 3 - first;

    auto copied = sound;
    copied[1] = edge_to_5.attestations()[1];
    auto swapped = sound;
    std::swap(swapped[0].signature, swapped[1].signature);

    // Member 3's slot passes to device 7, attested live by member 1.
    const auto swap_child = make_child(parent, edge({{1}, {2}}, {{7}}, {3}, {1, 3}));
    ASSERT_TRUE(ce::verify_successor_certificate(
        substitution_certificate(parent, swap_child, 3, 7, {1}), parent.certified()));

    // Two foundings by the same three founders, from different key
    // generations.
    const auto founding = assemble({});
    FoundingPlan again;
    again.seed = 2;
    const auto other_founding = assemble(again);
    ASSERT_TRUE(ce::verify_founding_certificate(founding.certificate));
    ASSERT_TRUE(ce::verify_founding_certificate(other_founding.certificate));
    ASSERT_EQ(founding.certificate.attestations().size(),
              other_founding.certificate.attestations().size());

    struct Row {
        const char* what;
        cs::SuccessorCertificate certificate;
        // The trusted parent; none for a founding certificate.
        const Parent* parent;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"an attestation copied from another edge of the same parent",
         with_attestations(edge_to_4, copied), &parent,
         "security violation (authentication): invalid reconfiguration certificate attestation "
         "[sender " +
             hp(second) + "]"},
        {"two members' signatures swapped under their ids", with_attestations(edge_to_4, swapped),
         &parent,
         "security violation (authentication): invalid reconfiguration certificate attestation "
         "[sender " +
             hp(first) + "]"},
        {"one attester listed twice to reach the threshold",
         with_attestations(edge_to_4, {sound[0], sound[0]}), &parent,
         "validation error (attestations): auth keys must be strictly sorted and unique"},
        {"a possession signature made with another member's share",
         substitution_certificate(parent, swap_child, 3, 7, {1}, std::nullopt, parent.share_of(2)),
         &parent,
         "security violation (authentication): substitution possession artifact does not verify "
         "against the parent verifying share [sender " +
             hp(3) + "]"},
        {"a substituted identity that is not a parent participant",
         substitution_certificate(parent, swap_child, 9, 7, {1}, std::nullopt,
                                  Scalar::from_u64(99)),
         &parent,
         "validation error (substitution): substituted identity is not a parent participant "
         "(expected parent roster identity, got non-parent identity) [party " +
             hp(9) + "]"},
        {"founding attestations replayed from another founding of the same founders",
         with_attestations(founding.certificate, other_founding.certificate.attestations()),
         nullptr, "security violation (authentication): invalid founding certificate attestation"},
    };
    for (const auto& row : rows) {
        const auto verified =
            row.parent != nullptr
                ? ce::verify_successor_certificate(row.certificate, row.parent->certified())
                : ce::verify_founding_certificate(row.certificate);
        EXPECT_EQ(error_text(verified), row.error) << row.what;
    }
}

}  // namespace
