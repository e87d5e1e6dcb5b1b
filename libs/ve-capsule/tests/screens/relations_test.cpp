// The relation probes among components, with planted relations and their
// near misses, and the per-key screen of an opening binding.
#include <gtest/gtest.h>

#include <vector>

#include "screen_util.hpp"
#include "test_util.hpp"
#include "ve_capsule/generators.hpp"
#include "ve_capsule/screens/relations.hpp"

namespace {

using namespace ve_capsule;
using namespace ve_capsule::testing;
using composite::ComponentKey;
using composite::RelationVerdict;
using crypto::secp256k1::mul_base;

}  // namespace

namespace ve_capsule::composite {
// Plants exact relations between component keys and checks that the relation probes report them,
// and that near misses past a bound come back as None. Seeded scalars are combined and turned into
// points k·G, so a relation among the scalars holds among the keys; a verdict is Marked when a
// marked key takes part in the relation. The two-source probe needs offsets built beforehand for
// the same pair. The last test checks which failing key of a binding is reported first. The
// verdict printer sits in the enum's namespace because GoogleTest finds it by argument-dependent
// lookup.
void PrintTo(RelationVerdict v, std::ostream* os) {
    *os << (v == RelationVerdict::None     ? "None"
            : v == RelationVerdict::Marked ? "Marked"
                                           : "Unmarked");
}
}  // namespace ve_capsule::composite

