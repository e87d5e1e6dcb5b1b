/*
 * Delivers a child member's key share through capsules, on both the sending and the receiving end.
 * A contributor seals its sigma to the target's recovery key as a capsule and an indexed hint; the
 * recipient gathers a package's hints into a compact payload, opens it with the recovery secret
 * and rebuilds a key share that is checked against the child state. Each end derives the binding
 * bytes on its own, one from the preparation context and the other from the child state, and the
 * two must agree. A wallet chain code, carried for rank-0 targets, is opened separately and
 * attached last.
 */
#include "pelu_sessions/sessions/reconfigure_group/ve_capsule_clean.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "pelu_dkg/identifier.hpp"
#include "pelu_propagation/certified_edge/edge_bundle.hpp"
#include "pelu_propagation/certified_edge/ve_capsule_clean.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_sessions/sessions/reconfigure_group/artifacts.hpp"
#include "pelu_sessions/wallet_seed_payload.hpp"
#include "pelu_types/types/capsule_bundles.hpp"
#include "pelu_types/wallet_chain_code.hpp"
#include "quorix_secp256k1_tr/ciphersuite.hpp"
#include "reconfigure_group/errors.hpp"
#include "ve_capsule/recovery/hint.hpp"
#include "ve_capsule/params.hpp"
#include "ve_capsule/recovery/provision.hpp"
#include "ve_capsule/recovery/recover.hpp"

namespace pelu_sessions::sessions::reconfigure_group::ve_capsule_clean {

namespace {

using internal::invalid;
using internal::reconfigure_failed;
namespace cs = pelu_types::types::certified_state;
using pelu_types::error::Operation;
using pelu_types::recovery_capability::RecoveryKeyKind;
using pelu_types::types::keyshare::hex_prefix;

// Computed on first use and then handed out by reference. C++ makes the initialisation of a
// function-local static thread-safe, so no lock is needed.
const crypto::ByteArray<32>& pinned_params_id() {
    static const crypto::ByteArray<32> id = ve_capsule::params::kV1.id();
    return id;
}

// The hint context's epoch separator: the child's group epoch, big-endian.
crypto::ByteArray<4> epoch_bytes(std::uint32_t epoch) {
    // Each cast keeps the low eight bits, so epoch 258 gives 00 00 01 02. Sealing and recovery
    // both go through this helper, which keeps the epoch bytes of a hint the same on the two ends.
    return {static_cast<std::uint8_t>(epoch >> 24), static_cast<std::uint8_t>(epoch >> 16),
            static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch)};
}

// What every piece of the target's package is sealed for: the capability,
// the pinned parameters' id and the recovery key.
struct TargetRecoveryKey {
    RecoveryCapability capability;
    crypto::ByteArray<32> params_id{};
    RecoveryKeyMaterial key;
};

// Vets a target before anything is sealed or assembled for it: the capability must be of the
// ve-capsule kind, its parameters must be the pinned ones, and its key must parse. The fragment
// builder and the payload builder share this path, so they refuse the same targets.
Result<TargetRecoveryKey> target_recovery_key(const ChildParticipant& target) {
    auto capability = parse_recovery_capability_for_ve_capsule(target);
    if (!capability) return std::unexpected(std::move(capability.error()));
    auto params = validate_runtime_params_against_capability(*capability, target.auth_key());
    if (!params) return std::unexpected(std::move(params.error()));
    auto key = recovery_key_material(capability->public_key_bytes());
    if (!key) return std::unexpected(std::move(key.error()));
    // Moving the capability is fine at this point, because recovery_key_material has already
    // copied the key bytes into its own result.
    return TargetRecoveryKey{std::move(*capability), *params, std::move(*key)};
}

// The recipient-only compact payload of the target's verifying share and
// the pieces (ascending by index), checked to read back as itself.
Result<crypto::Bytes> compact_recovery_payload_from_pieces(
    const ve_capsule::capsule::PublicKey& target_verifying_share,
    std::span<const RecoveryPiece> pieces) {
    std::vector<ve_capsule::provision::HintPiece> hints;
    hints.reserve(pieces.size());
    for (const auto& piece : pieces) hints.push_back({piece.index, piece.hint});
    auto payload =
        ve_capsule::provision::assemble_recipient_recovery_payload(target_verifying_share, hints);
    if (!payload) {
        return std::unexpected(
            ve_error("failed to assemble recovery payload from package hints", payload.error()));
    }
    // This is the parser that recover_pending_child_key_share_from_compact_payload applies to its
    // input, so a payload the recipient would reject as malformed already fails at assembly.
    if (auto again =
            ve_capsule::compact_payload::CompactRecoveryPayload::from_canonical_bytes(*payload);
        !again)
        return std::unexpected(
            ve_error("assembled recovery payload is not canonical", again.error()));
    return std::move(*payload);
}

}  // namespace

