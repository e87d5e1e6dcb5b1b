/*
 * Handles the substitution of one P-256 auth key for another: the artifact that names both keys
 * and carries a possession signature, and the edge context that joins it to a ceremony. Decoding
 * goes through plain wire structs into the public create functions, so a decoded object has met
 * the same key checks as a constructed one. One tagged hash commits to the context as a transition
 * payload, another gives the digest that a possession signature covers. Verifying that signature
 * is a separate step, because it needs a verifying share and state ids that the artifact does not
 * hold.
 */
#include "pelu_types/substitution.hpp"

#include "crypto/p256.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/schnorr.hpp"
#include "pelu_types/ve_capsule_transcript.hpp"
#include "validation_errors.hpp"

namespace pelu_types::substitution {

// Stays outside the anonymous namespace below, since the artifact's friend declaration has to be
// able to name it.
struct SubstitutionEdgeContextWire {
    // Declared so that the artifact placeholder is made in this type's own
    // context (it is a friend of the artifact), not by aggregate initialisation.
    SubstitutionEdgeContextWire() = default;
    crypto::ByteArray<32> ceremony_id{};
    SubstitutionArtifact artifact;

    static constexpr auto cbor_record() {
        using W = SubstitutionEdgeContextWire;
        return cbor::record("SubstitutionEdgeContextWire",
                            cbor::field("ceremony_id", &W::ceremony_id, cbor::byte_array_32),
                            cbor::field("artifact", &W::artifact));
    }
};

namespace {

// The reading forms, between the map reader and the constructors.
struct SubstitutionArtifactWire {
    // Field order matters: cbor_write fills this struct by position, and both keys have the same
    // type, so swapping them would compile and exchange the two identities.
    crypto::ByteArray<33> retired_auth_key{};
    crypto::ByteArray<33> new_auth_key{};
    crypto::ByteArray<64> possession_signature{};

