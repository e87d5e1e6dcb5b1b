// The opening binding of a recipient key and its access keys: the canonical
// gate list, the aggregate key, the screens of degenerate key sets and the
// process-wide cache of bindings.
#include <gtest/gtest.h>

#include <algorithm>

#include "capsule_fixture.hpp"
#include "screen_util.hpp"
#include "ve_capsule/sealing/composite.hpp"
#include "ve_capsule/generators.hpp"
#include "ve_capsule/screens/screens.hpp"

namespace ve_capsule::testing {
namespace {

using error::Error;

TEST(CanonicalGates, SortsAndRefusesSixKeysAndRepeats) {
    const std::vector<Point> five = points(gates(5));
    auto sorted = composite::canonical_gates(five);
    ASSERT_TRUE(sorted);
    ASSERT_EQ(sorted->size(), 5u);
    EXPECT_TRUE(std::is_sorted(sorted->begin(), sorted->end(), [](const auto& a, const auto& b) {
        return a.encoding < b.encoding;
    }));
    EXPECT_TRUE(composite::canonical_gates({})->empty());
    EXPECT_EQ(composite::canonical_gates(points(gates(6))).error(),
              Error::DegenerateInput("too many access keys"));
    for (const auto& [i, j] : {std::pair{0, 1}, std::pair{0, 4}, std::pair{2, 3}}) {
        std::vector<Point> keys = five;
        keys[j] = keys[i];
        EXPECT_EQ(composite::canonical_gates(keys).error(),
                  Error::DegenerateInput("duplicate access key"))
            << i << ", " << j;
    }
}

TEST(OpeningBinding, IsTheSameForEveryOrderOfTheGates) {
    const Point r = pub("device").point();
    std::vector<Point> keys = points(gates(3));
    auto first = composite::opening_binding(r, keys);
    ASSERT_TRUE(first) << first.error().to_string();
    // Y = a_R*R + sum a_j*K_j with the binding's own coefficients.
    Point y = crypto::secp256k1::mul_var(r, first->recipient_coefficient);
    for (std::size_t j = 0; j < 3; ++j)
        y = y + crypto::secp256k1::mul_var(first->gates[j], first->gate_coefficients[j]);
    EXPECT_EQ(first->aggregate_key, y);
    EXPECT_FALSE(first->recipient_coefficient == Scalar::one());

    std::sort(keys.begin(), keys.end(), [](const Point& a, const Point& b) {
        return codec::encode_point(a) > codec::encode_point(b);
    });
    do {
        auto again = composite::opening_binding(r, keys);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->aggregate_key, first->aggregate_key);
        EXPECT_EQ(again->gates, first->gates);
        EXPECT_EQ(again->list_digest, first->list_digest);
        EXPECT_EQ(again->gate_list_digest, first->gate_list_digest);
    } while (std::next_permutation(keys.begin(), keys.end(), [](const Point& a, const Point& b) {
        return codec::encode_point(a) < codec::encode_point(b);
    }));

    // Another recipient is another list; without gates Y is R itself.
    EXPECT_NE(composite::opening_binding(pub("other").point(), keys)->list_digest,
              first->list_digest);
    auto alone = composite::opening_binding(r, {});
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->aggregate_key, r);
    EXPECT_TRUE(alone->recipient_coefficient == Scalar::one());
}

TEST(OpeningBinding, RefusesDegenerateKeySets) {
    const Point r = pub("device").point();
    const Point k1 = pub("gate-0").point();
    const Point k2 = pub("gate-1").point();
    const Point h = generators::h();
    struct Case {
        const char* what;
        Point recipient;
        std::vector<Point> gates;
        const char* text;
    };
    const Case cases[] = {
        {"recipient identity", Point::identity(), {k1}, "recipient key is the identity"},
        {"gate identity", r, {k1, Point::identity()}, "access key is the identity"},
        {"small recipient", g_mul(5), {k1}, "recipient key is publicly enumerable"},
        {"recipient first", g_mul(-7), {Point::identity()}, "recipient key is publicly enumerable"},
        {"gate 2^31 G", r, {g_mul(std::int64_t{1} << 31)}, "access key is publicly enumerable"},
        {"gate past the limb bound",
         r,
         {g_mul((1 << 24) + 4096)},
         "access key is publicly enumerable"},
        {"gate 4096 H", r, {mul_signed(h, 4096)}, "access key is a public NUMS-generator multiple"},
        {"gates cancel", r, {k1, k1.negate()}, "access-key list sums to the identity"},
        {"gate 3 R", r, {mul_signed(r, 3)}, "recipient/access keys have a public scalar relation"},
        {"gate -R", r, {r.negate()}, "recipient/access keys have a public scalar relation"},
        {"gates K, 2K", r, {k1, mul_signed(k1, 2)}, "access keys have a public scalar relation"},
        {"gates K1, K2, K1 + K2",
         r,
         {k1, k2, k1 + k2},
         "access keys have a public linear relation"},
        {"gates K, R + K", r, {k1, r + k1}, "recipient/access keys have a public linear relation"},
    };
    for (const Case& c : cases) {
        auto b = composite::opening_binding(c.recipient, c.gates);
        ASSERT_FALSE(b) << c.what;
        EXPECT_EQ(b.error(), Error::DegenerateInput(c.text)) << c.what;
    }
    const std::vector<Point> fine = {k1, k2};
    EXPECT_TRUE(composite::opening_binding(r, fine));
}

// The first 64 distinct key sets are kept, the 65th is bound but not kept,
// and a kept set is answered without screening again.
TEST(OpeningBinding, CacheKeepsTheFirst64KeySets) {
    crypto::DeterministicRandom rng(5);
    std::vector<Point> recipients;
    for (int i = 0; i < 66; ++i) {
        recipients.push_back(random_point(rng));
        // Keys the key screen has passed before: the binding is all that
        // is screened here.
        assembly::cache_public_key_screening(codec::encode_point(recipients.back()));
    }
    if (composite::detail::opening_binding_cache_size() == composite::kBindingCacheEntries)
        GTEST_SKIP() << "the cache was filled by earlier tests of this process";
    std::size_t next = 0;
    while (composite::detail::opening_binding_cache_size() < composite::kBindingCacheEntries) {
        ASSERT_LT(next, 64u);
        ASSERT_TRUE(composite::opening_binding(recipients[next++], {}));
    }
    const std::size_t screened = composite::detail::opening_binding_screenings();
    auto late = composite::opening_binding(recipients[65], {});
    ASSERT_TRUE(late);
    EXPECT_EQ(late->aggregate_key, recipients[65]);
    EXPECT_EQ(composite::detail::opening_binding_cache_size(), 64u);
    EXPECT_EQ(composite::detail::opening_binding_screenings(), screened + 1);

    ASSERT_GT(next, 0u);
    ASSERT_TRUE(composite::opening_binding(recipients[next - 1], {}));
    EXPECT_EQ(composite::detail::opening_binding_screenings(), screened + 1);
    ASSERT_TRUE(composite::opening_binding(recipients[65], {}));
    EXPECT_EQ(composite::detail::opening_binding_screenings(), screened + 2);
}

}  // namespace
}  // namespace ve_capsule::testing
