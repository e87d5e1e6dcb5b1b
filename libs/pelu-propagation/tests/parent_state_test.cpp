/*
 * Pins down how a certified parent state is built, either directly from a threshold, keys, group
 * key and ranks or out of a public state, and how verifying shares are attached to one built
 * directly. Refusals are compared as complete error strings, and several inputs hold more than one
 * fault, so both the wording and the order of the checks are fixed here. Accepted cases deal a
 * package from a known polynomial and recompute the expected group key and shares from that same
 * polynomial.
 */
#include "pelu_propagation/certified_edge/parent_state.hpp"

#include <gtest/gtest.h>

#include "edge_fixture.hpp"

namespace {

namespace ce = pelu_propagation::certified_edge;
using namespace pelu_propagation::test;
using ce::CertifiedParentState;
using Ranks = std::vector<std::pair<AuthKey, std::uint8_t>>;

cs::StateId some_id() {
    crypto::ByteArray<32> b{};
    b.fill(0x0a);
    return cs::StateId(b);
}

// Filler for the group key: creation takes it without comparing it to a package, so the errors
// expected below come from the threshold, the keys and the ranks.
crypto::ByteArray<32> some_key() {
    crypto::ByteArray<32> b{};
    b.fill(0x33);
    return b;
}

TEST(CertifiedParentState, CreateRefusals) {
    const auto k1 = auth_key(1), k2 = auth_key(2), k3 = auth_key(3), k9 = auth_key(9);
    AuthKey not_a_key{};
    const std::string dup = ce::hex_prefix(k2);
    // One message serves an omitted key, an added outsider and a swap. The swap row has two keys
    // and two ranks, so comparing counts alone would let it through; the sets themselves have to
    // match.
    const std::string coverage =
        "validation error (participant_ranks): rank map must cover exactly the parent auth-key set "
        "(expected one rank per parent auth key, got coverage mismatch)";
    // The first row also lists one entry twice and gives no ranks, yet the threshold error must
    // win, which fixes that check as the earliest. In the second row 4 is measured against the
    // three keys listed, hence "expected <= 3".
    const struct {
        const char* what;
        std::uint16_t threshold;
        std::vector<AuthKey> keys;
        Ranks ranks;
        std::string error;
    } cases[] = {
        {"threshold 0, before the keys are looked at",
         0,
         {not_a_key, not_a_key},
         {},
         "validation error (threshold): parent threshold must be >= 1 (expected >= 1, got 0)"},
        {"threshold 4 with three keys",
         4,
         {k1, k2, k3},
         {{k1, 0}, {k2, 0}, {k3, 0}},
         "validation error (threshold): parent threshold exceeds auth-key count (expected <= 3, "
         "got 4)"},
        {"a key listed two times",
         1,
         {k2, k1, k2},
         {{k1, 0}, {k2, 0}},
         "validation error (auth_public_keys): duplicate P-256 public key after SEC1 "
         "normalization for party " +
             dup +
             "... (expected unique normalized auth keys, got duplicate normalized key) "
             "[party " +
             dup + "]"},
        {"ranks omit a key", 2, {k1, k2, k3}, {{k1, 0}, {k3, 1}}, coverage},
        {"ranks name an outsider", 2, {k1, k2}, {{k1, 0}, {k2, 0}, {k9, 0}}, coverage},
        {"ranks swap a member for an outsider", 2, {k1, k2}, {{k1, 0}, {k9, 0}}, coverage},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(CertifiedParentState::create(some_id(), c.threshold, c.keys,
                                                          some_key(), c.ranks)),
                  c.error)
            << c.what;
    }
}

TEST(CertifiedParentState, CreateSortsKeysAndKeepsTheLastRank) {
    const auto k1 = auth_key(1), k2 = auth_key(2), k3 = auth_key(3);
    // Ranks arrive as a list of pairs, so a key can occur twice. Here k1 comes first with 0 and
    // last with 1, and 1 is kept; the four pairs still cover exactly three keys, so the repeat is
    // no coverage error.
    auto parent = CertifiedParentState::create(some_id(), 2, {k3, k1, k2}, some_key(),
                                               {{k2, 0}, {k1, 0}, {k3, 0}, {k1, 1}});
    ASSERT_TRUE(parent) << parent.error().to_string();
    // The expected order is by key bytes, which need not follow the member numbers, so it is
    // sorted here rather than written out.
    std::vector<AuthKey> sorted{k1, k2, k3};
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(parent->auth_keys(), sorted);
    EXPECT_EQ(parent->participant_ranks().at(k1), 1);
    EXPECT_EQ(parent->participant_ranks().at(k2), 0);
    EXPECT_EQ(parent->threshold(), 2);
    EXPECT_FALSE(parent->parent_verifying_shares());
}

