// The records of a group's founding. A founding state has no parent state; its
// certificate is justified instead by the public record of the key generation
// that made the group key:
//
//   - FoundingDkgTranscriptV1: the threshold and, per participant, its auth
//     key, its key-generation host key, its public round-1 package and its
//     rank. Its eq_input is the very byte string every participant signed in
//     the key generation's CertEq round, so the transcript can be checked
//     against those signatures and yields the group chain code.
//   - FoundingCerteqCertificateV1: one participant's CertEq signature.
//   - FoundingDkgProofV1: transcript, one CertEq certificate per participant
//     and the contributor set; a founding certificate carries it.
//   - FoundingGenesisBindingV1 with its FoundingRosterEntryV1 list: never
//     stored or sent, only hashed; the hash is the founding certificate's
//     parent state id.
//
// What these constructors check is FORM only: valid keys, canonical order,
// sizes, counts. Nothing here verifies a CertEq signature against a host key
// or the digest; a decoded proof is a well-formed claim, not a verified one.
// The verifier of founding certificates checks the signatures, the chain code
// and the genesis binding against the certified child state.
//
// Every list is kept in ascending order of the 33 auth-key bytes, so equal
// contents give equal bytes and equal hashes on every device. The readers
// accept a record only when it was already in that order.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/error.hpp"

namespace pelu_types::types::certified_state {

inline constexpr std::string_view kChainCodeTag = "BIP DKG/chain_code";
inline constexpr std::string_view kCerteqTag = "ChillDKG/certeq";
inline constexpr std::string_view kFoundingDkgProofLabel = "pelu/founding-dkg-proof/v1";
inline constexpr std::string_view kFoundingGenesisBindingLabel = "pelu/founding-genesis-binding/v1";

// Largest public round-1 package a participant may publish.
inline constexpr std::size_t kMaxRound1PackageSize = 65536;
// A DER P-256 signature is at most 72 bytes; the bound leaves room so that an
// over-long one is refused as malformed rather than by size.
inline constexpr std::size_t kMaxCerteqSignatureSize = 80;

class FoundingDkgTranscriptParticipantV1;
class FoundingDkgTranscriptV1;
class FoundingCerteqCertificateV1;
class FoundingDkgProofV1;

// ---- reading forms -------------------------------------------------------------
// The fields of each record as they travel. A record keeps its fields in its
// reading form (so writing copies nothing); only the record's constructor
// makes one that counts.

struct FoundingDkgTranscriptParticipantV1Wire {
    crypto::ByteArray<33> auth_key{};
    crypto::ByteArray<33> host_public_key{};
    crypto::Bytes round1_package;
    std::uint8_t rank = 0;

    bool operator==(const FoundingDkgTranscriptParticipantV1Wire&) const = default;

    static constexpr auto cbor_record() {
        using W = FoundingDkgTranscriptParticipantV1Wire;
        using cbor::field;
        return cbor::record("FoundingDkgTranscriptParticipantV1Wire",
                            field("auth_key", &W::auth_key, cbor::byte_array_33),
                            field("host_public_key", &W::host_public_key, cbor::byte_array_33),
                            field("round1_package", &W::round1_package, cbor::byte_list),
                            field("rank", &W::rank));
    }
};

struct FoundingCerteqCertificateV1Wire {
    crypto::ByteArray<33> participant_auth_key{};
    crypto::Bytes signature;

    bool operator==(const FoundingCerteqCertificateV1Wire&) const = default;

    static constexpr auto cbor_record() {
        using W = FoundingCerteqCertificateV1Wire;
        using cbor::field;
        return cbor::record(
            "FoundingCerteqCertificateV1Wire",
            field("participant_auth_key", &W::participant_auth_key, cbor::byte_array_33),
            field("signature", &W::signature, cbor::byte_list));
    }
};

// ---- transcript participant --------------------------------------------------

class FoundingDkgTranscriptParticipantV1 {
  public:
    // auth_key and host_public_key must be compressed P-256 points;
    // round1_package 1 to 65536 bytes (opaque here). The rank is checked by
    // the transcript, which knows the threshold.
    static error::Result<FoundingDkgTranscriptParticipantV1> create(
        crypto::ByteArray<33> auth_key, crypto::ByteArray<33> host_public_key,
        crypto::Bytes round1_package, std::uint8_t rank);

