/*
 * Builds, validates, encodes and decodes the founding setup that a group agrees on, and hashes its
 * encoding with SHA-256. Creation sorts the members by authentication key and then validates the
 * whole, and encoding validates again before writing. Decoding goes through the same creation path
 * and then re-encodes the result, accepting the input only if the bytes are identical. Each
 * accepted setup therefore has exactly one encoding, which is what makes its digest usable for
 * comparison. Member lookup relies on the sorted order.
 */
#include "pelu_admission/transcript.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "crypto/p256.hpp"
#include "wire.hpp"

namespace pelu_admission::transcript {

namespace {

namespace certified_state = pelu_types::types::certified_state;

constexpr std::string_view kDomain = "pelu.keygen.setup.v1";
// Limits how long a construction name may be when read, before it is compared with the known
// names.
constexpr std::size_t kMaxConstructionId = 64;

bool is_p256_point(const Key33& key) {
    return crypto::p256::PublicKey::from_sec1(key).has_value();
}

std::unexpected<AdmissionError> malformed(AdmissionFault fault) {
    return fail(AdmissionError::malformed(fault));
}

// Known identifiers only, compared byte for byte: a text that is not UTF-8
// cannot equal one of them.
std::optional<PackageConstructionId> construction_from_wire(crypto::ByteView text) {
    for (auto id :
         {PackageConstructionId::NoneAllLiveV1, PackageConstructionId::VeCapsuleSecp256k1V1,
          PackageConstructionId::SplitPartialSecp256k1V1}) {
        if (detail::equal(text, crypto::view(certified_state::wire_name(id)))) return id;
    }
    return std::nullopt;
}

}  // namespace

// Checks what can be judged from one member alone. Whether a recovery descriptor is required, and
// whether the rank is low enough, depends on the construction and the threshold, so validate()
// decides those later.
Result<FoundingSetupMember> FoundingSetupMember::create(const Key33& auth_key,
                                                        crypto::Bytes recovery_descriptor,
                                                        const std::optional<Key33>& channel_key,
                                                        std::uint8_t rank, bool dormant) {
    if (!is_p256_point(auth_key))
        return malformed(AdmissionFault::FoundingAuthKeyIsNotACompressedP256Point);
    if (recovery_descriptor.size() > kMaxRecoveryDescriptor)
        return malformed(AdmissionFault::FoundingRecoveryDescriptorLengthIsInvalid);
    if (channel_key && !is_p256_point(*channel_key))
        return malformed(AdmissionFault::FoundingChannelKeyIsNotACompressedP256Point);
    // The rule runs one way: a dormant member must not have a channel key, but a live member
    // without one is accepted.
    if (channel_key && dormant) return malformed(AdmissionFault::DormantFoundingMemberCarriesAChannelKey);
    FoundingSetupMember m;
    m.auth_key_ = auth_key;
    m.recovery_descriptor_ = std::move(recovery_descriptor);
    m.channel_key_ = channel_key;
    m.rank_ = rank;
    m.dormant_ = dormant;
    return m;
}

// Callers may pass members in any order. The fields are filled before validate() runs, since it
// reads them from the object, and a setup that fails is not returned.
Result<FoundingSetupTranscript> FoundingSetupTranscript::create(
    const Bytes32& ceremony_id, std::uint32_t proposal_number, const Key33& host_key,
    std::uint16_t threshold, PackageConstructionId package_construction,
    std::vector<FoundingSetupMember> members) {
    // A stable sort keeps repeated keys adjacent, so validate() refuses them.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.auth_key() < b.auth_key(); });
    FoundingSetupTranscript t;
    t.ceremony_id_ = ceremony_id;
    t.proposal_number_ = proposal_number;
    t.host_key_ = host_key;
    t.threshold_ = threshold;
    t.package_construction_ = package_construction;
    t.members_ = std::move(members);
    if (auto ok = t.validate(); !ok) return fail(ok.error());
    return t;
}

// The order of the checks matters: the roster must be known to be strictly sorted before member()
// searches it for the host. The first broken rule decides which fault is reported.
Result<void> FoundingSetupTranscript::validate() const {
    const std::size_t n = members_.size();
    if (n < kMinMembers || n > kMaxMembers || threshold_ < 2 || threshold_ > n)
        return malformed(AdmissionFault::FoundingSetupThresholdOrRosterSizeIsInvalid);
    // Strict order rules out duplicates as well as disorder, because two equal neighbours fail the
    // less-than test.
    for (std::size_t i = 1; i < n; ++i) {
        if (!(members_[i - 1].auth_key() < members_[i].auth_key()))
            return malformed(AdmissionFault::FoundingSetupRosterIsNotStrictlyOrdered);
    }
    std::size_t live = 0;
    for (const auto& m : members_) {
        // Ranks count from zero and must stay below the threshold: with a threshold of 3, ranks 0,
        // 1 and 2 pass and 3 is refused.
        if (m.rank() >= threshold_) return malformed(AdmissionFault::FoundingSetupMemberRankCannotAuthorize);
        if (!m.dormant()) ++live;
    }
    // Dormant members do not count towards the threshold. With five members and a threshold of 3,
    // two may be dormant; a third would leave two live and be refused.
    if (live < threshold_)
        return malformed(AdmissionFault::FoundingSetupHasFewerLiveMembersThanItsThreshold);
    const auto* host = member(host_key_);
    if (host == nullptr) return malformed(AdmissionFault::FoundingSetupHostIsAbsentFromTheRoster);
    if (host->dormant()) return malformed(AdmissionFault::FoundingSetupHostCannotBeDormant);
    // The construction decides what the recovery descriptors must look like: present for every
    // member with the capsule construction, absent with the all-live one, which also bars dormant
    // members. The split construction has a known wire name, so decoding it ends in this specific
    // refusal and not in the unknown-name fault.
    switch (package_construction_) {
        case PackageConstructionId::SplitPartialSecp256k1V1:
            return malformed(AdmissionFault::SplitPartialFoundingIsRefusedByTheV1Session);
        case PackageConstructionId::VeCapsuleSecp256k1V1:
            for (const auto& m : members_) {
                if (m.recovery_descriptor().empty())
                    return malformed(
                        AdmissionFault::VeCapsuleFoundingRequiresARecoveryDescriptorForEveryMember);
            }
            break;
        case PackageConstructionId::NoneAllLiveV1:
            for (const auto& m : members_) {
                if (m.dormant() || !m.recovery_descriptor().empty())
                    return malformed(
                        AdmissionFault::NoneAllLiveV1FoundsOnlyLiveMembersWithNoRecoveryDescriptor);
            }
            break;
    }
    return {};
}

// Goes through create() again, so the new value is sorted and validated like any other. This
// object is left as it was.
Result<FoundingSetupTranscript> FoundingSetupTranscript::replacing_ceremony_id(
    const Bytes32& ceremony_id) const {
    return create(ceremony_id, proposal_number_, host_key_, threshold_, package_construction_,
                  members_);
}

// The field order and widths here must match from_canonical_bytes() exactly, and changing either
// alters every digest. The ceremony identifier has a fixed size and needs no length prefix.
Result<crypto::Bytes> FoundingSetupTranscript::to_canonical_bytes() const {
    if (auto ok = validate(); !ok) return fail(ok.error());
    crypto::Bytes out;
    out.push_back(kTranscriptVersion);
    const auto lp = [&out](crypto::ByteView b) { return append_length_prefixed(out, b); };
    if (auto ok = lp(crypto::view(kDomain)); !ok) return fail(ok.error());
    crypto::append(out, ceremony_id_);
    crypto::append_u32_be(out, proposal_number_);
    if (auto ok = lp(host_key_); !ok) return fail(ok.error());
    // Written as four bytes although the value is held in sixteen bits, so the decoder has to
    // check the range before narrowing it.
    crypto::append_u32_be(out, threshold_);
    if (auto ok = lp(crypto::view(certified_state::wire_name(package_construction_))); !ok)
        return fail(ok.error());
    if (auto ok = append_length_prefixed_count(out, members_.size()); !ok) return fail(ok.error());
    for (const auto& m : members_) {
        if (auto ok = lp(m.auth_key()); !ok) return fail(ok.error());
        if (auto ok = lp(m.recovery_descriptor()); !ok) return fail(ok.error());
        if (m.channel_key()) {
            if (auto ok = lp(*m.channel_key()); !ok) return fail(ok.error());
        } else {
            // A zero length stands for no channel key, and the decoder maps it back to an empty
            // optional.
            crypto::append_u32_be(out, 0);
        }
        crypto::append_u32_be(out, m.rank());
        out.push_back(m.dormant() ? 1 : 0);
        // Stop as soon as the bound is passed rather than after the last member.
        if (out.size() > kMaxTranscriptBytes) return fail(AdmissionError::too_long());
    }
    return out;
}

// Reads the fields in the order to_canonical_bytes() writes them, and checks each bound before the
// value is used. Rules that span several fields are left to create().
Result<FoundingSetupTranscript> FoundingSetupTranscript::from_canonical_bytes(
    crypto::ByteView bytes) {
    if (bytes.size() > kMaxTranscriptBytes) return fail(AdmissionError::too_long());
    crypto::ByteReader r(bytes);
    auto version = r.u8();
    if (!version) return fail(AdmissionError::truncated());
    if (*version != kTranscriptVersion)
        return malformed(AdmissionFault::FoundingSetupVersionOrDomainIsInvalid);
    auto domain = detail::read_lp(r, kDomain.size());
    if (!domain) return fail(domain.error());
    if (!detail::equal(*domain, crypto::view(kDomain)))
        return malformed(AdmissionFault::FoundingSetupVersionOrDomainIsInvalid);

    auto ceremony_id = detail::read_array<32>(r);
    if (!ceremony_id) return fail(ceremony_id.error());
    auto proposal_number = detail::read_u32(r);
    if (!proposal_number) return fail(proposal_number.error());
    auto host_key = read_key(r);
    if (!host_key) return fail(host_key.error());
    auto threshold = detail::read_u32(r);
    if (!threshold) return fail(threshold.error());
    // Without this test the later cast would drop the high bits: 65538 would turn into a threshold
    // of 2.
    if (*threshold > std::numeric_limits<std::uint16_t>::max())
        return malformed(AdmissionFault::FoundingSetupThresholdExceedsProtocolBounds);
    auto construction_text = detail::read_lp(r, kMaxConstructionId);
    if (!construction_text) return fail(construction_text.error());
    auto construction = construction_from_wire(*construction_text);
    if (!construction) return malformed(AdmissionFault::FoundingSetupPackageConstructionIsUnknown);
    auto count = detail::read_u32(r);
    if (!count) return fail(count.error());
    // The count is bounded before reserve(), so an unchecked number from the input cannot set the
    // size of the allocation.
    if (*count > kMaxMembers)
        return malformed(AdmissionFault::FoundingSetupRosterCountExceedsProtocolBounds);

    std::vector<FoundingSetupMember> members;
    members.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto auth_key = read_key(r);
        if (!auth_key) return fail(auth_key.error());
        auto descriptor = detail::read_lp(r, kMaxRecoveryDescriptor);
        if (!descriptor) return fail(descriptor.error());
        auto channel = detail::read_lp(r, 33);
        if (!channel) return fail(channel.error());
        std::optional<Key33> channel_key;
        // Only two lengths are valid, 33 for a key and 0 for none. The read limit of 33 still lets
        // shorter values through, so these are refused below.
        if (channel->size() == 33) {
            channel_key.emplace();
            std::copy(channel->begin(), channel->end(), channel_key->begin());
        } else if (!channel->empty()) {
            return malformed(AdmissionFault::FoundingChannelKeyLengthIsInvalid);
        }
        auto rank = detail::read_u32(r);
        if (!rank) return fail(rank.error());
        // Checked before the cast to one byte, where 256 would otherwise become rank 0.
        if (*rank > std::numeric_limits<std::uint8_t>::max())
            return malformed(AdmissionFault::FoundingSetupRankExceedsByteRange);
        auto dormant = r.u8();
        if (!dormant) return fail(AdmissionError::truncated());
        // Other non-zero values are refused and not treated as true, so each state has one
        // encoding.
        if (*dormant > 1) return malformed(AdmissionFault::FoundingPartitionMarkerIsNotBoolean);
        auto member = FoundingSetupMember::create(
            *auth_key, crypto::Bytes(descriptor->begin(), descriptor->end()), channel_key,
            static_cast<std::uint8_t>(*rank), *dormant == 1);
        if (!member) return fail(member.error());
        members.push_back(std::move(*member));
    }
    // Bytes left over after the last member would not be part of the decoded value, so they are
    // refused.
    if (!r.at_end()) return fail(AdmissionError::trailing_bytes());