// The library's error does not tell which step of the reconfiguration was under way, so callers
// pass that in as the message and the library's own wording follows after a colon.
CryptoError ve_error(std::string_view message, const ve_capsule::error::Error& error) {
    return CryptoError::OperationFailed{Operation::ReconfigureGroup,
                                        std::string(message) + ": " + error.to_string(),
                                        std::nullopt, std::nullopt};
}

// Keeps the key in two forms: the parsed point to seal to, and the raw 33 bytes that enter the
// context binding. Storing the input bytes means the binding does not hinge on how the point would
// be encoded again. The length check also bounds the copy.
Result<RecoveryKeyMaterial> recovery_key_material(crypto::ByteView public_key_bytes) {
    if (public_key_bytes.size() != 33)
        return reconfigure_failed("ve-capsule recovery pubkey is not 33 bytes");
    auto key = ve_capsule::capsule::PublicKey::from_canonical_bytes(public_key_bytes);
    if (!key)
        return std::unexpected(ve_error("ve-capsule recovery public key invalid", key.error()));
    RecoveryKeyMaterial out{*key, {}};
    std::copy(public_key_bytes.begin(), public_key_bytes.end(), out.bytes.begin());
    return out;
}

// The index is the helper's zero-based place in the sorted set, so the order in which a caller
// holds the contributors does not matter. For [K3, K1, K2] and helper K2, the sorted copy is [K1,
// K2, K3] and the index is 1. Sender and recipient each compute it, and a contributor more or less
// can shift it.
Result<std::uint32_t> ve_capsule_piece_index(std::span<const AuthKey> contributor_set,
                                             const AuthKey& helper_auth_key) {
    std::vector<AuthKey> sorted(contributor_set.begin(), contributor_set.end());
    std::sort(sorted.begin(), sorted.end());
    const auto it = std::find(sorted.begin(), sorted.end(), helper_auth_key);
    if (it == sorted.end())
        return reconfigure_failed(
            "contributor missing from the contributor set for recovery hint indexing");
    const auto position = static_cast<std::size_t>(it - sorted.begin());
    // The range is tested on the wider type before the cast; afterwards, a position that is too
    // large would already have wrapped.
    if (position > UINT32_MAX)
        return reconfigure_failed("contributor index exceeds u32 for recovery hint");
    return static_cast<std::uint32_t>(position);
}

// The sender's source for the target's share is the context's map, keyed by the identifier derived
// from the auth key. ve_recovery_recover_context reads the share from the child's serialized key
// package instead, and both must hold the same point for a hint to be opened under the target it
// was sealed for.
Result<crypto::ByteArray<33>> target_verifying_share_bytes(
    const ReconfigureGroupPreparationContext& context, const ChildParticipant& target) {
    auto id = pelu_dkg::auth_key_to_identifier(target.auth_key());
    if (!id) return std::unexpected(std::move(id.error()));
    const auto share = context.child_verifying_shares.find(*id);
    if (share == context.child_verifying_shares.end())
        return reconfigure_failed("missing child verifying share for ve-capsule package target");
    auto bytes = quorix_secp256k1_tr::Secp256K1Group::serialize(share->second);
    if (!bytes) {
        return reconfigure_failed(
            "failed to serialize child verifying share for ve-capsule package: " +
            bytes.error().to_string());
    }
    return *bytes;
}

