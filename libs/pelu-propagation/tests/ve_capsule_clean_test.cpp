/*
 * Pins how the recovery-context bytes of a ve-capsule package are built and how such a package is
 * checked, down to the exact error texts. The first tests rebuild or vary the nine values in
 * ContextInputs and compare the resulting 92 bytes. The later ones have make_capsule_edge build a
 * child state and its packages from an EdgeShape, often with one defect planted, and hand member
 * 4's package to the metadata and activation checks. A shape has to be changed before the edge is
 * built from it. The expected strings also fix which check answers first, so reordering checks can
 * fail a test as surely as rewording an error.
 */
#include "pelu_propagation/certified_edge/ve_capsule_clean.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "crypto/sha256.hpp"
#include "package_fixture.hpp"
#include "pelu_types/session.hpp"

namespace {

using namespace pelu_propagation::test;
namespace vc = pelu_propagation::certified_edge::ve_capsule_clean;
namespace sp = pelu_propagation::certified_edge::split_partial;

// The nine inputs of a recovery context.
struct ContextInputs {
    crypto::Bytes package{1, 2, 3, 4};
    // The two epochs differ in value (7 and 4) as well as in width, so an implementation that
    // swapped them would produce other bytes.
    std::uint64_t capability_epoch = 7;
    std::uint32_t group_epoch = 4;
    cs::LogicalIdentityId target = id_of(4);
    crypto::ByteArray<32> params = ve_capsule::params::kV1.id();
    // The parent id and the chain code are both 32 bytes long; different fill bytes make a mix-up
    // of the two visible.
    cs::StateId parent{fill32(0xa5)};
    std::optional<crypto::ByteArray<32>> chain_code = fill32(0xcc);
    // The same member number, 4, selects the target id and the recovery scalar, so the key belongs
    // to the target. The point is stored in its 33-byte compressed form.
    crypto::ByteArray<33> recovery_key =
        *crypto::secp256k1::mul_base(recovery_scalar(4)).to_compressed();
    // Lies inside the accepted range 1 to 6, so the defaults form a valid context and a test can
    // change a single field.
    std::uint8_t helpers = 2;