    const crypto::ByteArray<33>& auth_key() const noexcept { return f_.auth_key; }
    const crypto::ByteArray<33>& host_public_key() const noexcept { return f_.host_public_key; }
    const crypto::Bytes& round1_package() const noexcept { return f_.round1_package; }
    std::uint8_t rank() const noexcept { return f_.rank; }

    bool operator==(const FoundingDkgTranscriptParticipantV1&) const = default;

    static void cbor_write(cbor::Writer& w, const FoundingDkgTranscriptParticipantV1& p);
    static cbor::ReadResult<FoundingDkgTranscriptParticipantV1> cbor_read(cbor::Reader& r);
    static constexpr std::string_view cbor_expecting =
        "struct FoundingDkgTranscriptParticipantV1Wire";

  private:
    explicit FoundingDkgTranscriptParticipantV1(FoundingDkgTranscriptParticipantV1Wire f)
        : f_(std::move(f)) {}
    FoundingDkgTranscriptParticipantV1Wire f_;
};

struct FoundingDkgTranscriptV1Wire {
    std::uint16_t threshold = 0;
    // Each participant is rebuilt as soon as it is read.
    std::vector<FoundingDkgTranscriptParticipantV1> participants;

    bool operator==(const FoundingDkgTranscriptV1Wire&) const = default;

    static constexpr auto cbor_record() {
        using W = FoundingDkgTranscriptV1Wire;
        return cbor::record("FoundingDkgTranscriptV1Wire", cbor::field("threshold", &W::threshold),
                            cbor::field("participants", &W::participants));
    }
};

// ---- transcript --------------------------------------------------------------

class FoundingDkgTranscriptV1 {
  public:
    // 2 <= threshold <= participants <= 10, auth keys unique, every rank
    // below the threshold. The participants may come in any order; the
    // transcript keeps them in auth-key order.
    static error::Result<FoundingDkgTranscriptV1> create(
        std::uint16_t threshold, std::vector<FoundingDkgTranscriptParticipantV1> participants);

    std::uint16_t threshold() const noexcept { return f_.threshold; }
    const std::vector<FoundingDkgTranscriptParticipantV1>& participants() const noexcept {
        return f_.participants;
    }
    // The participants' auth keys, in stored (ascending) order.
    std::vector<crypto::ByteArray<33>> participant_auth_keys() const;

    // The CertEq input the key generation's participants signed:
    // u16be(t) || u16be(n) || per participant: auth key || host key ||
    // u32be(len) || round-1 package; and, only when some rank is non-zero,
    // "ranks" and one rank byte per participant. A flat group has no rank
    // section at all.
    crypto::Bytes eq_input() const;
    // BIP-340 tagged hash "BIP DKG/chain_code" of eq_input.
    crypto::ByteArray<32> chain_code() const;
    // BIP-340 tagged hash "ChillDKG/certeq" of eq_input: what each CertEq
    // signature signs, with the signer's host key.
    crypto::ByteArray<32> certeq_signing_digest() const;
    // Plain SHA-256 of eq_input: what a founding state's context commits to.
    crypto::ByteArray<32> certeq_transcript_hash() const;

    bool operator==(const FoundingDkgTranscriptV1&) const = default;

    // Read only when its participants are already in auth-key order.
    static void cbor_write(cbor::Writer& w, const FoundingDkgTranscriptV1& t);
    static cbor::ReadResult<FoundingDkgTranscriptV1> cbor_read(cbor::Reader& r);
    static constexpr std::string_view cbor_expecting = "struct FoundingDkgTranscriptV1Wire";

  private:
    friend struct FoundingDkgProofV1Wire;
    FoundingDkgTranscriptV1() = default;
    explicit FoundingDkgTranscriptV1(FoundingDkgTranscriptV1Wire f) : f_(std::move(f)) {}
    FoundingDkgTranscriptV1Wire f_;
};

// ---- CertEq certificate ------------------------------------------------------

class FoundingCerteqCertificateV1 {
  public:
    // A valid auth key and a canonical low-S DER signature of at most 80
    // bytes. The signature is NOT verified here.
    static error::Result<FoundingCerteqCertificateV1> create(
        crypto::ByteArray<33> participant_auth_key, crypto::Bytes signature);