    static constexpr auto cbor_record() {
        using W = SubstitutionArtifactWire;
        return cbor::record(
            "SubstitutionArtifactWire",
            cbor::field("retired_auth_key", &W::retired_auth_key, cbor::byte_array_33),
            cbor::field("new_auth_key", &W::new_auth_key, cbor::byte_array_33),
            cbor::field("possession_signature", &W::possession_signature, cbor::byte_array_64));
    }
};

error::CryptoError schnorr_error(std::string_view message) {
    return error::CryptoError::primitive("schnorr", std::string(message));
}

}  // namespace

std::expected<void, error::CryptoError> validate_p256_auth_key(std::string_view context,
                                                               const crypto::ByteArray<33>& key) {
    // Parsing serves as the test and the parsed key is dropped. The context string becomes the
    // field named in the error, so callers pass the path of the key they check.
    if (crypto::p256::PublicKey::from_sec1(key)) return {};
    return std::unexpected(
        internal::invalid(context, "auth key is not a valid compressed P-256 point", std::nullopt,
                          "valid compressed P-256 auth key", "invalid SEC1 point"));
}

std::expected<SubstitutionArtifact, error::CryptoError> SubstitutionArtifact::create(
    const crypto::ByteArray<33>& retired_auth_key, const crypto::ByteArray<33>& new_auth_key,
    const crypto::ByteArray<64>& possession_signature) {
    SubstitutionArtifact artifact;
    artifact.retired_auth_key_ = retired_auth_key;
    artifact.new_auth_key_ = new_auth_key;
    artifact.possession_signature_ = possession_signature;
    // Looks at the two keys; the signature is carried as given and is checked by
    // verify_possession_signature.
    if (auto ok = artifact.validate(); !ok) return std::unexpected(std::move(ok.error()));
    return artifact;
}

std::expected<void, error::CryptoError> SubstitutionArtifact::validate() const {
    if (auto ok =
            validate_p256_auth_key("substitution_artifact.retired_auth_key", retired_auth_key_);
        !ok)
        return ok;
    if (auto ok = validate_p256_auth_key("substitution_artifact.new_auth_key", new_auth_key_); !ok)
        return ok;
    // Comparing bytes is enough, because both keys have just parsed as compressed points and a
    // point has one compressed form.
    if (retired_auth_key_ == new_auth_key_) {
        return std::unexpected(internal::invalid(
            "substitution_artifact.new_auth_key", "retired and new auth keys must differ",
            std::nullopt, "distinct retired/new identities", "identical auth keys"));
    }
    return {};
}

std::expected<SubstitutionEdgeContext, error::CryptoError> SubstitutionEdgeContext::create(
    const crypto::ByteArray<32>& ceremony_id, SubstitutionArtifact artifact) {
    // An artifact can exist in a default state that has not passed validate, so the check is
    // repeated before it enters a context.
    if (auto ok = artifact.validate(); !ok) return std::unexpected(std::move(ok.error()));
    return SubstitutionEdgeContext(ceremony_id, std::move(artifact));
}

crypto::ByteArray<32> SubstitutionEdgeContext::transition_payload_hash() const {
    // The length prefixes keep field boundaries in the hash: without them, "ab" then "c" would
    // hash like "a" then "bc". The signature is included, so a different signature gives a
    // different payload hash.
    return ve_capsule_transcript::tagged_len_prefixed_hash(
        kTransitionPayloadTag, {ceremony_id_, artifact_.retired_auth_key(),
                                artifact_.new_auth_key(), artifact_.possession_signature()});
}

// Leaves the signature out, since this digest is what gets signed. The three ids share one type,
// so passing them in the wrong order compiles but gives another digest.
crypto::ByteArray<32> substitution_edge_digest(const crypto::ByteArray<32>& parent_state_id,
                                               const crypto::ByteArray<32>& ceremony_id,
                                               const crypto::ByteArray<32>& child_state_id,
                                               const crypto::ByteArray<33>& retired_auth_key,
                                               const crypto::ByteArray<33>& new_auth_key) {
    return ve_capsule_transcript::tagged_len_prefixed_hash(
        kEdgePossessionTag,
        {parent_state_id, ceremony_id, child_state_id, retired_auth_key, new_auth_key});
}

std::expected<void, error::CryptoError> verify_possession_signature(
    const crypto::ByteArray<33>& verifying_share, const crypto::ByteArray<32>& edge_digest,
    const crypto::ByteArray<64>& signature) {
    const std::uint8_t prefix = verifying_share[0];
    // Checked by hand because the x-only conversion below drops this byte, and a wrong prefix
    // would go unnoticed. A share starting with 0x04 is reported as "prefix 04": the high nibble
    // gives 0, the low nibble 4.
    if (prefix != 0x02 && prefix != 0x03) {
        constexpr char digits[] = "0123456789abcdef";
        std::string got = "prefix ";
        got.push_back(digits[prefix >> 4]);
        got.push_back(digits[prefix & 0x0f]);
        return std::unexpected(internal::invalid(
            "verifying_share", "verifying share is not a compressed point encoding", std::nullopt,
            "SEC1 prefix 02 or 03", std::move(got)));
    }
    // BIP-340 keys are x-only: the share's parity does not matter.
    crypto::ByteArray<32> xonly{};
    std::copy(verifying_share.begin() + 1, verifying_share.end(), xonly.begin());
    // Roughly half of the 32-byte values are not the x coordinate of a curve point; those are
    // reported as a bad key and not as a failed proof.
    if (!crypto::secp256k1::Point::lift_x(xonly)) {
        return std::unexpected(schnorr_error("verifying share is not a valid x-only key"));
    }
    // A signature parses when r is a field element and s a scalar; anything
    // else is malformed rather than merely wrong.
    crypto::ByteArray<32> r{};
    crypto::ByteArray<32> s{};
    // BIP-340 layout: bytes 0 to 31 are r, bytes 32 to 63 are s.
    std::copy(signature.begin(), signature.begin() + 32, r.begin());
    std::copy(signature.begin() + 32, signature.end(), s.begin());
    if (!crypto::secp256k1::FieldElement::from_bytes(r) ||
        !crypto::secp256k1::Scalar::from_bytes(s)) {
        return std::unexpected(schnorr_error("malformed share-possession signature"));
    }
    if (!crypto::secp256k1::bip340::verify(xonly, edge_digest, signature)) {
        return std::unexpected(schnorr_error("share-possession proof does not verify"));
    }
    return {};
}

void SubstitutionArtifact::cbor_write(cbor::Writer& w, const SubstitutionArtifact& a) {
    cbor::write(
        w, SubstitutionArtifactWire{a.retired_auth_key_, a.new_auth_key_, a.possession_signature_});
}

cbor::ReadResult<SubstitutionArtifact> SubstitutionArtifact::cbor_read(cbor::Reader& r) {
    auto wire = cbor::read<SubstitutionArtifactWire>(r);
    if (!wire) return std::unexpected(std::move(wire.error()));
    // Going through create means that a map with equal or invalid keys fails to decode, with the
    // validation error turned into a read error.
    auto artifact = create(wire->retired_auth_key, wire->new_auth_key, wire->possession_signature);
    if (!artifact) return std::unexpected(cbor::ReadError::from(artifact.error()));
    return std::move(*artifact);
}

void SubstitutionEdgeContext::cbor_write(cbor::Writer& w, const SubstitutionEdgeContext& c) {
    // Default-constructed and then assigned, because the declared constructor means the struct is
    // not an aggregate.
    SubstitutionEdgeContextWire wire;
    wire.ceremony_id = c.ceremony_id_;
    wire.artifact = c.artifact_;
    cbor::write(w, wire);
}

cbor::ReadResult<SubstitutionEdgeContext> SubstitutionEdgeContext::cbor_read(cbor::Reader& r) {
    auto wire = cbor::read<SubstitutionEdgeContextWire>(r);
    if (!wire) return std::unexpected(std::move(wire.error()));
    auto context = create(wire->ceremony_id, std::move(wire->artifact));
    if (!context) return std::unexpected(cbor::ReadError::from(context.error()));
    return std::move(*context);
}

}  // namespace pelu_types::substitution