Result<RecoveryCapability> parse_recovery_capability_for_ve_capsule(
    const ChildParticipant& target) {
    const std::string party = hex_prefix(target.auth_key());
    // The scheme is stated twice, in the participant's recovery_key_type and in the kind inside
    // the decoded capability, and both have to name ve-capsule. The outer statement is tested
    // first, because it decides whether decoding the key bytes as this bundle makes sense.
    if (target.recovery_key_type() != cs::kVeCapsuleRecoveryKeyType) {
        return invalid("recovery_key_type",
                       "target participant recovery_key_type is incompatible with "
                       "ve-capsule-secp256k1-v1 package generation",
                       party, std::string(cs::kVeCapsuleRecoveryKeyType),
                       target.recovery_key_type());
    }
    auto bundle =
        cs::VeCapsuleSecp256k1V1RecoveryPublicDataBundle::decode(target.recovery_public_key());
    if (!bundle) return std::unexpected(std::move(bundle.error()));
    const auto& capability = bundle->capability();
    if (capability.recovery_key_kind() != RecoveryKeyKind::VeCapsuleSecp256k1V1) {
        return invalid("recovery_capability.recovery_key_kind",
                       "recovery capability does not carry the ve-capsule-secp256k1-v1 kind", party,
                       std::string(pelu_types::recovery_capability::wire_name(
                           RecoveryKeyKind::VeCapsuleSecp256k1V1)),
                       std::string(pelu_types::recovery_capability::debug_string(
                           capability.recovery_key_kind())));
    }
    // This returns a copy: capability is a reference into bundle, which ends with the function.
    return capability;
}

Result<crypto::ByteArray<32>> validate_runtime_params_against_capability(
    const RecoveryCapability& capability, const AuthKey& target_auth_key) {
    const auto& pinned = pinned_params_id();
    // Comparing the ids before a capsule is sealed or a hint opened makes a mismatch show up as a
    // params_hash error with both prefixes, rather than as a failure somewhere in the
    // cryptography.
    if (capability.params_hash() != pinned) {
        return invalid(
            "params_hash", "runtime ve-capsule params id differs from capability pinned hash",
            hex_prefix(target_auth_key), hex_prefix(capability.params_hash()), hex_prefix(pinned));
    }
    return pinned;
}

Result<std::uint8_t> ve_capsule_helper_count(std::size_t contributor_count,
                                             const AuthKey& target_auth_key) {
    // Zero is refused as well as anything above the maximum, and the narrowing to a byte comes
    // after the test. The count becomes part of the binding; cast unchecked, 257 contributors
    // would be bound as 1.
    if (contributor_count < 1 || contributor_count > kMaxVeCapsuleHelpers) {
        return invalid("contributor_set",
                       "ve-capsule recovery helper count is outside the supported Case profile",
                       hex_prefix(target_auth_key),
                       "1..=" + std::to_string(kMaxVeCapsuleHelpers) + " contributors",
                       std::to_string(contributor_count));
    }
    return static_cast<std::uint8_t>(contributor_count);
}

// The share packed here is the target's public verifying share, not a signing share. It is looked
// up first, so a target without a share in the child's key set gets no bundle.
Result<crypto::Bytes> build_ve_capsule_auxiliary_bundle(
    const ReconfigureGroupPreparationContext& context, const ChildParticipant& target) {
    auto share = target_verifying_share_bytes(context, target);
    if (!share) return std::unexpected(std::move(share.error()));
    auto bundle = cs::VeCapsuleSecp256k1V1AuxiliaryProofBundle::create(
        crypto::Bytes(share->begin(), share->end()), context.chain_code, context.group_epoch,
        pinned_params_id());
    if (!bundle) return std::unexpected(std::move(bundle.error()));
    return bundle->encode();
}

