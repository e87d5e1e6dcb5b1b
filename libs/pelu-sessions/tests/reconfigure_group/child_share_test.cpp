// The split-partial finalisation's self-held entry hash and commitment
// reader, and this device's own pending child share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/secp256k1/point.hpp"
#include "pelu_sessions/sessions/reconfigure_group/artifacts.hpp"
#include "pelu_sessions/sessions/reconfigure_group/child_share.hpp"
#include "pelu_types/types/stored_keyshare.hpp"
#include "share_construction_fixture.hpp"

namespace pelu_sessions::test::share {
namespace {

using namespace sessions::reconfigure_group;

// Computed with Python's cbor2 and hashlib:
//   lid  = sha256(b"self-held logical identity")
//   body = cbor2.dumps([lid, list(fingerprint)])
//   hash = sha256(b"pelu/split-partial-self-held-entry/v1"
//                 + len(body).to_bytes(8, "big") + body)
// with the fingerprint bytes i % 24 (each a one-byte integer: a 69-byte body)
// and 24 + 7i % 232 (each two bytes: a 101-byte body), i = 0..31.
TEST(ChildShare, SelfHeldEntryHashMatchesAnIndependentEncoder) {
    const auto lid = cs::LogicalIdentityId(crypto::sha256("self-held logical identity"));
    struct Case {
        std::string fingerprint;
        std::string hash;
    };
    // The body is one byte for the outer array, 34 for the identity and two for the list head,
    // then the list's integers: 1 + 34 + 2 + 32 = 69 for the first fingerprint and 1 + 34 + 2 + 64
    // = 101 for the second. Together they cover both integer widths a byte value can take.
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f10111213141516170001020304050607",
         "144f733fd45636d29c9cdfbcee6f5f2e2bbfca10f023d7b90420270ff80e5ab8"},
        {"181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1",
         "6ae936703bbbe676c14232542e96c3c1cb5aab6d829022e493ababee1665e49b"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.fingerprint);
        EXPECT_EQ(must(self_held_entry_hash(lid, *crypto::array_from_hex<32>(tc.fingerprint))),
                  *crypto::array_from_hex<32>(tc.hash));
    }

    // A participant's hash is that of its identity and fingerprint alone: its
    // rank does not enter it.
    const auto members = test::members(1, 91);
    // The same member and recovery key twice, with the rank as the one difference.
    const auto rank0 = ve_member(members[0], recovery_public_key(11), 0);
    const auto rank1 = ve_member(members[0], recovery_public_key(11), 1);
    EXPECT_EQ(
        must(split_partial_self_held_entry_hash(rank0)),
        must(self_held_entry_hash(rank0.logical_identity_id(), rank0.recovery_key_fingerprint())));
    EXPECT_EQ(must(split_partial_self_held_entry_hash(rank0)),
              must(split_partial_self_held_entry_hash(rank1)));
}

