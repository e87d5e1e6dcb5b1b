/*
 * Checks, encodes and verifies a member's recovery capability: a public key for recovery with the
 * signature that vouches for it. create and cbor_read both go through check_fields, so a decoded
 * record obeys the same field rules as a built one. The provenance statement holds the same fields
 * without the signature, and its hand-written CBOR, framed with a prefix and a domain, is what
 * gets signed. verify_provenance_signature rebuilds that message from the stored fields and
 * accepts only the member's own auth key as signer. Reading a capability does not verify its
 * signature; that is a call of its own.
 */
#include "pelu_types/recovery_capability.hpp"

#include <algorithm>

#include "crypto/p256.hpp"
#include "crypto/sha256.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "pelu_types/session.hpp"
#include "pelu_types/types/domain_hash.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "validation_errors.hpp"

namespace pelu_types::recovery_capability {

namespace detail {
// The reader takes a 32-byte value as a byte string or as an array of
// integers, and insists on exactly 32 bytes; the writer uses the byte string.
struct Exact32Codec {
    void write(cbor::Writer& w, const crypto::ByteArray<32>& v) const { w.put_bytes(v); }
    cbor::ReadResult<crypto::ByteArray<32>> read(cbor::Reader& r,
                                                 cbor::as<crypto::ByteArray<32>>) const;
    std::string expecting() const { return "32 bytes"; }
};
}  // namespace detail

// The capability as it is read, before its rules are checked.
struct RecoveryCapabilityWire {
    // These members may hold values that break the capability's rules. Apart from
    // recovery_key_kind, the defaults would themselves be refused by check_fields (epoch 0, zero
    // digests, empty byte strings), so one left unfilled shows up in to_capability.
    crypto::ByteArray<32> participant_id{};
    std::uint64_t epoch = 0;
    RecoveryKeyKind recovery_key_kind = RecoveryKeyKind::VeCapsuleSecp256k1V1;
    crypto::ByteArray<32> params_hash{};
    crypto::Bytes public_key_bytes;
    crypto::Bytes provenance_key_id;
    crypto::Bytes provenance_signature;
    crypto::ByteArray<32> activation_state_digest{};

    static RecoveryCapabilityWire from(const RecoveryCapability& c);
    std::expected<RecoveryCapability, VeError> to_capability() &&;

