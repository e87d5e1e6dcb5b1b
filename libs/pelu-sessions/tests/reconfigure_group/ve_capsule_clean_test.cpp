// The ve-capsule package construction's parts that need no capsule: the
// recovery key and capability of a target, piece indexes, the helper count,
// the auxiliary bundle, a package's pieces and the wallet gate of a recovery.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "pelu_sessions/sessions/reconfigure_group/ve_capsule_clean.hpp"
#include "pelu_sessions/wallet_seed_payload.hpp"
#include "pelu_types/types/capsule_bundles.hpp"
#include "pelu_types/wallet_chain_code.hpp"
#include "reconfigure_fixture.hpp"
#include "share_construction_fixture.hpp"
#include "ve_capsule/params.hpp"

namespace pelu_sessions::test::share {
namespace {

using namespace sessions::reconfigure_group::ve_capsule_clean;
using cs::ForwardShareFragment;
using pelu_types::error::ValidationContext;
using reconfigure::fields_of;
namespace wcc = pelu_types::wallet_chain_code;

// The k-th multiple of the generator in 33-byte compressed form. The result is dereferenced
// unchecked, so k must not be 0: the identity has no such form.
crypto::ByteArray<33> point_of(std::uint64_t k) {
    return *crypto::secp256k1::mul_base(crypto::secp256k1::Scalar::from_u64(k)).to_compressed();
}

// The valid key must come back twice, as the raw bytes and as the parsed capsule key, and both
// must encode to the same 33 bytes. The two refusals that follow separate a wrong length from a
// wrong point.
TEST(VeCapsuleClean, RecoveryKeyIsA33ByteNonIdentityCapsuleKey) {
    const auto key = point_of(77);
    auto material = recovery_key_material(key);
    ASSERT_TRUE(material) << material.error().to_string();
    EXPECT_EQ(material->bytes, key);
    EXPECT_EQ(material->key.to_canonical_bytes(), key);

    // Dropping the last byte leaves 32, so the error must speak of the length and not of the
    // point.
    EXPECT_EQ(error_of(recovery_key_material(crypto::Bytes(key.begin(), key.end() - 1))),
              "reconfigure_group failed: ve-capsule recovery pubkey is not 33 bytes");
    // 33 zero bytes have the right length, so this input gets past the length check and is refused
    // for what it encodes, the identity.
    EXPECT_EQ(error_of(recovery_key_material(crypto::Bytes(33, 0))),
              "reconfigure_group failed: ve-capsule recovery public key invalid: degenerate input "
              "rejected: public key is the identity");
}

// Helpers must agree on the indexes without agreeing on a list order, so the index may depend only
// on the set of keys.
TEST(VeCapsuleClean, PieceIndexIsThePositionAmongTheSortedHelpers) {
    const auto m = test::members(4, 92);
    std::vector<AuthKey> keys = {m[0].auth_key, m[1].auth_key, m[2].auth_key};
    std::vector<AuthKey> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    std::vector<AuthKey> reversed(sorted.rbegin(), sorted.rend());
    for (std::uint32_t i = 0; i < 3; ++i) {
        // With the reversed list, sorted[0] stands last and must still get index 0; a lookup by
        // position in the given list would return 2.
        for (const auto& order : {keys, sorted, reversed})
            EXPECT_EQ(must(ve_capsule_piece_index(order, sorted[i])), i);
    }
    // m[3] was left out of the three keys. It must get an error, not an index such as 3 that would
    // look like one more helper's.
    EXPECT_EQ(error_of(ve_capsule_piece_index(keys, m[3].auth_key)),
              "reconfigure_group failed: contributor missing from the contributor set for "
              "recovery hint indexing");
}

TEST(VeCapsuleClean, CapabilityOfATargetAndItsPinnedParameters) {
    const auto m = test::members(1, 93);
    const std::string party = cs::hex_prefix(m[0].auth_key);

    const auto target = ve_member(m[0], point_of(31), 0);
    auto capability = parse_recovery_capability_for_ve_capsule(target);
    ASSERT_TRUE(capability) << capability.error().to_string();
    const auto key = point_of(31);
    EXPECT_EQ(capability->public_key_bytes(), crypto::Bytes(key.begin(), key.end()));
    // On success the check returns the id of the runtime's own parameters, which here equals the
    // hash pinned in the capability.
    EXPECT_EQ(must(validate_runtime_params_against_capability(*capability, m[0].auth_key)),
              ve_capsule::params::kV1.id());

    // The type is read before the data: a preserved split-partial member's
    // data is its auth key, no bundle at all.
    const auto split =
        reconfigure::own_key_member(m[0].auth_key, 0, cs::kSplitPartialRecoveryKeyType);
    EXPECT_EQ(fields_of(parse_recovery_capability_for_ve_capsule(split)),
              (ValidationContext{"recovery_key_type",
                                 "target participant recovery_key_type is incompatible with "
                                 "ve-capsule-secp256k1-v1 package generation",
                                 party, "ve-capsule-secp256k1-recovery-v1",
                                 "split-partial-secp256k1-recovery-v1"}));

    // Only the pinned parameter hash is changed; the recovery data is then encoded again, so it
    // still decodes as a well-formed capability.
    RecoveryData other_params(m[0], 31);
    other_params.inputs.params_hash = crypto::sha256("other capsule parameters");
    const auto foreign = must(cs::ChildParticipant::create(
        m[0].auth_key, std::string(cs::kVeCapsuleRecoveryKeyType), other_params.encode(), 0,
        cs::MembershipKind::Preserved, std::nullopt));
    // Parsing must succeed here, because it does not compare the pinned hash with the runtime's. A
    // caller that parses a capability must therefore run the parameter check as well.
    auto foreign_capability = must(parse_recovery_capability_for_ve_capsule(foreign));
    // The last two fields are the expected and the actual value: the hash the target pinned comes
    // first, the runtime's id second.
    EXPECT_EQ(
        fields_of(validate_runtime_params_against_capability(foreign_capability, m[0].auth_key)),
        (ValidationContext{"params_hash",
                           "runtime ve-capsule params id differs from capability pinned hash",
                           party, cs::hex_prefix(other_params.inputs.params_hash),
                           cs::hex_prefix(ve_capsule::params::kV1.id())}));
}

TEST(VeCapsuleClean, HelperCountFitsOneCase) {
    const auto m = test::members(1, 94);
    // 1 and 6 are the two ends of the accepted range, and an accepted count is returned unchanged.
    for (std::size_t n : {1u, 2u, 6u})
        EXPECT_EQ(must(ve_capsule_helper_count(n, m[0].auth_key)), n);
    // 0 and 7 lie just outside the range on either side. Both give the same error, with the
    // refused count as its last field.
    for (std::size_t n : {0u, 7u}) {
        EXPECT_EQ(fields_of(ve_capsule_helper_count(n, m[0].auth_key)),
                  (ValidationContext{"contributor_set",
                                     "ve-capsule recovery helper count is outside the supported "
                                     "Case profile",
                                     cs::hex_prefix(m[0].auth_key), "1..=6 contributors",
                                     std::to_string(n)}));
    }
}

TEST(VeCapsuleClean, AuxiliaryBundleCarriesTheTargetsShareAndTheChildsFacts) {
    const auto c = make_construction(signing::flat_2_of_3(), {0, 1}, {0, 0, 0});
    const auto& context = c.contexts[0];
    const auto& target = c.children[2];
    auto bytes = build_ve_capsule_auxiliary_bundle(context, target);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    const auto bundle = must(cs::VeCapsuleSecp256k1V1AuxiliaryProofBundle::decode(*bytes));
    // The expected share is looked up in the same context the bundle was built from, so this
    // checks that the bundle carries that participant's share and not another's.
    const auto share = must(target_verifying_share_bytes(context, target));
    EXPECT_EQ(bundle.target_verifying_share_bytes(), crypto::Bytes(share.begin(), share.end()));
    EXPECT_EQ(bundle.chain_code(), context.chain_code);
    EXPECT_EQ(bundle.group_epoch(), kChildEpoch);
    EXPECT_EQ(bundle.params_id(), ve_capsule::params::kV1.id());

    // This member is well formed but not in the child's roster, so the context has no verifying
    // share for it. The build must fail instead of writing a bundle without one.
    const auto stranger = ve_member(test::members(1, 95)[0], point_of(5), 0);
    EXPECT_EQ(error_of(build_ve_capsule_auxiliary_bundle(context, stranger)),
              "reconfigure_group failed: missing child verifying share for ve-capsule package "
              "target");
}

TEST(VeCapsuleClean, PackagePiecesAreSortedByIndexAndEachHintIs65Bytes) {
    const auto c = make_construction(signing::flat_3_of_3(), {2, 0, 1}, {0, 0, 0});
    const auto& target = c.children[1];
    // Hint i is made of the byte 10 + i; the package keeps its fragments in
    // key order, whatever order the helpers are given in.
    std::vector<crypto::Bytes> hints;
    // The first bytes are 10, 11 and 12, so a hint's first byte tells which entry of
    // c.contributors it was made for.
    for (std::uint8_t i = 0; i < 3; ++i) hints.push_back(crypto::Bytes(65, 10 + i));
    auto pieces = package_recovery_pieces(package_with_hints(c, target, hints));
    ASSERT_TRUE(pieces) << pieces.error().to_string();
    ASSERT_EQ(pieces->size(), 3u);
    std::vector<AuthKey> sorted = c.contributors;
    std::sort(sorted.begin(), sorted.end());
    // Piece i must belong to the i-th smallest key. If sorted[0] is c.contributors[2], for
    // example, helper is 2 and piece 0 must start with byte 12.
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*pieces)[i].index, i);
        const auto helper = std::find(c.contributors.begin(), c.contributors.end(), sorted[i]) -
                            c.contributors.begin();
        EXPECT_EQ((*pieces)[i].hint[0], 10 + helper);
    }

    // One byte too short and one too long. Only one of the three hints is altered, so a single bad
    // hint is enough to refuse the whole package.
    for (std::size_t length : {64u, 66u}) {
        auto bad = hints;
        bad[1] = crypto::Bytes(length, 7);
        EXPECT_EQ(error_of(package_recovery_pieces(package_with_hints(c, target, bad))),
                  "reconfigure_group failed: ve-capsule fragment recovery hint is not HINT_LEN "
                  "bytes");
    }
}

