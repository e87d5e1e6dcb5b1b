/*
 * Converts between encoded bytes, curve points and scalars for the certified-edge checks, renders
 * keys for error texts, and matches share packages against the roster and the expected
 * contributors. Failures of the underlying libraries are turned into this library's errors, often
 * labelled with a context the caller passes in. Founding verification chains several of these: it
 * loads the child's package, takes the group point from it and reduces that to its x coordinate.
 */
#include "pelu_propagation/certified_edge/helpers.hpp"

#include <algorithm>

#include "certified_edge/errors.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "quorix_secp256k1_tr/ciphersuite.hpp"

namespace pelu_propagation::certified_edge {

using internal::invalid;
using pelu_types::error::SerializationDirection;

namespace internal {

Result<crypto::ByteArray<33>> serialize_element(const Point& point, std::string_view format,
                                                std::string_view what) {
    auto bytes = quorix_secp256k1_tr::Secp256K1Group::serialize(point);
    if (!bytes) {
        return serialization(
            SerializationDirection::Serialize, format,
            "failed to serialize " + std::string(what) + ": " + bytes.error().to_string());
    }
    return *bytes;
}

}  // namespace internal

std::string hex_prefix(crypto::ByteView bytes) {
    return pelu_types::types::certified_state::hex_prefix(bytes);
}

// Writes decimal numbers, not hex: the bytes 0x02 0xff become [2, 255], and empty input becomes
// [].
std::string debug_bytes(crypto::ByteView bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ", ";
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

// One inner list per key, in the given order, so two sets that differ just in order also look
// different in an error.
std::string debug_auth_keys(std::span<const AuthKey> keys) {
    std::string out = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i != 0) out += ", ";
        out += debug_bytes(keys[i]);
    }
    return out + "]";
}

Result<PublicKeyPackage> load_child_public_key_package(const ChildPublicState& state) {
    auto package = PublicKeyPackage::deserialize(state.public_key_package());
    if (!package) {
        return internal::serialization(
            SerializationDirection::Deserialize, "frost-public-key-package",
            "failed to deserialize child PublicKeyPackage: " + package.error().to_string());
    }
    // The package is moved out of the local result, which is about to go away, to spare a copy.
    return std::move(*package);
}

// Goes from the ciphersuite's element to 33 compressed bytes and back to a point. The identity
// already fails at the serializing step, and the tag byte preserves the parity of Y, which the
// comparison with the transcript's group point depends on.
Result<Point> founding_public_key_package_group_point(const PublicKeyPackage& package) {
    auto bytes = internal::serialize_element(package.verifying_key().element(),
                                             "frost-verifying-key", "founding group key");
    if (!bytes) return std::unexpected(bytes.error());
    return point_from_compressed(*bytes, "public_key_package");
}

// Drops the tag byte of the 33-byte compressed form and keeps the 32 bytes of x. The parity is
// lost with the tag, so a point and its negation give the same result. The identity has no x and
// is refused.
Result<crypto::ByteArray<32>> x_only_of(const Point& point, std::string_view context) {
    const auto compressed = point.to_compressed();
    if (!compressed) {
        return invalid(std::string(context), "point is the identity", std::nullopt,
                       "non-identity point", "identity");
    }
    crypto::ByteArray<32> x{};
    std::copy(compressed->begin() + 1, compressed->end(), x.begin());
    return x;
}

Result<Scalar> identifier_x_scalar(const Identifier& identifier) {
    // Through the bytes rather than to_scalar(): the value is then known to be
    // the canonical one the identifier serializes to.
    auto x = Scalar::from_bytes(identifier.serialize());
    if (!x) {
        return invalid("identifier", "FROST identifier is not a canonical scalar", std::nullopt,
                       "canonical scalar", "non-canonical bytes");
    }
    return *x;
}

// Takes more than the compressed form: the tag 0x00 alone is the identity, 0x02, 0x03 and 0x05
// need 33 bytes in total, and 0x04 needs 65. So 33 bytes starting with 0x04 are refused. The
// identity is a successful result here, and a caller that needs another point has to test for it.
Result<Point> point_from_compressed(crypto::ByteView bytes, std::string_view context) {
    // The tag fixes the length; anything else is not an encoding at all.
    std::size_t length = 0;
    if (!bytes.empty()) {
        switch (bytes[0]) {
            case 0x00:
                length = 1;
                break;
            case 0x02:
            case 0x03:
            case 0x05:
                length = 33;
                break;
            case 0x04:
                length = 65;
                break;
            default:
                break;
        }
    }
    // Length 0 stands for empty input and for an unknown tag. It needs its own test, because empty
    // input has size 0 and would pass the size comparison, after which bytes[0] below would read
    // out of bounds.
    if (length == 0 || bytes.size() != length) {
        return invalid(std::string(context), "not a valid SEC1 encoding", std::nullopt,
                       "compressed SEC1 point", "malformed encoding");
    }
    // The point types' own SEC1 readers refuse the identity and the compact
    // form, so those two tags are handled here.
    std::optional<Point> point;
    switch (bytes[0]) {
        case 0x00:
            point = Point::identity();
            break;
        case 0x05:
            point = Point::from_compact(bytes);
            break;
        default:
            point = Point::from_sec1(bytes);
            break;
    }
    // Reached when the length fits the tag but the reader rejects the content, for instance an x
    // for which the curve has no Y.
    if (!point) {
        return invalid(std::string(context), "not a point on the curve", std::nullopt,
                       "valid curve point", "off-curve encoding");
    }
    return *point;
}

// Looks the participant up by logical identity, not by auth key, and returns a reference into the
// state's roster instead of a copy. The state must therefore outlive the result.
Result<std::reference_wrapper<const ChildParticipant>> target_participant(
    const ChildPublicState& state, const ForwardSharePackage& package) {
    const auto& participants = state.participants();
    const auto it =
        std::find_if(participants.begin(), participants.end(), [&](const ChildParticipant& p) {
            return p.logical_identity_id() == package.target_identity_id();
        });
    if (it == participants.end()) {
        return invalid("packages", "package target identity is absent from the child roster",
                       package.target_identity_id().debug_string(), "present in child roster",
                       "missing");
    }
    return std::cref(*it);
}

Result<void> verify_contributor_set(const ChildSharePackageEntry& entry,
                                    std::span<const AuthKey> expected, std::string_view context) {
    const auto& actual = entry.contributor_set();
    // Position by position and including the length: with {A, B} expected, {B, A} is refused as
    // well as {A}. Callers must pass the expected keys in the order the package is meant to carry.
    if (!std::equal(actual.begin(), actual.end(), expected.begin(), expected.end())) {
        return invalid(std::string(context),
                       "package contributor set must equal the carried certificate attester set",
                       entry.logical_identity_id().debug_string(), debug_auth_keys(expected),
                       debug_auth_keys(actual));
    }
    return {};
}

}  // namespace pelu_propagation::certified_edge
