// The founding setup transcript: who founds a group (each founder's auth key,
// recovery descriptor, setup-channel key, rank and whether it takes part),
// the threshold, the package construction and the host that proposed it.
// Every founder signs a consent over its canonical bytes, so those bytes are
// the one agreed description of the founding: a transcript value always
// satisfies validate(), and the reader accepts only bytes the writer makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/cursor.hpp"
#include "crypto/sha256.hpp"
#include "pelu_admission/error.hpp"
#include "pelu_admission/signing.hpp"
#include "pelu_types/types/participants.hpp"

namespace pelu_admission::transcript {

using pelu_types::types::certified_state::PackageConstructionId;

inline constexpr std::uint8_t kTranscriptVersion = 4;
inline constexpr std::size_t kMaxTranscriptBytes = 1'048'576;
inline constexpr std::size_t kMaxRecoveryDescriptor = 16'384;
inline constexpr std::size_t kMinMembers = 2;
inline constexpr std::size_t kMaxMembers = 64;

class FoundingSetupMember {
public:
    // Checks, in order, each Malformed: the auth key is a compressed P-256
    // point, the descriptor is at most 16384 bytes, a channel key is a point,
    // a dormant member carries no channel key.
    static Result<FoundingSetupMember> create(const Key33& auth_key,
                                              crypto::Bytes recovery_descriptor,
                                              const std::optional<Key33>& channel_key,
                                              std::uint8_t rank, bool dormant);

    const Key33& auth_key() const noexcept { return auth_key_; }
    const crypto::Bytes& recovery_descriptor() const noexcept { return recovery_descriptor_; }
    // Absent exactly for a member without a setup channel (a dormant one).
    const std::optional<Key33>& channel_key() const noexcept { return channel_key_; }
    std::uint8_t rank() const noexcept { return rank_; }
    // In the roster but takes no part in the exchange.
    bool dormant() const noexcept { return dormant_; }

    bool operator==(const FoundingSetupMember&) const = default;

private:
    FoundingSetupMember() = default;
    Key33 auth_key_{};
    crypto::Bytes recovery_descriptor_;
    std::optional<Key33> channel_key_;
    std::uint8_t rank_ = 0;
    bool dormant_ = false;
};

class FoundingSetupTranscript {
public:
    // Sorts the members by auth key, then validate(); the first broken rule
    // is returned.
    static Result<FoundingSetupTranscript> create(const Bytes32& ceremony_id,
                                                  std::uint32_t proposal_number,
                                                  const Key33& host_key, std::uint16_t threshold,
                                                  PackageConstructionId package_construction,
                                                  std::vector<FoundingSetupMember> members);

    // The roster and construction rules, in order, each Malformed: 2 to 64
    // members and 2 <= threshold <= members; members strictly ascending; every
    // rank below the threshold; at least threshold live members; the host a
    // live member; the construction's descriptor rules.
    Result<void> validate() const;

    // A copy with another ceremony id, made through create().
    Result<FoundingSetupTranscript> replacing_ceremony_id(const Bytes32& ceremony_id) const;

    // validate(), then the canonical bytes; TooLong above 1 MiB.
    Result<crypto::Bytes> to_canonical_bytes() const;
    // The exact inverse of to_canonical_bytes(): strict field bounds, no
    // trailing bytes, the rules of create(), and the input must be the
    // canonical encoding of the result (NotCanonical otherwise).
    static Result<FoundingSetupTranscript> from_canonical_bytes(crypto::ByteView bytes);
    // SHA-256 of the canonical bytes.
    Result<crypto::Digest32> digest() const;

    // The member with this auth key, or null.
    const FoundingSetupMember* member(const Key33& auth_key) const noexcept;
    // The auth keys of the members that are not dormant, in roster order.
    std::vector<Key33> live_auth_keys() const;

    // All zero while the exchange runs, then the derived ceremony id.
    const Bytes32& ceremony_id() const noexcept { return ceremony_id_; }
    std::uint32_t proposal_number() const noexcept { return proposal_number_; }
    const Key33& host_key() const noexcept { return host_key_; }
    std::uint16_t threshold() const noexcept { return threshold_; }
    PackageConstructionId package_construction() const noexcept { return package_construction_; }
    // Strictly ascending by auth key.
    const std::vector<FoundingSetupMember>& members() const noexcept { return members_; }

    bool operator==(const FoundingSetupTranscript&) const = default;

private:
    FoundingSetupTranscript() = default;
    Bytes32 ceremony_id_{};
    std::uint32_t proposal_number_ = 0;
    Key33 host_key_{};
    std::uint16_t threshold_ = 0;
    PackageConstructionId package_construction_ = PackageConstructionId::NoneAllLiveV1;
    std::vector<FoundingSetupMember> members_;
};

// A u32 big-endian length and the bytes; TooLong for 2^32 bytes or more.
Result<void> append_length_prefixed(crypto::Bytes& out, crypto::ByteView bytes);
// A u32 big-endian count; TooLong for 2^32 or more.
Result<void> append_length_prefixed_count(crypto::Bytes& out, std::size_t count);
// A length-prefixed field that must hold exactly 33 bytes (no point check):
// a length above 33 is TooLong, missing bytes Truncated, any other length
// Malformed "founding P-256 key length is invalid".
Result<Key33> read_key(crypto::ByteReader& reader);

}  // namespace pelu_admission::transcript
