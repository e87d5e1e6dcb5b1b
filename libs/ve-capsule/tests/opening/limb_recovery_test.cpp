// The batched limb recovery against the one-point baby-step search it
// replaces for the opener.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "screen_util.hpp"
#include "test_util.hpp"
#include "ve_capsule/screens/bsgs.hpp"
#include "ve_capsule/opening/limb_recovery.hpp"

namespace {

using namespace ve_capsule;
using namespace ve_capsule::testing;
using limb_recovery::SortedBabyTable;

constexpr std::int64_t k2_16 = std::int64_t{1} << 16;
constexpr std::int64_t k2_24 = std::int64_t{1} << 24;

std::optional<std::uint64_t> answer_of(const bsgs::BabyTable::SecretAnswer& a) {
    if (a.found == 0) {
        EXPECT_EQ(a.value, 0u);
        return std::nullopt;
    }
    return a.value;
}

TEST(SortedBabyTable, HoldsEverySmallMultipleSortedByItsKey) {
    const SortedBabyTable& table = limb_recovery::sorted_baby_table();
    const auto entries = table.entries();
    ASSERT_EQ(entries.size(), SortedBabyTable::kBabySteps);
    for (std::size_t i = 1; i < entries.size(); ++i)
        EXPECT_LT(entries[i - 1].sort_key, entries[i].sort_key);
    EXPECT_TRUE(table.giant_step() == g_mul(k2_16));
    // A few entries by their step: the key is the compressed encoding's head.
    for (const auto& e : entries) {
        const std::uint64_t i = e.tag >> 40;
        if (i != 0 && i != 1 && i != 4097 && i != 65535) continue;
        std::uint64_t hi = 0, lo = 0;
        if (i != 0) {
            const auto c = *g_mul(static_cast<std::int64_t>(i)).to_compressed();
            for (int k = 0; k < 8; ++k) hi = hi << 8 | c[k];
            for (int k = 8; k < 16; ++k) lo = lo << 8 | c[k];
        }
        EXPECT_EQ(e.hi, hi) << i;
        EXPECT_EQ(e.lo, lo) << i;
    }
}

// The same answers as BabyTable for points recovered together: zero (the
// identity), giant-step multiples (an identity on the way), the largest
// value, the bound and past it, negative and random points, and a value
// twice (two limbs alike), at bounds on and off the giant step.
TEST(SortedBabyTable, RecoversManyPointsAsTheBabyTableDoesOne) {
    crypto::DeterministicRandom rng(52);
    const std::vector<Point> points = {
        Point::identity(), g_mul(1),         g_mul(65535), g_mul(k2_16),     g_mul(k2_16 + 1),
        g_mul(0xABCDEF),   g_mul(k2_24 - 1), g_mul(k2_24), g_mul(k2_24 + 7), g_mul(-1),
        random_point(rng), g_mul(0xABCDEF),  g_mul(5),     g_mul(3 * k2_16)};
    for (const std::uint64_t bound :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{6},
          std::uint64_t(k2_16), std::uint64_t(k2_16 + 2), std::uint64_t(k2_24),
          std::uint64_t(k2_24 + 8)}) {
        const auto got = limb_recovery::sorted_baby_table().recover_secret(points, bound);
        ASSERT_EQ(got.size(), points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            const auto want = bsgs::baby_table().recover_bounded_complete(points[i], bound);
            const auto have = answer_of(got[i]);
            EXPECT_EQ(have.has_value(), want.has_value()) << "bound " << bound << " point " << i;
            if (want && have) {
                EXPECT_EQ(*have, *want) << "bound " << bound << " point " << i;
            }
        }
    }
    EXPECT_TRUE(limb_recovery::sorted_baby_table().recover_secret({}, k2_24).empty());
}

}  // namespace