    const crypto::ByteArray<33>& participant_auth_key() const noexcept {
        return f_.participant_auth_key;
    }
    const crypto::Bytes& signature() const noexcept { return f_.signature; }

    bool operator==(const FoundingCerteqCertificateV1&) const = default;

    static void cbor_write(cbor::Writer& w, const FoundingCerteqCertificateV1& c);
    static cbor::ReadResult<FoundingCerteqCertificateV1> cbor_read(cbor::Reader& r);
    static constexpr std::string_view cbor_expecting = "struct FoundingCerteqCertificateV1Wire";

  private:
    explicit FoundingCerteqCertificateV1(FoundingCerteqCertificateV1Wire f) : f_(std::move(f)) {}
    FoundingCerteqCertificateV1Wire f_;
};

struct FoundingDkgProofV1Wire {
    // Declared so that the transcript placeholder is made in this type's own
    // context (it is a friend of the transcript), not by aggregate initialisation.
    FoundingDkgProofV1Wire() = default;
    FoundingDkgProofV1Wire(FoundingDkgTranscriptV1 t, std::vector<FoundingCerteqCertificateV1> c,
                           std::vector<crypto::ByteArray<33>> k)
        : transcript(std::move(t)),
          certeq_certificates(std::move(c)),
          contributor_set(std::move(k)) {}

    FoundingDkgTranscriptV1 transcript;
    std::vector<FoundingCerteqCertificateV1> certeq_certificates;
    std::vector<crypto::ByteArray<33>> contributor_set;

    bool operator==(const FoundingDkgProofV1Wire&) const = default;

    static constexpr auto cbor_record() {
        using W = FoundingDkgProofV1Wire;
        using cbor::field;
        return cbor::record("FoundingDkgProofV1Wire", field("transcript", &W::transcript),
                            field("certeq_certificates", &W::certeq_certificates),
                            field("contributor_set", &W::contributor_set, cbor::vec_byte_array_33));
    }
};

// ---- DKG proof ---------------------------------------------------------------

class FoundingDkgProofV1 {
  public:
    // Exactly one certificate per transcript participant and exactly
    // `threshold` contributors, all of them participants. Both lists may come
    // in any order and are kept in auth-key order. The transcript is taken as
    // its constructor made it.
    static error::Result<FoundingDkgProofV1> create(
        FoundingDkgTranscriptV1 transcript,
        std::vector<FoundingCerteqCertificateV1> certeq_certificates,
        std::vector<crypto::ByteArray<33>> contributor_set);

    const FoundingDkgTranscriptV1& transcript() const noexcept { return f_.transcript; }
    const std::vector<FoundingCerteqCertificateV1>& certeq_certificates() const noexcept {
        return f_.certeq_certificates;
    }
    const std::vector<crypto::ByteArray<33>>& contributor_set() const noexcept {
        return f_.contributor_set;
    }

    // SHA-256 of "pelu/founding-dkg-proof/v1" followed by the proof's CBOR:
    // the typed payload hash of a founding certificate.
    error::Result<crypto::ByteArray<32>> transition_payload_hash() const;

    bool operator==(const FoundingDkgProofV1&) const = default;

    // Read only when both lists are already in auth-key order.
    static void cbor_write(cbor::Writer& w, const FoundingDkgProofV1& p);
    static cbor::ReadResult<FoundingDkgProofV1> cbor_read(cbor::Reader& r);
    static constexpr std::string_view cbor_expecting = "struct FoundingDkgProofV1Wire";

  private:
    explicit FoundingDkgProofV1(FoundingDkgProofV1Wire f) : f_(std::move(f)) {}
    FoundingDkgProofV1Wire f_;
};

// A proof that may be absent: null or undefined reads as absent.
inline constexpr cbor::OptionalCodec<cbor::CustomCodec<FoundingDkgProofV1>>
    optional_founding_dkg_proof{};

// ---- genesis binding (hashed only, never read) ---------------------------------

class FoundingRosterEntryV1 {
  public:
    // A valid auth key; the rank is not checked here.
    static error::Result<FoundingRosterEntryV1> create(crypto::ByteArray<33> auth_key,
                                                       std::uint8_t rank);