namespace {

// Components k_i·G from scalars, so that relations are planted by scalar
// arithmetic; `marked` flags the listed indices.
std::vector<ComponentKey> components(const std::vector<Scalar>& scalars,
                                     std::vector<std::size_t> marked = {}) {
    std::vector<Point> points;
    for (const Scalar& s : scalars) points.push_back(mul_base(s));
    std::vector<bool> flags(points.size(), false);
    // Indices in `marked` must be below the number of scalars, as nothing checks them before the
    // write.
    for (std::size_t i : marked) flags[i] = true;
    return composite::build_component_keys(points, flags);
}

// Turns a small signed integer into a scalar modulo the group order: from_u64 takes no sign, so -3
// becomes the negation of 3. The least int64 value is not allowed, since -v would overflow.
Scalar s(std::int64_t v) {
    return v < 0 ? Scalar::from_u64(static_cast<std::uint64_t>(-v)).negate()
                 : Scalar::from_u64(static_cast<std::uint64_t>(v));
}

// A fixed seed per test makes the drawn scalars, and with them the planted relations, the same on
// each run.
struct Randoms {
    crypto::DeterministicRandom rng;
    explicit Randoms(std::uint64_t seed) : rng(seed) {}
    Scalar next() { return random_scalar(rng); }
};

TEST(ComponentTable, HoldsTheSignedMultiplesUpTo4096) {
    Randoms r(81);
    const Point c = mul_base(r.next());
    const auto table = composite::ComponentRelationTable::create(c);
    ASSERT_EQ(table.ladder().size(), 4096u);
    // The ladder counts from one, so its entry 4095 is 4096·C.
    EXPECT_TRUE(table.ladder()[4095].to_point() == mul_signed(c, 4096));
    EXPECT_TRUE(table.contains(mul_signed(c, 4096).x_only()));
    // A point and its negation share an x coordinate, so a lookup by x alone finds -4096·C from
    // the positive ladder.
    EXPECT_TRUE(table.contains(mul_signed(c, -4096).x_only()));
    EXPECT_TRUE(table.contains(c.x_only()));
    EXPECT_FALSE(table.contains(mul_signed(c, 4097).x_only()));
    EXPECT_DEATH(composite::ComponentRelationTable::create(Point::identity()),
                 "identity in window-table ladder");
    // The ladder passed here is a valid one, so it is the identity component that ends the
    // process.
    EXPECT_DEATH(composite::signed_offset_x_keys(Point::identity(), table.ladder()),
                 "identity component reached the offset-set builder");
}

TEST(RelationProbes, UnitSubsetFindsKeySumsAndMarksThemByWhatTheyInvolve) {
    Randoms r(82);
    const Scalar k1 = r.next(), k2 = r.next(), k4 = r.next();
    // The sum stands at index 3 and its terms at 0 and 2; the unrelated k4 between them makes the
    // probe leave a component out.
    const std::vector<Scalar> related = {k1, k4, k2, k1 + k2};  // K3 = K1 + K2
    EXPECT_EQ(composite::has_unit_signed_subset_relation(components(related)),
              RelationVerdict::Unmarked);
    // Index 3 is the sum itself, so the marked key is part of the relation.
    EXPECT_EQ(composite::has_unit_signed_subset_relation(components(related, {3})),
              RelationVerdict::Marked);
    // A marked key outside the relation does not mark it.
    EXPECT_EQ(composite::has_unit_signed_subset_relation(components(related, {1})),
              RelationVerdict::Unmarked);
    // Inside the first half alone: K2 = -K1.
    EXPECT_EQ(composite::has_unit_signed_subset_relation(components({k1, k1.negate(), k2, k4})),
              RelationVerdict::Unmarked);
    // K1 + 2·K2 needs a coefficient of 2, which a subset with coefficients of 1 and -1 cannot
    // express.
    EXPECT_EQ(composite::has_unit_signed_subset_relation(components({k1, k4, k2, k1 + k2 + k2})),
              RelationVerdict::None);
    EXPECT_EQ(composite::has_unit_signed_subset_relation(components({k1})), RelationVerdict::None);
}

TEST(RelationProbes, ThreeComponentFindsLowCoefficientsOnly) {
    Randoms r(83);
    const Scalar a = r.next(), b = r.next();
    const std::vector<ComponentKey> sum = components({a, b, a + b});  // 64A + 64B = 64T
    // The target carries its own marked flag beside its ladder. The two source components are
    // unmarked here, so the flag alone decides between Unmarked and Marked.
    const std::vector<composite::RelationTarget> targets = {{false, sum[2].table.ladder()}};
    EXPECT_EQ(composite::has_low_coefficient_three_component_relation(sum[0], sum[1], targets),
              RelationVerdict::Unmarked);
    const std::vector<composite::RelationTarget> marked = {{true, sum[2].table.ladder()}};
    EXPECT_EQ(composite::has_low_coefficient_three_component_relation(sum[0], sum[1], marked),
              RelationVerdict::Marked);
    // i·A - j·B = k·T at the edges: 64A - 3B = 64T.
    const std::vector<ComponentKey> edge =
        components({a, b, (s(64) * a - s(3) * b) * s(64).inverse()});
    // The third scalar is (64a - 3b) / 64 modulo the group order, so multiplying by k = 64 gives
    // 64A - 3B exactly.
    const std::vector<composite::RelationTarget> edge_target = {{false, edge[2].table.ladder()}};
    EXPECT_EQ(
        composite::has_low_coefficient_three_component_relation(edge[0], edge[1], edge_target),
        RelationVerdict::Unmarked);

    // Scaling does not bring this within reach: k·T = 65k·A + k·B, so the coefficient of A stays
    // at 65 or more in size for each non-zero k. The target is marked, yet the verdict must be
    // None, since marks count only once a relation is found.
    const std::vector<ComponentKey> miss = components({a, b, s(65) * a + b});  // 65A + B = T
    const std::vector<composite::RelationTarget> miss_target = {{true, miss[2].table.ladder()}};
    EXPECT_EQ(
        composite::has_low_coefficient_three_component_relation(miss[0], miss[1], miss_target),
        RelationVerdict::None);
}

TEST(RelationProbes, SubsetTargetFindsSmallMultiplesOfATarget) {
    Randoms r(84);
    const Scalar a = r.next(), b = r.next(), c = r.next(), d = r.next();
    // 5·T = A - B + C, with D outside.
    const Scalar t = (a - b + c) * s(5).inverse();
    // The probe is not told which component is the target; it has to find T at index 3 by itself.
    EXPECT_EQ(
        composite::has_low_coefficient_signed_subset_target_relation(components({a, b, c, t, d})),
        RelationVerdict::Unmarked);
    // Index 1 is B, which enters the relation with coefficient -1, so marking it changes the
    // verdict.
    EXPECT_EQ(composite::has_low_coefficient_signed_subset_target_relation(
                  components({a, b, c, t, d}, {1})),
              RelationVerdict::Marked);
    // The same subset sum is now 65·T instead of 5·T, a multiple of the target that the probe does
    // not reach.
    EXPECT_EQ(composite::has_low_coefficient_signed_subset_target_relation(
                  components({a, b, c, (a - b + c) * s(65).inverse(), d})),
              RelationVerdict::None);
}

TEST(RelationProbes, MixedCoefficientFindsEightTEqualsEightAMinusEightB) {
    Randoms r(85);
    const Scalar a = r.next(), b = r.next(), e = r.next();
    const std::vector<ComponentKey> planted = components({a - b, a, b, e});  // 8T = 8A - 8B
    EXPECT_EQ(composite::mixed_coefficient_relation_for_target(planted, 0),
              RelationVerdict::Unmarked);
    // Here 5T = 8A - 7B + 3E, so three sources with different coefficients take part, and the
    // marked index 3 is E.
    const std::vector<ComponentKey> wide =
        components({(s(8) * a - s(7) * b + s(3) * e) * s(5).inverse(), a, b, e}, {3});
    EXPECT_EQ(composite::mixed_coefficient_relation_for_target(wide, 0), RelationVerdict::Marked);

    // Choosing another target does not help: read from A's side, the relation is A = 9T, and the 9
    // is still out of range. That is why the search over all targets finds nothing either.
    const std::vector<ComponentKey> nine = components({a * s(9).inverse(), a, b, e});  // 9T = A
    EXPECT_EQ(composite::mixed_coefficient_relation_for_target(nine, 0), RelationVerdict::None);
    EXPECT_EQ(composite::has_mixed_coefficient_signed_subset_target_relation(nine),
              RelationVerdict::None);
    EXPECT_EQ(composite::has_mixed_coefficient_signed_subset_target_relation(components({a})),
              RelationVerdict::None);

    // The full search must give the same verdict whatever the number of workers.
    for (const char* threads : {"1", "2", "8"}) {
        ThreadsSetting setting(threads);
        SCOPED_TRACE(threads);
        EXPECT_EQ(composite::has_mixed_coefficient_signed_subset_target_relation(planted),
                  RelationVerdict::Unmarked);
        EXPECT_EQ(composite::has_mixed_coefficient_signed_subset_target_relation(wide),
                  RelationVerdict::Marked);
    }
}

TEST(RelationProbes, TwoSourceAndPairTaskFindSignedOffsetsBetweenTargets) {
    Randoms r(86);
    const Scalar a = r.next(), t = r.next(), x = r.next();
    // C_2 + 4000·C_0 = -4096·C_1 (i = 2, source a = 0, target t = 1).
    const Scalar i = s(-4096) * t - s(4000) * a;
    // Each pair is (source index, target index). The offsets are prepared for the listed pairs, so
    // a probe may be called only for a pair in this list.
    const std::vector<std::pair<std::size_t, std::size_t>> pair = {{0, 1}};
    for (const char* threads : {"1", "2", "8"}) {
        ThreadsSetting setting(threads);
        SCOPED_TRACE(threads);
        const auto planted = components({a, t, i, x});
        const auto offsets = composite::two_source_offsets(planted, pair);
        EXPECT_EQ(composite::has_unit_target_two_source_relation(planted, 0, 1, offsets),
                  RelationVerdict::Unmarked);
        // Only the flag differs from `planted`; the points are the same, so the offsets built
        // above still fit.
        const auto marked = components({a, t, i, x}, {2});
        EXPECT_EQ(composite::has_unit_target_two_source_relation(marked, 0, 1, offsets),
                  RelationVerdict::Marked);
        const auto verdicts = composite::pair_component_relation(planted, 0, 1, offsets);
        EXPECT_EQ(verdicts.two_source, RelationVerdict::Unmarked);
        EXPECT_EQ(verdicts.three_component, RelationVerdict::None);  // not run
        // The combined probe takes the whole pair list and returns one verdict for it.
        EXPECT_EQ(composite::has_pair_component_relation(marked, pair, offsets),
                  RelationVerdict::Marked);

        // One past the ladder: 4097·C_0 is no offset.
        const auto miss = components({a, t, s(-4096) * t - s(4097) * a, x});
        const auto miss_offsets = composite::two_source_offsets(miss, pair);
        EXPECT_EQ(composite::has_unit_target_two_source_relation(miss, 0, 1, miss_offsets),
                  RelationVerdict::None);

        // With no two-source relation (C_3 has coefficient 5) the
        // three-component probe runs: 3A + 2T = 5·C_3.
        const auto three = components({a, t, x, (s(3) * a + s(2) * t) * s(5).inverse()}, {3});
        // The offsets are rebuilt because the points have changed; those of `planted` belong to
        // other components.
        const auto three_offsets = composite::two_source_offsets(three, pair);
        const auto v = composite::pair_component_relation(three, 0, 1, three_offsets);
        EXPECT_EQ(v.two_source, RelationVerdict::None);
        EXPECT_EQ(v.three_component, RelationVerdict::Marked);
        // The combined verdict is Marked although the two-source half found None, so a finding by
        // either probe is enough.
        EXPECT_EQ(composite::has_pair_component_relation(three, pair, three_offsets),
                  RelationVerdict::Marked);
    }
    const auto planted = components({a, t, i, x});
    // An empty offset map has no entry for pair (0, 1). The probe ends the process instead of
    // reporting None, which would pass for a completed search.
    EXPECT_DEATH(composite::has_unit_target_two_source_relation(planted, 0, 1, {}),
                 "no entry found for key");
}

TEST(ComponentKeyScreen, FirstFailingKeyInIndexOrderWhateverTheWorkers) {
    Randoms r(87);
    const Point fine = mul_base(r.next());
    const Point also_fine = mul_base(r.next());
    // 4096·H is the last multiple of H that the screen refuses.
    const Point nums = mul_signed(generators::h(), 4096);
    for (const char* threads : {"1", "2", "8"}) {
        ThreadsSetting setting(threads);
        SCOPED_TRACE(threads);
        EXPECT_TRUE(composite::screen_component_keys(fine, std::vector{also_fine}));
        // Two of these keys are bad: the identity at index 1 and the multiple of H at index 2. The
        // error must name the identity even if another worker finishes with index 2 first.
        const std::vector<Point> access = {also_fine, Point::identity(), nums};
        const auto access_error = composite::screen_component_keys(fine, access);
        ASSERT_FALSE(access_error.has_value());
        EXPECT_EQ(access_error.error(),
                  error::Error::DegenerateInput("access key is the identity"));
        // With both sides bad, the recipient's error wins: 2^31·G is refused before the identity
        // in the access list is reported.
        const auto recipient_error =
            composite::screen_component_keys(g_mul(std::int64_t{1} << 31), access);
        ASSERT_FALSE(recipient_error.has_value());
        EXPECT_EQ(recipient_error.error(),
                  error::Error::DegenerateInput("recipient key is publicly enumerable"));
        // Without the identity, the multiple of H is the first failure, which shows that the
        // previous list did hold a second one.
        const std::vector<Point> only_nums = {also_fine, nums};
        EXPECT_EQ(composite::screen_component_keys(fine, only_nums).error(),
                  error::Error::DegenerateInput("access key is a public NUMS-generator multiple"));
    }
}

}  // namespace
