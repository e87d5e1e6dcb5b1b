// Shares dealt through real capsules and recovered by their members with
// nothing but their recovery secrets; and the refusals of a recovery that
// come before any capsule work.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "crypto/random.hpp"
#include "pelu_dkg/identifier.hpp"
#include "pelu_propagation/certified_edge/ve_capsule_clean.hpp"
#include "pelu_sessions/sessions/reconfigure_group/artifacts.hpp"
#include "pelu_sessions/sessions/reconfigure_group/share_construction.hpp"
#include "pelu_sessions/sessions/reconfigure_group/ve_capsule_clean.hpp"
#include "pelu_sessions/sessions/signing.hpp"
#include "pelu_sessions/wallet_seed_payload.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/wallet_chain_code.hpp"
#include "reconfigure_fixture.hpp"
#include "share_construction_fixture.hpp"
#include "ve_capsule/recovery/compact_payload.hpp"
#include "ve_capsule/params.hpp"

namespace pelu_sessions::test::share {
namespace {

using namespace sessions::reconfigure_group;
using namespace sessions::reconfigure_group::ve_capsule_clean;
using pelu_types::error::ValidationContext;
using pelu_types::message::ProtocolMessage;
using pelu_types::types::keyshare::KeyShare;
using reconfigure::fields_of;

// The packages of a child: hashed into its manifest (the first member's
// package carrying `payload` when given, the child carrying `wallet` when
// given), then pointed at the child.
struct Edge {
    // Position i lines up with `c.children[i]`, and with `recovery_secret(i)` in the tests, so
    // reordering one means reordering all three.
    std::vector<ForwardSharePackage> packages;  // roster order
    // Optional so that an Edge can be declared before its child is built. `edge_of` fills it
    // before returning, and the tests dereference it without checking.
    std::optional<cs::ChildPublicState> child;
    // Kept beside the child because the packages name it as their destination. The binding table
    // below also uses it as a genuine state id that is not the parent's.
    cs::StateId child_id;
};

// Builds the packages twice from the same inputs: once with a placeholder destination to get the
// hashes for the manifest, then again with the id of the child that carries that manifest. The two
// passes must differ only in the destination id, or the manifest would commit to hashes that the
// returned packages do not have.
Edge edge_of(const Construction& c, const AssembledFragments& assembled,
             const crypto::Bytes& payload = {},
             const std::optional<pelu_types::wallet_chain_code::WalletCommitments>& wallet = {}) {
    // Captures by reference and is called twice, so it must leave its inputs untouched;
    // `assembled` is read with `at`, which throws if a member was dealt nothing.
    const auto make = [&](const cs::StateId& to) {
        std::vector<ForwardSharePackage> out;
        for (const auto& p : c.children) {
            auto package = must(ForwardSharePackage::create(
                p.logical_identity_id(), p.recovery_key_fingerprint(), parent_state_id(), to,
                assembled.at(p.logical_identity_id()),
                must(build_ve_capsule_auxiliary_bundle(c.contexts[0], p))));
            // An empty `out` marks the first member. The call is made even with the default empty
            // payload, which leaves an ordinary package that still recovers.
            if (out.empty())
                package = must(std::move(package).with_auxiliary_sealed_payload(payload));
            out.push_back(std::move(package));
        }
        return out;
    };
    // The hashes leave out the state ids, so the manifest can name them
    // before the child's id exists.
    std::vector<cs::ChildSharePackageEntry> manifest;
    for (const auto& package : make(cs::StateId{}))
        manifest.push_back(must(cs::ChildSharePackageEntry::create(
            package.target_identity_id(), package.target_recovery_key_fingerprint(), c.contributors,
            must(package.package_hash()))));
    Edge e;
    // The commitments go on before the id is taken on the next line, so that the packages point at
    // the finished child and not at an earlier form of it.
    e.child = c.child_state(std::move(manifest)).with_wallet_commitments(wallet);
    e.child_id = must(e.child->state_id());
    e.packages = make(e.child_id);
    return e;
}

// Helpers 0 and 1 of the flat 2-of-3 group deal to all three members
// (member 2 is no helper): both rounds and the assembly. Six capsules.
struct Dealt {
    // The lists are helper indexes, then one rank per child member. Two helpers times three
    // targets gives the six capsules.
    Construction c = make_construction(signing::flat_2_of_3(), {0, 1}, {0, 0, 0});
    // Filled by `deal` and looked up by logical identity in `edge_of`; it can serve more than one
    // child, as the plain and the wallet edge show.
    AssembledFragments assembled;
};

// Plays both helpers in one process. Round 1 yields each helper's own deltas and an inbox from the
// others, round 2 turns these into one entry per target, and helper 0 then assembles its own
// entries with those helper 1 broadcast.
Dealt deal() {
    Dealt d;
    const auto& c = d.c;
    // One seeded generator runs through both rounds, so the order of the calls that draw from it
    // decides the values dealt.
    crypto::DeterministicRandom rng(305);
    const auto round1 = run_round1(c, rng);
    std::map<AuthKey, std::vector<ReconfigurePreparationFragmentEntry>> entries;
    std::map<AuthKey, ProtocolMessage> broadcasts;
    for (const auto& helper : c.contributors) {
        entries[helper] = must(build_round2_fragment_entries(
            helper, c.context_of(helper), round1.by_helper.at(helper).self_deltas,
            round1.inbox(helper), rng));
        // The batch gets a copy of the entries, since helper 0's own are needed again, undecoded,
        // for the assembly below.
        ReconfigurePreparationFragmentBatch batch{entries[helper], std::nullopt};
        // A round-2 message with no recipient is a broadcast. It carries no auth tag, because the
        // assembly is called directly here and not through a session.
        broadcasts.emplace(
            helper, ProtocolMessage{2, helper, std::nullopt,
                                    must(pelu_types::cbor::cbor_to_vec(batch)), std::nullopt});
    }
    // The local helper hands over its entries directly, so the list of received messages holds
    // only the other helper's broadcast; its own is made in the loop but not passed in.
    const auto& me = c.contributors[0];
    d.assembled = must(assemble_forward_share_packages(
        me, c.context_of(me), entries[me], std::vector{broadcasts.at(c.contributors[1])}));
    return d;
}

// Runs in three stages on one deal: members recover and sign, one member's recovery is retried
// with altered bindings, and the same fragments are then recovered through a wallet child. The
// later stages rely on the first having shown that the untouched packages work.
TEST(VeCapsuleRecovery, SharesDealtThroughCapsulesAreRecoveredFromTheirPackages) {
    const Dealt d = deal();
    const auto& c = d.c;
    const Edge plain = edge_of(c, d.assembled);
    const auto& child = *plain.child;
    // The public shares computed while dealing, keyed by identifier; they give a check on the
    // recovered secrets that does not come from the recovery itself.
    const auto& derived = c.contexts[0].child_verifying_shares;

    std::vector<KeyShare> recovered;
    // One index picks the package, the target, the recovery secret and the parent share, which
    // works because all of them follow roster order.
    for (std::size_t i = 0; i < c.children.size(); ++i) {
        SCOPED_TRACE("member " + std::to_string(i));
        const auto& target = c.children[i];
        auto pending = recover_pending_child_key_share_from_ve_capsule_package(
            plain.packages[i], target, child, c.contributors, recovery_secret(i));
        ASSERT_TRUE(pending) << pending.error().to_string();
        // Goes through the storage form, as a device keeping the share would. This consumes
        // `pending`, so the error text has to be read before it.
        auto share = must(std::move(*pending).into_storage_payload().load_key_share());
        const auto frost = must(protocol::frost::validate_frost_payload(share));
        const auto id = must(pelu_dkg::auth_key_to_identifier(target.auth_key()));
        EXPECT_EQ(frost.key_package.verifying_share(), derived.at(id));
        // The child keeps the members, ranks and threshold of the parent, so each member must get
        // back the very signing share it held there; nothing of the dealing randomness may remain
        // in the sum.
        EXPECT_EQ(frost.key_package.signing_share(),
                  must(protocol::frost::validate_frost_payload(c.parent->shares[i]))
                      .key_package.signing_share());
        // Validation wants a pending share and would consume this one, so it gets a clone and the
        // original can still be moved into `recovered`.
        EXPECT_TRUE(validate_local_child_share(
            must(
                pelu_types::types::stored_keyshare::PendingKeyShare::from_key_share(share.clone())),
            child));
        recovered.push_back(std::move(share));
    }

    // The non-helper and a helper sign with their recovered shares under the
    // parent's group key.
    signing::Group group{c.parent->members, std::move(recovered), c.parent->threshold};
    // Index 2 is the member that dealt nothing, so its share here can have come only from the
    // capsules.
    const auto intent =
        sessions::signing::SigningIntent::room_init(group.shares[2], 1, crypto::sha256("sign"));
    ASSERT_TRUE(intent);
    // Two signers meet the threshold of two exactly, so neither recovered share could be wrong
    // without spoiling the signature.
    auto run = signing::start(group, *intent, {2, 0});
    const auto signatures = run.finish();
    // Checked under the parent's stored group key, not one read from the recovered shares, which
    // shows that the key survived the reconfiguration.
    EXPECT_TRUE(sessions::signing::verify_taproot_schnorr(
        c.parent->shares[0].group_public_key, std::nullopt, intent->message, signatures[0]));

    // Each of the nine inputs the recovering side binds, changed on its own,
    // loses the share; unchanged, the same context recovers it.
    const std::size_t t = 2;
    // Payload, key and base context are all made for this one target and stay fixed through the
    // table, so that the binding is the only thing that varies.
    const auto& target = c.children[t];
    const auto payload =
        must(ve_capsule::compact_payload::CompactRecoveryPayload::from_canonical_bytes(
            must(build_compact_recovery_payload_from_package(plain.packages[t], target, child,
                                                             c.contributors, parent_state_id()))));
    const auto key = must(ve_capsule::capsule::PrivateKey::from_secret(recovery_secret(t)));
    const auto pinned = ve_capsule::params::kV1.id();
    // The literal 1 is the capability epoch and has to agree with `capability_epoch` in `same`
    // below, or the two bindings would differ from the start.
    const auto base = must(ve_recovery_recover_context(target, child, 1, pinned,
                                                       recovery_public_key(t), parent_state_id()));
    // Holds the arguments of `VeCapsuleRecoveryContext::create` in their order, so that one can be
    // changed without touching the others.
    struct Inputs {
        crypto::Bytes package;
        std::uint64_t capability_epoch;
        std::uint32_t group_epoch;
        cs::LogicalIdentityId target;
        crypto::ByteArray<32> params;
        cs::StateId parent;
        std::optional<crypto::ByteArray<32>> chain_code;
        crypto::ByteArray<33> recovery_key;
        std::uint8_t helpers;
    };
    // The helper count is written out as 2 to match the two contributors of `deal`; changing the
    // helpers there means changing it here.
    const Inputs same{child.public_key_package(),
                      1,
                      child.group_epoch(),
                      target.logical_identity_id(),
                      pinned,
                      parent_state_id(),
                      child.chain_code(),
                      recovery_public_key(t),
                      2};
    // Rebuilds the binding from plain inputs, independently of `ve_recovery_recover_context`, so a
    // field that function left out or mixed up would show in the comparison below.
    const auto binding = [](const Inputs& in) {
        return must(pelu_propagation::certified_edge::ve_capsule_clean::VeCapsuleRecoveryContext::
                        create(in.package, in.capability_epoch, in.group_epoch, in.target,
                               in.params, in.parent, in.chain_code, in.recovery_key, in.helpers))
            .context_binding_bytes();
    };
    // The control for the whole table: if the unchanged inputs did not give the base binding, each
    // row would fail for that reason and prove nothing. Hence an assertion that stops the test.
    ASSERT_EQ(binding(same), base.binding);
    EXPECT_TRUE(recover_child_key_share_under_context(payload, key, target, child, base));

    // Each change keeps the inputs acceptable to `create`, since `must` wraps it: a helper count
    // of 3, for example, is wrong here but within the bound of 6. The chain-code row is a change
    // only because the child has a chain code to remove.
    const std::vector<std::pair<std::string, std::function<void(Inputs&)>>> rows = {
        {"child key package bytes", [](Inputs& in) { in.package.push_back(0); }},
        {"capability epoch", [](Inputs& in) { ++in.capability_epoch; }},
        {"child group epoch", [](Inputs& in) { ++in.group_epoch; }},
        {"target identity", [&](Inputs& in) { in.target = c.children[0].logical_identity_id(); }},
        {"params id", [](Inputs& in) { in.params = crypto::sha256("other parameters"); }},
        {"parent state id", [&](Inputs& in) { in.parent = plain.child_id; }},
        {"chain code", [](Inputs& in) { in.chain_code.reset(); }},
        {"recovery key", [](Inputs& in) { in.recovery_key = recovery_public_key(0); }},
        {"helper count", [](Inputs& in) { in.helpers = 3; }},
    };
    for (const auto& [name, change] : rows) {
        SCOPED_TRACE(name);
        // A fresh copy for each row keeps the changes from adding up.
        auto changed = same;
        change(changed);
        // Only the binding bytes are replaced. The rest of the context stays right, so a refusal
        // must come from the binding and not from a check of some other field.
        auto context = base;
        context.binding = binding(changed);
        // The expected error is the same for all rows: a wrong binding yields a different secret,
        // which is noticed only when it fails to match the certified verifying share. The message
        // therefore cannot tell which input was wrong.
        EXPECT_EQ(
            error_of(recover_child_key_share_under_context(payload, key, target, child, context)),
            "reconfigure_group failed: ve-capsule recipient-only recovery failed: proof "
            "verification failed: recovered secret does not reconstruct the certified "
            "target VS");
    }

    // The same fragments in a wallet child: the rank-zero target's package
    // carries the seed list sealed to its recovery key, and the share it
    // recovers carries the chain code the newest seed gives.
    namespace wcc = pelu_types::wallet_chain_code;
    const auto parent = parent_state_id().bytes();
    // Order matters: the list runs from oldest to newest, and `back()` is taken as the current
    // seed for both the chain code and the seed commitment.
    std::vector<wcc::WalletSeed> list;
    list.push_back(must(wcc::WalletSeed::create(crypto::sha256("older wallet seed"))));
    list.push_back(must(wcc::WalletSeed::create(crypto::sha256("newer wallet seed"))));
    const auto seeds = must(wcc::WalletSeedList::create(std::move(list)));
    const auto code = wcc::wallet_chain_code_v1(seeds.seeds().back(), parent);
    const auto commitments = must(wcc::WalletCommitments::create(
        wcc::wallet_cc_commitment_v1(kChildEpoch, parent, code.array()),
        must(wcc::wallet_seed_commitment(seeds.seeds().back()))));
    crypto::DeterministicRandom rng(306);
    // Must be member 0, because `edge_of` attaches the payload to the first package; the sealing
    // key and identity below belong to the same member.
    const auto& holder = c.children[0];
    const auto sealed = must(wallet_seed_payload::seal_wallet_seed_payload(
        recovery_public_key(0), parent, holder.logical_identity_id().bytes(), seeds, rng));
    // The fragments are reused as dealt. Wallet commitments and payload are added afterwards, so
    // recovery has to work without sealing the capsules again.
    const Edge wallet = edge_of(c, d.assembled, sealed, commitments);
    auto with_code = recover_pending_child_key_share_from_ve_capsule_package(
        wallet.packages[0], holder, *wallet.child, c.contributors, recovery_secret(0));
    ASSERT_TRUE(with_code) << with_code.error().to_string();
    const auto share = must(std::move(*with_code).into_storage_payload().load_key_share());
    ASSERT_TRUE(share.wallet_chain_code);
    // Compared with the code computed above from the newest seed; picking the older seed from the
    // list would fail here.
    EXPECT_TRUE(share.wallet_chain_code->equals(code.view()));
    // Without its payload the package is refused.
    EXPECT_EQ(
        fields_of(
            recover_pending_child_key_share_from_ve_capsule_package(
                must(ForwardSharePackage(wallet.packages[0]).with_auxiliary_sealed_payload({})),
                holder, *wallet.child, c.contributors, recovery_secret(0)))
            .got,
        "empty");
}

// A package and a recovery that fail before any capsule is read or sealed:
// the fragments here hold no capsules at all.
TEST(VeCapsuleRecovery, RefusalsComeBeforeAnyCapsuleWork) {
    // Ranks 0, 0, 1; helpers 0 and 2.
    const auto c = make_construction(signing::ranked_2_of_3(), {0, 2}, {0, 0, 1});
    const auto parent = parent_state_id().bytes();
    // Filler, one hint for each of the two helpers. The refusals below come before the contents
    // matter.
    const std::vector<crypto::Bytes> hints(2, crypto::Bytes(65, 1));
    const auto seed =
        must(pelu_types::wallet_chain_code::WalletSeed::create(crypto::sha256("seed")));
    namespace wcc = pelu_types::wallet_chain_code;
    const auto commitments = must(wcc::WalletCommitments::create(
        wcc::wallet_cc_commitment_v1(kChildEpoch, parent,
                                     wcc::wallet_chain_code_v1(seed, parent).array()),
        must(wcc::wallet_seed_commitment(seed))));
    // Differs from `c.child_state()` only in its commitments, which is what makes a missing
    // payload an error for the rank-zero target.
    const auto wallet_child = c.child_state().with_wallet_commitments(commitments);

    // A rank-1 target's package with a sealed payload.
    const auto& rank1 = c.children[2];
    // The payload bytes are arbitrary and the recovery secret is the target's own, so neither a
    // failed opening nor a wrong key can be the cause: the rank alone decides.
    const auto carrying = must(
        package_with_hints(c, rank1, hints).with_auxiliary_sealed_payload(crypto::Bytes(80, 7)));
    EXPECT_EQ(fields_of(recover_pending_child_key_share_from_ve_capsule_package(
                            carrying, rank1, c.child_state(), c.contributors, recovery_secret(2)))
                  .message,
              "auxiliary sealed payload is rank-0-targeted; a rank-1 target package must not "
              "carry one (W11)");
    // The rank-0 target of a wallet child whose package lost its payload.
    const auto& rank0 = c.children[0];
    EXPECT_EQ(fields_of(recover_pending_child_key_share_from_ve_capsule_package(
                            package_with_hints(c, rank0, hints), rank0, wallet_child,
                            c.contributors, recovery_secret(0)))
                  .got,
              "empty");

    // A valid secret of another key, with a payload that is not even read.
    const crypto::Bytes junk{0x00};
    // Shows the order of the checks: the key is compared with the certified one before the payload
    // is parsed, otherwise the junk byte would be reported first. The error gives the certified
    // key's prefix and only a fixed phrase for the derived one.
    EXPECT_EQ(fields_of(recover_pending_child_key_share_from_compact_payload(
                  junk, rank0, c.child_state(), parent_state_id(), recovery_secret(1))),
              (ValidationContext{"recovery_secret_key",
                                 "ve-capsule recovery secret key does not derive the certified "
                                 "target recovery public key",
                                 cs::hex_prefix(rank0.auth_key()),
                                 cs::hex_prefix(recovery_public_key(0)), "derived public key"}));
    crypto::ByteArray<32> zero{};
    EXPECT_EQ(error_of(recover_pending_child_key_share_from_compact_payload(
                  junk, rank0, c.child_state(), parent_state_id(), zero)),
              "reconfigure_group failed: ve-capsule recovery secret key is invalid: degenerate "
              "input rejected: private key is zero");
    // With the right secret the payload is read at last. The expected text is built from the
    // decoder's own error, so a change of wording there does not break this test.
    EXPECT_EQ(error_of(recover_pending_child_key_share_from_compact_payload(
                  junk, rank0, c.child_state(), parent_state_id(), recovery_secret(0))),
              error_of(std::expected<void, CryptoError>(std::unexpected(ve_error(
                  "compact recovery payload is not canonical",
                  ve_capsule::compact_payload::CompactRecoveryPayload::from_canonical_bytes(junk)
                      .error())))));
}

TEST(VeCapsuleRecovery, HelperCountsOutsideOneCaseAreRefusedOnBothSides) {
    const auto c = make_construction(signing::flat_2_of_3(), {0, 1}, {0, 0, 0});
    const auto& target = c.children[2];
    // Seven keys allow one helper more than the bound of 6; the first one doubles as the stranger
    // further down.
    const auto keys = test::members(7, 96);
    const auto pinned = ve_capsule::params::kV1.id();
    // The recovering side counts the contributors the child's manifest
    // commits for the target.
    for (std::size_t n : {1u, 2u, 6u, 7u}) {
        SCOPED_TRACE(n);
        std::vector<AuthKey> helpers;
        for (std::size_t i = 0; i < n; ++i) helpers.push_back(keys[i].auth_key);
        std::vector<cs::ChildSharePackageEntry> manifest;
        // The same helpers go into each member's entry, with an empty package hash: building the
        // context counts contributors and does not compare the hash with a package.
        for (const auto& p : c.children)
            manifest.push_back(must(cs::ChildSharePackageEntry::create(
                p.logical_identity_id(), p.recovery_key_fingerprint(), helpers, {})));
        auto context = ve_recovery_recover_context(target, c.child_state(manifest), 1, pinned,
                                                   recovery_public_key(2), parent_state_id());
        if (n <= 6) {
            EXPECT_TRUE(context) << context.error().to_string();
        } else {
            EXPECT_EQ(fields_of(context),
                      (ValidationContext{"ve_recovery_context.helper_count",
                                         "certified contributor count exceeds ve-capsule "
                                         "aggregate bound",
                                         cs::hex_prefix(target.auth_key()), "1..=6", "7"}));
        }
    }
    // A target the child does not know has no verifying share in it.
    const auto stranger = ve_member(keys[0], recovery_public_key(9), 0);
    EXPECT_EQ(error_of(ve_recovery_recover_context(stranger, c.child_state(), 1, pinned,
                                                   recovery_public_key(9), parent_state_id())),
              "reconfigure_group failed: missing target verifying share in child public key "
              "package during ve-capsule recovery");

    // The sealing side counts the context's contributors, before it seals.
    const auto sigma = crypto::secp256k1::Scalar::from_u64(12345);
    // The counts just outside 1..=6 on either side. With none, the loop below adds nothing and the
    // cleared list stays empty.
    for (std::size_t n : {0u, 7u}) {
        // Works on a clone, because the unchanged `contexts[0]` is needed again below with its
        // real contributors.
        auto context = c.contexts[0].clone();
        context.contributor_auth_keys.clear();
        for (std::size_t i = 0; i < n; ++i)
            context.contributor_auth_keys.push_back(keys[i].auth_key);
        EXPECT_EQ(
            fields_of(build_ve_capsule_fragment_entry(c.contributors[0], context, target, sigma)),
            (ValidationContext{"contributor_set",
                               "ve-capsule recovery helper count is outside the supported "
                               "Case profile",
                               cs::hex_prefix(target.auth_key()), "1..=6 contributors",
                               std::to_string(n)}));
    }
    // The context is valid this time, so the count check passes and the zero sigma itself is
    // refused: it would have to serve as a private key, and zero is not a valid one.
    EXPECT_EQ(error_of(build_ve_capsule_fragment_entry(c.contributors[0], c.contexts[0], target,
                                                       crypto::secp256k1::Scalar())),
              "reconfigure_group failed: ve-capsule rejects the FROST sigma (sigma == 0 is a "
              "negligible-probability reconfiguration abort; retry): degenerate input rejected: "
              "private key is zero");

    // The other constructions build no fragments.
    auto context = c.contexts[0].clone();
    // These calls go through `build_round2_fragment_entry`, whose answer depends on the
    // construction id. Helper, target and sigma stay as before, so the id alone causes the
    // refusals.
    context.package_construction = cs::PackageConstructionId::NoneAllLiveV1;
    EXPECT_EQ(
        fields_of(build_round2_fragment_entry(c.contributors[0], context, target, sigma)),
        (ValidationContext{"package_construction_id",
                           "none-all-live-v1 has no reconfiguration fragment builder", std::nullopt,
                           "a post-founding package construction", "none-all-live-v1"}));
    context.package_construction = cs::PackageConstructionId::SplitPartialSecp256k1V1;
    EXPECT_EQ(
        fields_of(build_round2_fragment_entry(c.contributors[0], context, target, sigma)).message,
        "split-partial reconfigures never build round-2 fragments; the recovery target's "
        "share is assembled from locally held partials");
}

}  // namespace
}  // namespace pelu_sessions::test::share
