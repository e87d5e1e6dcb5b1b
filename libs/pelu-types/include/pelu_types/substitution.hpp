// A substitution passes one member's slot to a new auth key. The artifact
// carries the retired and the new auth key and a BIP-340 signature by the
// retired slot's key share, which proves the substitution was made by whoever
// held that share; the edge context adds the ceremony id and is carried in a
// substitution successor certificate.
#pragma once

#include <expected>
#include <string_view>

#include "crypto/bytes.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/error.hpp"

namespace pelu_types::substitution {

inline constexpr std::string_view kTransitionPayloadTag = "pelu/substitution-transition-payload/v1";
inline constexpr std::string_view kEdgePossessionTag = "pelu/substitution-edge-possession/v1";

// The key must decode as a compressed P-256 point; the error names `context`.
std::expected<void, error::CryptoError> validate_p256_auth_key(std::string_view context,
                                                               const crypto::ByteArray<33>& key);

struct SubstitutionEdgeContextWire;

class SubstitutionArtifact {
  public:
    // Both keys valid and different. The signature is checked only by
    // verify_possession_signature, against the edge digest.
    static std::expected<SubstitutionArtifact, error::CryptoError> create(
        const crypto::ByteArray<33>& retired_auth_key, const crypto::ByteArray<33>& new_auth_key,
        const crypto::ByteArray<64>& possession_signature);

    std::expected<void, error::CryptoError> validate() const;

    const crypto::ByteArray<33>& retired_auth_key() const noexcept { return retired_auth_key_; }
    const crypto::ByteArray<33>& new_auth_key() const noexcept { return new_auth_key_; }
    const crypto::ByteArray<64>& possession_signature() const noexcept {
        return possession_signature_;
    }

    bool operator==(const SubstitutionArtifact&) const = default;

    // A map of "retired_auth_key", "new_auth_key" and "possession_signature"
    // (byte strings of 33, 33 and 64 bytes). The reader rebuilds the artifact
    // through create() and reports its error by its display text.
    static void cbor_write(cbor::Writer& w, const SubstitutionArtifact& a);
    static cbor::ReadResult<SubstitutionArtifact> cbor_read(cbor::Reader& r);
    static constexpr std::string_view cbor_expecting = "struct SubstitutionArtifactWire";

  private:
    friend struct SubstitutionEdgeContextWire;  // its reader fills an artifact in place
    SubstitutionArtifact() = default;
    crypto::ByteArray<33> retired_auth_key_{};
    crypto::ByteArray<33> new_auth_key_{};
    crypto::ByteArray<64> possession_signature_{};
};

class SubstitutionEdgeContext {
  public:
    // Validates the artifact once more; the ceremony id is not checked.
    static std::expected<SubstitutionEdgeContext, error::CryptoError> create(
        const crypto::ByteArray<32>& ceremony_id, SubstitutionArtifact artifact);

    // The typed payload hash of a substitution certificate: the tagged
    // length-prefixed hash of the ceremony id, both keys and the signature.
    crypto::ByteArray<32> transition_payload_hash() const;

    const crypto::ByteArray<32>& ceremony_id() const noexcept { return ceremony_id_; }
    const SubstitutionArtifact& artifact() const noexcept { return artifact_; }

    bool operator==(const SubstitutionEdgeContext&) const = default;

    // A map of "ceremony_id" (32-byte byte string) and "artifact" (the
    // artifact's map): always 244 bytes. The reader reads the artifact with
    // its own reader, then rebuilds the context through create().
    static void cbor_write(cbor::Writer& w, const SubstitutionEdgeContext& c);
    static cbor::ReadResult<SubstitutionEdgeContext> cbor_read(cbor::Reader& r);
    static constexpr std::string_view cbor_expecting = "struct SubstitutionEdgeContextWire";

  private:
    SubstitutionEdgeContext(const crypto::ByteArray<32>& ceremony_id, SubstitutionArtifact artifact)
        : ceremony_id_(ceremony_id), artifact_(std::move(artifact)) {}
    crypto::ByteArray<32> ceremony_id_{};
    SubstitutionArtifact artifact_;
};

// An optional context: null or undefined is absent, anything else a context.
inline constexpr cbor::OptionalCodec<cbor::CustomCodec<SubstitutionEdgeContext>>
    optional_edge_context{};

// The message of the possession signature: it binds the edge (parent, ceremony,
// child) and both keys, and not the signature itself.
crypto::ByteArray<32> substitution_edge_digest(const crypto::ByteArray<32>& parent_state_id,
                                               const crypto::ByteArray<32>& ceremony_id,
                                               const crypto::ByteArray<32>& child_state_id,
                                               const crypto::ByteArray<33>& retired_auth_key,
                                               const crypto::ByteArray<33>& new_auth_key);

// BIP-340 verification of the signature over the 32-byte digest, under the x
// coordinate of the retired slot's verifying share (its parity is not used).
std::expected<void, error::CryptoError> verify_possession_signature(
    const crypto::ByteArray<33>& verifying_share, const crypto::ByteArray<32>& edge_digest,
    const crypto::ByteArray<64>& signature);

}  // namespace pelu_types::substitution
