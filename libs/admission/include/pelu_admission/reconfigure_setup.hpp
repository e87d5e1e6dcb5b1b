// The description of an add-signer change: the parent state, its thresholds
// and roster, the members that run the change (the contributors), the new
// device, the child roster and every participant's key-agreement key, and
// once the new device consented, its binding signature.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/sha256.hpp"
#include "pelu_admission/error.hpp"
#include "pelu_admission/signing.hpp"

namespace pelu_admission::reconfigure_setup {

// One participant's P-256 key-agreement key.
struct AgreementKey {
    Key33 auth_key{};
    Key33 agreement_key{};
    bool operator==(const AgreementKey&) const = default;
};

struct ReconfigureSetup {
    Bytes32 parent_state_id{};
    std::uint16_t parent_threshold = 0;
    // Equal to parent_threshold for every change the product makes.
    std::uint16_t child_threshold = 0;
    // Members of the child state: the preserved ones plus the new device.
    std::uint16_t participant_count = 0;
    std::vector<Key33> parent_roster;
    // Exactly parent_threshold members of the parent roster.
    std::vector<Key33> contributors;
    Key33 enrollee_auth_key{};
    // The new device's DER signature over its consent binding; absent until
    // it consented. An empty one encodes as an absent one.
    std::optional<crypto::Bytes> enrollee_binding_signature;
    // CBOR of the child participant list.
    crypto::Bytes child_roster;
    std::vector<AgreementKey> agreement_keys;

    // The canonical setup bytes under the parent state's epoch. The key
    // lists and the agreement keys are written sorted by (auth) key, so the
    // order they are held in is not part of the encoding. TooLong if a field
    // does not fit its 4-byte length.
    Result<crypto::Bytes> digest_encoding(std::uint64_t parent_epoch) const;
    // SHA-256 of digest_encoding(). It covers the binding signature: the
    // admission binds the digest without it, the contributors the one with it.
    Result<crypto::Digest32> digest(std::uint64_t parent_epoch) const;
    // A copy without the binding signature, so the new device can recompute
    // the digest it confirmed.
    ReconfigureSetup without_binding() const;

    bool operator==(const ReconfigureSetup&) const = default;
};

}  // namespace pelu_admission::reconfigure_setup
