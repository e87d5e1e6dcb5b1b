// The cross-piece screens on hand-made masks and commitments: each relation
// the screens look for, planted between pieces of otherwise random points,
// and the same relation inside one piece, which is not theirs to find.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "screen_util.hpp"
#include "test_util.hpp"
#include "ve_capsule/screens/case_screens.hpp"

namespace {

using namespace ve_capsule::testing;
using ve_capsule::assembly::MaskEntry;
using ve_capsule::assembly::Proof;

// Plants known relations among random points and checks that the cross-piece screens answer with
// the right text, or with nothing. mask_cases fills random pieces and then overwrites some masks;
// the commitment cases do the same to copies of whole proofs. Relations confined to one piece are
// planted as well and must stay unreported by the full screens. Both case tables run with one
// worker and with eight. Other tests call single stages of the search directly, with entries()
// supplying the flat list that the mask stages take.
constexpr std::string_view kMaskRelation = "case pieces have a cross-piece ElGamal mask relation";
constexpr std::string_view kCommitmentRelation =
    "case pieces have a cross-piece Pedersen commitment relation";

using Pieces = std::vector<std::vector<Point>>;

// Pieces of random masks: counts[i] masks in piece i.
Pieces random_pieces(std::vector<std::size_t> counts, std::uint64_t seed) {
    crypto::DeterministicRandom rng(seed);
    Pieces out;
    for (std::size_t n : counts) {
        auto& piece = out.emplace_back();
        for (std::size_t i = 0; i < n; ++i) piece.push_back(random_point(rng));
    }
    return out;
}

Point mul(const Point& p, std::int64_t k) {
    return mul_signed(p, k);
}

struct MaskCase {
    const char* name;
    Pieces pieces;
    bool relation;
};

std::vector<MaskCase> mask_cases() {
    std::vector<MaskCase> cases;
    // Builds random pieces, lets plant overwrite some masks, then stores the result. The seed is
    // 100 plus the number of cases so far, so adding a case in the middle changes the points of
    // those after it.
    auto add = [&](const char* name, std::vector<std::size_t> counts, bool relation, auto plant) {
        Pieces p = random_pieces(counts, cases.size() + 100);
        plant(p);
        cases.push_back({name, std::move(p), relation});
    };
    auto none = [](Pieces&) {};
    add("no piece", {}, false, none);
    add("one piece", {11}, false, none);
    add("two random pieces", {11, 11}, false, none);
    add("six random pieces", {3, 3, 3, 3, 3, 3}, false, none);
    // Equality is the relation with factor 1. The case after it shows the rule of the table: the
    // same tie inside one piece is not to be reported.
    add("the same mask in two pieces", {2, 2}, true, [](Pieces& p) { p[1][1] = p[0][0]; });
    add("a mask repeated inside one piece", {2, 2}, false, [](Pieces& p) { p[0][1] = p[0][0]; });
    add("-3 times a mask of another piece", {2, 2}, true,
        [](Pieces& p) { p[1][0] = mul(p[0][1], -3); });
    add("-3 times a mask of the same piece", {2, 2}, false,
        [](Pieces& p) { p[0][1] = mul(p[0][0], -3); });
    add("4096 times a mask of another piece", {2, 2}, true,
        [](Pieces& p) { p[1][1] = mul(p[0][0], 4096); });
    add("r_E + r_F = 5 across two pieces", {2, 2}, true, [](Pieces& p) {
        crypto::DeterministicRandom rng(5);
        // The masks are r·G and (5 - r)·G. Neither is a known multiple of the other, but r cancels
        // in their sum and leaves 5·G.
        const Scalar r = random_scalar(rng);
        p[0][1] = crypto::secp256k1::mul_base(r);
        p[1][0] = crypto::secp256k1::mul_base(Scalar::from_u64(5) - r);
    });
    add("E_a + E_b - E_c = 0 over three pieces", {2, 2, 2}, true,
        [](Pieces& p) { p[2][1] = p[0][0] + p[1][1]; });
    // Solved for the last mask: E_d = 2E_c - 2E_a - E_b, so the four terms cancel.
    add("2E_a + E_b - 2E_c + E_d = 0 over four pieces", {2, 2, 2, 2}, true,
        [](Pieces& p) { p[3][0] = mul(p[2][1], 2) - mul(p[0][0], 2) - p[1][0]; });
    add("five masks of five pieces, coefficients +-1", {2, 2, 2, 2, 2}, true,
        [](Pieces& p) { p[4][1] = p[0][0] - p[1][1] + p[2][0] + p[3][1]; });
    add("six masks of six pieces, coefficients +-1", {2, 2, 2, 2, 2, 2}, true,
        [](Pieces& p) { p[5][0] = p[0][1] - p[1][0] + p[2][1] - p[3][0] - p[4][1]; });
    // Same positions and signs as above except for the 3. A factor of -3 is found between two
    // masks, but among six it lies outside the coefficients searched.
    add("the six masks with one coefficient 3", {2, 2, 2, 2, 2, 2}, false,
        [](Pieces& p) { p[5][0] = mul(p[0][1], 3) - p[1][0] + p[2][1] - p[3][0] - p[4][1]; });
    add("a six-mask relation inside one piece", {6, 2}, false,
        [](Pieces& p) { p[0][5] = p[0][0] - p[0][1] + p[0][2] - p[0][3] - p[0][4]; });
    return cases;
}

// Every case on one worker and on eight: the screens spread their searches
// over the workers, and the answer must not depend on how.
TEST(CrossPieceMasks, FindRelationsBetweenPiecesOnOneAndEightWorkers) {
    const auto cases = mask_cases();
    for (const char* threads : {"1", "8"}) {
        ThreadsSetting setting(threads);
        for (const MaskCase& c : cases) {
            const auto got = ve_capsule::assembly::cross_piece_elgamal_mask_relation(c.pieces);
            EXPECT_EQ(got, c.relation ? std::optional(kMaskRelation) : std::nullopt)
                << c.name << " on " << threads << " worker(s)";
        }
    }
}

// Seven is one piece over the limit. The answer is a text of its own, so a non-empty answer does
// not by itself mean that a relation was found.
TEST(CrossPieceMasks, SevenPiecesAreRefusedUnsearched) {
    const Pieces seven = random_pieces({1, 1, 1, 1, 1, 1, 1}, 7);
    EXPECT_EQ(ve_capsule::assembly::cross_piece_elgamal_mask_relation(seven),
              "case has too many pieces for cross-piece mask relation scan");
    // Null pointers would crash if read, so the count has to be checked before the proofs are
    // touched.
    std::vector<const Proof*> proofs(7, nullptr);
    EXPECT_EQ(ve_capsule::assembly::cross_piece_pedersen_commitment_relation(proofs),
              "case has too many pieces for cross-piece Pedersen relation scan");
}

// The two-list form counts the lists as two pieces.
TEST(CrossPieceMasks, TwoListFormCountsEachListAsOnePiece) {
    const Pieces p = random_pieces({4, 2}, 9);
    EXPECT_EQ(ve_capsule::assembly::cross_piece_elgamal_mask_relation(p[0], p[1]), std::nullopt);
    // Doubles a mask of the first list inside the second, which ties the two lists; the vector
    // inside below holds the same kind of tie within one list, where it is ignored.
    const std::vector<Point> tied = {p[1][0], mul(p[0][2], 2)};
    EXPECT_EQ(ve_capsule::assembly::cross_piece_elgamal_mask_relation(p[0], tied), kMaskRelation);
    const std::vector<Point> inside = {p[0][0], mul(p[0][0], 2)};
    EXPECT_EQ(ve_capsule::assembly::cross_piece_elgamal_mask_relation(inside, p[1]), std::nullopt);
}

// Flattens the pieces and gives a mask its running position and its piece number. Pieces of 2 and
// 2 masks become positions 0, 1, 2, 3 in pieces 0, 0, 1, 1.
std::vector<MaskEntry> entries(const Pieces& pieces) {
    std::vector<MaskEntry> out;
    for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
        for (const Point& e : pieces[piece]) out.push_back({out.size(), piece, e});
    }
    return out;
}

