/*
 * Checks how a bundle of forward-share packages is built and verified against the child state
 * whose manifest commits them. The tests take a sound edge or founding from the fixtures, alter
 * one part and compare the whole error text, so they pin which check answers first as well as its
 * wording. Bundle construction sorts by package key and refuses repeats; the edge and founding
 * verifiers then judge the certificate before the packages; the binding check compares one package
 * with its manifest entry. The fixture helper must throws on a failed result, so a broken setup
 * cannot pass for an expected refusal.
 */
#include "pelu_propagation/certified_edge/edge_bundle.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "founding_fixture.hpp"
#include "package_fixture.hpp"
#include "pelu_propagation/certified_edge/ve_capsule_clean.hpp"

namespace {

using namespace pelu_propagation::test;
namespace vc = pelu_propagation::certified_edge::ve_capsule_clean;

// Keeps the packages' own order, unsorted and with repeats, because the sorting test compares that
// order itself.
std::vector<cs::PackageKey> keys_in(const std::vector<cs::ForwardSharePackage>& packages) {
    std::vector<cs::PackageKey> out;
    // The key is the to state and the target; the from state and the contents are no part of it.
    // Two packages for one member into one child therefore collide even when their fragments
    // differ.
    for (const auto& p : packages) out.push_back({p.to_state_id(), p.target_identity_id()});
    return out;
}

// The package with other state ids and everything else as it was.
cs::ForwardSharePackage moved(const cs::ForwardSharePackage& p, const cs::StateId& from,
                              const cs::StateId& to) {
    // Creation runs again on the altered values, so a combination it rejects throws here instead
    // of reaching the check under test.
    return must(cs::ForwardSharePackage::create(p.target_identity_id(),
                                                p.target_recovery_key_fingerprint(), from, to,
                                                p.helper_fragments(), p.auxiliary_proof_bundle()));
}

// A "split-partial-secp256k1-v1" child of the test parent: 1 and 2 kept
// (holding their own keys), 4 new with a capsule recovery key, and the
// package the manifest commits for 4.
struct SplitPartialEdge {
    cs::ChildPublicState child;
    // Goes from the test parent to the id computed for the child above, so a refusal in the tests
    // cannot be put down to wrong endpoints.
    cs::ForwardSharePackage package;
};

// Builds the members first, then member 4's package, then the manifest entries with its hash, and
// last the child. The order is forced: the entry needs the package hash, and the child's id can be
// computed only once the entries are in place.
SplitPartialEdge split_partial_edge() {
    const auto parent = make_parent();
    const auto capsule_edge = make_capsule_edge();
    std::vector<cs::ChildParticipant> members;
    // Each preserved member's recovery data is its own auth key, byte for byte, and the last
    // argument stays empty. Member 4 below is new and gives a 32-byte value there.
    for (std::uint32_t k : {1, 2}) {
        const auto own = auth_key(k);
        members.push_back(
            must(cs::ChildParticipant::create(own, std::string(cs::kSplitPartialRecoveryKeyType),
                                              crypto::Bytes(own.begin(), own.end()), 0,
                                              cs::MembershipKind::Preserved, std::nullopt)));
    }
    // Member 4 must be the last one pushed, because the package below reads its recovery-key
    // fingerprint through members.back().
    members.push_back(must(
        cs::ChildParticipant::create(auth_key(4), std::string(cs::kSplitPartialRecoveryKeyType),
                                     recovery_data(signed_capability(4, recovery_scalar(4))), 0,
                                     cs::MembershipKind::New, fill32(0x44))));
    // Member 4's capsule package, for 4's split-partial recovery key.
    const auto& capsule_package = capsule_edge.packages.at(4);
    // The child being built has no id yet, so the package names the capsule edge's child for now.
    // It gets its final to state in the return statement.
    const auto package = must(cs::ForwardSharePackage::create(
        id_of(4), members.back().recovery_key_fingerprint(), parent.id, capsule_edge.child_id,
        capsule_package.helper_fragments(), capsule_package.auxiliary_proof_bundle()));
    std::vector<cs::ChildSharePackageEntry> entries;
    for (const auto& m : members) {
        // Only member 4's entry commits the hash of a real package. Members 1 and 2 get a filler
        // of 0xee bytes, since no package is made for them here.
        const auto hash =
            m.logical_identity_id() == id_of(4) ? must(package.package_hash()) : fill32(0xee);
        // Every entry names 1 and 2 as helpers, the same pair the tests pass as contributors, so
        // the helper set is not what gets refused.
        entries.push_back(must(cs::ChildSharePackageEntry::create(
            m.logical_identity_id(), m.recovery_key_fingerprint(), keys_of({1, 2}), hash)));
    }
    auto child = must(cs::ChildPublicState::create(
        parent.id, kEdgeThreshold, fill32(0xcc), kChildEpoch, "split-partial-secp256k1-v1",
        "frost-secp256k1-tr", {"recovery"}, members, {id_of(3)}, {id_of(3)},
        must(dealt_package(dealing(kEdgeThreshold, 77), child_seats(), kEdgeThreshold).serialize()),
        std::move(entries)));
    // Taken before child is moved into the result; after that move child must not be read, and the
    // package needs this id.
    const auto child_id = must(child.state_id());
    return {std::move(child), moved(package, parent.id, child_id)};
}

TEST(CertifiedEdgeBundle, SortsPackagesAndRefusesARepeatedKey) {
    const auto edge = make_capsule_edge();
    auto packages = edge.all_packages();
    // The arguments are swapped in the comparison, which gives descending keys. The bundle then
    // has to reorder its input to pass.
    std::sort(packages.begin(), packages.end(), [](const auto& a, const auto& b) {
        return cs::PackageKey{b.to_state_id(), b.target_identity_id()} <
               cs::PackageKey{a.to_state_id(), a.target_identity_id()};
    });
    const auto bundle = must(ce::CertifiedEdgeBundle::create(edge.certificate, packages));
    // The expected order comes from sorting the bare keys, apart from the bundle's own sorting.
    auto ascending = keys_in(packages);
    std::sort(ascending.begin(), ascending.end());
    EXPECT_EQ(keys_in(bundle.packages()), ascending);
    // Guards the check above: if the input were already ascending, a bundle that sorted nothing
    // would pass too.
    EXPECT_NE(keys_in(packages), ascending);

    // A second package for member 4 on the same edge, with other contents.
    auto twice = edge.all_packages();
    // The repeat comes from a second edge whose drafts carry group epoch 5. Moving it onto the
    // first edge's parent and child ids gives it the same key as the package already in the list.
    EdgeShape other;
    other.change = [](PackageDraft& d) { d.group_epoch = 5; };
    twice.push_back(moved(make_capsule_edge(other).packages.at(4), edge.parent.id, edge.child_id));
    // Proves that the two packages differ, so the refusal below rests on the key alone and not on
    // equal contents.
    ASSERT_NE(twice.back(), edge.packages.at(4));
    EXPECT_EQ(error_text(ce::CertifiedEdgeBundle::create(edge.certificate, twice)),
              "validation error (packages): packages must be unique by canonical package key "
              "(expected unique package keys, got duplicate package key)");
}

// Covers the two constructions that carry no packages. They differ on an empty bundle:
// none-all-live refuses even that, while split-partial accepts it and refuses the first package.
TEST(BundleContents, ConstructionsWithoutPackages) {
    // none-all-live: the founding refuses a bundle before the contents check
    // would, each with its own text.
    const auto founding = assemble({});
    // Verifying the certificate alone succeeds and gives the value needed to call the contents
    // check directly, past the refusal in verify_founding_bundle.
    const auto verified = must(ce::verify_founding_certificate(founding.certificate));
    EXPECT_EQ(error_text(ce::verify_founding_bundle(
                  must(ce::CertifiedEdgeBundle::create(founding.certificate, {})))),
              "validation error (package_construction_id): none-all-live-v1 has no founding "
              "artifact bundle (expected verify_founding_certificate without a bundle, got "
              "none-all-live-v1)");
    // Nothing is passed and it still fails: the construction is judged, not the number of
    // packages.
    EXPECT_EQ(error_text(ce::verify_bundle_contents({}, verified)),
              "validation error (package_construction_id): none-all-live-v1 carries no "
              "forward-share artifact bundle (expected package-bearing construction, got "
              "none-all-live-v1)");

    // split-partial: nothing, or nothing at all.
    const auto split = split_partial_edge();
    // Put together by hand instead of by a verifier, with its middle field left empty. The
    // contents check takes the certificate as already verified, so the child needs no valid
    // attestations here.
    const ce::VerifiedSuccessorCertificate split_verified{
        must(cs::SuccessorCertificate::create(split.child, {})), {}, keys_of({1, 2})};
    // No packages is the one accepted case for split-partial, and the verified certificate comes
    // back unchanged in the result.
    const auto empty = ce::verify_bundle_contents({}, split_verified);
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_TRUE(empty->packages.empty());
    EXPECT_EQ(empty->verified.certificate, split_verified.certificate);
    // The pointer and the count 1 form a view of a single package, which is the 1 in the error
    // text.
    EXPECT_EQ(error_text(ce::verify_bundle_contents({&split.package, 1}, split_verified)),
              "validation error (packages): split-partial child states carry no forward-share "
              "packages (expected 0, got 1)");

    // A package bound to the split-partial manifest still has no way in.
    const auto party = " [party " + id_of(4).debug_string() + "]";
    // Equal to the helper pair in the manifest entry, so the three refusals below come from the
    // construction or the recovery key type and not from the contributors.
    const auto contributors = keys_of({1, 2});
    // Three entry points are tried with the same package, and each has its own guard and text. The
    // full activation check names the construction and the party.
    EXPECT_EQ(error_text(ce::verify_forward_share_package_for_activation(split.child, split.package,
                                                                         contributors)),
              "validation error (package_construction_id): split-partial child states carry no "
              "forward-share packages; the recovery target activates through the split-partial "
              "manifest (expected no forward-share package for split-partial, got "
              "split-partial-secp256k1-v1)" +
                  party);
    // The metadata-only check refuses because split-partial has no split between proof and
    // metadata; its text names no party.
    EXPECT_EQ(error_text(ce::verify_forward_share_package_for_activation_metadata_only(
                  split.child, split.package, contributors)),
              "validation error (package_construction_id): package construction has no "
              "metadata-only verifier on this build (expected a construction with a "
              "proof/metadata split (ve-capsule), got split-partial-secp256k1-v1)");
    // Calling the capsule check directly passes by the choice of construction. The recovery key
    // type of the target participant then stops it.
    EXPECT_EQ(error_text(vc::check_metadata(split.child, split.package)),
              "validation error (recovery_key_type): target participant recovery_key_type is "
              "incompatible with ve-capsule-secp256k1-v1 verification (expected "
              "ve-capsule-secp256k1-recovery-v1, got split-partial-secp256k1-recovery-v1)" +
                  party);
}

// Two ways to break the match: a wrong number of packages, and the right number with one under a
// key the manifest does not have. The first is reported by count, the second by party.
TEST(EdgeBundle, PackagesMustMatchTheManifestOneForOne) {
    const auto edge = make_capsule_edge();
    const auto parent = edge.parent.certified();

    // One short: both counts.
    auto short_one = edge.all_packages();
    // Leaves 2 of 3 packages. One entry now lacks its package as well, but the count is compared
    // first, so the error gives the numbers and not the missing party.
    short_one.pop_back();
    EXPECT_EQ(error_text(ce::verify_edge_bundle(
                  must(ce::CertifiedEdgeBundle::create(edge.certificate, short_one)), parent)),
              "validation error (packages): bundle must carry exactly one package per package "
              "entry (expected 3, got 2)");

    // The first entry's package made for another child: the bundle has no
    // package under that entry's key; checked alone, its endpoints are wrong.
    const auto first = edge.entry_order().front();
    const cs::StateId elsewhere(fill32(0x98));
    auto packages = edge.all_packages();
    // The list still holds three packages, so the count check passes and the lookup by key has to
    // find the gap. The moved package has a new to state and thus another key.
    for (auto& p : packages)
        if (p.target_identity_id() == id_of(first)) p = moved(p, edge.parent.id, elsewhere);
    EXPECT_EQ(error_text(ce::verify_edge_bundle(
                  must(ce::CertifiedEdgeBundle::create(edge.certificate, packages)), parent)),
              "validation error (packages): missing package for committed package entry "
              "(expected present, got missing) [party " +
                  id_of(first).debug_string() + "]");
    // Without a bundle there is no lookup by key, so the same package gets as far as the endpoint
    // check, which prints both edges.
    EXPECT_EQ(error_text(ce::verify_forward_share_package_for_activation(
                  edge.child, moved(edge.packages.at(first), edge.parent.id, elsewhere),
                  keys_of({1, 2}))),
              "validation error (packages): package transition endpoints do not match child "
              "state (expected " +
                  edge.parent.id.debug_string() + " -> " + edge.child_id.debug_string() + ", got " +
                  edge.parent.id.debug_string() + " -> " + elsewhere.debug_string() + ") [party " +
                  id_of(first).debug_string() + "]");
}

TEST(PackageBinding, EachMismatchWithTheManifestIsNamed) {
    const auto edge = make_capsule_edge();
    const auto& package = edge.packages.at(4);
    const auto contributors = keys_of({1, 2});
    const auto party = " [party " + id_of(4).debug_string() + "]";
    // Holds the child and its id fixed, so a row varies only the package or the authorized
    // contributors. A match gives the text <ok>.
    auto bind = [&](const cs::ForwardSharePackage& p, const std::vector<AuthKey>& authorized) {
        return error_text(
            ce::verify_forward_share_package_binding(edge.child, edge.child_id, p, authorized));
    };
    // The baseline: the unaltered package binds, so each refusal below comes from the change made
    // in its row.
    EXPECT_EQ(bind(package, contributors), "<ok>");

    // Helpers 1 and 3 where the manifest names 1 and 2; the manifest commits
    // this very package's hash, so only the helper check can tell.
    EdgeShape swapped;
    swapped.targets = std::vector<std::uint32_t>{4};
    swapped.change = [](PackageDraft& d) { d.helpers = {1, 3}; };
    const auto helpers_edge = make_capsule_edge(swapped);
    // The contributors argument is still 1 and 2, equal to the manifest's set, so the check
    // against the attesters has nothing to object to. The text expects 1 and 2 and got 1 and 3.
    EXPECT_EQ(
        error_text(ce::verify_forward_share_package_binding(
            helpers_edge.child, helpers_edge.child_id, helpers_edge.packages.at(4), contributors)),
        "validation error (packages): package helper set does not match committed contributor "
        "set (expected " +
            ce::debug_auth_keys(keys_of({1, 2})) + ", got " +
            ce::debug_auth_keys(sorted_auth_keys({1, 3})) + ")" + party);

    const cs::StateId parent_id = edge.parent.id;
    // Each pair holds the actual text, computed while the list is being built, and the expected
    // one. With contributors 1 and 3 against a package from 1 and 2, the text expects the caller's
    // set and reports the package's. In the last row the target is member 9, who has no manifest
    // entry, so the party named is 9 and not 4.
    const std::vector<std::pair<std::string, std::string>> rows{
        // The reversed edge: made from the child back to the parent.
        {bind(moved(package, edge.child_id, parent_id), contributors),
         "validation error (packages): package transition endpoints do not match child state "
         "(expected " +
             parent_id.debug_string() + " -> " + edge.child_id.debug_string() + ", got " +
             edge.child_id.debug_string() + " -> " + parent_id.debug_string() + ")" + party},
        {bind(package, keys_of({1, 3})),
         "validation error (packages): package contributor set must equal the carried "
         "certificate attester set (expected " +
             ce::debug_auth_keys(keys_of({1, 3})) + ", got " + ce::debug_auth_keys(contributors) +
             ")" + party},
        {bind(must(cs::ForwardSharePackage::create(package.target_identity_id(), fill32(0x0f),
                                                   package.from_state_id(), package.to_state_id(),
                                                   package.helper_fragments(),
                                                   package.auxiliary_proof_bundle())),
              contributors),
         "validation error (packages): package recovery-key fingerprint does not match manifest "
         "entry (expected " +
             ce::hex_prefix(package.target_recovery_key_fingerprint()) + ", got " +
             ce::hex_prefix(fill32(0x0f)) + ")" + party},
        {bind(must(cs::ForwardSharePackage::create(
                  package.target_identity_id(), package.target_recovery_key_fingerprint(),
                  package.from_state_id(), package.to_state_id(), package.helper_fragments(),
                  crypto::Bytes{0x00})),
              contributors),
         "validation error (packages): package hash does not match committed manifest hash "
         "(expected " +
             ce::hex_prefix(must(package.package_hash())) + ", got " +
             ce::hex_prefix(must(
                 must(cs::ForwardSharePackage::create(
                          package.target_identity_id(), package.target_recovery_key_fingerprint(),
                          package.from_state_id(), package.to_state_id(),
                          package.helper_fragments(), crypto::Bytes{0x00}))
                     .package_hash())) +
             ")" + party},
        {bind(must(cs::ForwardSharePackage::create(
                  id_of(9), package.target_recovery_key_fingerprint(), package.from_state_id(),
                  package.to_state_id(), package.helper_fragments(),
                  package.auxiliary_proof_bundle())),
              contributors),
         "validation error (packages): package target is not committed by the child manifest "
         "(expected committed package entry, got missing) [party " +
             id_of(9).debug_string() + "]"},
    };
    // A failed comparison does not stop the loop, so one run shows every row that differs. The
    // rows have no names; the text itself tells them apart.
    for (const auto& [actual, expected] : rows) EXPECT_EQ(actual, expected);
}

// Every member's package sealed by helpers 1 and 2: the bundle the
// reconfiguration hands to its output.
TEST(EdgeBundle, ASealedBundleOfTheWholeManifestVerifies) {
    EdgeShape shape;
    // This is the one test here that needs the whole edge verification to succeed, so its
    // fragments come from sealed_fragment instead of the fixture's default.
    shape.make_fragment = sealed_fragment;
    const auto edge = make_capsule_edge(shape);
    const auto bundle =
        must(ce::CertifiedEdgeBundle::create(edge.certificate, edge.all_packages()));
    const auto verified = ce::verify_edge_bundle(bundle, edge.parent.certified());
    ASSERT_TRUE(verified) << verified.error().to_string();
    EXPECT_EQ(verified->verified.certificate, edge.certificate);
    EXPECT_EQ(verified->verified.authorized_contributors, keys_of({1, 2}));
    // Compared with the bundle's packages and not with all_packages(), because creating the bundle
    // may have reordered them.
    EXPECT_EQ(verified->packages, bundle.packages());

    // Against another parent the certificate fails first, unchanged.
    const auto other = make_parent(roster({{1}, {2}, {3}, {5}}, 2));
    const auto refused = error_text(ce::verify_edge_bundle(bundle, other.certified()));
    // The next check compares two computed texts, which would also agree if both calls succeeded.
    // This one rules that out.
    EXPECT_NE(refused, "<ok>");
    // The expected text is taken from the certificate verifier itself: the bundle verifier has to
    // pass that error on without adding to it or changing it.
    EXPECT_EQ(refused,
              error_text(ce::verify_successor_certificate(edge.certificate, other.certified())));
}

// A founding with a capsule construction does carry packages, unlike the none-all-live one above,
// and an empty bundle is refused by its count.
TEST(FoundingBundle, ACapsuleFoundingChecksItsPackages) {
    FoundingPlan plan;
    plan.construction = "ve-capsule-secp256k1-v1";
    // Member 4 joins as dormant with rank 1. The manifest then has four entries, one for each of
    // the three live founders and one for member 4, which is the 4 in the error text.
    plan.dormant = {{4, 1}};
    const auto founding = assemble(plan);
    EXPECT_EQ(error_text(ce::verify_founding_bundle(
                  must(ce::CertifiedEdgeBundle::create(founding.certificate, {})))),
              "validation error (packages): bundle must carry exactly one package per package "
              "entry (expected 4, got 0)");
    // A founding that does not verify has its own error, whatever the packages.
    plan.certeq_by_auth_key = true;
    // The bundle is empty here too, so the count would be wrong as well. The signature error shows
    // that the certificate is verified before any package is counted.
    EXPECT_EQ(error_text(ce::verify_founding_bundle(
                  must(ce::CertifiedEdgeBundle::create(assemble(plan).certificate, {})))),
              "security violation (authentication): invalid founding CertEq signature [round 3]");
}

}  // namespace
