// The public head's checks of a state's key package, over hand-made
// packages: a certified() head trusts its certificate, so the package rules
// show on states that no ceremony made. Loading a device's head is in
// head_test.cpp, over the fixture group.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "hand_made.hpp"
#include "pelu_dkg/identifier.hpp"
#include "relvo_core/head/head.hpp"
#include "test_util.hpp"

namespace {

using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;
using relvo_core::head::PublicHead;
using relvo_core::head::PublicKeyPackage;
using relvo_core::test::error_of;
using relvo_core::test::must;
using relvo_core::test::kKeyPackageMismatch;


// Gives k times the generator. Shares and group key are made from separate numbers, with no secret
// sharing behind them, and a certified() head accepts such a package: its checks don't tie the
// shares to the group key.
Point point(std::uint64_t k) {
    return crypto::secp256k1::mul_base(Scalar::from_u64(k));
}

// The first multiple of G from k on whose y is even (or odd).
Point group_point(bool even, std::uint64_t k = 1000) {
    for (;; ++k) {
        // A compressed point begins with 02 for an even y and 03 for an odd one. The loop has no
        // bound, but about half of all points have either parity, so it ends after a few steps.
        if (((*point(k).to_compressed())[0] == 0x02) == even) return point(k);
    }
}

// Describes a state and its key package together. The number of members shapes both, the threshold
// goes to the state only, and the other fields go to the package only, which is how the two can be
// made to disagree.
struct Plan {
    std::uint32_t members = 3;
    std::uint16_t threshold = 2;
    // Set apart from the threshold, which it has to equal. Empty makes a package that names no
    // minimum at all.
    std::optional<std::uint16_t> min_signers = 2;
    // Keys (by number) whose share the package leaves out, or adds.
    std::vector<std::uint32_t> missing;
    // Added after the members' shares, so a number outside 1 to members gives an identifier that
    // no member has.
    std::vector<std::uint32_t> extra;
    bool even = true;
};

// The default plan with one change.
template <class Change>
Plan plan_with(Change change) {
    Plan plan;
    change(plan);
    return plan;
}

PublicKeyPackage package_of_plan(const Plan& plan) {
    PublicKeyPackage::VerifyingShares shares;
    // The number i gives both the key behind the identifier and the share, i times the generator.
    auto add = [&](std::uint32_t i) {
        shares[must(pelu_dkg::auth_key_to_identifier(pelu_types::test::auth_key(i)))] = point(i);
    };
    // Counts from 1, as the members' keys do in the state that head_args builds.
    for (std::uint32_t i = 1; i <= plan.members; ++i) {
        if (std::ranges::find(plan.missing, i) == plan.missing.end()) add(i);
    }
    for (auto i : plan.extra) add(i);
    return PublicKeyPackage::create(std::move(shares),
                                    quorix_core::keys::VerifyingKey(group_point(plan.even)),
                                    plan.min_signers);
}

// Takes the package as raw bytes so that a test can also put in bytes that are no package. The
// certificate isn't signed to verify, which is enough for certified() but not for create().
relvo_core::test::cs::SuccessorCertificate certificate_with(const Plan& plan,
                                                            crypto::Bytes package_bytes) {
    auto args = relvo_core::test::head_args(plan.members, plan.threshold);
    args.public_key_package = std::move(package_bytes);
    return relvo_core::test::certificate_of(must(args.build()));
}

relvo_core::test::cs::SuccessorCertificate plan_certificate(const Plan& plan) {
    return certificate_with(plan, must(package_of_plan(plan).serialize()));
}

// The default plan is the control for the refusals in the next test: three members, threshold 2,
// minimum signers 2 and a group key of even y.
TEST(PublicHead, CertifiedHeadOfAMatchingPackage) {
    const Plan plan;
    const auto certificate = plan_certificate(plan);
    auto head = PublicHead::certified(certificate);
    ASSERT_TRUE(head) << error_of(head);
    EXPECT_EQ(head->certificate(), certificate);
    EXPECT_EQ(head->state_id(), certificate.child_state_id().bytes());
    EXPECT_EQ(head->package(), package_of_plan(plan));
    EXPECT_EQ(head->threshold(), 2);
    EXPECT_EQ(head->chain_code(), *certificate.child_public_state().chain_code());
    ASSERT_EQ(head->members().size(), 3u);
    EXPECT_TRUE(std::ranges::is_sorted(head->members()));
    for (std::uint32_t i = 1; i <= 3; ++i)
        EXPECT_TRUE(head->is_member(pelu_types::test::auth_key(i))) << i;
    // One bit off a member's key, in the last of its 33 bytes, so a comparison that stopped short
    // of the end would take it for a member.
    auto near = pelu_types::test::auth_key(2);
    near[32] ^= 1;
    EXPECT_FALSE(head->is_member(near));
    EXPECT_FALSE(head->is_member(pelu_types::test::auth_key(4)));
    // Heads compare by value: the same certificate read twice gives equal heads, and a fourth
    // member makes them differ.
    EXPECT_EQ(*PublicHead::certified(certificate), *head);
    EXPECT_FALSE(
        *PublicHead::certified(plan_certificate(plan_with([](Plan& p) { p.members = 4; }))) == *head);

    // The group key: the compressed key without its 02.
    const auto compressed = *group_point(true).to_compressed();
    const auto x = must(relvo_core::head::x_only(head->package()));
    EXPECT_TRUE(std::equal(x.begin(), x.end(), compressed.begin() + 1));
    // Reads the key from the state's package bytes without building a head, and has to agree with
    // the head's own package.
    EXPECT_EQ(must(relvo_core::head::group_key(head->state())), x);
    EXPECT_EQ(must(relvo_core::head::identifier(pelu_types::test::auth_key(1))),
              must(pelu_dkg::auth_key_to_identifier(pelu_types::test::auth_key(1))));
}

TEST(PublicHead, PackagesThatDontFitTheirMembers) {
    struct Case {
        const char* name;
        Plan plan;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"an identifier more than members", plan_with([](Plan& p) { p.extra = {9}; }), kKeyPackageMismatch},
        {"a member without a share", plan_with([](Plan& p) { p.missing = {2}; }), kKeyPackageMismatch},
        {"a non-member's share for a member's", plan_with([](Plan& p) {
             // Leaves shares for 1, 3 and 9: still three, as many as there are members, so only
             // comparing the identifiers finds it.
             p.missing = {2};
             p.extra = {9};
         }),
         kKeyPackageMismatch},
        {"minimum signers one above", plan_with([](Plan& p) { p.min_signers = 3; }), kKeyPackageMismatch},
        {"minimum signers one below", plan_with([](Plan& p) { p.min_signers = 1; }), kKeyPackageMismatch},
        {"no minimum signers", plan_with([](Plan& p) { p.min_signers.reset(); }), kKeyPackageMismatch},
        {"a group key of odd y", plan_with([](Plan& p) { p.even = false; }), "BadGroup"},
        // The shape is checked first.
        {"out of shape", plan_with([](Plan& p) {
             // Threshold and minimum signers agree at 7, but the odd key alone would give
             // BadGroup. Getting Chain(Shape) shows that the shape was checked before the key.
             p.members = p.threshold = 7;
             p.min_signers = 7;
             p.even = false;
         }),
         "Chain(Shape)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(PublicHead::certified(plan_certificate(c.plan))), c.error) << c.name;

    // The state around these three bytes is in shape, so the check gets as far as reading the
    // package.
    const auto garbage = certificate_with(Plan{}, {0x00, 0x01, 0x02});
    EXPECT_EQ(error_of(PublicHead::certified(garbage)),
              R"(State("the group's key package is malformed"))");
    // group_key() parses the package by itself and reports the same error, with no head built
    // first.
    EXPECT_EQ(error_of(relvo_core::head::group_key(garbage.child_public_state())),
              R"(State("the group's key package is malformed"))");
}

// The same certificate makes a head through certified() above; create() verifies it and refuses.
TEST(PublicHead, CreateTakesOnlyAFoundingCertificateThatVerifies) {
    EXPECT_EQ(error_of(PublicHead::create(plan_certificate(Plan{}))),
              R"(State("the group's certificate doesn't verify"))");
}

}  // namespace
