// Tagged length-prefixed hashing: a fixed ASCII tag, then every part framed by
// its length as 8 bytes big-endian. The framing keeps parts of any length
// (empty ones included) from running into each other, so two different part
// lists never give the same message. The ve-capsule package transcript values
// that every member of a reconfiguration must compute identically are built on
// it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "crypto/bytes.hpp"

namespace pelu_types::ve_capsule_transcript {

// The tag bytes as they are (no length before the tag), then for each part
// its length (u64 big-endian) and its bytes.
crypto::Bytes tagged_len_prefixed_message(std::string_view tag,
                                          std::span<const crypto::ByteView> parts);
inline crypto::Bytes tagged_len_prefixed_message(std::string_view tag,
                                                 std::initializer_list<crypto::ByteView> parts) {
    return tagged_len_prefixed_message(
        tag, std::span<const crypto::ByteView>(parts.begin(), parts.size()));
}

// SHA-256 of tagged_len_prefixed_message, computed without building it.
crypto::ByteArray<32> tagged_len_prefixed_hash(std::string_view tag,
                                               std::span<const crypto::ByteView> parts);
inline crypto::ByteArray<32> tagged_len_prefixed_hash(
    std::string_view tag, std::initializer_list<crypto::ByteView> parts) {
    return tagged_len_prefixed_hash(tag,
                                    std::span<const crypto::ByteView>(parts.begin(), parts.size()));
}

inline constexpr std::string_view kConsensusTag = "pelu.reconfigure.ve-capsule.consensus.v1";
inline constexpr std::string_view kContextBindingTag =
    "pelu.reconfigure.ve-capsule.context-binding-bytes.v1";

// The digest that binds one ve-capsule package to the child key package and
// to its target; every member of a reconfiguration recomputes it.
crypto::ByteArray<32> ve_capsule_consensus_digest(
    crypto::ByteView public_key_package, std::uint64_t capability_epoch, std::uint32_t group_epoch,
    const crypto::ByteArray<32>& target_logical_identity_id, const crypto::ByteArray<32>& params_id,
    const crypto::ByteArray<32>& from_state_id,
    const std::optional<crypto::ByteArray<32>>& chain_code,
    const crypto::ByteArray<33>& recovery_public_key, std::uint8_t helper_count);

// The context a capsule of the package is bound to: the framed message (not
// its hash) of the context-binding tag and the digest, 92 bytes.
crypto::ByteArray<92> ve_capsule_context_binding_bytes(
    const crypto::ByteArray<32>& consensus_digest);

}  // namespace pelu_types::ve_capsule_transcript