// Indexes are worked out against the package's own helper list, while
// build_ve_capsule_fragment_entry used the contributors of the preparation context. The results
// match when both name the same set, whatever its order.
Result<std::vector<RecoveryPiece>> package_recovery_pieces(const ForwardSharePackage& package) {
    const auto helpers = package.helper_auth_keys();
    std::vector<RecoveryPiece> pieces;
    pieces.reserve(helpers.size());
    for (const auto& fragment : package.helper_fragments()) {
        auto index = ve_capsule_piece_index(helpers, fragment.helper_auth_key());
        if (!index) return std::unexpected(std::move(index.error()));
        const auto& hint = fragment.recovery_hint();
        // The hint is copied into a fixed-length array, so its length has to be exact before the
        // copy.
        if (hint.size() != kRecoveryHintLength)
            return reconfigure_failed("ve-capsule fragment recovery hint is not HINT_LEN bytes");
        RecoveryPiece piece{*index, {}};
        std::copy(hint.begin(), hint.end(), piece.hint.begin());
        pieces.push_back(piece);
    }
    // Fragments come in package order, which need not follow the sorted helper keys. Payload
    // assembly takes the hints by ascending index, so pieces read as 2, 0, 1 leave here as 0, 1,
    // 2.
    std::sort(pieces.begin(), pieces.end(),
              [](const RecoveryPiece& a, const RecoveryPiece& b) { return a.index < b.index; });
    return pieces;
}

// Decides from the rank, the payload and the child's commitments whether a wallet chain code is
// due. An empty WalletChainCode says that none is, which the caller keeps apart from an error and
// takes as the sign to attach nothing.
Result<WalletChainCode> open_package_wallet_chain_code(const ForwardSharePackage& package,
                                                       const ChildParticipant& target,
                                                       const ChildPublicState& child,
                                                       crypto::ByteView recovery_secret) {
    const std::string party = hex_prefix(target.auth_key());
    const auto& payload = package.auxiliary_sealed_payload();
    // Wallet material is meant for rank-0 targets. For another rank, a payload is treated as an
    // error and not ignored, so that a wrongly built package is noticed.
    if (target.rank() != 0) {
        if (!payload.empty()) {
            return invalid("auxiliary_sealed_payload",
                           "auxiliary sealed payload is rank-0-targeted; a rank-1 target package "
                           "must not carry one (W11)",
                           party, "empty payload on a rank-1 target", "non-empty");
        }
        return WalletChainCode{};
    }
    // Two flags are kept because the commitments belong together. If just one is present,
    // commits_any is true and commits_wallet false: an empty payload then fails the first test and
    // a filled one the second, so a child with half the pair is refused for a rank-0 target either
    // way.
    const bool commits_wallet =
        child.wallet_cc_commitment().has_value() && child.wallet_seed_commitment().has_value();
    const bool commits_any =
        child.wallet_cc_commitment().has_value() || child.wallet_seed_commitment().has_value();
    if (payload.empty()) {
        if (commits_any) {
            return invalid("auxiliary_sealed_payload",
                           "child_public_state commits wallet material but the rank-0 target "
                           "package carries no sealed seed list",
                           party, "non-empty auxiliary_sealed_payload", "empty");
        }
        return WalletChainCode{};
    }
    if (!commits_wallet) {
        return invalid("auxiliary_sealed_payload",
                       "package carries a sealed seed list but child_public_state does not commit "
                       "both C_w(e) and C_s",
                       party, "wallet_cc_commitment and wallet_seed_commitment on the head",
                       "incomplete");
    }
    // The seed list wipes its seeds when it goes out of scope.
    auto seeds = wallet_seed_payload::open_wallet_seed_payload(
        recovery_secret, child.parent_state_id().bytes(), target.logical_identity_id().bytes(),
        payload);
    if (!seeds) return std::unexpected(std::move(seeds.error()));
    auto state_id = child.state_id();
    if (!state_id) return std::unexpected(std::move(state_id.error()));
    // Dereferencing both commitments relies on the commits_wallet test above. The child is the
    // sole head passed on, a suffix of length one, so the seed list is checked against this
    // child's commitments and no earlier state is consulted.
    const pelu_types::wallet_chain_code::WalletSeedList::Head head{
        state_id->bytes(), child.parent_state_id().bytes(), *child.wallet_cc_commitment(),
        child.group_epoch(), *child.wallet_seed_commitment()};
    // The check has to come before the derivation below; otherwise a chain code would be computed
    // from seeds that the child state does not commit to.
    if (auto ok = seeds->verify_against_head_suffix(std::span(&head, 1)); !ok)
        return std::unexpected(std::move(ok.error()));
    // The walk ends with the newest seed, which made this head's chain code.
    return WalletChainCode{pelu_types::wallet_chain_code::wallet_chain_code_v1(
        seeds->seeds().back(), head.parent_state_id)};
}

