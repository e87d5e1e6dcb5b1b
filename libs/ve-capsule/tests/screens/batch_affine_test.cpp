// Batched affine additions against the projective sums they replace.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "screen_util.hpp"
#include "test_util.hpp"
#include "ve_capsule/screens/batch_affine.hpp"
#include "ve_capsule/screens/bsgs.hpp"

namespace {

using namespace ve_capsule;
using namespace ve_capsule::testing;
using batch_affine::FePoint;
using batch_affine::Pair;
using crypto::secp256k1::FieldElement;

// Compares the batched affine additions with ordinary projective arithmetic on the same points.
// mixed_batch keeps both forms side by side, with a doubling at index 2 and a cancellation at
// index 5, and the tests rely on those positions. One BatchAddScratch can carry several batches in
// turn. The last test looks up sums P ± L in the recovery-key table and checks that hits respect
// the bound.
FePoint fe(const Point& p) {
    return *FePoint::from_affine(p.to_affine_var());
}

// Random pairs with a doubling (P, P) and a cancellation (P, -P) among them.
struct Batch {
    // lhs[i] and rhs[i] are the projective forms of pairs[i], from which the expected sums are
    // taken.
    std::vector<Point> lhs, rhs;
    std::vector<Pair> pairs;
};

Batch mixed_batch() {
    crypto::DeterministicRandom rng(41);
    Batch b;
    for (int i = 0; i < 8; ++i) {
        Point p = random_point(rng);
        Point q = random_point(rng);
        // Both special pairs have equal x, so the usual slope denominator x2 - x1 is zero. In a
        // shared inversion that single zero would spoil the whole batch, hence the two cases among
        // ordinary pairs.
        if (i == 2) q = p;           // doubles
        if (i == 5) q = p.negate();  // cancels
        b.lhs.push_back(p);
        b.rhs.push_back(q);
        b.pairs.emplace_back(fe(p), fe(q));
    }
    return b;
}

TEST(BatchAffine, SumsAgreeWithProjectiveAdditionDoublingAndCancellingInsideTheBatch) {
    const Batch b = mixed_batch();

    const auto keys = batch_affine::batch_add_x_keys(b.pairs);
    ASSERT_EQ(keys.size(), b.pairs.size());
    std::vector<std::optional<FePoint>> sums(b.pairs.size());
    auto scratch = batch_affine::BatchAddScratch::with_capacity(b.pairs.size());
    // The visitor returns false to go on. The result stays false although pair 5 cancels: here a
    // cancellation reaches the visitor as nullopt and does not by itself end the run.
    EXPECT_FALSE(batch_affine::batch_add_points_visit(std::span<const Pair>(b.pairs), scratch,
                                                      [&](std::size_t i, std::optional<FePoint> s) {
                                                          sums[i] = s;
                                                          return false;
                                                      }));

    for (std::size_t i = 0; i < b.pairs.size(); ++i) {
        const Point expected = b.lhs[i] + b.rhs[i];
        SCOPED_TRACE(i);
        if (i == 5) {
            EXPECT_FALSE(keys[i].present);
            EXPECT_FALSE(sums[i].has_value());
            continue;
        }
        EXPECT_TRUE(keys[i].present);
        EXPECT_EQ(keys[i].x, expected.x_only());
        ASSERT_TRUE(sums[i].has_value());
        // x alone cannot tell a sum from its negative, so the whole point is compared too.
        EXPECT_TRUE(sums[i]->to_point() == expected);
        EXPECT_EQ(sums[i]->compressed(), *expected.to_compressed());
    }
    EXPECT_TRUE(sums[2]->to_point() == b.lhs[2].dbl());
}

TEST(BatchAffine, GroupedVisitorFilesEverySumBeforeTheCancellingLastPair) {
    Batch b = mixed_batch();
    // Only the last pair cancels.
    b.pairs[5] = {fe(b.lhs[5]), fe(b.lhs[4])};
    // Pair 8 cancels. The grouped call below reports that with true, having already filed the
    // eight sums before it.
    b.pairs.push_back({fe(b.lhs[0]), fe(b.lhs[0].negate())});
    std::vector<std::uint64_t> keys(b.pairs.size(), 7);
    keys[1] = 3;
    auto scratch = batch_affine::BatchAddScratch::with_capacity(b.pairs.size());
    std::map<std::uint64_t, std::vector<FePoint>> groups;
    EXPECT_TRUE(batch_affine::batch_add_points_grouped(b.pairs, keys, scratch, groups));
    ASSERT_EQ(groups[3].size(), 1u);
    EXPECT_TRUE(groups[3][0].to_point() == b.lhs[1] + b.rhs[1]);
    // Key 7 holds the sums of pairs 0, 2, 3, ..., 7 in pair order.
    std::vector<Point> expected;
    // Leaves out the cancelled pair and pair 1, so seven sums remain. pairs[5] was replaced but
    // rhs[5] was not, so that sum is taken from lhs[4].
    for (std::size_t i = 0; i + 1 < b.pairs.size(); ++i) {
        if (i != 1) expected.push_back(i == 5 ? b.lhs[5] + b.lhs[4] : b.lhs[i] + b.rhs[i]);
    }
    ASSERT_EQ(groups[7].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(groups[7][i].to_point() == expected[i]) << i;
    }

    // The same scratch serves a following batch.
    groups.clear();
    // Pairs and keys shrink together to stay parallel. Nothing cancels now, so the result is false
    // and key 7 gets 7 of the 8 sums.
    b.pairs.pop_back();
    keys.pop_back();
    EXPECT_FALSE(batch_affine::batch_add_points_grouped(b.pairs, keys, scratch, groups));
    EXPECT_EQ(groups[7].size(), b.pairs.size() - 1);
}

TEST(BatchAffine, XKeysAndInversionEdges) {
    const std::vector<Point> points = {Point::identity(), Point::generator()};
    const auto keys = batch_affine::batch_x_keys(points);
    EXPECT_FALSE(keys[0].present);
    EXPECT_TRUE(keys[1].present);
    EXPECT_EQ(keys[1].x, hex32("79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798"));
    EXPECT_FALSE(FePoint::from_affine(Point::identity().to_affine_var()).has_value());

    // Starts non-empty to show that an empty input clears old results.
    std::vector<FieldElement> out{FieldElement::one()};
    batch_affine::batch_invert_into({}, out);
    EXPECT_TRUE(out.empty());
    const FieldElement seven = FieldElement::from_u64(7);
    batch_affine::batch_invert_into(std::vector{seven}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0] * seven == FieldElement::one());
    // One zero makes the common product zero and leaves no inverse to share, so the process stops
    // rather than return wrong values.
    EXPECT_DEATH(batch_affine::batch_invert_into(std::vector{seven, FieldElement::zero()}, out),
                 "zero denominator in batch inversion");
}