    static constexpr auto cbor_record() {
        using W = RecoveryCapabilityWire;
        // The quoted names are the keys on the wire, so renaming one breaks the reading of records
        // already written. The 32-byte fields name Exact32Codec explicitly to get its two accepted
        // forms and its strict length.
        return cbor::record(
            "RecoveryCapabilityWire",
            cbor::field("participant_id", &W::participant_id, detail::Exact32Codec{}),
            cbor::field("epoch", &W::epoch),
            cbor::field("recovery_key_kind", &W::recovery_key_kind),
            cbor::field("params_hash", &W::params_hash, detail::Exact32Codec{}),
            cbor::field("public_key_bytes", &W::public_key_bytes),
            cbor::field("provenance_key_id", &W::provenance_key_id),
            cbor::field("provenance_signature", &W::provenance_signature),
            cbor::field("activation_state_digest", &W::activation_state_digest,
                        detail::Exact32Codec{}));
    }
};

namespace {

constexpr std::string_view kAllZeroReason =
    "all-zero digest is not accepted as a certified binding";
constexpr std::string_view kEmptyReason = "must not be empty";

// Accepts 1 to max bytes, both ends included: with a max of 64, length 64 passes and 65 is
// refused.
std::expected<void, VeError> check_length(std::string_view field, std::size_t len,
                                          std::size_t max) {
    if (len == 0) return std::unexpected(VeError::invalid_field(field, kEmptyReason));
    if (len > max) {
        return std::unexpected(VeError::invalid_field(
            field, "exceeds maximum supported size of " + std::to_string(max) + " bytes"));
    }
    return {};
}

// The rules shared by the record and its provenance statement; the statement
// has no signature, so rule 6 is skipped for it.
std::expected<void, VeError> check_fields(const ProvenanceInputs& in,
                                          const crypto::Bytes* provenance_signature) {
    // The first broken rule is the one reported, so the order of checks decides which error a
    // record with several faults gives.
    if (auto ok = validate_digest("participant_id", in.participant_id); !ok) return ok;
    if (in.epoch == 0)
        return std::unexpected(VeError::invalid_field("epoch", "epoch must be >= 1"));
    if (auto ok = validate_digest("params_hash", in.params_hash); !ok) return ok;
    if (auto ok = check_length("public_key_bytes", in.public_key_bytes.size(), kMaxPublicKeyBytes);
        !ok)
        return ok;
    if (auto ok = check_length("provenance_key_id", in.provenance_key_id.size(),
                               kMaxProvenanceKeyIdBytes);
        !ok) {
        return ok;
    }
    // A null pointer means there is no signature to judge, which is the statement's case; it
    // differs from an empty signature, which is refused.
    if (provenance_signature != nullptr) {
        if (auto ok = check_length("provenance_signature", provenance_signature->size(),
                                   kMaxProvenanceSignatureBytes);
            !ok) {
            return ok;
        }
    }
    return validate_digest("activation_state_digest", in.activation_state_digest);
}

// The one place that decides which P-256 key must have made the provenance
// signature: the member's own auth key. Accepting any key the capability
// names would let anyone publish a recovery key for a member (binding the
// member only through participant_id) and have the member's recovery shares
// sealed to a key they do not hold; every device signs its capability with
// its own auth key, so no honest capability is refused.
std::expected<crypto::p256::PublicKey, error::CryptoError> provenance_signer_key(
    const RecoveryCapability& capability, const crypto::ByteArray<33>& member_auth_key,
    const std::string& party) {
    const auto& key_id = capability.provenance_key_id();
    // The length is tested before key_id[0] is read, so an empty key id is refused without
    // indexing into it. The prefix test leaves out the other SEC1 forms, such as uncompressed keys
    // starting with 0x04.
    if (key_id.size() != 33 || (key_id[0] != 0x02 && key_id[0] != 0x03)) {
        return std::unexpected(
            internal::invalid("provenance_key_id",
                              "recovery provenance_key_id must be a 33-byte compressed P-256 key",
                              party, "33-byte compressed SEC1 P-256 public key",
                              std::to_string(key_id.size()) + "-byte provenance key"));
    }
    auto key = crypto::p256::PublicKey::from_sec1(key_id);
    if (!key) {
        return std::unexpected(internal::invalid(
            "provenance_key_id", "recovery provenance_key_id is not a valid compressed P-256 key",
            party, "valid compressed SEC1 P-256 public key", "invalid provenance key"));
    }
    // Bytes are compared, not points. The length test above makes both sides 33 bytes, which
    // std::equal needs since it is given no end for the second range.
    if (!std::equal(key_id.begin(), key_id.end(), member_auth_key.begin())) {
        return std::unexpected(internal::invalid(
            "provenance_key_id", "recovery provenance_key_id is not the member's auth key", party,
            "the member's auth key", "another P-256 key"));
    }
    return std::move(*key);
}

}  // namespace

std::string VeError::to_string() const {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            // The branches follow the alternatives of kind_; one added later would fall into the
            // last branch and compile only if it had operation and detail.
            if constexpr (std::is_same_v<K, InvalidField>) {
                return "invalid " + k.field + ": " + k.reason;
            } else if constexpr (std::is_same_v<K, Serialization>) {
                return "serialization failed: " + k.message;
            } else {
                return "verification failed (" + k.operation + "): " + k.detail;
            }
        },
        kind_);
}

std::string_view wire_name(RecoveryKeyKind kind) noexcept {
    return cbor::enum_wire_name(kind);
}

std::string_view debug_string(RecoveryKeyKind kind) noexcept {
    switch (kind) {
        case RecoveryKeyKind::VeCapsuleSecp256k1V1:
            return "VeCapsuleSecp256k1V1";
        case RecoveryKeyKind::Mock:
            return "Mock";
    }
    // Reached only for a value outside the enumerators, for instance from a cast integer. The
    // switch has no default, so compilers can warn when a new enumerator lacks a case.
    return "";
}

std::expected<void, VeError> validate_digest(std::string_view field,
                                             const crypto::ByteArray<32>& digest) {
    // A digest with a single non-zero byte passes; this catches a value that was left unfilled,
    // not a wrong one.
    if (std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; })) {
        return std::unexpected(VeError::invalid_field(field, kAllZeroReason));
    }
    return {};
}

// Length and prefix are tested before decoding and each test has its own message, so a 65-byte
// uncompressed point is reported by its length and never reaches the curve decoder.
std::expected<crypto::secp256k1::Point, VeError> decode_secp256k1_compressed_point(
    std::string_view field, crypto::ByteView bytes) {
    if (bytes.size() != 33) {
        return std::unexpected(
            VeError::invalid_field(field, "must be a 33-byte compressed SEC1 secp256k1 point"));
    }
    if (bytes[0] != 0x02 && bytes[0] != 0x03) {
        return std::unexpected(
            VeError::invalid_field(field, "compressed SEC1 point must start with 0x02 or 0x03"));
    }
    auto point = crypto::secp256k1::Point::from_sec1(bytes);
    if (!point) {
        return std::unexpected(VeError::invalid_field(
            field, "SEC1 bytes do not decode to a valid secp256k1 curve point"));
    }
    // A compressed encoding never names the identity; kept so that no decoder
    // change can let it through.
    if (point->is_identity())
        return std::unexpected(VeError::invalid_field(field, "identity point is not accepted"));
    return *point;
}