TEST(CertifiedParentState, FromPublicStateCarriesThePackagesShares) {
    // Member 3 sits at rank 1, so its expected share comes from the first derivative of f at its
    // identifier, while members 1 and 2 use f itself. Mixed ranks expose code that ignores the
    // rank.
    const std::vector<Seat> seats{{1, 0}, {2, 0}, {3, 1}};
    const auto f = polynomial(2, 5);
    const auto state = dealt_state(seats, 2, f);
    const auto parent = must(CertifiedParentState::from_public_state(state));

    EXPECT_EQ(parent.state_id(), must(state.state_id()));
    EXPECT_EQ(parent.threshold(), 2);
    // The group secret is f(0), so the group key is that multiple of the generator, reduced to its
    // x coordinate.
    EXPECT_EQ(parent.group_public_key(),
              crypto::secp256k1::mul_base(f.evaluate_derivative(Scalar::zero(), 0)).x_only());
    ASSERT_TRUE(parent.parent_verifying_shares());
    EXPECT_EQ(parent.parent_verifying_shares()->size(), 3u);
    for (const auto& s : seats) {
        const auto key = auth_key(s.key);
        EXPECT_EQ(parent.participant_ranks().at(key), s.rank);
        EXPECT_EQ(
            parent.parent_verifying_shares()->at(key),
            *crypto::secp256k1::mul_base(f.evaluate_derivative(identifier_scalar(key), s.rank))
                 .to_compressed());
    }
}

// Both refusals come from the checks a state must pass in its own right, which is why the messages
// speak of a child although the state is meant to serve as a parent.
TEST(CertifiedParentState, FromPublicStateChecksTheStateFirst) {
    const std::vector<Seat> seats{{1}, {2}, {3}};
    auto bytes = must(dealt_package(polynomial(2), seats, 2).serialize());
    bytes.push_back(0);  // decodes, but is not the writer's encoding
    EXPECT_EQ(error_text(CertifiedParentState::from_public_state(state_with(seats, 2, bytes))),
              "validation error (public_key_package): child PublicKeyPackage bytes are not "
              "canonical (expected canonical serialized PublicKeyPackage, got non-canonical "
              "serialized PublicKeyPackage)");
    // With everyone at rank 1 there are only derivative values, and these say nothing about the
    // constant term f(0), so no set of signers can recover it, whatever its size.
    const std::vector<Seat> recovery_only{{1, 1}, {2, 1}, {3, 1}};
    EXPECT_EQ(error_text(CertifiedParentState::from_public_state(
                  dealt_state(recovery_only, 2, polynomial(2)))),
              "validation error (participants): child topology has no Birkhoff-admissible signer "
              "set (expected at least one accepted signer set, got none)");
}

TEST(CertifiedParentState, SharesComeOnlyFromTheTrustedParentState) {
    const std::vector<Seat> seats{{1}, {2}, {3}};
    const auto f = polynomial(2, 9);
    const auto package = must(dealt_package(f, seats, 2).serialize());
    const auto state = state_with(seats, 2, package);
    const auto id = must(state.state_id());
    const auto x_only =
        crypto::secp256k1::mul_base(f.evaluate_derivative(Scalar::zero(), 0)).x_only();
    // Builds a parent that claims the given id and group key, so each case below can get one of
    // them wrong while the other agrees with the state.
    auto trusted = [&](const cs::StateId& sid, const crypto::ByteArray<32>& key) {
        std::vector<AuthKey> keys;
        Ranks ranks;
        for (const auto& s : seats) {
            keys.push_back(auth_key(s.key));
            ranks.emplace_back(auth_key(s.key), 0);
        }
        return must(CertifiedParentState::create(sid, 2, keys, key, ranks));
    };

    // Another state of the same group: same package, the next epoch.
    const auto later = state_with(seats, 2, package, 4);
    // The package, and with it the shares, is the same as in the trusted state; the differing id
    // alone is enough for a refusal.
    const auto later_id = must(later.state_id());
    EXPECT_EQ(error_text(trusted(id, x_only).with_parent_public_state(later)),
              "validation error (parent_public_state): verifying-share source is not the trusted "
              "parent state (expected " +
                  id.debug_string() + ", got " + later_id.debug_string() + ")");
    // If both ids printed alike, the message expected above could not show which is which.
    EXPECT_NE(id.debug_string(), later_id.debug_string());

    // One flipped bit in the last byte. The id still matches, so the comparison of group keys is
    // what refuses. The message shows the trusted key as x-only bytes and the package's key in
    // compressed form, with its leading parity byte.
    auto other_key = x_only;
    other_key[31] ^= 1;
    const auto compressed_key =
        *crypto::secp256k1::mul_base(f.evaluate_derivative(Scalar::zero(), 0)).to_compressed();
    EXPECT_EQ(error_text(trusted(id, other_key).with_parent_public_state(state)),
              "validation error (public_key_package): parent PublicKeyPackage group key diverges "
              "from the parent state (expected " +
                  ce::hex_prefix(other_key) + ", got " + ce::hex_prefix(compressed_key) + ")");

    // A package that lacks member 3's share.
    const auto short_state =
        state_with(seats, 2, must(dealt_package(f, {{1}, {2}}, 2).serialize()));
    // The state seats three members but its package was dealt to 1 and 2. Taking the id from this
    // very state, and the key from the same f, gets past the two earlier checks to the lookup of
    // member 3.
    const std::string p = ce::hex_prefix(auth_key(3));
    EXPECT_EQ(
        error_text(
            trusted(must(short_state.state_id()), x_only).with_parent_public_state(short_state)),
        "validation error (public_key_package): parent PublicKeyPackage is missing a "
        "participant verifying share (expected verifying share present, got missing) [party " +
            p + "]");

    // Both routes to a parent with shares, attaching afterwards or building from the state, must
    // give the same map.
    auto attached = trusted(id, x_only).with_parent_public_state(state);
    ASSERT_TRUE(attached) << attached.error().to_string();
    EXPECT_EQ(attached->parent_verifying_shares(),
              must(CertifiedParentState::from_public_state(state)).parent_verifying_shares());
}

}  // namespace