// Produces one contributor's part of a target's package: sigma sealed as a capsule, and the same
// scalar sealed once more as a hint. Both use the target's recovery key and one binding. The
// recovery functions further down rebuild the share from the hints.
Result<ReconfigurePreparationFragmentEntry> build_ve_capsule_fragment_entry(
    const AuthKey& own_auth_key, const ReconfigureGroupPreparationContext& context,
    const ChildParticipant& target, const crypto::secp256k1::Scalar& sigma,
    crypto::RandomSource& rng) {
    auto recovery = target_recovery_key(target);
    if (!recovery) return std::unexpected(std::move(recovery.error()));
    // The capsule secret wipes itself, and so does this copy of sigma.
    const crypto::SecretArray<32> sigma_bytes(sigma.to_bytes());
    auto secret = ve_capsule::capsule::PrivateKey::from_secret(sigma_bytes.view());
    if (!secret) {
        return std::unexpected(
            ve_error("ve-capsule rejects the FROST sigma (sigma == 0 is a negligible-probability "
                     "reconfiguration abort; retry)",
                     secret.error()));
    }
    // The count is taken from the full contributor set, this contributor included, since it
    // describes the whole package and not this fragment.
    auto helper_count =
        ve_capsule_helper_count(context.contributor_auth_keys.size(), target.auth_key());
    if (!helper_count) return std::unexpected(std::move(helper_count.error()));
    // These arguments have to equal, value for value, those that ve_recovery_recover_context
    // passes later. This side reads them from the preparation context, the recipient from the
    // child state. A difference in one of them, such as the helper count, gives the recipient
    // another binding than the one used for sealing.
    auto recovery_context =
        pelu_propagation::certified_edge::ve_capsule_clean::VeCapsuleRecoveryContext::create(
            context.child_public_key_package, recovery->capability.epoch(), context.group_epoch,
            target.logical_identity_id(), recovery->params_id, context.parent_state_id,
            context.chain_code, recovery->key.bytes, *helper_count);
    if (!recovery_context) return std::unexpected(std::move(recovery_context.error()));
    // One view of the binding serves both the capsule and the hint, so recovery_context has to
    // live until the second seal is done.
    const crypto::ByteView binding = recovery_context->context_binding_bytes();

    auto capsule =
        ve_capsule::capsule::CapsuleBuilder<ve_capsule::capsule::ReconfigureShareContext>(
            secret->scalar(), recovery->key.key, {}, binding)
            .seal(rng);
    if (!capsule) return std::unexpected(ve_error("ve-capsule seal failed", capsule.error()));

    // The hint is addressed to the target's public point. Going through the serialized form and
    // the ve-capsule key type yields the point in the shape that HintTarget takes, and rejects
    // bytes that the library does not accept as a key.
    auto share_bytes = target_verifying_share_bytes(context, target);
    if (!share_bytes) return std::unexpected(std::move(share_bytes.error()));
    auto share = ve_capsule::capsule::PublicKey::from_canonical_bytes(*share_bytes);
    if (!share) {
        return std::unexpected(ve_error(
            "certified target verifying share is not a valid secp256k1 point", share.error()));
    }
    // The index travels with the hint so that the recipient can place it among the others. It has
    // to come from the same contributor set that the package will list as helpers.
    auto index = ve_capsule_piece_index(context.contributor_auth_keys, own_auth_key);
    if (!index) return std::unexpected(std::move(index.error()));
    const auto epoch = epoch_bytes(context.group_epoch);
    auto hint = ve_capsule::provision::seal_recovery_hint(
        secret->scalar(), recovery->key.key,
        ve_capsule::hint::HintTarget{share->point(), binding, epoch}, *index, rng);
    if (!hint)
        return std::unexpected(ve_error("ve-capsule recovery hint seal failed", hint.error()));
    return ReconfigurePreparationFragmentEntry{target.logical_identity_id(),
                                               capsule->to_canonical_bytes(),
                                               {},
                                               crypto::Bytes(hint->begin(), hint->end())};
}

