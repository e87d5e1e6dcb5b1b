/*
 * Converts between FROST packages, commitments and scalars on one side and key shares and protocol
 * messages on the other. The two key-share constructors pack both packages into the party bytes,
 * and validate_frost_payload later unpacks them and checks them against the share. The signing
 * rounds come as serialize and deserialize pairs, whose readers derive a sender's identifier from
 * its auth key rather than from the message body. The remaining functions rebuild a member's
 * verifying share from those of its helpers and translate auth-key lists into identifiers. No
 * state is kept between calls.
 */
#include "pelu_sessions/protocol/frost.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "crypto/random.hpp"
#include "pelu_dkg/identifier.hpp"
#include "pelu_frost/frost.hpp"
#include "pelu_math/birkhoff.hpp"
#include "pelu_sessions/protocol/birkhoff.hpp"
#include "quorix_core/keys/dkg.hpp"
#include "quorix_secp256k1_tr/ciphersuite.hpp"

namespace pelu_sessions::protocol::frost {

using crypto::Bytes;
using pelu_types::error::SerializationDirection;
using quorix_secp256k1_tr::Secp256K1Group;

namespace {

// The body of a signing round-1 message. The nonce contribution is written
// as null when absent and read as absent when its key is missing; its length
// is checked by deserialize_signing_round1, not here.
struct CommitmentPayload {
    // Holds the output of SigningCommitments::serialize as plain bytes, so decoding this record
    // says nothing yet about whether the commitments inside are valid.
    crypto::Bytes commitments;
    // Reported to the caller through DecodedRound1::epochs; nothing here compares it with an
    // expected epoch.
    std::uint32_t group_epoch = 0;
    // Kept at variable length so that a contribution of the wrong size survives decoding and gets
    // its own error message.
    std::optional<crypto::Bytes> nonce_contribution;

