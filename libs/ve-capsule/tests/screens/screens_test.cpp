// The key, mask and commitment screens of one core, and the tables of public
// multiples they consult.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "screen_util.hpp"
#include "test_util.hpp"
#include "ve_capsule/codec.hpp"
#include "ve_capsule/generators.hpp"
#include "ve_capsule/screens/screens.hpp"

namespace {

using namespace ve_capsule;
using namespace ve_capsule::testing;
using assembly::KeyRole;
using codec::encode_point;

// Checks the screens that refuse keys, ElGamal masks and Pedersen commitments whose scalars could
// be found from public data. The tests build points as known multiples of G or H, or as
// combinations of random points, and compare the finding's text, with an empty optional for a
// pass. Bounds are tried from both sides, so the cases fix the last refused multiple and a nearby
// passing one. Key screening consults a cache shared by the whole process, so keys that one test
// leaves there affect later calls. The mask cases also run under several worker counts.
constexpr std::int64_t k2_24 = std::int64_t{1} << 24;
constexpr std::int64_t k2_31 = std::int64_t{1} << 31;
// The shifts are done on std::int64_t because a 32-bit int cannot hold 2^32.
constexpr std::int64_t k2_32 = std::int64_t{1} << 32;

Point h_mul(std::int64_t k) {
    return mul_signed(generators::h(), k);
}

// The same seed gives the same masks, so a case can be rebuilt exactly. The default of 11 is the
// number of limb masks used in the tests below.
std::vector<Point> random_masks(std::uint64_t seed, std::size_t n = 11) {
    crypto::DeterministicRandom rng(seed);
    std::vector<Point> masks(n);
    for (Point& e : masks) e = random_point(rng);
    return masks;
}

TEST(PublicTables, BoundaryAndNumsTablesHoldExactlyTheirMultiples) {
    const auto& boundary = assembly::public_g_boundary_table();
    // 8194 = 2 · 4097: the multipliers 2^24 to 2^24 + 4096, both ends included, each with both
    // signs. Entries are full encodings, which tell P from -P, so each sign needs its own.
    EXPECT_EQ(boundary.size(), 8194u);
    EXPECT_TRUE(boundary.contains(encode_point(g_mul(k2_24))));
    EXPECT_TRUE(boundary.contains(encode_point(g_mul(-(k2_24 + 4096)))));
    EXPECT_FALSE(boundary.contains(encode_point(g_mul(k2_24 - 1))));
    EXPECT_FALSE(boundary.contains(encode_point(g_mul(k2_24 + 4097))));

    const auto& nums = assembly::small_signed_h_relation_table();
    // 8192 = 2 · 4096: the multipliers 1 to 4096 with both signs. Zero is left out, so the
    // identity needs a test of its own in the key screen.
    EXPECT_EQ(nums.size(), 8192u);
    EXPECT_TRUE(nums.contains(encode_point(h_mul(1))));
    EXPECT_TRUE(nums.contains(encode_point(h_mul(4096))));
    EXPECT_TRUE(nums.contains(encode_point(h_mul(-4096))));
    EXPECT_FALSE(nums.contains(encode_point(h_mul(4097))));
    EXPECT_FALSE(nums.contains(encode_point(Point::identity())));
}

TEST(KeyScreen, RefusesIdentitySmallGMultiplesAndSmallHMultiplesPerRole) {
    crypto::DeterministicRandom rng(61);
    struct Case {
        Point key;
        KeyRole role;
        std::optional<std::string_view> text;
    };
    // Neighbouring cases fix the bounds: (2^32 - 1)·G is refused and 2^32·G passes, 4096·H is
    // refused and 4097·H passes. The role chooses the wording and also whether the identity has
    // its own message.
    const std::vector<Case> cases = {
        {Point::identity(), KeyRole::Recovery, "recovery public key is the identity"},
        {g_mul(7), KeyRole::Recovery, "recovery public key is publicly enumerable"},
        {g_mul(-7), KeyRole::Recovery, "recovery public key is publicly enumerable"},
        {g_mul(k2_32 - 1), KeyRole::Recovery, "recovery public key is publicly enumerable"},
        {g_mul(k2_32), KeyRole::Recovery, std::nullopt},
        {h_mul(4096), KeyRole::Recovery, "recovery public key is a public NUMS-generator multiple"},
        {h_mul(-4096), KeyRole::Recovery,
         "recovery public key is a public NUMS-generator multiple"},
        {h_mul(4097), KeyRole::Recovery, std::nullopt},
        {random_point(rng), KeyRole::Recovery, std::nullopt},
        {Point::identity(), KeyRole::Access, "access key is the identity"},
        {g_mul(k2_31), KeyRole::Access, "access key is publicly enumerable"},
        {g_mul(k2_24 + 4096), KeyRole::Access, "access key is publicly enumerable"},
        {h_mul(4096), KeyRole::Access, "access key is a public NUMS-generator multiple"},
        {random_point(rng), KeyRole::Access, std::nullopt},
        // The recipient's identity is refused by its caller first; here it is
        // 0·G, a small multiple.
        {Point::identity(), KeyRole::Recipient, "recipient key is publicly enumerable"},
        {g_mul(-5), KeyRole::Recipient, "recipient key is publicly enumerable"},
        {h_mul(-12), KeyRole::Recipient, "recipient key is a public NUMS-generator multiple"},
        {random_point(rng), KeyRole::Recipient, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index is printed on failure because several cases share the same text.
        EXPECT_EQ(assembly::degenerate_public_key(cases[i].key, cases[i].role), cases[i].text)
            << "case " << i;
    }
}

TEST(KeyScreen, RecoveryKeyFindingBecomesTheCallersError) {
    // The second argument builds the error, so one finding can be reported as bad input when
    // sealing and as a failed proof when verifying.
    const auto sealing =
        assembly::reject_degenerate_recovery_key(g_mul(7), error::Error::DegenerateInput);
    ASSERT_FALSE(sealing.has_value());
    EXPECT_EQ(sealing.error().to_string(),
              "degenerate input rejected: recovery public key is publicly enumerable");
    const auto verifying =
        assembly::reject_degenerate_recovery_key(Point::identity(), error::Error::Verification);
    ASSERT_FALSE(verifying.has_value());
    EXPECT_EQ(verifying.error().to_string(),
              "proof verification failed: recovery public key is the identity");
    crypto::DeterministicRandom rng(62);
    EXPECT_TRUE(
        assembly::reject_degenerate_recovery_key(random_point(rng), error::Error::Verification));
}

// The cache is process-wide, so its whole life is one test: nothing else
// asserts on what it holds.
TEST(KeyScreen, CacheSkipsTheSearchForKnownKeysAndStopsGrowingAt256) {
    crypto::DeterministicRandom rng(63);
    const Point fresh = random_point(rng);
    // This has to be asked before the key is screened, since a passing screen stores the encoding.
    EXPECT_FALSE(assembly::cached_public_key_screening(encode_point(fresh)));
    EXPECT_EQ(assembly::degenerate_public_key(fresh, KeyRole::Access), std::nullopt);
    EXPECT_TRUE(assembly::cached_public_key_screening(encode_point(fresh)));
    // 7·G is refused in the tests above, and a refusal must leave nothing in the cache; otherwise
    // the next call would let the key through.
    EXPECT_FALSE(assembly::cached_public_key_screening(encode_point(g_mul(7))));

    // A cached encoding passes without any search: planted here, a small
    // multiple that the search would refuse goes through.
    const Point planted = g_mul(11);
    // The entry stays for the rest of the process, so no other test here can expect 11·G to be
    // refused.
    assembly::cache_public_key_screening(encode_point(planted));
    EXPECT_EQ(assembly::degenerate_public_key(planted, KeyRole::Recovery), std::nullopt);
    // The identity test comes before the cache.
    assembly::cache_public_key_screening(encode_point(Point::identity()));
    EXPECT_EQ(assembly::degenerate_public_key(Point::identity(), KeyRole::Access),
              "access key is the identity");

    // Full: a passing key is screened in full every time and not added.
    for (int i = 0; i < 256; ++i)
        assembly::cache_public_key_screening(encode_point(random_point(rng)));
    // The loop adds 256 fresh keys to whatever was held before, so the cache is full by now
    // whichever tests ran earlier.
    const Point late = random_point(rng);
    EXPECT_EQ(assembly::degenerate_public_key(late, KeyRole::Access), std::nullopt);
    EXPECT_FALSE(assembly::cached_public_key_screening(encode_point(late)));
    // A full cache weakens nothing: a key that is not in it still goes through the search and is
    // refused.
    EXPECT_EQ(assembly::degenerate_public_key(h_mul(3), KeyRole::Access),
              "access key is a public NUMS-generator multiple");
}

TEST(MaskScreen, FindsEachKindOfDegenerateMaskAndPassesNearMisses) {
    const std::vector<Point> base = random_masks(64);
    crypto::DeterministicRandom rng(65);
    const Scalar r1 = random_scalar(rng);
    // Replaces the listed masks in a copy of the random base, so each case differs from a passing
    // set only by its planted relation. Indices must be below 11.
    auto with = [&](std::vector<std::pair<std::size_t, Point>> changes) {
        std::vector<Point> masks = base;
        for (auto& [i, p] : changes) masks[i] = p;
        return masks;
    };
    struct Case {
        const char* what;
        std::vector<Point> masks;
        std::optional<std::string_view> text;
    };
    // The expected text also fixes the order of the stages: E_0 = 3 E_1 is reported as a scalar
    // relation although later stages follow. Scalar relations reach 4096, and 4160 is reported
    // too, while 4161 passes. Small-coefficient relations use coefficients from -2 to 2. For G
    // offsets the bound grows with the coefficients: in 2 E_1 + E_4 they add up to 3, so 3·2^24 -
    // 1 is found and 3·2^24 + 2^21 is not.
    const std::vector<Case> cases = {
        {"random masks", base, std::nullopt},
        {"E_0 identity", with({{0, Point::identity()}}), "ElGamal mask E is the identity"},
        {"E_3 = E_1", with({{3, base[1]}}), "ElGamal mask repeats a previous mask"},
        {"E_3 = -E_1", with({{3, base[1].negate()}}), "ElGamal mask inverts a previous mask"},
        {"E_5 = 4096 E_2", with({{5, mul_signed(base[2], 4096)}}),
         "ElGamal masks have a public scalar relation"},
        {"E_5 = -4096 E_2", with({{5, mul_signed(base[2], -4096)}}),
         "ElGamal masks have a public scalar relation"},
        {"E_5 = 4160 E_2 (x-only reading)", with({{5, mul_signed(base[2], 4160)}}),
         "ElGamal masks have a public scalar relation"},
        {"E_5 = 4161 E_2", with({{5, mul_signed(base[2], 4161)}}), std::nullopt},
        {"E_5 = -4224 E_2", with({{5, mul_signed(base[2], -4224)}}), std::nullopt},
        {"E_5 = 4200 E_2", with({{5, mul_signed(base[2], 4200)}}), std::nullopt},
        {"E_0 = 3 E_1 (scalar stage first)", with({{0, mul_signed(base[1], 3)}}),
         "ElGamal masks have a public scalar relation"},
        {"E_9 = E_0 + E_1", with({{9, base[0] + base[1]}}),
         "ElGamal masks have a small-coefficient relation"},
        {"2 E_0 - 2 E_1 + E_2 + E_3 = 0",
         with({{3, (mul_signed(base[0], -2) + mul_signed(base[1], 2)) - base[2]}}),
         "ElGamal masks have a small-coefficient relation"},
        // Each half takes its last two masks together.
        {"E_10 = E_9 - 2 E_0", with({{10, base[9] - mul_signed(base[0], 2)}}),
         "ElGamal masks have a small-coefficient relation"},
        {"E_4 = 2 E_3 - E_6", with({{4, mul_signed(base[3], 2) - base[6]}}),
         "ElGamal masks have a small-coefficient relation"},
        {"E_10 = 2 E_9 - 2 E_4 + E_3 - E_7",
         with({{10, mul_signed(base[9], 2) - mul_signed(base[4], 2) + base[3] - base[7]}}),
         "ElGamal masks have a small-coefficient relation"},
        {"E_10 = 2 E_4 - E_8 + 2 E_6",
         with({{10, mul_signed(base[4], 2) - base[8] + mul_signed(base[6], 2)}}),
         "ElGamal masks have a small-coefficient relation"},
        {"E_7 = (2^24 - 1) G", with({{7, g_mul(k2_24 - 1)}}),
         "ElGamal masks have a public G-offset relation"},
        {"E_7 = -(2^24 - 1) G", with({{7, g_mul(-(k2_24 - 1))}}),
         "ElGamal masks have a public G-offset relation"},
        // Within reach of the x-only rule (2^24 - 5 shares its row and x),
        // but not itself below the bound.
        {"E_7 = (2^24 + 5) G", with({{7, g_mul(k2_24 + 5)}}), std::nullopt},
        {"2 r_1 + r_4 = 3·2^24 - 1",
         with({{1, crypto::secp256k1::mul_base(r1)},
               {4, g_mul(3 * k2_24 - 1) - mul_signed(crypto::secp256k1::mul_base(r1), 2)}}),
         "ElGamal masks have a public G-offset relation"},
        {"r_1 - r_4 = 2^24 - 1",
         with({{1, crypto::secp256k1::mul_base(r1)},
               {4, crypto::secp256k1::mul_base(r1) - g_mul(k2_24 - 1)}}),
         "ElGamal masks have a public G-offset relation"},
        {"2 r_1 + r_4 = 3·2^24 + 2^21",
         with({{1, crypto::secp256k1::mul_base(r1)},
               {4, g_mul(3 * k2_24 + (1 << 21)) - mul_signed(crypto::secp256k1::mul_base(r1), 2)}}),
         std::nullopt},
        {"one random mask", random_masks(66, 1), std::nullopt},
        {"one identity mask", {Point::identity()}, "ElGamal mask E is the identity"},
        {"no masks", {}, std::nullopt},
    };
    // The pair stage fans out over the workers: the same findings for any count.
    for (const char* threads : {"1", "2", "8"}) {
        // One setting covers the whole list of cases and ends before the next count is set.
        ThreadsSetting setting(threads);
        for (const Case& c : cases) {
            EXPECT_EQ(assembly::degenerate_elgamal_mask(c.masks), c.text)
                << c.what << ", " << threads << " workers";
        }
    }
}

TEST(MaskScreen, ScreensTheMasksOfLimbCiphertexts) {
    crypto::DeterministicRandom rng(72);
    const Point y = random_point(rng);
    std::vector<elgamal::LimbCiphertext> cts;
    for (std::uint32_t m = 0; m < 11; ++m) {
        // The result is dereferenced without a check, so the test relies on each encryption
        // succeeding.
        cts.push_back(elgamal::LimbCiphertext::encrypt(m * 77, y, rng)->first);
    }
    EXPECT_EQ(assembly::degenerate_elgamal_mask(cts), std::nullopt);
    // The basic screen is called next to the full one because it has to accept the same
    // ciphertexts and, below, report the same inverted mask.
    EXPECT_EQ(assembly::degenerate_elgamal_mask_basic(cts), std::nullopt);
    // The data points D play no part: only the masks are screened.
    cts[6].d = Point::identity();
    EXPECT_EQ(assembly::degenerate_elgamal_mask(cts), std::nullopt);
    // D at index 6 is still the identity here, so the finding can come only from E_6 = -E_2.
    cts[6].e = cts[2].e.negate();
    EXPECT_EQ(assembly::degenerate_elgamal_mask_basic(cts), "ElGamal mask inverts a previous mask");
    EXPECT_EQ(assembly::degenerate_elgamal_mask(cts), "ElGamal mask inverts a previous mask");
}

TEST(MaskScreen, PairOffsetSkipsEqualTagsOnlyWhenAsked) {
    crypto::DeterministicRandom rng(67);
    const Scalar r = random_scalar(rng);
    // E_0 + E_1 = 5·G.
    const Point e0 = crypto::secp256k1::mul_base(r);
    // Since e0 is random, neither point is a small multiple of G by itself; only their sum, 5·G,
    // gives the pair away.
    const Point e1 = g_mul(5) - e0;
    const Point other = random_point(rng);
    using assembly::TaggedPoint;
    // The related points share tag 0 and stand apart, with an unrelated point of another tag
    // between them. `different` holds the same points and changes only the last tag, so any change
    // in the answer comes from the tags.
    const std::vector<TaggedPoint> same = {{0, e0}, {3, other}, {0, e1}};
    const std::vector<TaggedPoint> different = {{0, e0}, {3, other}, {1, e1}};
    EXPECT_TRUE(assembly::has_pair_public_g_offset_relation(same, false));
    // With the flag set, pairs of equal tags are not compared, so the planted pair goes
    // unreported. Points with different tags are still compared, as the next check shows.
    EXPECT_FALSE(assembly::has_pair_public_g_offset_relation(same, true));
    EXPECT_TRUE(assembly::has_pair_public_g_offset_relation(different, true));
    // A sum that is the identity: 2·E_0 - E_2 = 0.
    const std::vector<TaggedPoint> cancelling = {{0, e0}, {0, mul_signed(e0, 2)}};
    EXPECT_TRUE(assembly::has_pair_public_g_offset_relation(cancelling, false));
    const std::vector<TaggedPoint> with_identity = {{0, e0}, {1, Point::identity()}};
    EXPECT_TRUE(assembly::has_pair_public_g_offset_relation(with_identity, false));
    // The identity has no affine coordinates, so the whole table is withheld instead of holding a
    // gap at that point.
    EXPECT_FALSE(assembly::affine_relation_multiples(with_identity, 2).has_value());

    const auto multiples = assembly::affine_relation_multiples(different, 3);
    ASSERT_TRUE(multiples.has_value());
    ASSERT_EQ(multiples->size(), 3u);
    // The outer index is the point and the inner one the multiplier less one, so [2][2] is 3·E_1.
    EXPECT_TRUE((*multiples)[2][2].to_point() == mul_signed(e1, 3));
}

// The pair screen skips the points 2·(E_i + E_j) and 2·(E_i - E_j) in its
// first pass; a double with an odd offset near the bound must still be found.
TEST(MaskScreen, PairOffsetFindsDoubledSumsWithOddOffsets) {
    crypto::DeterministicRandom rng(73);
    const Point e0 = crypto::secp256k1::mul_base(random_scalar(rng));
    const Point other = random_point(rng);
    // The inverse of 2 modulo the group order. It halves odd multiples as well: 2^26 - 1 has no
    // integer half, yet some point doubles to (2^26 - 1)·G.
    const Scalar half = Scalar::from_u64(2).inverse_var();
    // k2_19 is 2^24 / 32 = 2^19, the distance past a bound at which the cases below stop being
    // found.
    const std::int64_t k2_25 = 2 * k2_24, k2_26 = 4 * k2_24, k2_19 = k2_24 / 32;
    // half·(k·G): its double is k·G.
    auto halved = [&](std::int64_t k) { return crypto::secp256k1::mul_var(g_mul(k), half); };
    struct Case {
        const char* what;
        Point e1;
        bool found;
    };
    // With e1 = halved(k) - e0 the doubled sum is k·G, and with e1 = e0 - halved(k) the doubled
    // difference is. Two scalars from 0 to 2^24 give at most 2^26 for 2(r_0 + r_1) but only 2^25
    // in size for 2(r_0 - r_1), hence the two bounds. Past each bound there is a margin: 2^25 +
    // 2^19 - 1 is still found and 2^25 + 2^19 + 1 is not.
    const std::vector<Case> cases = {
        {"2(E_0 + E_1) = (2^26 - 1) G", halved(k2_26 - 1) - e0, true},
        {"2(E_0 + E_1) = -(2^26 - 1) G", halved(-(k2_26 - 1)) - e0, true},
        {"2(E_0 + E_1) = (2^26 + 1) G (x-only reading)", halved(k2_26 + 1) - e0, true},
        {"2(E_0 + E_1) = -(2^26 + 1) G (x-only reading)", halved(-(k2_26 + 1)) - e0, true},
        {"2(E_0 + E_1) = (2^26 + 2^19 - 1) G", halved(k2_26 + k2_19 - 1) - e0, true},
        {"2(E_0 + E_1) = (2^26 + 2^19 + 1) G", halved(k2_26 + k2_19 + 1) - e0, false},
        {"2(E_0 - E_1) = (2^25 - 1) G", e0 - halved(k2_25 - 1), true},
        {"2(E_0 - E_1) = (2^25 + 1) G (x-only reading)", e0 - halved(k2_25 + 1), true},
        {"2(E_0 - E_1) = -(2^25 + 1) G (x-only reading)", e0 - halved(-(k2_25 + 1)), true},
        {"2(E_0 - E_1) = (2^25 + 2^19 - 1) G", e0 - halved(k2_25 + k2_19 - 1), true},
        {"2(E_0 - E_1) = (2^25 + 2^19 + 1) G", e0 - halved(k2_25 + k2_19 + 1), false},
        {"2(E_0 - E_1) = (2^25 + 2^20 + 1) G", e0 - halved(k2_25 + 2 * k2_19 + 1), false},
    };
    for (const Case& c : cases) {
        // The unrelated mask in the middle makes the planted pair (0, 2), so comparing neighbours
        // alone would miss it.
        const std::vector<assembly::TaggedPoint> masks = {{0, e0}, {1, other}, {2, c.e1}};
        EXPECT_EQ(assembly::has_pair_public_g_offset_relation(masks, false), c.found) << c.what;
    }
}

TEST(MaskScreen, BoundedSumsAreEveryCombinationWithItsWeight) {
    const std::vector<Point> masks = random_masks(68, 3);
    const auto sums = assembly::bounded_mask_sums(masks);
    // Each of the three masks takes one of the five coefficients from -2 to 2, which makes 5^3 =
    // 125 sums.
    ASSERT_EQ(sums.size(), 125u);
    // The sum with all coefficients zero has to come first; it is the one position this test
    // fixes.
    EXPECT_TRUE(sums[0].point.is_identity());
    EXPECT_EQ(sums[0].weight, 0u);
    // Both lists are sorted before they are compared, so the order of the other sums stays free.
    // Pairing each encoding with its weight catches a right point with a wrong weight.
    std::vector<std::pair<codec::EncodedPoint, std::uint64_t>> got, expected;
    for (const auto& s : sums) got.emplace_back(encode_point(s.point), s.weight);
    for (int a = -2; a <= 2; ++a)
        for (int b = -2; b <= 2; ++b)
            for (int c = -2; c <= 2; ++c) {
                const Point p =
                    mul_signed(masks[0], a) + mul_signed(masks[1], b) + mul_signed(masks[2], c);
                // The weight counts the masks that take part, not the size of their coefficients:
                // (2, 0, -1) weighs 2.
                expected.emplace_back(encode_point(p), (a != 0) + (b != 0) + (c != 0));
            }
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    // No masks still leave one sum, the empty one, as 5^0 = 1.
    EXPECT_EQ(assembly::bounded_mask_sums({}).size(), 1u);
}

TEST(CommitmentScreen, RefusesPubliclyOpeningCommitmentsOfAProperShapeOnly) {
    // A statement of proper shape has 11 limb, 11 complement and 10 carry commitments, 32 in all.
    const std::vector<Point> limb = random_masks(69, 11);
    const std::vector<Point> complement = random_masks(70, 11);
    std::vector<Point> carry = random_masks(71, 10);
    EXPECT_EQ(assembly::degenerate_pedersen_commitment(limb, complement, carry), std::nullopt);

    std::vector<Point> bad_carry = carry;
    // 1·G goes into the last carry, the last of the 32 commitments, so a scan that stopped early
    // would miss it. The same vector serves below as a limb list of the wrong length.
    bad_carry[9] = g_mul(1);
    EXPECT_EQ(assembly::degenerate_pedersen_commitment(limb, complement, bad_carry),
              "Pedersen commitment has a public opening");
    std::vector<Point> bad_limb = limb;
    // The largest refused size, here with a negative sign and in the first commitment; 2^24
    // itself, set next, already passes.
    bad_limb[0] = g_mul(-(k2_24 - 1));
    EXPECT_EQ(assembly::degenerate_pedersen_commitment(bad_limb, complement, carry),
              "Pedersen commitment has a public opening");
    bad_limb[0] = g_mul(k2_24);
    EXPECT_EQ(assembly::degenerate_pedersen_commitment(bad_limb, complement, carry), std::nullopt);
    // -(2^24 + 5) G less row 16's 2^24 G is -5 G, whose x stands for 2^24 - 5
    // as well: a report by x alone, which the exact test refuses.
    bad_limb[0] = g_mul(-(k2_24 + 5));
    EXPECT_EQ(assembly::degenerate_pedersen_commitment(bad_limb, complement, carry), std::nullopt);

    // Ten limb commitments: not a statement, so nothing to screen here.
    EXPECT_EQ(assembly::degenerate_pedersen_commitment(std::span(bad_carry).first(10), complement,
                                                       bad_carry),
              std::nullopt);
    // The statement is joined in the order limb, complement, carry: index 11 is the first
    // complement, and index 31 = 11 + 11 + 9 is the last carry.
    const auto all = assembly::pedersen_statement_commitments(limb, complement, carry);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 32u);
    EXPECT_TRUE((*all)[11] == complement[0]);
    EXPECT_TRUE((*all)[31] == carry[9]);
}

}  // namespace