// Needs no secret: the inputs are the package and the child's public state, so the payload can be
// assembled apart from the holder of the recovery key.
Result<crypto::Bytes> build_compact_recovery_payload_from_package(
    const ForwardSharePackage& package, const ChildParticipant& target,
    const ChildPublicState& child, std::span<const AuthKey> contributor_set,
    const StateId& parent_state_id) {
    // The package is checked against the child and the given contributor set before its hints are
    // read, because package_recovery_pieces takes the helper list from the package itself.
    if (auto ok = pelu_propagation::certified_edge::
            verify_forward_share_package_for_activation_metadata_only(child, package,
                                                                      contributor_set);
        !ok)
        return std::unexpected(std::move(ok.error()));
    auto recovery = target_recovery_key(target);
    if (!recovery) return std::unexpected(std::move(recovery.error()));
    // Of this context the payload uses just verifying_share_key. Building the whole still matters,
    // as it refuses a target that lacks a verifying share or a package entry before a payload is
    // made for it.
    auto context =
        ve_recovery_recover_context(target, child, recovery->capability.epoch(),
                                    recovery->params_id, recovery->key.bytes, parent_state_id);
    if (!context) return std::unexpected(std::move(context.error()));
    auto pieces = package_recovery_pieces(package);
    if (!pieces) return std::unexpected(std::move(pieces.error()));
    return compact_recovery_payload_from_pieces(context->verifying_share_key, *pieces);
}

// Rebuilds the sender's binding from the child's public state. It also returns the decoded key
// package, the identifier and the share, which assemble_recovered_child_key_share needs, so they
// are not decoded a second time.
Result<VeRecoveryRecoverContext> ve_recovery_recover_context(
    const ChildParticipant& target, const ChildPublicState& child, std::uint64_t capability_epoch,
    const crypto::ByteArray<32>& params_id, const crypto::ByteArray<33>& recovery_public_key,
    const StateId& parent_state_id) {
    auto package = quorix_core::keys::PublicKeyPackage::deserialize(child.public_key_package());
    if (!package) {
        return std::unexpected(CryptoError::serialization(
            pelu_types::error::SerializationDirection::Deserialize, "frost-public-key-package",
            "failed to deserialize child PublicKeyPackage: " + package.error().to_string()));
    }
    auto id = pelu_dkg::auth_key_to_identifier(target.auth_key());
    if (!id) return std::unexpected(std::move(id.error()));
    const auto share = package->verifying_shares().find(*id);
    if (share == package->verifying_shares().end())
        return reconfigure_failed(
            "missing target verifying share in child public key package during ve-capsule "
            "recovery");
    auto share_bytes = quorix_secp256k1_tr::Secp256K1Group::serialize(share->second);
    if (!share_bytes) {
        return reconfigure_failed(
            "failed to serialize child verifying share for ve-capsule recovery: " +
            share_bytes.error().to_string());
    }
    auto share_key = ve_capsule::capsule::PublicKey::from_canonical_bytes(*share_bytes);
    if (!share_key) {
        return std::unexpected(ve_error(
            "certified target verifying share is not a valid secp256k1 point", share_key.error()));
    }
    const auto& entries = child.package_entries();
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
        return e.logical_identity_id() == target.logical_identity_id();
    });
    if (entry == entries.end())
        return reconfigure_failed("no certified package entry for the ve-recovery target");
    // The helper count is read from the target's entry in the child state, not from a package,
    // because the binding must carry the number of contributors that the child records. The sender
    // used the size of its own contributor list for this field. The bound is tested before the
    // cast to a byte, as on the sending side.
    const std::size_t helpers = entry->contributor_set().size();
    if (helpers < 1 || helpers > kMaxVeCapsuleHelpers) {
        return invalid("ve_recovery_context.helper_count",
                       "certified contributor count exceeds ve-capsule aggregate bound",
                       hex_prefix(target.auth_key()), "1..=" + std::to_string(kMaxVeCapsuleHelpers),
                       std::to_string(helpers));
    }
    auto binding =
        pelu_propagation::certified_edge::ve_capsule_clean::VeCapsuleRecoveryContext::create(
            child.public_key_package(), capability_epoch, child.group_epoch(),
            target.logical_identity_id(), params_id, parent_state_id, child.chain_code(),
            recovery_public_key, static_cast<std::uint8_t>(helpers));
    if (!binding) return std::unexpected(std::move(binding.error()));
    return VeRecoveryRecoverContext{binding->context_binding_bytes(), std::move(*package), *id,
                                    share->second, *share_key};
}