    static constexpr auto cbor_record() {
        using pelu_types::cbor::field;
        // The quoted field names belong to the encoded form, so renaming one breaks reading
        // messages from devices that still write the old name.
        return pelu_types::cbor::record(
            "CommitmentPayload",
            field("commitments", &CommitmentPayload::commitments, pelu_types::cbor::byte_list),
            field("group_epoch", &CommitmentPayload::group_epoch),
            field("nonce_contribution", &CommitmentPayload::nonce_contribution,
                  pelu_types::cbor::byte_list)
                .null_when_absent());
    }
};

// The returned unexpected converts to a Result of whatever value type the calling function has, so
// one helper serves them all.
std::unexpected<CryptoError> fail(CryptoError e) {
    return std::unexpected(std::move(e));
}

CryptoError serialization(SerializationDirection direction, std::string_view format,
                          std::string message) {
    return CryptoError::serialization(direction, std::string(format), std::move(message));
}

// A key as its bytes in square brackets: "[02, ab, …]".
std::string byte_list_text(crypto::ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ", ";
        // High half first: 0x2b gives 2 from the shift and 11 from the mask, written as "2b".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    out += ']';
    return out;
}

// Shared by both key-share constructors, so the two kinds of share carry the same party-byte
// format. The result is a SecretBytes because the encoded key package contains the signing share.
Result<crypto::SecretBytes> stored_frost_data_bytes(const KeyPackage& key_package,
                                                    const PublicKeyPackage& public_key_package) {
    auto kp = key_package.serialize();
    if (!kp) {
        return fail(
            serialization(SerializationDirection::Serialize, "frost-keypackage",
                          "failed to serialize FROST KeyPackage: " + kp.error().to_string()));
    }
    auto pkp = public_key_package.serialize();
    if (!pkp) {
        return fail(serialization(
            SerializationDirection::Serialize, "frost-public-key-package",
            "failed to serialize FROST PublicKeyPackage: " + pkp.error().to_string()));
    }
    // Moving hands over the buffers, so the encoded key package is not copied again on its way
    // into the record.
    StoredFrostData data{std::move(*kp), std::move(*pkp)};
    return pelu_types::cbor::cbor_to_secret(data);
}

// For example, 65,537 members become 65,535 here, where a plain cast would give 1.
std::uint16_t count_as_u16(std::size_t n) {
    // A roster this large is refused by the share's own validation anyway;
    // saturating keeps a wrapped count from ever matching a smaller roster.
    return static_cast<std::uint16_t>(
        std::min<std::size_t>(n, std::numeric_limits<std::uint16_t>::max()));
}

// Both readers of the party bytes come through here, so the size cap of 262,144 bytes and the name
// used in errors stay the same for them.
Result<StoredFrostData> read_stored_frost_data(const KeyShare& share) {
    return pelu_types::cbor::cbor_from_slice_with_max<StoredFrostData>(
        share.party_bytes.view(), kStoredFrostDataName, kFrostPayloadMax);
}

}  // namespace

// The threshold and the group key come from key_package and the party count from auth_keys;
// public_key_package is stored without being compared with either. A caller that needs to know the
// parts fit together has to run validate_frost_payload on the result.
Result<KeyShare> FrostAdapter::key_package_to_key_share(
    const KeyPackage& key_package, const PublicKeyPackage& public_key_package,
    const AuthKey& own_auth_key, const std::vector<AuthKey>& auth_keys,
    const std::optional<crypto::ByteArray<32>>& chain_code, std::uint8_t rank) {
    auto party_bytes = stored_frost_data_bytes(key_package, public_key_package);
    if (!party_bytes) return fail(std::move(party_bytes.error()));
    auto gpk = pelu_frost::GroupPublicKey::from_verifying_key(key_package.verifying_key());
    if (!gpk) return fail(std::move(gpk.error()));
    return KeyShare::create(std::move(*party_bytes), own_auth_key, key_package.min_signers(),
                            count_as_u16(auth_keys.size()), gpk->bytes(), chain_code,
                            pelu_types::types::share_rank::ShareRank(rank), auth_keys);
}

// Builds the party bytes, threshold, count and group key exactly as the flat form does. The
// difference lies in the last call, which takes the ranked roster instead of a single rank.
Result<KeyShare> FrostAdapter::key_package_to_key_share_with_topology(
    const KeyPackage& key_package, const PublicKeyPackage& public_key_package,
    const AuthKey& own_auth_key, const std::vector<AuthKey>& auth_keys,
    const std::optional<crypto::ByteArray<32>>& chain_code,
    const std::vector<PartyRank>& party_ranks) {
    auto party_bytes = stored_frost_data_bytes(key_package, public_key_package);
    if (!party_bytes) return fail(std::move(party_bytes.error()));
    auto gpk = pelu_frost::GroupPublicKey::from_verifying_key(key_package.verifying_key());
    if (!gpk) return fail(std::move(gpk.error()));
    return KeyShare::new_with_party_ranks(std::move(*party_bytes), own_auth_key,
                                          key_package.min_signers(), count_as_u16(auth_keys.size()),
                                          gpk->bytes(), chain_code, auth_keys, party_ranks);
}

// The checks go from the threshold to the group key, then to the member's identifier, verifying
// share and signing share, and last to the roster. When several things are wrong, this order
// decides which error the caller sees. Later steps also rely on earlier ones, such as reading a
// threshold after its presence is known.
Result<FrostPayload> validate_frost_payload(const KeyShare& share) {
    auto stored = read_stored_frost_data(share);
    if (!stored) return fail(std::move(stored.error()));

    // Every early return below drops the decoded key package, whose signing
    // share wipes itself.
    auto key_package = KeyPackage::deserialize(stored->key_package_bytes.view());
    if (!key_package) {
        return fail(serialization(SerializationDirection::Deserialize, "frost-keypackage",
                                  "validate_frost_payload: failed to deserialize KeyPackage: " +
                                      key_package.error().to_string()));
    }
    auto public_key_package = PublicKeyPackage::deserialize(stored->public_key_package_bytes);
    if (!public_key_package) {
        return fail(
            serialization(SerializationDirection::Deserialize, "frost-public-key-package",
                          "validate_frost_payload: failed to deserialize PublicKeyPackage: " +
                              public_key_package.error().to_string()));
    }
    const KeyPackage& kp = *key_package;
    const PublicKeyPackage& pkp = *public_key_package;

    if (kp.min_signers() != share.threshold) {
        // Here and in the checks below, the last two arguments are the expected value and then the
        // one found.
        return fail(CryptoError::validation(
            "threshold", "FROST KeyPackage min_signers does not match KeyShare threshold",
            std::nullopt, std::to_string(share.threshold), std::to_string(kp.min_signers())));
    }
    // The public package's threshold is optional, so its absence must be refused before the next
    // check dereferences it.
    if (!pkp.min_signers()) {
        return fail(
            CryptoError::validation("threshold", "FROST PublicKeyPackage is missing min_signers",
                                    std::nullopt, std::to_string(kp.min_signers()), "missing"));
    }
    if (*pkp.min_signers() != kp.min_signers()) {
        return fail(CryptoError::validation(
            "threshold", "FROST PublicKeyPackage min_signers does not match KeyPackage min_signers",
            std::nullopt, std::to_string(kp.min_signers()), std::to_string(*pkp.min_signers())));
    }
    auto package_key = pelu_frost::GroupPublicKey::from_verifying_key(pkp.verifying_key());
    if (!package_key) return fail(std::move(package_key.error()));
    // With this check and the point comparison below, the share, the public package and the key
    // package all name the same group key.
    if (package_key->bytes() != share.group_public_key) {
        return fail(CryptoError::validation(
            "group_public_key",
            "FROST PublicKeyPackage verifying key does not match KeyShare group public key",
            std::nullopt, byte_list_text(share.group_public_key),
            byte_list_text(package_key->bytes())));
    }
    // The key package signs under its own verifying key. One that names
    // another group key would pass every check against the public package,
    // then produce signature shares under the wrong key and get an honest
    // member blamed; the points must be equal, not just their x coordinates.
    if (!(kp.verifying_key() == pkp.verifying_key())) {
        // The packages already disagree at this point; the key is converted just to show it in the
        // error. If the conversion itself fails, that error is returned instead.
        auto own_key = pelu_frost::GroupPublicKey::from_verifying_key(kp.verifying_key());
        if (!own_key) return fail(std::move(own_key.error()));
        return fail(CryptoError::validation(
            "group_public_key",
            "FROST KeyPackage verifying key does not match PublicKeyPackage verifying key",
            std::nullopt, byte_list_text(package_key->bytes()), byte_list_text(own_key->bytes())));
    }
    // Ties the key package to the owner of the share. Another member's package from the same group
    // would pass the threshold and group-key checks above and is stopped here.
    auto own_id = pelu_dkg::auth_key_to_identifier(share.own_auth_key);
    if (!own_id) return fail(std::move(own_id.error()));
    if (!(*own_id == kp.identifier())) {
        return fail(CryptoError::validation(
            "identifier",
            "FROST KeyPackage identifier does not match derived identifier from own_auth_key",
            byte_list_text(share.own_auth_key), own_id->debug_string(),
            kp.identifier().debug_string()));
    }
    // The public package must list this member, and the iterator may be dereferenced below just
    // because this branch has returned for a missing entry.
    const auto entry = pkp.verifying_shares().find(kp.identifier());
    if (entry == pkp.verifying_shares().end()) {
        return fail(CryptoError::validation(
            "verifying_share",
            "FROST KeyPackage identifier not found in PublicKeyPackage verifying shares",
            kp.identifier().debug_string(), "identifier present in verifying_shares map",
            "identifier absent"));
    }
    if (!(entry->second == kp.verifying_share())) {
        return fail(CryptoError::validation(
            "verifying_share",
            "FROST KeyPackage verifying share does not match PublicKeyPackage verifying share",
            kp.identifier().debug_string()));
    }
    // Closes the chain from public to secret: the roster entry equals the key package's verifying
    // share, and that share must come from the signing share held here. Without it, a damaged
    // signing share would first show up as a bad signature share during a ceremony.
    if (!quorix_core::keys::share_matches(kp.signing_share(), kp.verifying_share())) {
        return fail(CryptoError::validation(
            "signing_share",
            "FROST KeyPackage signing share does not derive the embedded verifying share",
            kp.identifier().debug_string()));
    }
    // The set comparison below ignores repeats, so the count is checked separately. A roster of A,
    // B, B with a total of 3 has the same identifier set as a package listing A and B, but the
    // package holds 2 shares and is refused here.
    if (pkp.verifying_shares().size() != share.total_parties) {
        return fail(CryptoError::validation(
            "total_parties",
            "FROST PublicKeyPackage verifying shares count does not match KeyShare total_parties",
            std::nullopt, std::to_string(share.total_parties),
            std::to_string(pkp.verifying_shares().size())));
    }
    if (auto ok = validate_auth_keys_match_public_key_package(share.auth_keys, pkp, "auth_keys");
        !ok) {
        return fail(std::move(ok.error()));
    }
    // kp and pkp refer to these same objects, so neither may be used once they are moved out.
    return FrostPayload{std::move(*key_package), std::move(*public_key_package)};
}

// The whole record has to be decoded to reach this field, which means the secret key package is
// briefly held as well; it is dropped when the function returns.
Result<Bytes> extract_public_key_package_bytes(const KeyShare& share) {
    auto stored = read_stored_frost_data(share);
    if (!stored) return fail(std::move(stored.error()));
    return std::move(stored->public_key_package_bytes);
}

Result<std::vector<ProtocolMessage>> serialize_signing_round1(
    const AuthKey& sender, const SigningCommitments& commitments, std::uint32_t group_epoch,
    const std::optional<crypto::ByteArray<32>>& nonce_contribution) {
    auto encoded = commitments.serialize();
    if (!encoded) {
        return fail(serialization(
            SerializationDirection::Serialize, "frost-commitments",
            "failed to serialize FROST signing commitments: " + encoded.error().to_string()));
    }
    CommitmentPayload payload{std::move(*encoded), group_epoch, std::nullopt};
    // An absent contribution leaves the field empty, and the record then writes null in its place.
    if (nonce_contribution)
        payload.nonce_contribution.emplace(nonce_contribution->begin(), nonce_contribution->end());
    auto data = pelu_types::cbor::cbor_to_vec(payload);
    if (!data) return fail(std::move(data.error()));
    std::vector<ProtocolMessage> out(1);
    out[0].round = 1;
    out[0].sender = sender;
    out[0].data = std::move(*data);
    return out;
}

// One bad message fails the whole batch and nothing decoded so far is returned. A repeated sender
// is not refused: its later commitments replace the earlier ones, while epochs gains an entry for
// both messages. Two messages from one sender therefore give one commitment entry and two epochs,
// so a caller can spot the repeat by comparing sizes. A later message without a contribution
// leaves the earlier contribution in place.
Result<DecodedRound1> deserialize_signing_round1(std::span<const ProtocolMessage> messages) {
    DecodedRound1 out;
    for (const auto& m : messages) {
        auto id = pelu_dkg::auth_key_to_identifier(m.sender);
        if (!id) return fail(std::move(id.error()));
        auto payload = pelu_types::cbor::cbor_from_slice_with_max<CommitmentPayload>(
            m.data, kCommitmentPayloadName, kFrostPayloadMax);
        if (!payload) return fail(std::move(payload.error()));
        auto commitments = SigningCommitments::deserialize(payload->commitments);
        if (!commitments) {
            return fail(serialization(SerializationDirection::Deserialize, "frost-commitments",
                                      "failed to deserialize FROST signing commitments: " +
                                          commitments.error().to_string()));
        }
        // This must come before the copy below, whose target has room for exactly 32 bytes; a
        // longer contribution would write past its end.
        if (payload->nonce_contribution && payload->nonce_contribution->size() != 32) {
            return fail(serialization(SerializationDirection::Deserialize, kCommitmentPayloadName,
                                      "nonce_contribution must be exactly 32 bytes"));
        }
        out.commitments.insert_or_assign(*id, *commitments);
        out.epochs.emplace_back(m.sender, payload->group_epoch);
        if (payload->nonce_contribution) {
            crypto::SecretArray<32> c;
            std::copy(payload->nonce_contribution->begin(), payload->nonce_contribution->end(),
                      c.data());
            // The decoded record is ordinary memory that does not clear itself, so it is wiped
            // once the SecretArray holds the value.
            crypto::wipe(*payload->nonce_contribution);
            out.nonce_contributions.insert_or_assign(m.sender, std::move(c));
        }
    }
    return out;
}

// The body has no CBOR wrapper, unlike round 1. The scalar has a fixed width, so leading zero
// bytes are kept and the body is 32 bytes even for a small value.
std::vector<ProtocolMessage> serialize_signing_round2(const AuthKey& sender,
                                                      const Scalar& signature_share) {
    std::vector<ProtocolMessage> out(1);
    out[0].round = 2;
    out[0].sender = sender;
    const auto bytes = signature_share.to_bytes();
    out[0].data.assign(bytes.begin(), bytes.end());
    return out;
}

Result<std::map<Identifier, Scalar>> deserialize_signing_round2(
    std::span<const ProtocolMessage> messages) {
    std::map<Identifier, Scalar> out;
    for (const auto& m : messages) {
        auto id = pelu_dkg::auth_key_to_identifier(m.sender);
        if (!id) return fail(std::move(id.error()));
        // Uses the same strict decoder as deserialize_delta, so a body of another length or a
        // value not below n is an error and is never reduced.
        auto share = quorix_secp256k1_tr::Secp256K1ScalarField::deserialize(m.data);
        if (!share) {
            return fail(serialization(
                SerializationDirection::Deserialize, "frost-signature-share",
                "failed to deserialize FROST signature share: " + share.error().to_string()));
        }
        // When a sender appears twice, the later share replaces the earlier one, so the map can be
        // smaller than the message list.
        out.insert_or_assign(*id, *share);
    }
    return out;
}

// The result type wipes itself, since a delta is secret material until it reaches its recipient.
crypto::SecretArray<32> serialize_delta(const Scalar& delta) {
    return crypto::SecretArray<32>(delta.to_bytes());
}

Result<Scalar> deserialize_delta(crypto::ByteView bytes) {
    auto delta = quorix_secp256k1_tr::Secp256K1ScalarField::deserialize(bytes);
    if (!delta) {
        return fail(
            serialization(SerializationDirection::Deserialize, "frost-delta",
                          "failed to deserialize FROST delta: " + delta.error().to_string()));
    }
    return *delta;
}

// Keeps the error's text and drops its type, so callers cannot branch on the original FROST error
// afterwards. The round is passed on as given, absent for operations that have none.
CryptoError frost_error_to_crypto(const quorix_core::Error& error, Operation operation,
                                  std::optional<std::uint8_t> round) {
    return CryptoError::OperationFailed{operation, error.to_string(), round, std::nullopt};
}

// Works on public points alone: the helpers' keys and ranks become interpolation rows, their
// verifying shares are looked up in the package, and the weighted combination gives the target's
// row. No signing share is needed, so any holder of the public package can compute it.
Result<Point> interpolate_verifying_share_birkhoff(
    const PublicKeyPackage& public_key_package,
    const std::vector<std::pair<AuthKey, std::uint8_t>>& helpers, const AuthKey& target_auth_key,
    std::uint8_t target_rank) {
    auto params = protocol::birkhoff::to_birkhoff_parameters_from_auth_keys(helpers);
    if (!params) return fail(std::move(params.error()));
    auto target =
        protocol::birkhoff::to_birkhoff_parameter_from_auth_key(target_auth_key, target_rank);
    if (!target) return fail(std::move(target.error()));

    std::vector<Point> points;
    points.reserve(helpers.size());
    // Row i of params must describe the same helper as points[i], so this loop follows the order
    // of helpers and leaves none out; a missing share ends the call instead of being skipped.
    for (const auto& [key, rank] : helpers) {
        auto id = pelu_dkg::auth_key_to_identifier(key);
        if (!id) return fail(std::move(id.error()));
        const auto entry = public_key_package.verifying_shares().find(*id);
        if (entry == public_key_package.verifying_shares().end()) {
            return fail(CryptoError::validation(
                "verifying_shares", "helper roster member missing from the verifying-share map",
                std::nullopt, "verifying share present", "missing"));
        }
        // Passing through the encoding turns the package's share into a Point by way of SEC1
        // decoding, and a share that cannot be encoded is reported here.
        auto encoded = Secp256K1Group::serialize(entry->second);
        if (!encoded) {
            return fail(CryptoError::primitive(
                "frost", "verifying share serialize failed: " + encoded.error().to_string()));
        }
        auto point = Point::from_sec1(*encoded);
        if (!point) {
            return fail(
                CryptoError::primitive("frost", "verifying share is not a valid SEC1 encoding"));
        }
        points.push_back(*point);
    }

    auto interpolated = pelu_math::birkhoff::interpolate_target_point(*params, *target, points);
    // Fails when the helpers' keys and ranks do not determine the target's row, for instance when
    // there are too few of them.
    if (!interpolated) {
        return fail(CryptoError::primitive(
            "birkhoff", "helper roster is not authorized for target-row interpolation"));
    }
    // The identity cannot be a verifying share; its encoding fails the way a
    // zero scalar share would.
    auto encoded = interpolated->to_compressed_var();
    if (!encoded) {
        return fail(CryptoError::primitive(
            "frost", "interpolated point is not a valid verifying share: " +
                         quorix_core::Error::field(quorix_core::error::FieldError::MalformedScalar)
                             .to_string()));
    }
    // Decoding the encoded result again puts it through the ciphersuite's own element check before
    // it is returned as a verifying share.
    auto share = Secp256K1Group::deserialize(*encoded);
    if (!share) {
        return fail(CryptoError::primitive(
            "frost",
            "interpolated point is not a valid verifying share: " + share.error().to_string()));
    }
    return *share;
}

// The result is ordered by identifier and not by input position, and an empty input gives an empty
// map. Identifiers are hashes of the keys, so the two orders are generally unrelated.
Result<std::map<Identifier, Scalar>> birkhoff_to_frost_coefficients_by_auth_key(
    std::span<const std::pair<AuthKey, Scalar>> coefficients) {
    std::map<Identifier, Scalar> out;
    for (const auto& [key, c] : coefficients) {
        auto id = pelu_dkg::auth_key_to_identifier(key);
        if (!id) return fail(std::move(id.error()));
        out.insert_or_assign(*id, c);
    }
    return out;
}

// Compares sets, so the order of auth_keys and any repeats in it make no difference: A, B, B
// matches a package listing A and B. A caller that cares about repeats must check the count
// itself. The context text becomes the field name in the error, such as "auth_keys" when
// validate_frost_payload calls this.
Result<void> validate_auth_keys_match_public_key_package(std::span<const AuthKey> auth_keys,
                                                         const PublicKeyPackage& package,
                                                         std::string_view context) {
    std::set<Identifier> from_keys;
    for (const auto& key : auth_keys) {
        auto id = pelu_dkg::auth_key_to_identifier(key);
        if (!id) return fail(std::move(id.error()));
        from_keys.insert(*id);
    }
    std::set<Identifier> from_package;
    // The identifiers alone matter here; the share values are left to the other checks.
    for (const auto& [id, share] : package.verifying_shares()) from_package.insert(id);
    // Equality fails in both directions, for a key the package does not list and for a listed
    // member without a key.
    if (from_keys != from_package) {
        return fail(CryptoError::validation(
            std::string(context),
            "auth_keys-derived identifier set does not match PublicKeyPackage verifying shares",
            std::nullopt, "exact identifier-set match", "mismatch"));
    }
    return {};
}

}  // namespace pelu_sessions::protocol::frost