TEST(ChildShare, CommitmentPointsAreCompressedKeysOnTheCurve) {
    // Five times the base point: an ordinary point whose encodings the cases below alter.
    const auto g = crypto::secp256k1::mul_base(crypto::secp256k1::Scalar::from_u64(5));
    const auto compressed = *g.to_compressed();
    // Replaces the first byte and keeps the x-coordinate, so what a case shows depends on the
    // prefix alone.
    const auto with_prefix = [&](std::uint8_t prefix) {
        auto b = crypto::Bytes(compressed.begin(), compressed.end());
        b[0] = prefix;
        return b;
    };
    // x = 5 is not the x-coordinate of a point: 5^3 + 7 = 132 is no square mod p.
    crypto::Bytes off_curve(33, 0);
    off_curve[0] = 0x02;
    off_curve[32] = 5;
    // Confirms the premise of the last case: the curve library itself finds no point for this x.
    ASSERT_FALSE(crypto::secp256k1::Point::from_sec1(off_curve));
    struct Case {
        std::string name;
        crypto::Bytes bytes;
        std::string error;  // empty: accepted
    };
    const auto uncompressed = *g.to_uncompressed();
    // The two error texts separate a wrong shape from a missing point. A bad length or a prefix
    // other than 02 or 03 is not valid SEC1 here, while a well-formed key whose x has no point
    // gets the non-identity text.
    const Case cases[] = {
        {"02 or 03 as the point's parity gives",
         crypto::Bytes(compressed.begin(), compressed.end()), ""},
        {"04 prefix", with_prefix(0x04), " is not a valid SEC1 point"},
        {"05 prefix (compact form)", with_prefix(0x05), " is not a valid SEC1 point"},
        {"the other parity", with_prefix(compressed[0] ^ 1), ""},
        {"33 zero bytes", crypto::Bytes(33, 0), " is not a valid SEC1 point"},
        {"uncompressed", crypto::Bytes(uncompressed.begin(), uncompressed.end()),
         " is not a valid SEC1 point"},
        {"32 bytes", crypto::Bytes(compressed.begin() + 1, compressed.end()),
         " is not a valid SEC1 point"},
        {"02 with x off the curve", off_curve, " is not a valid non-identity point"},
    };
    // The name is the caller's label and is repeated in the error, so both are run through the
    // same cases.
    for (const std::string name : {"a_point", "b_point"}) {
        for (const auto& tc : cases) {
            SCOPED_TRACE(name + ": " + tc.name);
            auto point = read_split_partial_commitment_point(name, tc.bytes);
            if (tc.error.empty()) {
                ASSERT_TRUE(point) << point.error().to_string();
                // Compares x alone, because flipping the prefix between 02 and 03 is accepted and
                // gives the negated point, which has the same x.
                EXPECT_EQ(point->x_only(), g.x_only());
            } else {
                EXPECT_EQ(error_of(point), "reconfigure_group failed: " + name + tc.error);
            }
        }
    }
    // With the prefix unchanged the whole point must come back, parity included.
    EXPECT_EQ(*read_split_partial_commitment_point("a_point", compressed), g);
}

TEST(ChildShare, LocalPendingShareMatchesTheChildAndTakesAWalletCodeOnlyAtRankZero) {
    // Ranks 0, 0, 1 with member 0 (rank 0) and member 2 (rank 1) as helpers.
    const auto c = make_construction(signing::ranked_2_of_3(), {0, 2}, {0, 0, 1});
    const auto child = c.child_state();
    // Contributors follow the helper order {0, 2}, so the first is the rank 0 member and the
    // second the rank 1 member.
    const auto& rank0 = c.context_of(c.contributors[0]);
    const auto& rank1 = c.context_of(c.contributors[1]);

    auto plain = build_local_child_pending_key_share(rank0, c.children, std::nullopt);
    ASSERT_TRUE(plain) << plain.error().to_string();
    // The built share is moved into the check, so it is not used again after this line.
    EXPECT_TRUE(validate_local_child_share(std::move(*plain), child));

    crypto::SecretArray<32> code(crypto::sha256("wallet chain code"));
    // Each call is handed its own clone, as the original is still needed for the comparison and
    // for the rank 1 attempt.
    auto with_code = build_local_child_pending_key_share(rank0, c.children, code.clone());
    ASSERT_TRUE(with_code) << with_code.error().to_string();
    // Reads the share back through its storage form, so the wallet chain code is shown to survive
    // encoding and not just to be set in memory.
    const auto share = must(std::move(*with_code).into_storage_payload().load_key_share());
    ASSERT_TRUE(share.wallet_chain_code);
    EXPECT_TRUE(share.wallet_chain_code->equals(code.view()));
    EXPECT_EQ(share.group_epoch, kChildEpoch);
    EXPECT_EQ(share.rank.value, 0);

    auto refused = build_local_child_pending_key_share(rank1, c.children, code.clone());
    ASSERT_FALSE(refused);
    // Looks for the field's name and not the full text, enough to show that the wallet chain code
    // is the reason for the refusal.
    EXPECT_NE(refused.error().to_string().find("wallet_chain_code"), std::string::npos)
        << refused.error().to_string();
    // The same rank 1 member succeeds without a code, so its rank by itself is no obstacle.
    EXPECT_TRUE(build_local_child_pending_key_share(rank1, c.children, std::nullopt));
}

}  // namespace
}  // namespace pelu_sessions::test::share