// Turns the recovered scalar into a pending key share. The scalar is the one secret input; the
// group key, threshold, roster, ranks and chain code are taken from the child state or from its
// decoded key package.
Result<PendingKeyShare> assemble_recovered_child_key_share(
    const ve_capsule::capsule::PrivateKey& recovered_secret, const ChildParticipant& target,
    const ChildPublicState& child, const VeRecoveryRecoverContext& context) {
    const auto secret_bytes = recovered_secret.to_secret_bytes();
    auto signing_share =
        quorix_secp256k1_tr::Secp256K1ScalarField::deserialize(secret_bytes.view());
    if (!signing_share) {
        return reconfigure_failed("failed to deserialize recovered ve-capsule signing share: " +
                                  signing_share.error().to_string());
    }
    // The key package may lack a minimum signer count, and then the child's threshold stands in. A
    // package that states 2 is taken at its word here.
    const auto key_package = quorix_core::keys::KeyPackage::create(
        context.target_identifier, *signing_share, context.verifying_share,
        context.child_package.verifying_key(),
        context.child_package.min_signers().value_or(child.threshold()));
    std::vector<AuthKey> roster;
    std::vector<pelu_types::types::keyshare::PartyRank> topology;
    // One pass fills both lists, so roster and topology have the same members in the same order,
    // with the ranks that the child state gives.
    for (const auto& p : child.participants()) {
        roster.push_back(p.auth_key());
        topology.push_back({p.auth_key(), pelu_types::types::share_rank::ShareRank(p.rank())});
    }
    auto share = protocol::frost::FrostAdapter::key_package_to_key_share_with_topology(
        key_package, context.child_package, target.auth_key(), roster, child.chain_code(),
        topology);
    if (!share) return std::unexpected(std::move(share.error()));
    // The adapter call takes no epoch, so the child's is set here. It has to happen before the
    // share is wrapped, since the wrapped share is what validate_local_child_share compares with
    // the child in the final step.
    share->group_epoch = child.group_epoch();
    auto pending = PendingKeyShare::from_key_share(std::move(*share));
    if (!pending) return std::unexpected(std::move(pending.error()));
    return validate_local_child_share(std::move(*pending), child);
}

Result<PendingKeyShare> recover_child_key_share_under_context(
    const ve_capsule::compact_payload::CompactRecoveryPayload& payload,
    const ve_capsule::capsule::PrivateKey& recovery_key, const ChildParticipant& target,
    const ChildPublicState& child, const VeRecoveryRecoverContext& context) {
    const auto epoch = epoch_bytes(child.group_epoch());
    // The verifying share, binding and epoch repeat what the sender sealed the hints for. They
    // come from the child state, not from the payload, so the payload has no say in what it is
    // opened under.
    auto recovered = ve_capsule::recover::recover_recipient_secret_from_payload(
        payload, recovery_key,
        ve_capsule::hint::HintTarget{context.verifying_share, context.binding, epoch});
    if (!recovered)
        return std::unexpected(
            ve_error("ve-capsule recipient-only recovery failed", recovered.error()));
    return assemble_recovered_child_key_share(*recovered, target, child, context);
}

