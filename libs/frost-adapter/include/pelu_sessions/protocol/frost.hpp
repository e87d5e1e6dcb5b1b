// The seam between the FROST objects and the library's own records: the
// secret payload a member's key share carries, the bodies of the two signing
// rounds and of the repair deltas, the check of a stored share against the
// FROST packages inside it, and the ranked-key helpers the ceremonies use.
//
// Every member is named here by its 33-byte P-256 auth key; its FROST
// identifier is always pelu_dkg::auth_key_to_identifier of that key. These
// formats are stored in every device's key share and travel between devices,
// so their bytes are fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/message.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "quorix_core/error.hpp"
#include "quorix_core/identifier.hpp"
#include "quorix_core/keys.hpp"
#include "quorix_core/round1.hpp"

namespace pelu_sessions::protocol::frost {

using AuthKey = crypto::ByteArray<33>;
using Scalar = crypto::secp256k1::Scalar;
using Point = crypto::secp256k1::Point;
using pelu_types::error::CryptoError;
using pelu_types::error::Operation;
using pelu_types::error::Result;
using pelu_types::message::ProtocolMessage;
using pelu_types::types::keyshare::KeyShare;
using pelu_types::types::keyshare::PartyRank;
using quorix_core::identifier::Identifier;
using quorix_core::keys::KeyPackage;
using quorix_core::keys::PublicKeyPackage;
using quorix_core::round1::SigningCommitments;

// Size cap of both records below, and their names in read errors.
inline constexpr std::size_t kFrostPayloadMax = 262'144;
inline constexpr std::string_view kStoredFrostDataName = "frost-stored-data";
inline constexpr std::string_view kCommitmentPayloadName = "commitment-payload";

// The secret FROST material of one member: the party bytes of its key share.
struct StoredFrostData {
    crypto::SecretBytes key_package_bytes;
    crypto::Bytes public_key_package_bytes;

    static constexpr auto cbor_record() {
        using pelu_types::cbor::field;
        return pelu_types::cbor::record(
            "StoredFrostData",
            field("key_package_bytes", &StoredFrostData::key_package_bytes,
                  pelu_types::cbor::byte_list),
            field("public_key_package_bytes", &StoredFrostData::public_key_package_bytes,
                  pelu_types::cbor::byte_list));
    }
};

// The two packages of a key share after validate_frost_payload.
struct FrostPayload {
    KeyPackage key_package;
    PublicKeyPackage public_key_package;
};

// What deserialize_signing_round1 returns.
struct DecodedRound1 {
    std::map<Identifier, SigningCommitments> commitments;
    // (sender, group epoch), one per message, in message order.
    std::vector<std::pair<AuthKey, std::uint32_t>> epochs;
    // Only the senders that sent a contribution; wiped when dropped.
    std::map<AuthKey, crypto::SecretArray<32>> nonce_contributions;
};

// Groups the two key-share constructors.
struct FrostAdapter {
    // A share with a flat roster (no party ranks) of the given rank.
    static Result<KeyShare> key_package_to_key_share(
        const KeyPackage& key_package, const PublicKeyPackage& public_key_package,
        const AuthKey& own_auth_key, const std::vector<AuthKey>& auth_keys,
        const std::optional<crypto::ByteArray<32>>& chain_code, std::uint8_t rank);
    // A share with the ranked roster; the member's rank is its own entry.
    static Result<KeyShare> key_package_to_key_share_with_topology(
        const KeyPackage& key_package, const PublicKeyPackage& public_key_package,
        const AuthKey& own_auth_key, const std::vector<AuthKey>& auth_keys,
        const std::optional<crypto::ByteArray<32>>& chain_code,
        const std::vector<PartyRank>& party_ranks);
};

// Decodes both packages of the share and checks them against the share and
// each other; the first failing check is returned.
Result<FrostPayload> validate_frost_payload(const KeyShare& share);
// The encoded public key package of the share, neither decoded nor checked.
Result<crypto::Bytes> extract_public_key_package_bytes(const KeyShare& share);

// One round-1 message (round 1, no recipient, no tag yet).
Result<std::vector<ProtocolMessage>> serialize_signing_round1(
    const AuthKey& sender, const SigningCommitments& commitments, std::uint32_t group_epoch,
    const std::optional<crypto::ByteArray<32>>& nonce_contribution);
Result<DecodedRound1> deserialize_signing_round1(std::span<const ProtocolMessage> messages);

// One round-2 message: the share as a bare 32-byte big-endian scalar.
std::vector<ProtocolMessage> serialize_signing_round2(const AuthKey& sender,
                                                      const Scalar& signature_share);
Result<std::map<Identifier, Scalar>> deserialize_signing_round2(
    std::span<const ProtocolMessage> messages);

// A repair delta: exactly 32 bytes, big-endian, below n.
crypto::SecretArray<32> serialize_delta(const Scalar& delta);
Result<Scalar> deserialize_delta(crypto::ByteView bytes);

// An operation failure with the FROST error's text.
CryptoError frost_error_to_crypto(const quorix_core::Error& error, Operation operation,
                                  std::optional<std::uint8_t> round);

// The weighted repair split of the helper's own share; the random parts come
// from rng (the OS source unless a caller replays a run).
Result<std::map<Identifier, Scalar>> rts_part1_with_coefficient(
    const std::vector<Identifier>& helpers, const Identifier& own_identifier,
    const Scalar& own_signing_share, const Scalar& coefficient, Operation operation,
    crypto::RandomSource& rng = crypto::os_random());

// The target member's verifying share from the helpers' verifying shares.
Result<Point> interpolate_verifying_share_birkhoff(
    const PublicKeyPackage& public_key_package,
    const std::vector<std::pair<AuthKey, std::uint8_t>>& helpers, const AuthKey& target_auth_key,
    std::uint8_t target_rank);

// Coefficients keyed by auth key, re-keyed by FROST identifier (a repeated
// key keeps its last coefficient).
Result<std::map<Identifier, Scalar>> birkhoff_to_frost_coefficients_by_auth_key(
    std::span<const std::pair<AuthKey, Scalar>> coefficients);

// The identifiers of the auth keys must be exactly the identifiers of the
// package's verifying shares.
Result<void> validate_auth_keys_match_public_key_package(std::span<const AuthKey> auth_keys,
                                                         const PublicKeyPackage& package,
                                                         std::string_view context);

}  // namespace pelu_sessions::protocol::frost

namespace pelu_sessions {
using protocol::frost::extract_public_key_package_bytes;
using protocol::frost::validate_frost_payload;
}  // namespace pelu_sessions
