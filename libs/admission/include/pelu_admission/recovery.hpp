// A member's recovery key: a capsule key pair to which group secrets can be
// sealed, published to the other members as recovery public data (the
// ve-capsule recovery public-data bundle, which wraps a recovery capability
// signed with the member's auth key).
//
//   generate_recovery_key(rng)                 the key pair; keep the secret
//   RecoveryDescriptor::provenance_signing_message   sign it with the auth key
//   RecoveryDescriptor::public_data(signature) the bytes the other members get
//   validate_recovery_public_data              what they check on receipt
//   check_recovery_key                         a stored key is this device's
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_admission/signing.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/recovery_capability.hpp"

namespace pelu_admission::recovery {

using pelu_types::error::CryptoError;
using pelu_types::recovery_capability::RecoveryCapability;
using pelu_types::recovery_capability::VeError;

// The error of the recovery-key and child-roster functions: the library's
// CryptoError or, from the capability's own rules, a VeError. Both are kept
// whole so that callers can tell a refused record from a refused field.
class ReconfigureError {
public:
    enum class Kind { Crypto, Ve };

    ReconfigureError(CryptoError e) : v_(std::move(e)) {}
    ReconfigureError(VeError e) : v_(std::move(e)) {}

    Kind kind() const noexcept { return v_.index() == 0 ? Kind::Crypto : Kind::Ve; }
    // The carried error, or null when it is of the other kind.
    const CryptoError* crypto() const noexcept { return std::get_if<CryptoError>(&v_); }
    const VeError* ve() const noexcept { return std::get_if<VeError>(&v_); }
    // The carried error's own text, unchanged.
    std::string to_string() const;

    bool operator==(const ReconfigureError&) const = default;

private:
    std::variant<CryptoError, VeError> v_;
};

template <class T>
using ReconfigureResult = std::expected<T, ReconfigureError>;

// A validation error with a context and a message only.
CryptoError invalid(std::string context, std::string message);
// The primitive error "ve-capsule keygen error: {message}".
CryptoError cryptographic(std::string message);

// A freshly made recovery key. The secret wipes itself.
struct RecoveryKeyMaterial {
    crypto::ByteArray<33> public_key_bytes{};
    crypto::SecretArray<32> secret;
};

// Draws 32 bytes at most 8 times until they are a canonical non-zero scalar
// ("ve-capsule keygen failed to sample a canonical scalar" after 8 misses),
// then checks that the secret bytes read back and derive the same public key.
// Whether a draw was refused is public: a refused draw is discarded.
ReconfigureResult<RecoveryKeyMaterial> generate_recovery_key(crypto::RandomSource& rng);

// The id of the pinned v1 capsule parameter profile: the parameter hash every
// recovery descriptor carries.
const crypto::ByteArray<32>& pinned_params_id() noexcept;

// In order: the parameter hash must be the pinned id (context "params_hash"),
// the key 33 bytes, and a valid non-identity capsule public key (context
// "public_key_bytes").
ReconfigureResult<void> check_recovery_public_key(const crypto::ByteArray<32>& params_hash,
                                                  crypto::ByteView public_key_bytes);

// check_recovery_public_key, then the secret must be a canonical non-zero
// scalar whose public key is exactly the given one (security violations of
// kind authentication otherwise).
ReconfigureResult<void> check_recovery_key(const crypto::ByteArray<32>& params_hash,
                                           crypto::ByteView public_key_bytes,
                                           crypto::ByteView secret_bytes);

// What a member says about its own recovery key.
struct RecoveryDescriptor {
    // The capsule recovery public key, 33 bytes in practice.
    crypto::Bytes public_key_bytes;
    // The key that signs the capability: the member's own auth key.
    crypto::Bytes provenance_key_id;
    std::uint64_t epoch = 0;
    crypto::ByteArray<32> params_hash{};
    crypto::ByteArray<32> activation_state_digest{};
    Key33 auth_key{};

    // The bytes the provenance key signs (the capability's provenance
    // message for the member's logical identity).
    ReconfigureResult<crypto::Bytes> provenance_signing_message() const;
    // The encoded recovery public data with the given DER signature. The
    // signature must verify and the data pass the child roster's participant
    // rules, so a device never publishes data its peers refuse.
    ReconfigureResult<crypto::Bytes> public_data(crypto::ByteView provenance_signature) const;
};

// Decodes another member's recovery public data (canonical, at most 65536
// bytes), checks its provenance for that member's auth key, its parameters
// and key, and the participant rules; returns its capability.
ReconfigureResult<RecoveryCapability> validate_recovery_public_data(
    const Key33& auth_key, crypto::ByteView recovery_public_data);

// Whether a preserved rank-0 participant with this auth key could carry the
// data as its ve-capsule recovery key; the participant is not kept.
ReconfigureResult<void> participant_check(const Key33& auth_key,
                                          crypto::ByteView recovery_public_data);

}  // namespace pelu_admission::recovery