// Takes a payload as built by build_compact_recovery_payload_from_package, with the recovery
// secret as raw bytes. The target and the secret are checked before the payload is parsed, so an
// error about canonical form concerns the payload's bytes alone.
Result<PendingKeyShare> recover_pending_child_key_share_from_compact_payload(
    crypto::ByteView compact_payload, const ChildParticipant& target, const ChildPublicState& child,
    const StateId& parent_state_id, crypto::ByteView recovery_secret) {
    auto capability = parse_recovery_capability_for_ve_capsule(target);
    if (!capability) return std::unexpected(std::move(capability.error()));
    auto secret = ve_capsule::capsule::PrivateKey::from_secret(recovery_secret);
    if (!secret)
        return std::unexpected(
            ve_error("ve-capsule recovery secret key is invalid", secret.error()));
    auto key = recovery_key_material(capability->public_key_bytes());
    if (!key) return std::unexpected(std::move(key.error()));
    // Deriving the public key catches a secret that belongs to another member. Without this test
    // the mix-up would show later, as a recovery failure that does not point to the key.
    if (!(secret->public_key() == key->key)) {
        return invalid("recovery_secret_key",
                       "ve-capsule recovery secret key does not derive the certified target "
                       "recovery public key",
                       hex_prefix(target.auth_key()), hex_prefix(capability->public_key_bytes()),
                       "derived public key");
    }
    auto params = validate_runtime_params_against_capability(*capability, target.auth_key());
    if (!params) return std::unexpected(std::move(params.error()));
    auto context = ve_recovery_recover_context(target, child, capability->epoch(), *params,
                                               key->bytes, parent_state_id);
    if (!context) return std::unexpected(std::move(context.error()));
    auto payload =
        ve_capsule::compact_payload::CompactRecoveryPayload::from_canonical_bytes(compact_payload);
    if (!payload)
        return std::unexpected(
            ve_error("compact recovery payload is not canonical", payload.error()));
    return recover_child_key_share_under_context(*payload, *secret, target, child, *context);
}

// Runs the whole recipient path: wallet chain code, compact payload, key share, and then the two
// joined. Opening the wallet part first means that an inconsistent seed list ends the call before
// a signing share has been recovered.
Result<PendingKeyShare> recover_pending_child_key_share_from_ve_capsule_package(
    const ForwardSharePackage& package, const ChildParticipant& target,
    const ChildPublicState& child, std::span<const AuthKey> contributor_set,
    crypto::ByteView recovery_secret) {
    // The chain code wipes itself on every path out of here.
    auto wallet = open_package_wallet_chain_code(package, target, child, recovery_secret);
    if (!wallet) return std::unexpected(std::move(wallet.error()));
    // package.from_state_id() serves as the parent state here and in the recovery call below. The
    // id enters the binding, so both calls and the sender have to use the same one.
    auto payload = build_compact_recovery_payload_from_package(
        package, target, child, contributor_set, package.from_state_id());
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto pending = recover_pending_child_key_share_from_compact_payload(
        *payload, target, child, package.from_state_id(), recovery_secret);
    // One return covers two cases: a failed recovery, passed on with its error, and a success with
    // no wallet code to add. Past this line both the pending share and the code are present.
    if (!pending || !*wallet) return pending;
    // The code is attached to a plain key share, so the pending one is taken apart through its
    // storage form, extended and wrapped again. pending is moved from here and must not be used
    // afterwards.
    const auto stored = std::move(*pending).into_storage_payload();
    auto share = stored.load_key_share();
    if (!share) return std::unexpected(std::move(share.error()));
    auto with_code = std::move(*share).with_wallet_chain_code(std::move(**wallet));
    if (!with_code) return std::unexpected(std::move(with_code.error()));
    return PendingKeyShare::from_key_share(std::move(*with_code));
}

}  // namespace pelu_sessions::sessions::reconfigure_group::ve_capsule_clean