std::expected<RecoveryCapability, VeError> RecoveryCapability::create(
    const crypto::ByteArray<32>& participant_id, std::uint64_t epoch,
    RecoveryKeyKind recovery_key_kind, const crypto::ByteArray<32>& params_hash,
    crypto::Bytes public_key_bytes, crypto::Bytes provenance_key_id,
    crypto::Bytes provenance_signature, const crypto::ByteArray<32>& activation_state_digest) {
    RecoveryCapability c;
    c.participant_id_ = participant_id;
    c.epoch_ = epoch;
    c.recovery_key_kind_ = recovery_key_kind;
    c.params_hash_ = params_hash;
    c.public_key_bytes_ = std::move(public_key_bytes);
    c.provenance_key_id_ = std::move(provenance_key_id);
    c.provenance_signature_ = std::move(provenance_signature);
    c.activation_state_digest_ = activation_state_digest;
    if (auto ok = c.validate(); !ok) return std::unexpected(std::move(ok.error()));
    return c;
}

std::expected<void, VeError> RecoveryCapability::validate() const {
    // The signature travels beside the inputs because it cannot be part of what it signs, and
    // ProvenanceInputs holds only the signed fields.
    return check_fields(provenance_inputs(), &provenance_signature_);
}

ProvenanceInputs RecoveryCapability::provenance_inputs() const {
    return ProvenanceInputs{participant_id_,         epoch_,
                            recovery_key_kind_,      params_hash_,
                            public_key_bytes_,       provenance_key_id_,
                            activation_state_digest_};
}

std::expected<RecoveryCapabilityProvenanceStatement, VeError>
recovery_capability_provenance_statement(const ProvenanceInputs& inputs) {
    // Inputs are checked before a message can be built from them, so there is nothing to sign for
    // a record that create would refuse on those fields.
    if (auto ok = check_fields(inputs, nullptr); !ok) return std::unexpected(std::move(ok.error()));
    return RecoveryCapabilityProvenanceStatement{1, inputs};
}

std::expected<crypto::Bytes, VeError> recovery_capability_provenance_signing_message(
    const ProvenanceInputs& inputs) {
    auto statement = recovery_capability_provenance_statement(inputs);
    if (!statement) return std::unexpected(std::move(statement.error()));
    const crypto::Bytes body = statement->canonical_cbor();
    // 8-byte lengths here, unlike the 2- and 4-byte lengths of the transition
    // and admission messages under the same prefix.
    crypto::Bytes out;
    // The layout is prefix, domain length, domain, body length, body. Lengths are big-endian, so a
    // 300-byte body is announced as 00 00 00 00 00 00 01 2C. The reservation only saves
    // reallocations; another figure there would not change the bytes.
    out.reserve(77 + body.size());
    crypto::append(out, crypto::view(types::certified_state::kP256CanonicalMessagePrefix));
    crypto::append_u64_be(out, kProvenanceDomain.size());
    crypto::append(out, crypto::view(kProvenanceDomain));
    crypto::append_u64_be(out, body.size());
    crypto::append(out, body);
    return out;
}