// The wallet gate, on the ranked child (ranks 0, 0, 1): member 0 is the
// wallet holder, member 2 holds rank 1.
TEST(VeCapsuleClean, WalletGateOpensTheSeedListOnlyForTheRankZeroTargetOfAWalletChild) {
    const auto c = make_construction(signing::ranked_2_of_3(), {0, 2}, {0, 0, 1});
    const auto& holder = c.children[0];
    const auto& recovery_member = c.children[2];
    const auto parent = parent_state_id().bytes();

    const auto seed1 = must(wcc::WalletSeed::create(crypto::sha256("older seed")));
    const auto seed2 = must(wcc::WalletSeed::create(crypto::sha256("newer seed")));
    std::vector<wcc::WalletSeed> list;
    list.push_back(seed1.clone());
    list.push_back(seed2.clone());
    const auto seeds = must(wcc::WalletSeedList::create(std::move(list)));
    // The chain code and the seed commitment both come from seed2, the last entry of the list,
    // while seed1 stays in the list as an older seed. The parent id goes into the code, its
    // commitment and the sealing alike, so all three must use the same one.
    const auto code = wcc::wallet_chain_code_v1(seed2, parent);
    const auto commitments = must(wcc::WalletCommitments::create(
        wcc::wallet_cc_commitment_v1(kChildEpoch, parent, code.array()),
        must(wcc::wallet_seed_commitment(seed2))));
    // The two children differ only in the wallet commitments, so a different outcome between them
    // comes from the commitments alone.
    const auto wallet_child = c.child_state().with_wallet_commitments(commitments);
    const auto plain_child = c.child_state();

    crypto::DeterministicRandom rng(304);
    // The list is sealed to the holder's recovery key and identity, which is why
    // recovery_secret(0) is the secret that opens it below.
    const auto sealed = must(wallet_seed_payload::seal_wallet_seed_payload(
        recovery_public_key(0), parent, holder.logical_identity_id().bytes(), seeds, rng));
    // Filler of the right length, one hint for each of the two contributors. No test step here
    // recovers a share from them.
    const std::vector<crypto::Bytes> hints(2, crypto::Bytes(65, 1));
    const auto bare = package_with_hints(c, holder, hints);
    const auto carrying =
        must(package_with_hints(c, holder, hints).with_auxiliary_sealed_payload(sealed));
    // The same sealed bytes on the rank-1 member's package, to show that the target's rank decides
    // and not the payload.
    const auto rank1_carrying =
        must(package_with_hints(c, recovery_member, hints).with_auxiliary_sealed_payload(sealed));
    const auto secret = recovery_secret(0);

    auto opened = open_package_wallet_chain_code(carrying, holder, wallet_child, secret);
    ASSERT_TRUE(opened) << opened.error().to_string();
    // The result has two layers: the outer one says whether the gate passed, the inner one whether
    // there is a chain code. Both must be set before the code is compared.
    ASSERT_TRUE(*opened);
    EXPECT_TRUE((*opened)->equals(code.view()));
    // No commitments and no payload is a valid state: the call succeeds with no chain code. The
    // rank-1 target of the wallet child below gets the same answer, since it is not meant to
    // receive the seeds.
    EXPECT_FALSE(must(open_package_wallet_chain_code(bare, holder, plain_child, secret)));
    EXPECT_FALSE(
        must(open_package_wallet_chain_code(package_with_hints(c, recovery_member, hints),
                                            recovery_member, wallet_child, recovery_secret(2))));

    const std::string party = cs::hex_prefix(holder.auth_key());
    EXPECT_EQ(fields_of(open_package_wallet_chain_code(bare, holder, wallet_child, secret)),
              (ValidationContext{"auxiliary_sealed_payload",
                                 "child_public_state commits wallet material but the rank-0 "
                                 "target package carries no sealed seed list",
                                 party, "non-empty auxiliary_sealed_payload", "empty"}));
    // This package and secret opened above, so the refusal comes from the child's missing
    // commitments. A seed list with nothing to check it against is not accepted.
    EXPECT_EQ(
        fields_of(open_package_wallet_chain_code(carrying, holder, plain_child, secret)),
        (ValidationContext{"auxiliary_sealed_payload",
                           "package carries a sealed seed list but child_public_state does "
                           "not commit both C_w(e) and C_s",
                           party, "wallet_cc_commitment and wallet_seed_commitment on the head",
                           "incomplete"}));
    EXPECT_EQ(fields_of(open_package_wallet_chain_code(rank1_carrying, recovery_member,
                                                       wallet_child, recovery_secret(2))),
              (ValidationContext{"auxiliary_sealed_payload",
                                 "auxiliary sealed payload is rank-0-targeted; a rank-1 target "
                                 "package must not carry one (W11)",
                                 cs::hex_prefix(recovery_member.auth_key()),
                                 "empty payload on a rank-1 target", "non-empty"}));
    // A seed list that made other commitments is refused by the walk.
    const auto other = must(wcc::WalletCommitments::create(
        commitments.wallet_cc_commitment(), must(wcc::wallet_seed_commitment(seed1))));
    // The chain-code commitment is kept and only the seed commitment is swapped for seed1's, so
    // one matching commitment is not enough. Here the outer result itself must be an error, unlike
    // the empty successes above.
    EXPECT_FALSE(open_package_wallet_chain_code(
        carrying, holder, c.child_state().with_wallet_commitments(other), secret));
}

}  // namespace
}  // namespace pelu_sessions::test::share
