// What every check of a certified edge shares: the record of a verified
// certificate, the small parsers of key packages and points with the field
// name their errors carry, and the debug forms the error texts print.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/forward_share.hpp"
#include "pelu_types/types/successor_certificate.hpp"
#include "quorix_core/identifier.hpp"
#include "quorix_core/keys.hpp"

namespace pelu_propagation::certified_edge {

using AuthKey = crypto::ByteArray<33>;
using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;
using pelu_types::error::CryptoError;
using pelu_types::error::Result;
using pelu_types::types::certified_state::ChildParticipant;
using pelu_types::types::certified_state::ChildPublicState;
using pelu_types::types::certified_state::ChildSharePackageEntry;
using pelu_types::types::certified_state::ForwardSharePackage;
using pelu_types::types::certified_state::LogicalIdentityId;
using pelu_types::types::certified_state::StateId;
using pelu_types::types::certified_state::SuccessorCertificate;
using quorix_core::identifier::Identifier;
using quorix_core::keys::PublicKeyPackage;

// A certificate that passed a certified-edge check. Later steps rely on this
// record, never on the raw certificate.
struct VerifiedSuccessorCertificate {
    SuccessorCertificate certificate;
    // The attesters whose signatures verified, in certificate order (ascending).
    std::vector<AuthKey> attesters;
    // What every package entry's contributor_set must equal.
    std::vector<AuthKey> authorized_contributors;
};

// The short key text of the certified-edge messages: the lowercase hex of the
// first four bytes (fewer digits for a shorter input).
std::string hex_prefix(crypto::ByteView bytes);

// ---- debug forms of the error texts -------------------------------------------

// "[2, 17, 255]": the bytes in decimal.
std::string debug_bytes(crypto::ByteView bytes);
// "[[2, 17, …], [3, …]]": each key as its bytes in decimal.
std::string debug_auth_keys(std::span<const AuthKey> keys);
// "{a, b}" and "[a, b]" of items that have a debug form (StateId,
// LogicalIdentityId: "LogicalIdentityId(0a1b2c3d)").
template <class Range>
std::string debug_set(const Range& items) {
    std::string out = "{";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        out += item.debug_string();
        first = false;
    }
    return out + "}";
}
template <class Range>
std::string debug_list(const Range& items) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        out += item.debug_string();
        first = false;
    }
    return out + "]";
}

// ---- parsers and lookups --------------------------------------------------------

// The FROST public key package stored in the state (serialization error
// "frost-public-key-package" when it does not decode).
Result<PublicKeyPackage> load_child_public_key_package(const ChildPublicState& state);

// The package's group key as a point, through its compressed encoding.
Result<Point> founding_public_key_package_group_point(const PublicKeyPackage& package);

// The 32-byte x coordinate; the identity is refused under `context`.
Result<crypto::ByteArray<32>> x_only_of(const Point& point, std::string_view context);

// The identifier's value as a canonical scalar.
Result<Scalar> identifier_x_scalar(const Identifier& identifier);

// The secp256k1 point of a SEC1 encoding: 0x00 alone (the identity), 0x02 or
// 0x03 with x (33 bytes), 0x04 with x and y (65 bytes), or the compact 0x05
// with x (33 bytes; y the smaller of y and p − y). Errors carry `context`.
Result<Point> point_from_compressed(crypto::ByteView bytes, std::string_view context);

// The participant of `state` that `package` is addressed to (the first in
// roster order with its identity); a reference into `state`.
Result<std::reference_wrapper<const ChildParticipant>> target_participant(
    const ChildPublicState& state, const ForwardSharePackage& package);

// The entry's contributor_set must be exactly `expected`, in the same order.
Result<void> verify_contributor_set(const ChildSharePackageEntry& entry,
                                    std::span<const AuthKey> expected, std::string_view context);

}  // namespace pelu_propagation::certified_edge