TEST(BatchAffine, SignedStrideTestsBothSumsAndTheIdentityRow) {
    const auto& table = bsgs::public_recovery_key_table();
    crypto::DeterministicRandom rng(42);
    const Point l = random_point(rng);
    const FePoint stride = fe(l);
    auto scratch = batch_affine::BatchAddScratch::with_capacity(4);
    constexpr std::uint64_t kStep = std::uint64_t{1} << 20;
    // Puts a random point first, so that a hit is expected from the second one. Two points with
    // two signs of L give four sums, the capacity of the scratch.
    auto visit = [&](const Point& p, std::uint64_t row, std::uint64_t bound) {
        const std::vector<FePoint> points = {fe(random_point(rng)), fe(p)};
        return batch_affine::batch_add_signed_stride_x_keys_visit(points, stride, scratch,
                                                                  {kStep, row, bound, table});
    };

    // x(P + L) = x(5·G): a row-0 hit below bound 6, none below 5; likewise
    // x(P - L) = x(-5·G).
    EXPECT_TRUE(visit(g_mul(5) - l, 0, 6));
    // 5 < 5 fails: the bound is exclusive.
    EXPECT_FALSE(visit(g_mul(5) - l, 0, 5));
    EXPECT_TRUE(visit(g_mul(-5) + l, 0, 6));

    // P = -L and P = L: one result is the identity, a hit only when
    // step·row is below the bound; the doubling is random.
    for (const Point& p : {l.negate(), l}) {
        EXPECT_FALSE(visit(p, 1, kStep));
        EXPECT_TRUE(visit(p, 1, kStep + 1));
        // Wrapped to 64 bits, 2^20·(2^64 - 1) would become 2^64 - 2^20, which is below the bound
        // and would pass as a hit.
        EXPECT_FALSE(visit(p, UINT64_MAX, UINT64_MAX));  // step·row overflows
    }
    // The doubling is looked up too: with P = ±L = ±3·G, 2P = ±6·G lies in
    // row 1 (2^20 - 6 < 2^20) while the identity row (2^21·1) is past the bound.
    const FePoint three = fe(g_mul(3));
    const std::vector<FePoint> points = {three};
    const batch_affine::StrideLookup row_one{2 * kStep, 1, kStep, table};
    EXPECT_TRUE(
        batch_affine::batch_add_signed_stride_x_keys_visit(points, three, scratch, row_one));
    // Negating the stride swaps which of P + L and P - L is the doubling, so the hit is tested on
    // both sides.
    EXPECT_TRUE(batch_affine::batch_add_signed_stride_x_keys_visit(points, three.negate(), scratch,
                                                                   row_one));
}

}  // namespace
