/*
 * Tests the small helpers that the certified-edge checks use: decoding a point from hex-tagged
 * bytes, taking its x coordinate, printing keys and ids, comparing contributor lists and finding a
 * package's target in a child roster. Most refusals are compared as whole strings through
 * error_text, so the wording, the field name and the party tag are all part of what is pinned. The
 * last two tests build entries, packages and a dealt state from the shared fixture, changing only
 * what the helper under test reads.
 */
#include "pelu_propagation/certified_edge/helpers.hpp"

#include <gtest/gtest.h>

#include <set>

#include "edge_fixture.hpp"
#include "pelu_types/types/forward_share.hpp"

namespace {

namespace ce = pelu_propagation::certified_edge;
using namespace pelu_propagation::test;

constexpr std::string_view kGx = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
constexpr std::string_view kGy = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";

// The first byte decides how the rest is read: 00 stands alone for the identity, 02 and 03 carry x
// and the parity of y, 04 carries both coordinates, and 05 carries x alone. The 05 form has no
// sign, so decoding it can give the negative of the point whose x was written.
TEST(PointFromCompressed, DecodesEveryTagAndNamesTheCallersField) {
    const Point g = Point::generator();
    const std::string gx(kGx), gy(kGy);
    // G's y is even and below p − y, so the compact form names G; 5G's even
    // y is the larger one (checked with Python), so its compact form names −5G.
    const Point g5 = crypto::secp256k1::mul_base(Scalar::from_u64(5));
    const auto g5x = crypto::to_hex(g5.x_only());
    ASSERT_TRUE(g5.has_even_y());
    const struct {
        std::string hex;
        Point expected;
    } good[] = {
        {"00", Point::identity()}, {"02" + gx, g}, {"03" + gx, -g},
        {"04" + gx + gy, g},       {"05" + gx, g}, {"05" + g5x, -g5},
    };
    for (const auto& c : good) {
        auto p = ce::point_from_compressed(hex(c.hex), "verifying_share");
        ASSERT_TRUE(p) << c.hex << ": " << p.error().to_string();
        EXPECT_EQ(*p, c.expected) << c.hex;
    }

    // Malformed covers a wrong length for the tag or an unaccepted tag; off_curve covers bytes of
    // the right shape that name no point. Both texts start with the field name that the caller
    // passes in.
    const std::string malformed =
        "validation error (verifying_share): not a valid SEC1 encoding (expected compressed SEC1 "
        "point, got malformed encoding)";
    const std::string off_curve =
        "validation error (verifying_share): not a point on the curve (expected valid curve point, "
        "got off-curve encoding)";
    const std::string x5 = std::string(62, '0') + "05";  // 5^3 + 7 is not a square mod p
    // This is the field modulus, one more than the largest coordinate. With tag 02 it still has
    // the right length, so its refusal belongs to the off-curve group.
    const std::string p = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f";
    const struct {
        std::string hex;
        // A reference, so the two message strings above must outlive the table.
        const std::string& error;
    } bad[] = {
        {"", malformed},
        {"0000", malformed},
        {"04" + gx, malformed},
        {"02" + gx + gy, malformed},
        {"02" + gx.substr(2), malformed},
        {"06" + gx + gy, malformed},
        {"01" + gx, malformed},
        {"02" + x5, off_curve},
        {"05" + x5, off_curve},
        {"02" + p, off_curve},
        {"04" + gx + gx, off_curve},
    };
    for (const auto& c : bad) {
        EXPECT_EQ(error_text(ce::point_from_compressed(hex(c.hex), "verifying_share")), c.error)
            << c.hex;
    }
}

TEST(CertifiedEdgeHelpers, XOnlyRefusesTheIdentity) {
    // Negating a point changes only y, so −G must give the same x as G.
    EXPECT_EQ(crypto::to_hex(must(ce::x_only_of(-Point::generator(), "verifying_key"))), kGx);
    EXPECT_EQ(error_text(ce::x_only_of(Point::identity(), "public_key_package")),
              "validation error (public_key_package): point is the identity (expected "
              "non-identity point, got identity)");
}

TEST(CertifiedEdgeHelpers, DebugForms) {
    // Each key has 33 bytes: a is 2, 17 and 31 zeros, while b is 3, 31 zeros and 255. The loops
    // below write out exactly those zeros, so a dropped or extra byte shows up.
    AuthKey a{}, b{};
    a[0] = 2;
    a[1] = 17;
    b[0] = 3;
    b[32] = 255;
    std::string a_text = "[2, 17", b_text = "[3";
    for (int i = 2; i < 33; ++i) a_text += ", 0";
    for (int i = 1; i < 32; ++i) b_text += ", 0";
    a_text += "]";
    b_text += ", 255]";
    const std::vector<AuthKey> keys{a, b};
    EXPECT_EQ(ce::debug_auth_keys(keys), "[" + a_text + ", " + b_text + "]");
    EXPECT_EQ(ce::debug_auth_keys({}), "[]");

    // An id prints only its first four bytes as eight hex digits, so 4e followed by zeros becomes
    // 4e000000.
    crypto::ByteArray<32> one{}, two{};
    one.fill(0x0a);
    two[0] = 0x4e;
    const std::set<ce::LogicalIdentityId> ids{ce::LogicalIdentityId(one),
                                              ce::LogicalIdentityId(two)};
    EXPECT_EQ(ce::debug_set(ids), "{LogicalIdentityId(0a0a0a0a), LogicalIdentityId(4e000000)}");
    EXPECT_EQ(ce::debug_set(std::set<ce::StateId>{}), "{}");
    EXPECT_EQ(ce::debug_list(std::vector{ce::StateId(two)}), "[StateId(4e000000)]");
}

// Only the owner and the contributors matter to these tests, so one all-zero hash fills both the
// recovery fingerprint and the package hash.
ce::ChildSharePackageEntry entry(std::uint32_t owner, std::vector<AuthKey> contributors) {
    crypto::ByteArray<32> h{};
    return must(ce::ChildSharePackageEntry::create(ce::LogicalIdentityId::derive(auth_key(owner)),
                                                   h, std::move(contributors), h));
}

TEST(CertifiedEdgeHelpers, ContributorSetMustEqualTheExpectedListInOrder) {
    auto k1 = auth_key(1), k2 = auth_key(2), k3 = auth_key(3);
    // Sorted by key bytes, which need not follow the numbers 1 to 3.
    std::vector<AuthKey> sorted{k1, k2, k3};
    std::sort(sorted.begin(), sorted.end());
    const auto e = entry(7, sorted);
    EXPECT_TRUE(ce::verify_contributor_set(e, sorted, "package_entries"));

    // The first list has the same members in another order, which a plain set comparison would
    // accept; the second is a correct prefix with one key missing.
    const std::vector<AuthKey> reordered{sorted[1], sorted[0], sorted[2]};
    const std::vector<AuthKey> fewer{sorted[0], sorted[1]};
    for (const auto& expected : {reordered, fewer}) {
        EXPECT_EQ(error_text(ce::verify_contributor_set(e, expected, "packages")),
                  "validation error (packages): package contributor set must equal the carried "
                  "certificate attester set (expected " +
                      ce::debug_auth_keys(expected) + ", got " + ce::debug_auth_keys(sorted) +
                      ") [party " + e.logical_identity_id().debug_string() + "]");
    }
}

TEST(CertifiedEdgeHelpers, TargetParticipantIsFoundByIdentity) {
    const std::vector<Seat> seats{{1}, {2}, {3}};
    const auto state = dealt_state(seats, 2, polynomial(2));
    // Only the target varies between calls; the fragment, the fingerprint and the two state ids
    // are fillers.
    auto package_for = [](std::uint32_t target) {
        auto fragment = must(cs::ForwardShareFragment::new_with_recovery_hint(
            auth_key(1), crypto::Bytes{1}, {}, {}));
        crypto::ByteArray<32> from{}, to{}, fp{};
        from.fill(1);
        to.fill(2);
        return must(ce::ForwardSharePackage::create(ce::LogicalIdentityId::derive(auth_key(target)),
                                                    fp, ce::StateId(from), ce::StateId(to),
                                                    {std::move(fragment)}, {}));
    };
    auto found = ce::target_participant(state, package_for(2));
    ASSERT_TRUE(found);
    // Compares addresses, not values: the result must refer to the participant inside the state,
    // so the state has to outlive it.
    EXPECT_EQ(
        &found->get().auth_key(),
        &std::find_if(state.participants().begin(), state.participants().end(), [](const auto& p) {
             return p.auth_key() == auth_key(2);
         })->auth_key());

    // Key 9 has no seat. The package is kept in a variable because the expected text needs its
    // target id as well.
    const auto stranger = package_for(9);
    EXPECT_EQ(error_text(ce::target_participant(state, stranger)),
              "validation error (packages): package target identity is absent from the child "
              "roster (expected present in child roster, got missing) [party " +
                  stranger.target_identity_id().debug_string() + "]");
}

}  // namespace