// Each stage on its own: a support search finds only relations of the
// supports it covers, and a range beyond six masks is refused unsearched.
TEST(CrossPieceMasks, SupportSearchesCoverTheirOwnRange) {
    Pieces three = random_pieces({2, 2, 2}, 11);
    three[2][0] = three[0][1] + three[1][0];  // support 3
    const auto e3 = entries(three);
    // Support counts the masks in a relation, three here. The search for 3 finds it, while 2 and
    // the range 5 to 6 do not.
    EXPECT_TRUE(ve_capsule::assembly::has_cross_piece_mask_relation_with_support(e3, 1, 3));
    EXPECT_FALSE(ve_capsule::assembly::has_cross_piece_mask_relation_with_support(e3, 1, 2));
    EXPECT_FALSE(ve_capsule::assembly::has_cross_piece_mask_relation_in_support_range(e3, 1, 5, 6));
    // The upper end 7 is past the limit of six, and that is answered with true, the same value as
    // a found relation.
    EXPECT_TRUE(ve_capsule::assembly::has_cross_piece_mask_relation_in_support_range(e3, 1, 2, 7));
    // A range from 4 down to 3 covers no support, so the relation of three goes unfound.
    EXPECT_FALSE(ve_capsule::assembly::has_cross_piece_mask_relation_in_support_range(e3, 1, 4, 3));
    // This search ties two masks at a time, so a sum of three escapes it even at 4096.
    EXPECT_FALSE(ve_capsule::assembly::has_public_scalar_mask_relation(e3, 4096, true));

    Pieces scaled = random_pieces({2, 2}, 12);
    scaled[1][1] = mul(scaled[0][0], -4000);
    const auto es = entries(scaled);
    // The factor -4000 lies within 4096 and outside 64; its sign does not matter.
    EXPECT_TRUE(ve_capsule::assembly::has_public_scalar_mask_relation(es, 4096, true));
    EXPECT_FALSE(ve_capsule::assembly::has_public_scalar_mask_relation(es, 64, true));
    // With the flag clear a relation between positions counts, in one piece too.
    Pieces inside = random_pieces({3}, 13);
    // The factor 7 is well within 16, so the flag alone decides between the two answers below.
    inside[0][2] = mul(inside[0][1], 7);
    EXPECT_FALSE(ve_capsule::assembly::has_public_scalar_mask_relation(entries(inside), 16, true));
    EXPECT_TRUE(ve_capsule::assembly::has_public_scalar_mask_relation(entries(inside), 16, false));
}

