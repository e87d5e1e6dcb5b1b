/*
 * Prepares and checks the recovery material of a group reconfiguration that uses ve-capsules. One
 * group of functions works on a target participant: it parses the recovery capability, compares
 * its parameter hash with the pinned id and packs the verifying share into an auxiliary bundle.
 * The other group works on a received package: it orders the helper hints by index and opens the
 * sealed seed list to get the wallet chain code. The functions share no state except the pinned
 * parameter id, which is computed once. Failures come back as reconfigure errors or as validation
 * errors that name the party by a hex prefix.
 */
#include "pelu_sessions/sessions/reconfigure_group/ve_capsule_clean.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "pelu_dkg/identifier.hpp"
#include "pelu_sessions/wallet_seed_payload.hpp"
#include "pelu_types/types/capsule_bundles.hpp"
#include "pelu_types/wallet_chain_code.hpp"
#include "quorix_secp256k1_tr/ciphersuite.hpp"
#include "ve_capsule/params.hpp"

namespace pelu_sessions::sessions::reconfigure_group::ve_capsule_clean {

namespace {

namespace cs = pelu_types::types::certified_state;
using pelu_types::error::Operation;
using pelu_types::recovery_capability::RecoveryKeyKind;
using pelu_types::types::keyshare::hex_prefix;

// Returns the error already wrapped in std::unexpected, so functions with different Result types
// can return it directly. The two empty optionals leave the round and the party unset.
std::unexpected<CryptoError> op(std::string message) {
    return std::unexpected(CryptoError(CryptoError::OperationFailed{
        Operation::ReconfigureGroup, std::move(message), std::nullopt, std::nullopt}));
}

// Used instead of op when a value differs from what was required: the field, the party, and the
// expected and received text travel as separate values next to the message.
std::unexpected<CryptoError> invalid(std::string context, std::string message, std::string party,
                                     std::string expected, std::string got) {
    return std::unexpected(CryptoError::validation(std::move(context), std::move(message),
                                                   std::move(party), std::move(expected),
                                                   std::move(got)));
}

// The local static is computed on the first call, and C++ makes that initialization thread-safe.
// The returned reference stays valid because the object lives until the program ends.
const crypto::ByteArray<32>& pinned_params_id() {
    static const crypto::ByteArray<32> id = ve_capsule::params::kV1.id();
    return id;
}

}  // namespace

// Unlike op, this returns the bare CryptoError, so the caller has to wrap it in std::unexpected.
// The library's own description follows the message after a colon.
CryptoError ve_error(std::string_view message, const ve_capsule::error::Error& error) {
    return CryptoError::OperationFailed{Operation::ReconfigureGroup,
                                        std::string(message) + ": " + error.to_string(),
                                        std::nullopt, std::nullopt};
}

// Keeps the key in two forms, the parsed one and the bytes it was parsed from. The length is fixed
// at 33 first, because the copy at the end writes as many bytes as the input has.
Result<RecoveryKeyMaterial> recovery_key_material(crypto::ByteView public_key_bytes) {
    if (public_key_bytes.size() != 33) return op("ve-capsule recovery pubkey is not 33 bytes");
    auto key = ve_capsule::capsule::PublicKey::from_canonical_bytes(public_key_bytes);
    if (!key)
        return std::unexpected(ve_error("ve-capsule recovery public key invalid", key.error()));
    RecoveryKeyMaterial out{*key, {}};
    std::copy(public_key_bytes.begin(), public_key_bytes.end(), out.bytes.begin());
    return out;
}

// The index is the helper's position after sorting the set by auth key, so parties that list the
// same contributors in different orders agree on it. With keys A < B < C passed as C, A, B, helper
// B gets index 1. A copy is sorted, and the caller's span stays as it is.
Result<std::uint32_t> ve_capsule_piece_index(std::span<const AuthKey> contributor_set,
                                             const AuthKey& helper_auth_key) {
    std::vector<AuthKey> sorted(contributor_set.begin(), contributor_set.end());
    std::sort(sorted.begin(), sorted.end());
    const auto it = std::find(sorted.begin(), sorted.end(), helper_auth_key);
    if (it == sorted.end())
        return op("contributor missing from the contributor set for recovery hint indexing");
    const auto position = static_cast<std::size_t>(it - sorted.begin());
    // Where size_t has 64 bits the cast below would drop the high ones, so the bound is tested
    // first.
    if (position > UINT32_MAX) return op("contributor index exceeds u32 for recovery hint");
    return static_cast<std::uint32_t>(position);
}

// The child's verifying shares are keyed by DKG identifier, so the target's auth key is converted
// before the lookup. Conversion, lookup and serialization can each fail, and the errors are passed
// on separately.
Result<crypto::ByteArray<33>> target_verifying_share_bytes(
    const ReconfigureGroupPreparationContext& context, const ChildParticipant& target) {
    auto id = pelu_dkg::auth_key_to_identifier(target.auth_key());
    if (!id) return std::unexpected(std::move(id.error()));
    const auto share = context.child_verifying_shares.find(*id);
    if (share == context.child_verifying_shares.end())
        return op("missing child verifying share for ve-capsule package target");
    auto bytes = quorix_secp256k1_tr::Secp256K1Group::serialize(share->second);
    if (!bytes) {
        return op("failed to serialize child verifying share for ve-capsule package: " +
                  bytes.error().to_string());
    }
    return *bytes;
}

// Checks the capsule type at two levels. The participant's recovery_key_type is compared before
// decoding, because it decides which decoder fits the bytes; the kind inside the capability is
// compared afterwards, which catches a bundle that decodes but carries another kind. The
// capability is returned by value, so it does not depend on the local bundle.
Result<RecoveryCapability> parse_recovery_capability_for_ve_capsule(
    const ChildParticipant& target) {
    const std::string party = hex_prefix(target.auth_key());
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
    return capability;
}

// Success means the target's capability was made for the same parameters as this runtime uses, and
// the matching id is returned. In the error, the capability's hash is the expected value and the
// runtime's id the received one.
Result<crypto::ByteArray<32>> validate_runtime_params_against_capability(
    const RecoveryCapability& capability, const AuthKey& target_auth_key) {
    const auto& pinned = pinned_params_id();
    if (capability.params_hash() != pinned) {
        return invalid(
            "params_hash", "runtime ve-capsule params id differs from capability pinned hash",
            hex_prefix(target_auth_key), hex_prefix(capability.params_hash()), hex_prefix(pinned));
    }
    return pinned;
}

// The range check has to precede the cast: a std::uint8_t keeps the low eight bits, so a count of
// 257 would become 1. A count of 0 is refused as well.
Result<std::uint8_t> ve_capsule_helper_count(std::size_t contributor_count,
                                             const AuthKey& target_auth_key) {
    if (contributor_count < 1 || contributor_count > kMaxVeCapsuleHelpers) {
        return invalid("contributor_set",
                       "ve-capsule recovery helper count is outside the supported Case profile",
                       hex_prefix(target_auth_key),
                       "1..=" + std::to_string(kMaxVeCapsuleHelpers) + " contributors",
                       std::to_string(contributor_count));
    }
    return static_cast<std::uint8_t>(contributor_count);
}

// The chain code and epoch come from the context and the parameter id is pinned, so for two
// targets of one context the inputs differ in the verifying share alone.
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

// A fragment's index is computed from the package's own helper list, not from its place among the
// fragments. One unknown helper or one hint of the wrong length fails the whole package, so a
// caller does not get a partial list.
Result<std::vector<RecoveryPiece>> package_recovery_pieces(const ForwardSharePackage& package) {
    const auto helpers = package.helper_auth_keys();
    std::vector<RecoveryPiece> pieces;
    pieces.reserve(helpers.size());
    for (const auto& fragment : package.helper_fragments()) {
        auto index = ve_capsule_piece_index(helpers, fragment.helper_auth_key());
        if (!index) return std::unexpected(std::move(index.error()));
        const auto& hint = fragment.recovery_hint();
        // The copy below fills a fixed-size array: a longer hint would run past its end, and a
        // shorter one would leave zeros behind it.
        if (hint.size() != kRecoveryHintLength)
            return op("ve-capsule fragment recovery hint is not HINT_LEN bytes");
        RecoveryPiece piece{*index, {}};
        std::copy(hint.begin(), hint.end(), piece.hint.begin());
        pieces.push_back(piece);
    }
    // Fragments stored with indices 2, 0, 1 come out as 0, 1, 2.
    std::sort(pieces.begin(), pieces.end(),
              [](const RecoveryPiece& a, const RecoveryPiece& b) { return a.index < b.index; });
    return pieces;
}

// Rank, payload and commitments decide the outcome. An empty payload gives a default
// WalletChainCode for a nonzero rank, and for rank 0 if the child commits no wallet material. A
// payload on a nonzero rank, or one that does not fit the commitments, is an error. In the
// remaining case the list is opened, verified and turned into a chain code.
Result<WalletChainCode> open_package_wallet_chain_code(const ForwardSharePackage& package,
                                                       const ChildParticipant& target,
                                                       const ChildPublicState& child,
                                                       crypto::ByteView recovery_secret) {
    const std::string party = hex_prefix(target.auth_key());
    const auto& payload = package.auxiliary_sealed_payload();
    if (target.rank() != 0) {
        if (!payload.empty()) {
            return invalid("auxiliary_sealed_payload",
                           "auxiliary sealed payload is rank-0-targeted; a rank-1 target package "
                           "must not carry one (W11)",
                           party, "empty payload on a rank-1 target", "non-empty");
        }
        return WalletChainCode{};
    }
    // The two flags differ when just one commitment is present. Without a payload, one commitment
    // is enough to refuse; with a payload both are required, and the dereferences of the two
    // optionals further down rely on that.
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
    const pelu_types::wallet_chain_code::WalletSeedList::Head head{
        state_id->bytes(), child.parent_state_id().bytes(), *child.wallet_cc_commitment(),
        child.group_epoch(), *child.wallet_seed_commitment()};
    // The seeds must match the head's commitments before the last one is used, or the chain code
    // could come from a list the child never committed to. The span covers the single local head,
    // so the verified suffix has length one.
    if (auto ok = seeds->verify_against_head_suffix(std::span(&head, 1)); !ok)
        return std::unexpected(std::move(ok.error()));
    // The walk ends with the newest seed, which made this head's chain code.
    return WalletChainCode{pelu_types::wallet_chain_code::wallet_chain_code_v1(
        seeds->seeds().back(), head.parent_state_id)};
}

}  // namespace pelu_sessions::sessions::reconfigure_group::ve_capsule_clean
