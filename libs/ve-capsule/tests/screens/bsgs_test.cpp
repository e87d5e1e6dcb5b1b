// The baby-step recovery and the signed-multiple screens over the recovery-key
// table. The tables are process-wide: each test process builds them once.
#include <gtest/gtest.h>

#include <vector>

#include "screen_util.hpp"
#include "test_util.hpp"
#include "ve_capsule/screens/bsgs.hpp"

namespace {

using namespace ve_capsule;
using namespace ve_capsule::testing;
using bsgs::PublicRecoveryKeyTable;

// Checks two tables built over multiples of G. The baby table gives back k when a point is k·G
// with 0 <= k < bound; the recovery-key table serves to tell whether a point is ±k·G with k below
// a bound. The latter joins an x index of small multiples with a ladder of row offsets, and its
// many-point screens are run under several worker counts. Many cases sit in pairs on either side
// of the bound, which is exclusive.
constexpr std::int64_t k2_20 = std::int64_t{1} << 20;
constexpr std::int64_t k2_24 = std::int64_t{1} << 24;
constexpr std::int64_t k2_32 = std::int64_t{1} << 32;

TEST(BabyTable, RecoversValuesBelowTheBoundOnly) {
    const auto& table = bsgs::baby_table();
    crypto::DeterministicRandom rng(51);
    struct Case {
        Point point;
        std::uint64_t bound;
        std::optional<std::uint32_t> expected;
    };
    // 4096·G is the giant step, so 4096 and 8192 meet the identity after one and two steps, while
    // 4095 falls just short of a step. -1·G yields nothing, as this table recovers non-negative
    // values.
    const std::vector<Case> cases = {
        {Point::identity(), 1, 0},
        {g_mul(3), 0, std::nullopt},
        {Point::identity(), 0, std::nullopt},
        {g_mul(5), 5, std::nullopt},
        {g_mul(5), 6, 5},
        {g_mul(k2_24 - 1), k2_24, k2_24 - 1},
        {g_mul(k2_24), k2_24, std::nullopt},
        {g_mul(k2_24), k2_24 + 1, k2_24},
        // Multiples of the giant step meet the identity on the way.
        {g_mul(4096), k2_24, 4096},
        {g_mul(8192), k2_24, 8192},
        {g_mul(4095), k2_24, 4095},
        {g_mul(-1), k2_24, std::nullopt},
        {random_point(rng), k2_24, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(table.recover_bounded_complete(c.point, c.bound), c.expected)
            << "bound " << c.bound;
    }
    EXPECT_TRUE(table.giant_step() == g_mul(4096));
}

TEST(RecoveryKeyTable, IndexHoldsTheXOfEverySmallMultipleAndTheLadderTheNegatedRows) {
    const auto& table = bsgs::public_recovery_key_table();
    for (std::int64_t j : {std::int64_t{1}, std::int64_t{4096}, std::int64_t{4097}, k2_20 / 2}) {
        EXPECT_EQ(table.index_of(g_mul(j).x_only()), j);
        // j·G and -j·G share their x, so the lookup gives j and the sign is lost.
        EXPECT_EQ(table.index_of(g_mul(-j).x_only()), j);
    }
    // The index ends at half a row, 2^19. The next multiple is reached from row 1 instead: 2^19 +
    // 1 = 2^20 - (2^19 - 1).
    EXPECT_FALSE(table.index_of(g_mul(k2_20 / 2 + 1).x_only()).has_value());
    EXPECT_FALSE(table.index_of(g_mul(k2_20).x_only()).has_value());
    ASSERT_EQ(table.ladder().size(), PublicRecoveryKeyTable::kLadderRows);
    EXPECT_TRUE(table.row_stride() == g_mul(k2_20));
    // Entry i holds -(i + 1)·2^20·G, so adding it to a point takes i + 1 rows off; row 0 needs no
    // entry.
    EXPECT_TRUE(table.ladder()[0].to_point() == g_mul(-k2_20));
    EXPECT_TRUE(table.ladder()[4095].to_point() == g_mul(-4096 * k2_20));
}

TEST(RecoveryKeyTable, ExactScreenFindsSignedMultiplesBelowTheBound) {
    crypto::DeterministicRandom rng(52);
    struct Case {
        Point point;
        std::uint64_t bound;
        bool expected;
    };
    // The bound applies to the full multiple, not to j: 5·2^20 + 7 passes with bound 5·2^20 + 8
    // and fails with 5·2^20 + 7. The value 2^32 - 1 is 4096·2^20 - 1, so it needs the last ladder
    // row, with j = 1.
    const std::vector<Case> cases = {
        {Point::identity(), 0, false},
        {Point::identity(), 1, true},
        {g_mul(1), 1, false},
        {g_mul(5), k2_24, true},
        {g_mul(-5), k2_24, true},
        {g_mul(k2_24 - 1), k2_24, true},
        {g_mul(-(k2_24 - 1)), k2_24, true},
        {g_mul(k2_24), k2_24, false},
        {g_mul(-k2_24), k2_24, false},
        // The identity in a row: Q - r·S = 0.
        {g_mul(k2_20), k2_24, true},
        {g_mul(3 * k2_20), k2_24, true},
        {g_mul(-3 * k2_20), k2_24, true},
        // Both signs of j in a row: r·2^20 ± j.
        {g_mul(5 * k2_20 + 7), 5 * k2_20 + 8, true},
        {g_mul(5 * k2_20 + 7), 5 * k2_20 + 7, false},
        {g_mul(5 * k2_20 - 7), 5 * k2_20 - 6, true},
        {g_mul(5 * k2_20 - 7), 5 * k2_20 - 7, false},
        // The whole ladder.
        {g_mul(k2_32 - 1), k2_32, true},
        {g_mul(-(k2_32 - 1)), k2_32, true},
        {g_mul(k2_32), k2_32, false},
        {g_mul(k2_32 + 1), k2_32, false},
        {random_point(rng), k2_32, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(bsgs::is_signed_g_multiple_below(cases[i].point, cases[i].bound),
                  cases[i].expected)
            << "case " << i;
    }
}

TEST(RecoveryKeyTable, BoundsPastTheLadderStopTheProcess) {
    // 3·G is a small multiple, yet a bound one past the ladder's reach of 2^32 stops the process
    // instead of giving an answer for part of the range.
    EXPECT_DEATH(bsgs::is_signed_g_multiple_below(g_mul(3), k2_32 + 1),
                 "giant-row ladder shorter than the requested screen bound");
    const std::vector<Point> points = {g_mul(3)};
    EXPECT_DEATH(bsgs::any_signed_g_multiple_below(points, k2_32 + 1),
                 "giant-row ladder shorter than the requested screen bound");
}

TEST(RecoveryKeyTable, ManyPointScreenGivesTheSameAnswerForEveryWorkerCount) {
    crypto::DeterministicRandom rng(53);
    std::vector<Point> random(40);
    for (Point& p : random) p = random_point(rng);
    std::vector<Point> hit_last = random;
    // The hit is the last point, which a split among workers that lost the tail would miss. Its
    // size 3·2^24 - 1 lies under the bound 3·2^24 and over 2·2^24, both used below.
    hit_last.back() = g_mul(-(3 * k2_24 - 1));
    std::vector<Point> with_identity = random;
    with_identity[17] = Point::identity();
    std::vector<batch_affine::FePoint> fe_hit;
    for (const Point& p : hit_last)
        fe_hit.push_back(*batch_affine::FePoint::from_affine(p.to_affine_var()));

    for (const char* threads : {"1", "2", "8"}) {
        ThreadsSetting setting(threads);
        SCOPED_TRACE(threads);
        EXPECT_FALSE(bsgs::any_signed_g_multiple_below({}, k2_24));
        EXPECT_FALSE(bsgs::any_signed_g_multiple_below(random, 4 * k2_24));
        EXPECT_TRUE(bsgs::any_signed_g_multiple_below(hit_last, 3 * k2_24));
        EXPECT_FALSE(bsgs::any_signed_g_multiple_below(hit_last, 2 * k2_24));
        EXPECT_TRUE(bsgs::any_signed_fe_g_multiple_below(fe_hit, 3 * k2_24));
        EXPECT_FALSE(bsgs::any_signed_fe_g_multiple_below(
            std::span(fe_hit).first(fe_hit.size() - 1), 4 * k2_24));
        // The identity counts as 0·G: below bound 1, not below 0.
        EXPECT_TRUE(bsgs::any_signed_g_multiple_below(with_identity, 1));
        EXPECT_FALSE(bsgs::any_signed_g_multiple_below(with_identity, 0));
    }
}

TEST(RecoveryKeyTable, XOnlyScreenErrsTowardsReporting) {
    // 2^20 + 2^19 - 1 = r·2^20 + j for r = 1 and also r·2^20 - j' for r = 2:
    // the x-only rule admits the smaller reading.
    const auto& table = bsgs::public_recovery_key_table();
    const std::uint64_t j = k2_20 / 2 - 1;
    // Here j = 524287. The x fits both 2^20 + j = 1572863 and 2^20 - j = 524289, and the smaller
    // is held against the bound: 524290 reports it, 524289 does not.
    EXPECT_TRUE(table.signed_x_hit_below(g_mul(j).x_only(), 1, k2_20 - j + 1));
    EXPECT_FALSE(table.signed_x_hit_below(g_mul(j).x_only(), 1, k2_20 - j));
    const std::vector<Point> above = {g_mul(k2_20 + j)};
    // The true multiple is 1572863, far above the bound, and still the many-point screen reports
    // it. A hit there can thus be a false one, while is_signed_g_multiple_below tells the two
    // readings apart.
    EXPECT_TRUE(bsgs::any_signed_g_multiple_below(above, k2_20 - j + 1));
    EXPECT_FALSE(bsgs::is_signed_g_multiple_below(above[0], k2_20 - j + 1));
}

}  // namespace