// ---- Commitments ------------------------------------------------------------------------

// A proof of random statement commitments (11 limb, 11 complement, 10 carry).
Proof random_commitments(std::uint64_t seed) {
    crypto::DeterministicRandom rng(seed);
    Proof p;
    for (int i = 0; i < 11; ++i) p.limb_commitments.push_back(random_point(rng));
    for (int i = 0; i < 11; ++i) p.complement_commitments.push_back(random_point(rng));
    for (int i = 0; i < 10; ++i) p.carry_commitment.carry_commitments.push_back(random_point(rng));
    return p;
}

std::optional<std::string_view> commitment_screen(const std::vector<Proof>& proofs) {
    // The pointers refer to the caller's proofs, which outlive the call. The loop below must bind
    // by reference, as the address of a loop copy would dangle.
    std::vector<const Proof*> pointers;
    for (const Proof& p : proofs) pointers.push_back(&p);
    return ve_capsule::assembly::cross_piece_pedersen_commitment_relation(pointers);
}

TEST(CrossPieceCommitments, FindSumsNearSmallMultiplesOfG) {
    const Proof a = random_commitments(1), b = random_commitments(2), c = random_commitments(3);
    struct Case {
        const char* name;
        std::vector<Proof> proofs;
        bool relation;
    };
    std::vector<Case> cases;
    cases.push_back({"no piece", {}, false});
    cases.push_back({"one piece", {a}, false});
    cases.push_back({"three random pieces", {a, b, c}, false});
    {
        Proof b2 = b;  // carries at one position adding up to 1·G
        b2.carry_commitment.carry_commitments[4] =
            g_mul(1) - a.carry_commitment.carry_commitments[4];
        cases.push_back({"carries adding up to G", {a, b2}, true});
    }
    {
        Proof b2 = b;  // limb 3 of b is limb 5 of a less (2^24 - 1)·G
        // Different positions are tied on purpose, 5 in a and 3 in b2. This difference is the
        // largest that counts; 2^24 itself, in the next case, is one too far.
        b2.limb_commitments[3] = a.limb_commitments[5] - g_mul((1 << 24) - 1);
        cases.push_back({"limbs differing by (2^24 - 1)G", {a, b2}, true});
        // The earlier case holds its own copy of b2, so changing it here leaves that one alone.
        b2.limb_commitments[3] = a.limb_commitments[5] - g_mul(1 << 24);
        cases.push_back({"limbs differing by 2^24 G", {a, b2}, false});
    }
    {
        Proof a2 = a;  // the same difference inside one piece
        a2.limb_commitments[3] = a.limb_commitments[5] - g_mul(1000);
        cases.push_back({"limbs of one piece differing by 1000 G", {a2, b}, false});
    }
    {
        Proof c2 = c;  // a + b - c = 5·G at complement position 2
        // The tie appears when all three proofs are combined; any two of them still differ by a
        // random point here.
        c2.complement_commitments[2] =
            a.complement_commitments[2] + b.complement_commitments[2] - g_mul(5);
        cases.push_back({"three pieces' commitments at one position", {a, b, c2}, true});
    }
    for (const char* threads : {"1", "8"}) {
        ThreadsSetting setting(threads);
        for (const Case& k : cases) {
            EXPECT_EQ(commitment_screen(k.proofs),
                      k.relation ? std::optional(kCommitmentRelation) : std::nullopt)
                << k.name << " on " << threads << " worker(s)";
        }
    }

    Proof short_proof = b;
    // Ten limb commitments where eleven are expected: the screen names the shape instead of
    // searching.
    short_proof.limb_commitments.pop_back();
    EXPECT_EQ(commitment_screen({a, short_proof}), "case proof Pedersen commitment shape mismatch");
}

