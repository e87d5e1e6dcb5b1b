/*
 * Builds and checks the records of a founding key generation: participants form a transcript, the
 * transcript and its certificates form a proof, and a genesis binding ties the group key to its
 * live set and full roster. Factories sort their lists, refuse duplicates and only then construct
 * the object. Readers decode a wire struct, call the factory, and where it may have sorted
 * something compare the result with the input to refuse other orders. The chain code, the signing
 * digest and the transcript hash all start from the byte string of eq_input, so any change there
 * alters all three.
 */
#include "pelu_types/types/founding.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "crypto/secp256k1/point.hpp"
#include "crypto/sha256.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "pelu_types/types/domain_hash.hpp"
#include "pelu_types/types/field_checks.hpp"
#include "validation_errors.hpp"

namespace pelu_types::types::certified_state {

namespace {

using crypto::ByteArray;
using crypto::Bytes;
using error::CryptoError;
using internal::refuse;

// Ascending by key. std::sort does not keep the order of equal keys, which does no harm here
// because each caller refuses duplicates right after sorting.
template <class T, class Key>
void sort_by_key(std::vector<T>& items, Key key) {
    std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

// Copies out the keys in list order, so a list that was sorted by key gives a sorted key list,
// ready for the uniqueness and subset checks.
template <class T, class Key>
std::vector<ByteArray<33>> keys_of(const std::vector<T>& items, Key key) {
    std::vector<ByteArray<33>> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(key(item));
    return out;
}

// Both lists ascending: one walk decides whether every key of `needles` is in `haystack`.
bool sorted_subset(const std::vector<ByteArray<33>>& needles,
                   const std::vector<ByteArray<33>>& haystack) {
    // std::includes needs both ranges sorted, and gives no meaningful answer otherwise. Callers
    // sort and check both lists first. It also counts repeats, so the uniqueness checks before it
    // matter too.
    return std::includes(haystack.begin(), haystack.end(), needles.begin(), needles.end());
}

}  // namespace

// ---- transcript participant ----------------------------------------------------

error::Result<FoundingDkgTranscriptParticipantV1> FoundingDkgTranscriptParticipantV1::create(
    ByteArray<33> auth_key, ByteArray<33> host_public_key, Bytes round1_package,
    std::uint8_t rank) {
    if (auto ok = validate_auth_key("auth_key", auth_key); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = validate_auth_key("host_public_key", host_public_key); !ok)
        return std::unexpected(std::move(ok.error()));
    // The upper limit also serves eq_input, which writes this length as a 32-bit number.
    if (auto ok = validate_nonempty_bounded_bytes("round1_package", round1_package.size(),
                                                  kMaxRound1PackageSize,
                                                  "1..=65536 public FROST round-1 bytes");
        !ok)
        return std::unexpected(std::move(ok.error()));
    // The rank is stored unchecked because its limit is the threshold, which only the transcript
    // knows; FoundingDkgTranscriptV1::create checks it.
    return FoundingDkgTranscriptParticipantV1(FoundingDkgTranscriptParticipantV1Wire{
        auth_key, host_public_key, std::move(round1_package), rank});
}

void FoundingDkgTranscriptParticipantV1::cbor_write(cbor::Writer& w,
                                                    const FoundingDkgTranscriptParticipantV1& p) {
    // The object keeps its data in the wire struct itself, so encoding it is a direct write and
    // the field list exists in one place.
    cbor::write(w, p.f_);
}

cbor::ReadResult<FoundingDkgTranscriptParticipantV1> FoundingDkgTranscriptParticipantV1::cbor_read(
    cbor::Reader& r) {
    auto wire = cbor::read<FoundingDkgTranscriptParticipantV1Wire>(r);
    if (!wire) return std::unexpected(std::move(wire.error()));
    // No comparison with the input is needed afterwards, since create() changes none of the values
    // it accepts.
    auto p =
        create(wire->auth_key, wire->host_public_key, std::move(wire->round1_package), wire->rank);
    if (!p) return std::unexpected(cbor::ReadError::from(p.error()));
    return std::move(*p);
}

// ---- transcript ----------------------------------------------------------------

error::Result<FoundingDkgTranscriptV1> FoundingDkgTranscriptV1::create(
    std::uint16_t threshold, std::vector<FoundingDkgTranscriptParticipantV1> participants) {
    // With a threshold of 1 a single participant could act for the group, so 2 is the smallest
    // value accepted.
    if (threshold < 2)
        return refuse("threshold", "founding DKG threshold must be >= 2", ">= 2",
                      std::to_string(threshold));
    // Bounds the list size and gives it back as a checked count. This runs before the sort, so an
    // oversized list is refused without further work.
    auto count = checked_group_count("participants", participants.size());
    if (!count) return std::unexpected(std::move(count.error()));
    // Threshold 3 with 2 participants fails here, since the group could never gather enough
    // members. Threshold equal to the count is allowed.
    if (*count < threshold)
        return refuse("threshold", "founding DKG threshold exceeds participant count",
                      "<= " + std::to_string(*count), std::to_string(threshold));
    // Fixes one participant order for the whole transcript. eq_input, the encoding and the
    // coverage check in the proof all build on it.
    sort_by_key(participants,
                [](const FoundingDkgTranscriptParticipantV1& p) { return p.auth_key(); });
    const auto keys = keys_of(participants, [](const auto& p) { return p.auth_key(); });
    if (auto ok = validate_sorted_unique_auth_keys("participants", keys); !ok)
        return std::unexpected(std::move(ok.error()));
    // Ranks count from 0, so with threshold 2 only ranks 0 and 1 pass.
    for (const auto& p : participants)
        if (p.rank() >= threshold)
            return refuse("participants",
                          "founding DKG participant rank must be below the threshold",
                          "rank < " + std::to_string(threshold), std::to_string(p.rank()));
    return FoundingDkgTranscriptV1(FoundingDkgTranscriptV1Wire{threshold, std::move(participants)});
}

// Ascending and free of duplicates, because create() sorted and checked the list.
// FoundingDkgProofV1::create uses it as a sorted set without sorting again.
std::vector<ByteArray<33>> FoundingDkgTranscriptV1::participant_auth_keys() const {
    return keys_of(f_.participants, [](const auto& p) { return p.auth_key(); });
}

// Lays out the transcript as fixed bytes: threshold, count, then for each participant both keys,
// the package length and the package, then the ranks if any is not zero. The length prefix keeps
// the border between a package and the next key clear. It does not go through CBOR, so changes to
// the wire structs' encoding leave it alone.
Bytes FoundingDkgTranscriptV1::eq_input() const {
    const auto& ps = f_.participants;
    // The 4 covers the two 16-bit numbers at the front. Three participants with packages of 100
    // bytes need 4 + 3 * (33 + 33 + 4 + 100) = 514 bytes.
    std::size_t size = 4;
    bool ranked = false;
    for (const auto& p : ps) {
        size += 33 + 33 + 4 + p.round1_package().size();
        ranked = ranked || p.rank() != 0;
    }
    // Five bytes for the word "ranks" and one for each participant. The example of 514 bytes grows
    // to 522 when a rank is not zero.
    if (ranked) size += 5 + ps.size();

    Bytes out;
    out.reserve(size);
    // Big-endian regardless of the machine, so each participant computes the same bytes. Threshold
    // 2 is written as 00 02.
    crypto::append_u16_be(out, f_.threshold);
    // At most 10 participants, so the count always fits.
    crypto::append_u16_be(out, static_cast<std::uint16_t>(ps.size()));
    for (const auto& p : ps) {
        crypto::append(out, p.auth_key());
        crypto::append(out, p.host_public_key());
        // At most 65536 bytes, so the length always fits.
        crypto::append_u32_be(out, static_cast<std::uint32_t>(p.round1_package().size()));
        crypto::append(out, p.round1_package());
    }
    // A flat group has no rank section at all (not a section of zeros): the
    // key generation signs exactly this form.
    if (ranked) {
        // Rank bytes follow the participant order above, with zeros included once the section
        // exists: ranks 0, 1, 1 append "ranks" and then 00 01 01.
        crypto::append(out, crypto::view("ranks"));
        for (const auto& p : ps) out.push_back(p.rank());
    }
    return out;
}

ByteArray<32> FoundingDkgTranscriptV1::chain_code() const {
    // A tagged hash mixes the tag into the result, so the chain code and the signing digest below
    // differ although both hash the same bytes. The tags must stay distinct for that reason.
    return bip340_tagged_hash(kChainCodeTag, eq_input());
}

ByteArray<32> FoundingDkgTranscriptV1::certeq_signing_digest() const {
    return bip340_tagged_hash(kCerteqTag, eq_input());
}

ByteArray<32> FoundingDkgTranscriptV1::certeq_transcript_hash() const {
    // Plain SHA-256 without a tag, so this value is not interchangeable with the tagged signing
    // digest.
    return crypto::sha256(eq_input());
}

void FoundingDkgTranscriptV1::cbor_write(cbor::Writer& w, const FoundingDkgTranscriptV1& t) {
    cbor::write(w, t.f_);
}

cbor::ReadResult<FoundingDkgTranscriptV1> FoundingDkgTranscriptV1::cbor_read(cbor::Reader& r) {
    auto wire = cbor::read<FoundingDkgTranscriptV1Wire>(r);
    if (!wire) return std::unexpected(std::move(wire.error()));
    // Passes a copy of the participants, not a move, because the list as read is still needed for
    // the order comparison below.
    auto t = create(wire->threshold, wire->participants);
    if (!t) return std::unexpected(cbor::ReadError::from(t.error()));
    // The constructor would sort a list given out of order; the reader
    // accepts only the one order the writer produces.
    if (t->f_.participants != wire->participants)
        return cbor::read_fail("founding DKG transcript participants are not canonically ordered");
    return std::move(*t);
}

// ---- CertEq certificate --------------------------------------------------------

error::Result<FoundingCerteqCertificateV1> FoundingCerteqCertificateV1::create(
    ByteArray<33> participant_auth_key, Bytes signature) {
    if (auto ok = validate_auth_key("participant_auth_key", participant_auth_key); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok =
            validate_nonempty_bounded_bytes("signature", signature.size(), kMaxCerteqSignatureSize,
                                            "canonical low-S DER P-256 signature");
        !ok)
        return std::unexpected(std::move(ok.error()));
    // The parse result serves only as a yes or no. This looks at the form of the signature; no
    // digest is at hand here to verify it against. One accepted form per signature matters because
    // the bytes go into the proof's hash.
    if (!p256_ecdsa::parse_canonical_p256_der(signature))
        return refuse("signature", "CertEq signature is not canonical low-S DER",
                      "canonical low-S DER P-256 signature",
                      "malformed, non-canonical, or high-S DER");
    return FoundingCerteqCertificateV1(
        FoundingCerteqCertificateV1Wire{participant_auth_key, std::move(signature)});
}

void FoundingCerteqCertificateV1::cbor_write(cbor::Writer& w,
                                             const FoundingCerteqCertificateV1& c) {
    cbor::write(w, c.f_);
}

cbor::ReadResult<FoundingCerteqCertificateV1> FoundingCerteqCertificateV1::cbor_read(
    cbor::Reader& r) {
    auto wire = cbor::read<FoundingCerteqCertificateV1Wire>(r);
    if (!wire) return std::unexpected(std::move(wire.error()));
    auto c = create(wire->participant_auth_key, std::move(wire->signature));
    if (!c) return std::unexpected(cbor::ReadError::from(c.error()));
    return std::move(*c);
}

// ---- DKG proof -------------------------------------------------------------------

error::Result<FoundingDkgProofV1> FoundingDkgProofV1::create(
    FoundingDkgTranscriptV1 transcript,
    std::vector<FoundingCerteqCertificateV1> certeq_certificates,
    std::vector<ByteArray<33>> contributor_set) {
    // Sorted by the same key as the transcript's participants, which is what makes the direct
    // comparison of the two key lists below valid.
    sort_by_key(certeq_certificates,
                [](const FoundingCerteqCertificateV1& c) { return c.participant_auth_key(); });
    const auto cert_keys =
        keys_of(certeq_certificates, [](const auto& c) { return c.participant_auth_key(); });
    // Without this check a repeated certificate would show up only as a coverage mismatch; here it
    // gets an error of its own.
    if (auto ok = validate_sorted_unique_auth_keys("certeq_certificates", cert_keys); !ok)
        return std::unexpected(std::move(ok.error()));
    const auto participant_keys = transcript.participant_auth_keys();
    // Both sorted: position-by-position equality is set equality.
    if (cert_keys != participant_keys)
        return refuse("certeq_certificates",
                      "CertEq certificates must cover exactly the DKG participant set",
                      "one certificate per DKG participant", "certificate coverage mismatch");
    // This list holds bare keys, so it can be sorted directly. The uniqueness check has to come
    // before the count, or one member listed twice could make up the number.
    std::sort(contributor_set.begin(), contributor_set.end());
    if (auto ok = validate_sorted_unique_auth_keys("contributor_set", contributor_set); !ok)
        return std::unexpected(std::move(ok.error()));
    // Exactly the threshold, not at least: with threshold 2 and 3 participants, the set must name
    // 2 of them, and naming all 3 is refused.
    if (contributor_set.size() != transcript.threshold())
        return refuse(
            "contributor_set", "founding contributor set must contain exactly threshold members",
            std::to_string(transcript.threshold()), std::to_string(contributor_set.size()));
    // Both lists are sorted and unique by now, as sorted_subset requires.
    if (!sorted_subset(contributor_set, participant_keys))
        return refuse("contributor_set", "founding contributors must be DKG participants",
                      "contributor_set subset of DKG participants", "non-participant contributor");
    // The transcript is moved only here, after its threshold was last read. The participant keys
    // compared above are a separate copy.
    return FoundingDkgProofV1(FoundingDkgProofV1Wire(
        std::move(transcript), std::move(certeq_certificates), std::move(contributor_set)));
}

// Covers the whole proof, including the signature bytes. The same transcript with a different
// valid signature therefore has a different hash, while the order in which certificates were
// passed to create() has no effect.
error::Result<ByteArray<32>> FoundingDkgProofV1::transition_payload_hash() const {
    auto body = cbor::cbor_to_vec(*this);
    if (!body) return std::unexpected(std::move(body.error()));
    return domain_hash(kFoundingDkgProofLabel, *body);
}

void FoundingDkgProofV1::cbor_write(cbor::Writer& w, const FoundingDkgProofV1& p) {
    cbor::write(w, p.f_);
}

cbor::ReadResult<FoundingDkgProofV1> FoundingDkgProofV1::cbor_read(cbor::Reader& r) {
    auto wire = cbor::read<FoundingDkgProofV1Wire>(r);
    if (!wire) return std::unexpected(std::move(wire.error()));
    // Copies go in because the lists as read are compared afterwards.
    auto p = create(wire->transcript, wire->certeq_certificates, wire->contributor_set);
    if (!p) return std::unexpected(cbor::ReadError::from(p.error()));
    // Only the two lists that create() sorts are compared. It takes the transcript over unchanged,
    // and the transcript's own reader has already checked its participant order.
    if (p->f_.certeq_certificates != wire->certeq_certificates ||
        p->f_.contributor_set != wire->contributor_set)
        return cbor::read_fail("founding DKG proof sets are not canonically ordered");
    return std::move(*p);
}

// ---- genesis binding -----------------------------------------------------------

error::Result<FoundingRosterEntryV1> FoundingRosterEntryV1::create(ByteArray<33> auth_key,
                                                                   std::uint8_t rank) {
    // Only the key is checked. No threshold is known at this point, so the rank is kept as given.
    if (auto ok = validate_auth_key("auth_key", auth_key); !ok)
        return std::unexpected(std::move(ok.error()));
    return FoundingRosterEntryV1(auth_key, rank);
}

error::Result<FoundingGenesisBindingV1> FoundingGenesisBindingV1::create(
    std::uint16_t threshold, ByteArray<32> group_public_key, ByteArray<32> chain_code,
    ByteArray<32> certeq_transcript_hash, std::vector<ByteArray<33>> founding_live_set,
    std::vector<FoundingRosterEntryV1> ranked_full_roster) {
    if (threshold < 2)
        return refuse("threshold", "founding threshold must be >= 2", ">= 2",
                      std::to_string(threshold));
    // The group key is a bare 32-byte x-coordinate, while the point parser wants 33 bytes. The
    // prefix 0x02 stands for the even y, as BIP 340 defines for x-only keys. Each x on the curve
    // has such a point, so the parse fails only when x itself is not valid.
    ByteArray<33> even_y{};
    even_y[0] = 0x02;
    std::copy(group_public_key.begin(), group_public_key.end(), even_y.begin() + 1);
    if (!crypto::secp256k1::Point::from_sec1(even_y))
        return refuse("group_public_key", "group public key is not a valid secp256k1 x-only point",
                      "valid secp256k1 x-only group public key", "invalid x-coordinate");
    // Refuses empty lists before the counts are taken, so the steps below can rely on at least one
    // member in each.
    if (founding_live_set.empty() || ranked_full_roster.empty())
        return refuse("ranked_full_roster", "founding live and full rosters must not be empty",
                      "non-empty live and full rosters", "empty roster");
    auto live_count = checked_group_count("founding_live_set", founding_live_set.size());
    if (!live_count) return std::unexpected(std::move(live_count.error()));
    auto full_count = checked_group_count("ranked_full_roster", ranked_full_roster.size());
    if (!full_count) return std::unexpected(std::move(full_count.error()));
    // Measured against the live set, not the full roster: threshold 3 with 2 live members out of 5
    // is refused, because the members present could not reach it.
    if (*live_count < threshold)
        return refuse("threshold", "founding threshold exceeds live party count",
                      "<= " + std::to_string(*live_count), std::to_string(threshold));
    // Sorted so that the hash of the binding does not depend on the order in which the caller
    // listed the members.
    std::sort(founding_live_set.begin(), founding_live_set.end());
    if (auto ok = validate_sorted_unique_auth_keys("founding_live_set", founding_live_set); !ok)
        return std::unexpected(std::move(ok.error()));
    sort_by_key(ranked_full_roster, [](const FoundingRosterEntryV1& e) { return e.auth_key(); });
    const auto roster_keys =
        keys_of(ranked_full_roster, [](const auto& e) { return e.auth_key(); });
    if (auto ok = validate_sorted_unique_auth_keys("ranked_full_roster", roster_keys); !ok)
        return std::unexpected(std::move(ok.error()));
    // Needs both lists sorted, so it has to stay after the two sorts. Passing it also means the
    // live count cannot exceed the full count.
    if (!sorted_subset(founding_live_set, roster_keys))
        return refuse("founding_live_set", "founding live set must be a subset of the full roster",
                      "founding_live_set subset of ranked_full_roster",
                      "live key absent from full roster");

    // The counts are stored next to the lists they were taken from, so both must be set together.
    // The chain code and the transcript hash are taken over as given; nothing here compares them
    // with a transcript.
    FoundingGenesisBindingV1 b;
    b.threshold_ = threshold;
    b.live_party_count_ = *live_count;
    b.full_party_count_ = *full_count;
    b.group_public_key_ = group_public_key;
    b.chain_code_ = chain_code;
    b.certeq_transcript_hash_ = certeq_transcript_hash;
    b.founding_live_set_ = std::move(founding_live_set);
    b.ranked_full_roster_ = std::move(ranked_full_roster);
    return b;
}

// Hashes the CBOR form under its own label, which keeps this digest apart from the proof's hash.
error::Result<ByteArray<32>> FoundingGenesisBindingV1::hash() const {
    auto body = cbor::cbor_to_vec(*this);
    if (!body) return std::unexpected(std::move(body.error()));
    return domain_hash(kFoundingGenesisBindingLabel, *body);
}

}  // namespace pelu_types::types::certified_state