    auto transcript =
        create(*ceremony_id, *proposal_number, *host_key, static_cast<std::uint16_t>(*threshold),
               *construction, std::move(members));
    if (!transcript) return fail(transcript.error());
    // create() sorted the members: bytes that listed them in another order
    // decode to a value whose own bytes differ, and are refused here.
    auto canonical = transcript->to_canonical_bytes();
    if (!canonical) return fail(canonical.error());
    if (!detail::equal(*canonical, bytes)) return fail(AdmissionError::not_canonical());
    return transcript;
}

// Hashes the canonical bytes, so the order in which members were passed to create() does not
// affect the result. A setup that fails validation or exceeds the size limit gives an error and no
// digest.
Result<crypto::Digest32> FoundingSetupTranscript::digest() const {
    auto bytes = to_canonical_bytes();
    if (!bytes) return fail(bytes.error());
    return crypto::sha256(*bytes);
}

// Binary search, correct only while members_ is sorted by auth_key. It returns null for an unknown
// key; otherwise the pointer refers into this transcript and must not outlive it.
const FoundingSetupMember* FoundingSetupTranscript::member(const Key33& auth_key) const noexcept {
    auto it = std::lower_bound(members_.begin(), members_.end(), auth_key,
                               [](const auto& m, const Key33& k) { return m.auth_key() < k; });
    if (it == members_.end() || it->auth_key() != auth_key) return nullptr;
    return &*it;
}