// Checks the sums of two and of three points and the keys they are filed under. With 2 per point a
// pair goes under 4 and a triple under 6; single points are not filed, so the map has two keys.
TEST(CrossPieceCommitments, SubsetSumsAreFiledByTheirBound) {
    crypto::DeterministicRandom rng(4);
    const std::vector<Point> points = {random_point(rng), random_point(rng), random_point(rng)};
    ve_capsule::assembly::CandidateMap map;
    ve_capsule::assembly::collect_cross_piece_public_g_offset_candidates(points, 2, map);
    // Pairs: 3 choices of two, the second one added or subtracted; triples:
    // the first added, the other two each added or subtracted.
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(4).size(), 6u);
    EXPECT_EQ(map.at(6).size(), 4u);
    const Point& x = points[0];
    const Point& y = points[1];
    const Point& z = points[2];
    // The first point of a sum keeps its plus sign: y - x is just the negative of x - y, so a
    // signed screen covers both.
    for (const Point& expected : {x + y, x - y, x + z, x - z, y + z, y - z}) {
        EXPECT_NE(std::find(map.at(4).begin(), map.at(4).end(), expected), map.at(4).end());
    }
    for (const Point& expected : {x + y + z, x + y - z, x - y + z, x - y - z}) {
        EXPECT_NE(std::find(map.at(6).begin(), map.at(6).end(), expected), map.at(6).end());
    }
}

}  // namespace