std::expected<void, error::CryptoError> RecoveryCapability::verify_provenance_signature(
    const crypto::ByteArray<33>& auth_key) const {
    const std::string party = session::auth_key_hex_prefix(auth_key);

    // Ties the record to the member before any signature work: a capability correctly signed for
    // one identity cannot be presented under another auth key.
    if (participant_id_ != types::certified_state::LogicalIdentityId::derive(auth_key).bytes()) {
        return std::unexpected(internal::invalid(
            "recovery_capability.participant_id",
            "recovery capability participant_id is not bound to the auth key", party,
            "LogicalIdentityId::derive(auth_key)", "mismatched participant_id"));
    }
    // Rebuilt from the stored fields, so a change to one of the signed values gives another
    // message and the signature no longer matches.
    auto message = recovery_capability_provenance_signing_message(provenance_inputs());
    if (!message) {
        return std::unexpected(internal::invalid(
            "provenance_signing_message",
            "recovery capability provenance signing message could not be reconstructed: " +
                message.error().to_string(),
            party, "valid recovery capability provenance inputs", "invalid provenance inputs"));
    }
    auto signer = provenance_signer_key(*this, auth_key, party);
    if (!signer) return std::unexpected(std::move(signer.error()));
    // A high-S or loosely encoded signature is refused before any verification.
    if (!p256_ecdsa::parse_canonical_p256_der(provenance_signature_)) {
        return std::unexpected(internal::invalid(
            "provenance_signature",
            "recovery provenance_signature must be canonical low-S DER-encoded P-256 ECDSA", party,
            "canonical low-S DER signature", "high-S or non-canonical signature"));
    }
    // The one failure here reported as an Authentication violation; the earlier ones describe
    // malformed or mismatched input.
    if (!crypto::p256::verify_der(*signer, *message, provenance_signature_)) {
        return std::unexpected(error::CryptoError::Security{
            error::SecurityViolation::Authentication,
            "recovery provenance signature does not verify", party, std::nullopt});
    }
    return {};
}

crypto::Bytes RecoveryCapabilityProvenanceStatement::canonical_cbor() const {
    // Written by hand: the statement is only ever written, never read, and
    // its key order (version first) is fixed by what signers have signed.
    crypto::WipingVector buf;
    cbor::Writer w(buf);
    // The head promises eight pairs and must be raised with each pair added below, or the map
    // would be malformed. Such a change also alters the signed bytes, so existing signatures would
    // stop verifying.
    w.put_map_head(8);
    w.put_text("version");
    w.put_uint(version);
    w.put_text("participant_id");
    w.put_bytes(inputs.participant_id);
    w.put_text("epoch");
    w.put_uint(inputs.epoch);
    w.put_text("recovery_key_kind");
    w.put_text(wire_name(inputs.recovery_key_kind));
    w.put_text("params_hash");
    w.put_bytes(inputs.params_hash);
    w.put_text("public_key_bytes");
    // The 32-byte values go through put_bytes and the variable-length ones through put_byte_list.
    // That choice is part of the signed bytes, so the calls are not interchangeable.
    w.put_byte_list(inputs.public_key_bytes);
    w.put_text("provenance_key_id");
    w.put_byte_list(inputs.provenance_key_id);
    w.put_text("activation_state_digest");
    w.put_bytes(inputs.activation_state_digest);
    return crypto::Bytes(buf.begin(), buf.end());
}

namespace detail {

cbor::ReadResult<crypto::ByteArray<32>> Exact32Codec::read(cbor::Reader& r,
                                                           cbor::as<crypto::ByteArray<32>>) const {
    crypto::Bytes bytes;
    if (auto ok = r.read_byte_list(bytes, expecting()); !ok)
        return std::unexpected(std::move(ok.error()));
    // This also guards the copy below, which writes as many bytes as were read into a 32-byte
    // array.
    if (bytes.size() != 32) return cbor::read_fail("expected exactly 32 bytes");
    crypto::ByteArray<32> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

}  // namespace detail

RecoveryCapabilityWire RecoveryCapabilityWire::from(const RecoveryCapability& c) {
    // Filled by position. The three variable-length fields share one type, so two of them swapped
    // would still compile and put, say, the key id where the signature belongs.
    return RecoveryCapabilityWire{c.participant_id(),       c.epoch(),
                                  c.recovery_key_kind(),    c.params_hash(),
                                  c.public_key_bytes(),     c.provenance_key_id(),
                                  c.provenance_signature(), c.activation_state_digest()};
}

std::expected<RecoveryCapability, VeError> RecoveryCapabilityWire::to_capability() && {
    return RecoveryCapability::create(participant_id, epoch, recovery_key_kind, params_hash,
                                      std::move(public_key_bytes), std::move(provenance_key_id),
                                      std::move(provenance_signature), activation_state_digest);
}

void RecoveryCapability::cbor_write(cbor::Writer& w, const RecoveryCapability& c) {
    cbor::write(w, RecoveryCapabilityWire::from(c));
}

cbor::ReadResult<RecoveryCapability> RecoveryCapability::cbor_read(cbor::Reader& r) {
    auto wire = cbor::read<RecoveryCapabilityWire>(r);
    if (!wire) return std::unexpected(std::move(wire.error()));
    auto capability = std::move(*wire).to_capability();
    // A broken rule becomes an ordinary read error carrying its text: epoch 0 reads "invalid
    // epoch: epoch must be >= 1".
    if (!capability) return cbor::read_fail(capability.error().to_string());
    return std::move(*capability);
}

}  // namespace pelu_types::recovery_capability