// The keys come out in ascending order, since members_ is sorted. In a validated setup there are
// at least as many as the threshold.
std::vector<Key33> FoundingSetupTranscript::live_auth_keys() const {
    std::vector<Key33> out;
    for (const auto& m : members_) {
        if (!m.dormant()) out.push_back(m.auth_key());
    }
    return out;
}

Result<void> append_length_prefixed(crypto::Bytes& out, crypto::ByteView bytes) {
    return signing::append_lp(out, bytes);
}

// Writes just the number of elements, not a byte length; the caller must append exactly that many
// elements after it.
Result<void> append_length_prefixed_count(crypto::Bytes& out, std::size_t count) {
    if (count > std::numeric_limits<std::uint32_t>::max()) return fail(AdmissionError::too_long());
    crypto::append_u32_be(out, static_cast<std::uint32_t>(count));
    return {};
}

// Checks the length but not that the bytes form a curve point. In from_canonical_bytes() the
// member keys are checked by FoundingSetupMember::create(), and the host key must equal one of
// them.
Result<Key33> read_key(crypto::ByteReader& reader) {
    auto body = detail::read_lp(reader, 33);
    if (!body) return fail(body.error());
    if (body->size() != 33)
        return fail(AdmissionError::malformed(AdmissionFault::FoundingP256KeyLengthIsInvalid));
    Key33 key{};
    std::copy(body->begin(), body->end(), key.begin());
    return key;
}

}  // namespace pelu_admission::transcript