    const crypto::ByteArray<33>& auth_key() const noexcept { return auth_key_; }
    std::uint8_t rank() const noexcept { return rank_; }

    bool operator==(const FoundingRosterEntryV1&) const = default;

    static constexpr auto cbor_record() {
        using E = FoundingRosterEntryV1;
        return cbor::record("FoundingRosterEntryV1",
                            cbor::field("auth_key", &E::auth_key, cbor::byte_array_33),
                            cbor::field("rank", &E::rank, cbor::UintCodec{}));
    }

  private:
    FoundingRosterEntryV1(const crypto::ByteArray<33>& auth_key, std::uint8_t rank)
        : auth_key_(auth_key), rank_(rank) {}
    crypto::ByteArray<33> auth_key_{};
    std::uint8_t rank_ = 0;
};

class FoundingGenesisBindingV1 {
  public:
    // 2 <= threshold <= live count <= full count <= 10; group_public_key an
    // x coordinate on secp256k1; every live key in the roster. Both lists may
    // come in any order and are kept in auth-key order; the counts are set
    // from the lists.
    static error::Result<FoundingGenesisBindingV1> create(
        std::uint16_t threshold, crypto::ByteArray<32> group_public_key,
        crypto::ByteArray<32> chain_code, crypto::ByteArray<32> certeq_transcript_hash,
        std::vector<crypto::ByteArray<33>> founding_live_set,
        std::vector<FoundingRosterEntryV1> ranked_full_roster);

    std::uint16_t threshold() const noexcept { return threshold_; }
    std::uint16_t live_party_count() const noexcept { return live_party_count_; }
    std::uint16_t full_party_count() const noexcept { return full_party_count_; }
    const crypto::ByteArray<32>& group_public_key() const noexcept { return group_public_key_; }
    const crypto::ByteArray<32>& chain_code() const noexcept { return chain_code_; }
    const crypto::ByteArray<32>& certeq_transcript_hash() const noexcept {
        return certeq_transcript_hash_;
    }
    const std::vector<crypto::ByteArray<33>>& founding_live_set() const noexcept {
        return founding_live_set_;
    }
    const std::vector<FoundingRosterEntryV1>& ranked_full_roster() const noexcept {
        return ranked_full_roster_;
    }

    // SHA-256 of "pelu/founding-genesis-binding/v1" followed by the binding's
    // CBOR: the parent state id of a founding certificate.
    error::Result<crypto::ByteArray<32>> hash() const;

    bool operator==(const FoundingGenesisBindingV1&) const = default;

    static constexpr auto cbor_record() {
        using B = FoundingGenesisBindingV1;
        using cbor::field;
        return cbor::record(
            "FoundingGenesisBindingV1", field("threshold", &B::threshold, cbor::UintCodec{}),
            field("live_party_count", &B::live_party_count, cbor::UintCodec{}),
            field("full_party_count", &B::full_party_count, cbor::UintCodec{}),
            field("group_public_key", &B::group_public_key, cbor::byte_array_32),
            field("chain_code", &B::chain_code, cbor::byte_array_32),
            field("certeq_transcript_hash", &B::certeq_transcript_hash, cbor::byte_array_32),
            field("founding_live_set", &B::founding_live_set, cbor::vec_byte_array_33),
            field("ranked_full_roster", &B::ranked_full_roster));
    }

  private:
    FoundingGenesisBindingV1() = default;
    std::uint16_t threshold_ = 0;
    std::uint16_t live_party_count_ = 0;
    std::uint16_t full_party_count_ = 0;
    crypto::ByteArray<32> group_public_key_{};
    crypto::ByteArray<32> chain_code_{};
    crypto::ByteArray<32> certeq_transcript_hash_{};
    std::vector<crypto::ByteArray<33>> founding_live_set_;
    std::vector<FoundingRosterEntryV1> ranked_full_roster_;
};

}  // namespace pelu_types::types::certified_state
