/*
 * Tests the checks on the public key package inside a child state. Topology compares the package
 * with the roster and threshold: canonical bytes, min_signers, share count and identifiers.
 * Algebra then asks whether the shares, each a derivative of one polynomial at its member's rank,
 * agree with the group key. Good packages come from a dealt polynomial and from a full key
 * generation; the refusal tests start from a good dealt package and alter its bytes, shares or
 * key, or choose a roster that does not fit.
 */
#include "pelu_propagation/certified_edge/key_package_checks.hpp"

#include <gtest/gtest.h>

#include "chilldkg_harness.hpp"
#include "edge_fixture.hpp"
#include "pelu_propagation/certified_edge/parent_state.hpp"
#include "pelu_types/types/forward_share.hpp"
#include "quorix_core/serialization.hpp"

namespace {

namespace ce = pelu_propagation::certified_edge;
using namespace pelu_propagation::test;
using quorix_core::keys::PublicKeyPackage;

// Topology runs first and its error is returned at once, so the algebra check sees only packages
// that already match the roster.
ce::Result<void> both_checks(const cs::ChildPublicState& s) {
    if (auto ok = ce::verify_child_public_key_package_topology(s); !ok) return ok;
    return ce::verify_child_pkp_algebra_consistency(s);
}

// Builds a package whose target is the only meaningful part: the target's identity is derived from
// the key, and the remaining fields are fillers.
cs::ForwardSharePackage package_for(const AuthKey& target) {
    auto fragment = must(
        cs::ForwardShareFragment::new_with_recovery_hint(auth_key(1), crypto::Bytes{1}, {}, {}));
    crypto::ByteArray<32> from{}, to{}, fp{};
    from.fill(1);
    to.fill(2);
    return must(cs::ForwardSharePackage::create(cs::LogicalIdentityId::derive(target), fp,
                                                cs::StateId(from), cs::StateId(to),
                                                {std::move(fragment)}, {}));
}

// At threshold 2 the polynomial is a0 + a1·x, so a rank 0 member holds its value at the member's
// coordinate and a rank 1 member holds a1, whatever the coordinate. At threshold 3, with a2·x²
// added, a rank 2 member holds 2·a2.
TEST(KeyPackageChecks, PackagesDealtFromAPolynomialPass) {
    const struct {
        const char* what;
        std::vector<Seat> seats;
        std::uint16_t threshold;
    } cases[] = {
        {"ranks 0, 0, 1 at threshold 2", {{1, 0}, {2, 0}, {3, 1}}, 2},
        {"flat 3 of 5", {{1}, {2}, {3}, {4}, {5}}, 3},
        {"ranks 0, 0, 1, 2 at threshold 3", {{1, 0}, {2, 0}, {3, 1}, {4, 2}}, 3},
    };
    for (const auto& c : cases) {
        const auto f = polynomial(c.threshold, c.threshold);
        const auto state = dealt_state(c.seats, c.threshold, f);
        // Comparing the text instead of a bool makes a failure print the error it got.
        EXPECT_EQ(error_text(both_checks(state)), "<ok>") << c.what;

        const auto group = must(ce::founding_public_key_package_group_point(
            must(ce::load_child_public_key_package(state))));
        // The zeroth derivative at 0 is the constant term, which is the group secret; times the
        // generator it must equal the group point read from the package.
        EXPECT_EQ(group, crypto::secp256k1::mul_base(f.evaluate_derivative(Scalar::zero(), 0)));
        // Each member's share is its own derivative, found through its identity.
        for (const auto& s : c.seats) {
            const auto key = auth_key(s.key);
            const auto expected =
                crypto::secp256k1::mul_base(f.evaluate_derivative(identifier_scalar(key), s.rank));
            EXPECT_EQ(must(ce::target_verifying_share_bytes(state, package_for(key))),
                      *expected.to_compressed())
                << c.what;
        }
    }
}

// Here no single dealer knows the polynomial: the shares come from a ceremony of three
// participants at ranks 0, 0 and 1, and its package must pass the same two checks.
TEST(KeyPackageChecks, PackageOfTheRankedKeyGenerationPasses) {
    using pelu_dkg::chilldkg::test::Ceremony;
    const auto keys = pelu_dkg::chilldkg::test::sorted_keys(3, 41);
    const std::vector<std::uint8_t> ranks{0, 0, 1};
    Ceremony ceremony(keys, 2, ranks);
    ceremony.run();
    ASSERT_EQ(ceremony.outputs.size(), 3u);

    std::vector<cs::ChildParticipant> participants;
    // Ranks are matched to keys by position, so the roster must use the same order that the
    // ceremony was given.
    for (std::size_t i = 0; i < keys.size(); ++i) participants.push_back(member(keys[i], ranks[i]));
    // The state is built from the first participant's package alone; the loop at the end compares
    // every participant's own share with it.
    const auto& out = ceremony.outputs.begin()->second;
    const auto state = state_of(participants, 2, must(out.public_key_package.serialize()));
    EXPECT_EQ(error_text(both_checks(state)), "<ok>");

    // The certified parent holds each member's own verifying share.
    const auto parent = must(ce::CertifiedParentState::from_public_state(state));
    // Asserted before the loop, which dereferences this value.
    ASSERT_TRUE(parent.parent_verifying_shares());
    for (const auto& [key, output] : ceremony.outputs) {
        EXPECT_EQ(parent.parent_verifying_shares()->at(key),
                  *output.key_package.verifying_share().to_compressed());
    }
    EXPECT_EQ(parent.group_public_key(), out.public_key_package.verifying_key().element().x_only());
}

// The byte layout of a small package: header, one-byte count, 65-byte
// entries (identifier, share), the 33-byte key, then 0x01 and min_signers.
constexpr std::size_t kEntries = quorix_core::serialization::kHeader.size() + 1;
// A 32-byte identifier followed by a 33-byte compressed point.
constexpr std::size_t kEntry = 65;

TEST(KeyPackageChecks, TopologyRefusals) {
    const std::vector<Seat> seats{{1, 0}, {2, 0}, {3, 1}};
    const auto f = polynomial(2);
    const auto dealt = dealt_package(f, seats, 2);
    const auto canonical = must(dealt.serialize());
    // The edits below work by byte position, so this first confirms that the count of 3 sits just
    // before the entries.
    ASSERT_EQ(canonical[kEntries - 1], 3);

    auto reordered = canonical;
    std::swap_ranges(reordered.begin() + kEntries, reordered.begin() + kEntries + kEntry,
                     reordered.begin() + kEntries + kEntry);
    auto repeated = canonical;  // the first entry twice (the decoder keeps the last)
    repeated[kEntries - 1] = 4;
    repeated.insert(repeated.begin() + kEntries, canonical.begin() + kEntries,
                    canonical.begin() + kEntries + kEntry);
    auto loose_tail = canonical;  // min_signers as a non-shortest varint
    // The one-byte form of 2 is 0x02. Here 0x82 keeps the low seven bits 2 and sets the
    // continuation bit, and the following 0x00 adds nothing, so the value is still 2.
    loose_tail.back() = 0x82;
    loose_tail.push_back(0x00);
    auto trailing = canonical;
    trailing.push_back(0x00);
    // Both edited forms decode to a package equal to the original, so a check on decoded content
    // could not tell them apart; only a comparison of the bytes can refuse them.
    ASSERT_EQ(must(PublicKeyPackage::deserialize(reordered)), dealt);
    ASSERT_EQ(must(PublicKeyPackage::deserialize(repeated)), dealt);

    // Edits a copy of the share map and serializes it anew. The bytes are therefore canonical, and
    // the refusal has to come from a later check than the one on encoding.
    auto with_shares = [&](auto edit, std::optional<std::uint16_t> min) {
        auto shares = dealt.verifying_shares();
        edit(shares);
        return must(PublicKeyPackage::create(shares, dealt.verifying_key(), min).serialize());
    };
    auto keep = [](auto&) {};
    auto one_more = [](auto& shares) {
        shares.emplace(must(pelu_dkg::auth_key_to_identifier(auth_key(4))), Point::generator());
    };
    // Moves one share to the identifier of key 4, which has no seat. The count stays at 3, so the
    // count check passes and only the identifier comparison can refuse it. The share is copied out
    // before the erase, which would leave a reference dangling.
    auto other_keys = [](auto& shares) {
        auto share = shares.begin()->second;
        shares.erase(shares.begin());
        shares.emplace(must(pelu_dkg::auth_key_to_identifier(auth_key(4))), share);
    };

    const std::string not_canonical =
        "validation error (public_key_package): child PublicKeyPackage bytes are not canonical "
        "(expected canonical serialized PublicKeyPackage, got non-canonical serialized "
        "PublicKeyPackage)";
    // Each row has one defect. The undecodable row stops ten bytes into the first entry while its
    // count still promises three, and its text wraps the decoder's own error.
    const struct {
        const char* what;
        crypto::Bytes bytes;
        std::string error;
    } cases[] = {
        {"entries reordered", reordered, not_canonical},
        {"an entry repeated", repeated, not_canonical},
        {"loose min_signers varint", loose_tail, not_canonical},
        {"a byte appended", trailing, not_canonical},
        {"undecodable", crypto::Bytes(canonical.begin(), canonical.begin() + kEntries + 10),
         "serialization error (deserialize, frost-public-key-package): failed to deserialize child "
         "PublicKeyPackage: " +
             quorix_core::Error(quorix_core::Error::Kind::DeserializationError).to_string()},
        {"no min_signers", with_shares(keep, std::nullopt),
         "validation error (threshold): child PublicKeyPackage is missing min_signers (expected "
         "embedded threshold present, got missing)"},
        {"min_signers 3 at threshold 2", with_shares(keep, 3),
         "validation error (threshold): child PublicKeyPackage min_signers does not match child "
         "threshold (expected 2, got 3)"},
        {"one share too many", with_shares(one_more, 2),
         "validation error (public_key_package): child PublicKeyPackage party count does not "
         "match child participant count (expected 3, got 4)"},
        {"a share under another key's identifier", with_shares(other_keys, 2),
         "validation error (public_key_package): child participant auth-key identifiers do not "
         "match PublicKeyPackage shares (expected exact participant identifier set, got "
         "identifier-set mismatch)"},
    };
    for (const auto& c : cases) {
        const auto state = state_with(seats, 2, c.bytes);
        EXPECT_EQ(error_text(ce::verify_child_public_key_package_topology(state)), c.error)
            << c.what;
    }
    // The unedited bytes pass with the same seats and threshold, so the refusals above come from
    // the edits.
    EXPECT_TRUE(ce::verify_child_public_key_package_topology(state_with(seats, 2, canonical)));
}

// Three shares at threshold 2 are one more than a0 and a1 need, so a change to any one of them
// contradicts the others or the group key.
TEST(KeyPackageChecks, AlgebraRefusals) {
    const std::vector<Seat> seats{{1, 0}, {2, 0}, {3, 1}};
    const auto f = polynomial(2);
    const auto dealt = dealt_package(f, seats, 2);

    // Any one share moved to another valid point: the bytes stay canonical,
    // but no longer share the group key.
    for (const auto& s : seats) {
        // A fresh copy for each seat, so just one share is wrong at a time.
        auto shares = dealt.verifying_shares();
        auto& share = shares.at(must(pelu_dkg::auth_key_to_identifier(auth_key(s.key))));
        share = share + Point::generator();
        const auto state = state_with(
            seats, 2, must(PublicKeyPackage::create(shares, dealt.verifying_key(), 2).serialize()));
        // Topology does not relate the points to each other, so it still passes and leaves this
        // defect to the algebra check.
        EXPECT_TRUE(ce::verify_child_public_key_package_topology(state));
        EXPECT_EQ(error_text(ce::verify_child_pkp_algebra_consistency(state)),
                  "security violation (malicious_party): child verifying-share map is not a valid "
                  "sharing of the group key")
            << s.key;
    }

    // A group key that is not the polynomial's constant term.
    {
        // The shares still agree with one another, but the key is doubled, so it stands for 2·a0
        // where the shares give a0.
        const auto state = state_with(
            seats, 2,
            must(PublicKeyPackage::create(
                     dealt.verifying_shares(),
                     quorix_core::keys::VerifyingKey(dealt.verifying_key().element().dbl()), 2)
                     .serialize()));
        EXPECT_EQ(error_text(ce::verify_child_pkp_algebra_consistency(state)),
                  "security violation (malicious_party): child verifying-share map is not a valid "
                  "sharing of the group key");
    }

    // With every member at rank 1, each share is a1 and none depends on a0, so no number of
    // signers can recover the group secret. The package matches its roster, which is why topology
    // passes; the algebra check reports the participants, not a bad sharing.
    const std::vector<Seat> recovery_only{{1, 1}, {2, 1}, {3, 1}};
    const auto all_rank_1 = dealt_state(recovery_only, 2, f);
    EXPECT_TRUE(ce::verify_child_public_key_package_topology(all_rank_1));
    EXPECT_EQ(error_text(ce::verify_child_pkp_algebra_consistency(all_rank_1)),
              "validation error (participants): child topology has no Birkhoff-admissible signer "
              "set (expected at least one accepted signer set, got none)");
}

// Calls both functions without the topology check, which would stop at two shares for three
// members. Each must therefore report the absent share itself and name member 3 by the prefix of
// its key.
TEST(KeyPackageChecks, TargetShareMissingFromThePackage) {
    const std::vector<Seat> seats{{1}, {2}, {3}};
    const auto f = polynomial(2);
    // A package dealt for members 1 and 2 only, in a state of three.
    const auto state = state_with(seats, 2, must(dealt_package(f, {{1}, {2}}, 2).serialize()));
    const std::string p = ce::hex_prefix(auth_key(3));
    EXPECT_EQ(error_text(ce::target_verifying_share_bytes(state, package_for(auth_key(3)))),
              "validation error (public_key_package): child PublicKeyPackage is missing the target "
              "verifying share (expected target verifying share present, got missing) [party " +
                  p + "]");
    EXPECT_EQ(error_text(ce::verify_child_pkp_algebra_consistency(state)),
              "validation error (public_key_package): missing verifying share for participant "
              "(expected verifying share present, got missing) [party " +
                  p + "]");
}

}  // namespace