    // Hands back the unopened Result, which lets the same helper serve tests that expect a refusal
    // and tests that expect a context.
    pelu_types::error::Result<vc::VeCapsuleRecoveryContext> context() const {
        return vc::VeCapsuleRecoveryContext::create(package, capability_epoch, group_epoch, target,
                                                    params, parent, chain_code, recovery_key,
                                                    helpers);
    }
};

// Writes the length as eight big-endian bytes, then the part itself: {1, 2, 3, 4} becomes 00 00 00
// 00 00 00 00 04 01 02 03 04. The length keeps neighbouring parts apart, so moving a byte from the
// end of one to the start of the next changes the result.
void frame(crypto::Bytes& out, crypto::ByteView part) {
    crypto::append_u64_be(out, part.size());
    crypto::append(out, part);
}

TEST(VeCapsuleRecoveryContext, IsTheTaggedFrameOfTheConsensusDigest) {
    // The expected bytes are assembled by hand, without calling the context code, so a change of
    // tag, order or integer width in the implementation can't slip into both sides of the
    // comparison.
    const ContextInputs in;
    // Written out: the consensus tag, then ten length-framed parts.
    crypto::Bytes consensus(crypto::view("pelu.reconfigure.ve-capsule.consensus.v1").begin(),
                            crypto::view("pelu.reconfigure.ve-capsule.consensus.v1").end());
    crypto::Bytes epoch8, epoch4;
    // The integer widths are part of the format: capability epoch 7 is framed as eight bytes and
    // group epoch 4 as four, each big-endian.
    crypto::append_u64_be(epoch8, in.capability_epoch);
    crypto::append_u32_be(epoch4, in.group_epoch);
    frame(consensus, in.package);
    frame(consensus, epoch8);
    frame(consensus, epoch4);
    frame(consensus, in.target.bytes());
    frame(consensus, in.params);
    frame(consensus, in.parent.bytes());
    // A presence byte of 1 comes before the chain code as a part of its own. That is how nine
    // inputs give ten framed parts.
    frame(consensus, crypto::Bytes{1});
    frame(consensus, *in.chain_code);
    frame(consensus, in.recovery_key);
    frame(consensus, crypto::Bytes{in.helpers});
    crypto::Bytes expected(
        crypto::view("pelu.reconfigure.ve-capsule.context-binding-bytes.v1").begin(),
        crypto::view("pelu.reconfigure.ve-capsule.context-binding-bytes.v1").end());
    // The context carries the digest of the consensus bytes, not the bytes themselves, so its size
    // doesn't grow with the package: a 52-byte tag, an 8-byte length and a 32-byte digest make 92.
    frame(expected, crypto::sha256(consensus));
    ASSERT_EQ(expected.size(), 92u);

    const auto context = in.context();
    ASSERT_TRUE(context) << context.error().to_string();
    EXPECT_EQ(crypto::Bytes(context->context_binding_bytes().begin(),
                            context->context_binding_bytes().end()),
              expected);
}

TEST(VeCapsuleRecoveryContext, TakesOneToSixHelpers) {
    // The nearest values outside the range on either side; the loop further down takes its two
    // ends, 1 and 6.
    for (std::uint8_t n : {0, 7}) {
        ContextInputs in;
        in.helpers = n;
        EXPECT_EQ(error_text(in.context()),
                  "validation error (ve_capsule_recovery_context.helper_count): ve-capsule "
                  "recovery helper count is outside the supported Case profile (expected 1..=6, "
                  "got " +
                      std::to_string(n) + ")");
    }
    for (std::uint8_t n : {1, 6}) {
        ContextInputs in;
        in.helpers = n;
        // The cast makes a failure print a number; a std::uint8_t would be streamed as a
        // character.
        EXPECT_TRUE(in.context()) << int(n);
    }
}

TEST(VeCapsuleRecoveryContext, EveryInputChangesTheBytes) {
    const auto base = must(ContextInputs{}.context()).context_binding_bytes();
    // Each change is applied to fresh defaults. A missing chain code and one of 32 zero bytes are
    // separate rows because they must not lead to the same context.
    const std::vector<std::pair<const char*, std::function<void(ContextInputs&)>>> changes{
        {"package", [](ContextInputs& i) { i.package.push_back(5); }},
        {"capability epoch", [](ContextInputs& i) { i.capability_epoch = 8; }},
        {"group epoch", [](ContextInputs& i) { i.group_epoch = 5; }},
        {"target", [](ContextInputs& i) { i.target = id_of(1); }},
        {"params", [](ContextInputs& i) { i.params = fill32(0x01); }},
        {"parent", [](ContextInputs& i) { i.parent = cs::StateId(fill32(0xa6)); }},
        {"no chain code", [](ContextInputs& i) { i.chain_code = std::nullopt; }},
        {"all-zero chain code", [](ContextInputs& i) { i.chain_code = fill32(0x00); }},
        {"recovery key",
         [](ContextInputs& i) {
             i.recovery_key = *crypto::secp256k1::mul_base(recovery_scalar(1)).to_compressed();
         }},
        {"helper count", [](ContextInputs& i) { i.helpers = 3; }},
    };
    // Starts with the unchanged context, and insert reports false for bytes already present. Each
    // variant is therefore compared with the base and with the variants before it, not with the
    // base alone.
    std::set<crypto::ByteArray<92>> seen{base};
    for (const auto& [name, change] : changes) {
        ContextInputs in;
        change(in);
        EXPECT_TRUE(seen.insert(must(in.context()).context_binding_bytes()).second) << name;
    }
}

TEST(SplitPartialSealContext, IsTheContextOfAOneHelperPackage) {
    // SplitPartialSealContext::create takes no helper count, so the count has to be fixed inside
    // it. Equality at 1 together with inequality at 2 shows that the count it uses is 1 and that
    // it enters the bytes.
    ContextInputs in;
    in.helpers = 1;
    const auto split = sp::SplitPartialSealContext::create(
        in.package, in.capability_epoch, in.group_epoch, in.target, in.params, in.parent,
        in.chain_code, in.recovery_key);
    ASSERT_TRUE(split) << split.error().to_string();
    EXPECT_EQ(split->context_binding_bytes(), must(in.context()).context_binding_bytes());
    in.helpers = 2;
    EXPECT_NE(split->context_binding_bytes(), must(in.context()).context_binding_bytes());
}

TEST(CertifiedHelperCount, IsTheTargetEntrysContributorCount) {
    // The default shape gives member 4 two contributors, and the count is read from the child's
    // entry for the package's target.
    const auto edge = make_capsule_edge();
    EXPECT_EQ(must(vc::certified_helper_count(edge.child.package_entries(), edge.packages.at(4))),
              2);

    // Seven contributors: more than a Case holds.
    std::vector<cs::ChildSharePackageEntry> seven{must(cs::ChildSharePackageEntry::create(
        id_of(4), fill32(0x01), keys_of({1, 2, 3, 5, 6, 7, 8}), fill32(0x02)))};
    // The package is the same as above and just the entries differ, which shows that the limit
    // applies to the committed entry. Its seven contributors leave out member 4, the target.
    EXPECT_EQ(error_text(vc::certified_helper_count(seven, edge.packages.at(4))),
              "validation error (packages.contributor_set): ve-capsule aggregate helper count is "
              "outside the supported Case profile (expected 1..=6 contributors, got 7) [party " +
                  id_of(4).debug_string() + "]");
    // With no entries the target can't be found, and the result is an error, not a count of zero.
    EXPECT_EQ(error_text(vc::certified_helper_count({}, edge.packages.at(4))),
              "validation error (packages): package target is not committed by the child manifest "
              "(expected committed package entry, got missing) [party " +
                  id_of(4).debug_string() + "]");
}

TEST(CheckMetadata, EachDefectBeforeTheCapsulesIsNamed) {
    const auto hp4 = ce::hex_prefix(auth_key(4));
    // Differs from the kV1 parameters, so its id serves as the mismatching value in both parameter
    // rows below.
    const auto other_params = ve_capsule::params::Params{24, 11, 16, 7}.id();
    const auto runtime = ve_capsule::params::kV1.id();
    struct Row {
        const char* name;
        std::function<void(EdgeShape&)> change;
        std::string error;
    };
    // The two parameter rows swap sides: against the capability, its pinned id is the expected
    // value and the runtime id the one received; against the bundle, the runtime id is the
    // expected one. The lambdas hold other_params by reference and run when the loop builds the
    // edge, so it must outlive the loop.
    const std::vector<Row> rows{
        {"provenance signed by another key", [](EdgeShape& s) { s.capabilities[4].signer = 5; },
         "security violation (authentication): recovery provenance signature does not verify "
         "[sender " +
             pelu_types::session::auth_key_hex_prefix(auth_key(4)) + "]"},
        {"capability pinned to other parameters",
         [&](EdgeShape& s) { s.capabilities[4].params = other_params; },
         "validation error (params_hash): runtime ve-capsule params id differs from capability "
         "pinned hash (expected " +
             ce::hex_prefix(other_params) + ", got " + ce::hex_prefix(runtime) + ") [party " + hp4 +
             "]"},
        {"bundle under other parameters",
         [&](EdgeShape& s) { s.change = [&](PackageDraft& d) { d.params = other_params; }; },
         "validation error (auxiliary_proof_bundle.params_id): ve-capsule auxiliary bundle "
         "params_id does not match runtime params (expected " +
             ce::hex_prefix(runtime) + ", got " + ce::hex_prefix(other_params) + ") [party " + hp4 +
             "]"},
        {"bundle with a chain code the state lacks",
         [](EdgeShape& s) {
             // Both edits are needed: the state loses its chain code while the bundle gains one,
             // which gives None against Some.
             s.chain_code = false;
             s.change = [](PackageDraft& d) { d.chain_code = fill32(0x01); };
         },
         "validation error (auxiliary_proof_bundle.chain_code): ve-capsule auxiliary bundle "
         "chain_code does not match child state (expected None, got Some([1, 1, 1, 1, 1, 1, 1, 1, "
         "1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1])) [party " +
             hp4 + "]"},
        {"bundle of another epoch",
         [](EdgeShape& s) { s.change = [](PackageDraft& d) { d.group_epoch = 5; }; },
         "validation error (auxiliary_proof_bundle.group_epoch): ve-capsule auxiliary bundle "
         "group_epoch does not match child state (expected 4, got 5) [party " +
             hp4 + "]"},
        {"bundle naming another member's share",
         [](EdgeShape& s) {
             s.change = [](PackageDraft& d) {
                 // Takes member 1's point from the same dealing that gives member 4's expected
                 // share, so the value is a genuine share point that belongs to the wrong member.
                 const auto other = child_share_point(dealing(kEdgeThreshold, 77), 1);
                 d.verifying_share = crypto::Bytes(other.begin(), other.end());
             };
         },
         "validation error (auxiliary_proof_bundle.target_verifying_share_bytes): ve-capsule "
         "auxiliary bundle target_verifying_share_bytes does not match the certified child "
         "verifying share (expected " +
             ce::hex_prefix(child_share_point(dealing(kEdgeThreshold, 77), 4)) + ", got " +
             ce::hex_prefix(child_share_point(dealing(kEdgeThreshold, 77), 1)) + ") [party " + hp4 +
             "]"},
        {"a one-byte proof bundle",
         [](EdgeShape& s) { s.change = [](PackageDraft& d) { d.proof_bundles[0] = {0x00}; }; },
         "validation error (forward_share_package): ve-capsule fragment proof_bundle must be empty "
         "(expected empty proof_bundle, got 1-byte proof_bundle) [party " +
             ce::hex_prefix(auth_key(1)) + "]"},
    };
    for (const auto& row : rows) {
        // A new shape for each row keeps one defect from carrying over into the next.
        EdgeShape shape;
        shape.targets = std::vector<std::uint32_t>{4};
        row.change(shape);
        const auto edge = make_capsule_edge(shape);
        // The error text also fixes who is blamed. The proof-bundle row names member 1, whose
        // fragment is at fault, while the bundle rows name member 4, the package's target.
        EXPECT_EQ(error_text(vc::check_metadata(edge.child, edge.packages.at(4))), row.error)
            << row.name;
    }
}

TEST(CheckMetadata, HintsAreReadAndScreenedAgainstTheCapsules) {
    // Common to the three rows; unlike the errors of the previous test, these end without a party.
    const std::string prefix = "validation error (forward_share_package): ";
    struct Row {
        const char* name;
        FragmentMaker make;
        std::string error;
    };
    const std::vector<Row> rows{
        {"no hint", placeholder_fragment,
         prefix +
             "ve-capsule fragment recovery hint is malformed or absent: SEC1 point decode failed: "
             "recovery hint: truncated"},
        {"a hint one byte short",
         [](const PieceToSeal& p) {
             // Starts from a well-formed hinted fragment and drops one byte of the hint, so the
             // length is the sole defect. The refusal reads the same as for a missing hint.
             auto f = hinted_fragment(p);
             auto hint = f.recovery_hint();
             hint.pop_back();
             return must(cs::ForwardShareFragment::new_with_recovery_hint(
                 f.helper_auth_key(), f.ciphertext(), {}, hint));
         },
         prefix +
             "ve-capsule fragment recovery hint is malformed or absent: SEC1 point decode failed: "
             "recovery hint: truncated"},
        // Sound hints beside bytes that are no capsule: the screen reads the
        // capsules too.
        {"no capsule", hinted_fragment,
         prefix +
             "ve-capsule recovery hint has a degenerate relation to a fragment capsule mask: SEC1 "
             "point decode failed: capsule: bad magic"},
    };
    for (const auto& row : rows) {
        EdgeShape shape;
        shape.targets = std::vector<std::uint32_t>{4};
        shape.make_fragment = row.make;
        const auto edge = make_capsule_edge(shape);
        // The last row gets past the hint decoding and fails on the capsule's magic, so the hints
        // are decoded before the screen opens the capsules.
        EXPECT_EQ(error_text(vc::check_metadata(edge.child, edge.packages.at(4))), row.error)
            << row.name;
    }
}

// Two helpers seal their pieces of member 4's new share to 4's recovery key.
TEST(VeCapsuleActivation, SealedPiecesOfTheShareActivate) {
    // Compares the domain with a literal, so a change to the constant shows up here and not just
    // as capsules that no longer match.
    ASSERT_EQ(ve_capsule::capsule::ReconfigureShareContext::kDomain,
              "pelu.session.reconfigure.ve-capsule.v1");
    EdgeShape shape;
    shape.targets = std::vector<std::uint32_t>{4};
    shape.make_fragment = sealed_fragment;
    const auto edge = make_capsule_edge(shape);
    const auto& package = edge.packages.at(4);
    const auto contributors = keys_of({1, 2});
    // error_text gives "<ok>" for a success, so a failing run prints the actual error in place of
    // a bare false.
    EXPECT_EQ(error_text(ce::verify_forward_share_package_for_activation(edge.child, package,
                                                                         contributors)),
              "<ok>");
    EXPECT_EQ(error_text(ce::verify_forward_share_package_for_activation_metadata_only(
                  edge.child, package, contributors)),
              "<ok>");

    // What the capsules were checked against: the target's recovery key, its
    // certified share, and the context of the package's nine inputs.
    const auto metadata = vc::check_metadata(edge.child, package);
    // Must stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(metadata) << metadata.error().to_string();
    EXPECT_EQ(metadata->recovery_key.point(), crypto::secp256k1::mul_base(recovery_scalar(4)));
    EXPECT_EQ(metadata->target_share_key.point(),
              *Point::from_sec1(child_share_point(edge.dealing, 4)));
    // Rebuilt from the edge's own values; the final 2 is the number of contributors, members 1 and
    // 2. A differing input would give another context and fail the comparison.
    const auto expected = must(vc::VeCapsuleRecoveryContext::create(
        edge.child.public_key_package(), CapabilityShape{}.epoch, kChildEpoch, id_of(4),
        ve_capsule::params::kV1.id(), edge.parent.id, fill32(0xcc),
        *crypto::secp256k1::mul_base(recovery_scalar(4)).to_compressed(), 2));
    EXPECT_EQ(metadata->recovery_context, expected);
}

TEST(VeCapsuleActivation, PiecesThatDoNotAddUpToTheShareAreRefused) {
    EdgeShape shape;
    shape.targets = std::vector<std::uint32_t>{4};
    shape.make_fragment = sealed_fragment;
    // Adds one to the first piece before the pieces are sealed. If p0 + p1 = s, the capsules now
    // hold p0 + 1 and p1, which sum to s + 1, so the commitments miss the certified share by one
    // base point.
    shape.change = [](PackageDraft& d) { d.pieces[0] = d.pieces[0] + Scalar::one(); };
    const auto edge = make_capsule_edge(shape);
    const auto& package = edge.packages.at(4);
    const auto contributors = keys_of({1, 2});
    EXPECT_EQ(error_text(ce::verify_forward_share_package_for_activation(edge.child, package,
                                                                         contributors)),
              "validation error (forward_share_package): ve-capsule Case verification rejected "
              "the package: proof verification failed: case piece commitments do not sum to the "
              "expected commitment");
    // Each capsule is sound by itself, so only the proofs' check can tell.
    EXPECT_EQ(error_text(ce::verify_forward_share_package_for_activation_metadata_only(
                  edge.child, package, contributors)),
              "<ok>");
}

}  // namespace
