/*
 * Serializes or hashes a list of byte strings under a tag so that two different lists under one
 * tag never give the same input: eight big-endian length bytes go before each part. One function
 * builds that message in memory, another streams the same layout into SHA-256. The consensus
 * digest uses the streaming form; the context binding wraps a finished digest with the in-memory
 * form.
 */
#include "pelu_types/ve_capsule_transcript.hpp"

#include <algorithm>

#include "crypto/sha256.hpp"

namespace pelu_types::ve_capsule_transcript {

namespace {

// Fills from index 7 down, taking the lowest byte first: 258 becomes six zero bytes, then 01, 02.
std::array<std::uint8_t, 8> be64(std::uint64_t v) {
    std::array<std::uint8_t, 8> out{};
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
    return out;
}

}  // namespace

crypto::Bytes tagged_len_prefixed_message(std::string_view tag,
                                          std::span<const crypto::ByteView> parts) {
    std::size_t total = tag.size();
    for (const auto& p : parts) total += 8 + p.size();
    crypto::Bytes out;
    out.reserve(total);
    crypto::append(out, crypto::view(tag));
    for (const auto& p : parts) {
        crypto::append_u64_be(out, p.size());
        crypto::append(out, p);
    }
    return out;
}

crypto::ByteArray<32> tagged_len_prefixed_hash(std::string_view tag,
                                               std::span<const crypto::ByteView> parts) {
    crypto::Sha256 h;
    h.update(tag);
    for (const auto& p : parts) {
        // Must encode lengths exactly as append_u64_be does, or the streamed hash would differ
        // from the hash of the in-memory message.
        const auto len = be64(p.size());
        h.update(crypto::ByteView(len));
        h.update(p);
    }
    return h.finalize();
}

crypto::ByteArray<32> ve_capsule_consensus_digest(
    crypto::ByteView public_key_package, std::uint64_t capability_epoch, std::uint32_t group_epoch,
    const crypto::ByteArray<32>& target_logical_identity_id, const crypto::ByteArray<32>& params_id,
    const crypto::ByteArray<32>& from_state_id,
    const std::optional<crypto::ByteArray<32>>& chain_code,
    const crypto::ByteArray<33>& recovery_public_key, std::uint8_t helper_count) {
    const auto cap_epoch = be64(capability_epoch);
    const std::array<std::uint8_t, 4> grp_epoch{
        static_cast<std::uint8_t>(group_epoch >> 24), static_cast<std::uint8_t>(group_epoch >> 16),
        static_cast<std::uint8_t>(group_epoch >> 8), static_cast<std::uint8_t>(group_epoch)};
    // The presence byte keeps an absent chain code apart from a present one
    // that happens to be all zero.
    const std::uint8_t present = chain_code.has_value() ? 1 : 0;
    const crypto::ByteArray<32> code = chain_code.value_or(crypto::ByteArray<32>{});
    // The order and widths of these ten parts are part of the digest; a change gives every state a
    // new one.
    return tagged_len_prefixed_hash(
        kConsensusTag,
        {public_key_package, crypto::ByteView(cap_epoch), crypto::ByteView(grp_epoch),
         target_logical_identity_id, params_id, from_state_id, crypto::ByteView(&present, 1), code,
         recovery_public_key, crypto::ByteView(&helper_count, 1)});
}

crypto::ByteArray<92> ve_capsule_context_binding_bytes(
    const crypto::ByteArray<32>& consensus_digest) {
    const auto msg =
        tagged_len_prefixed_message(kContextBindingTag, {crypto::ByteView(consensus_digest)});
    // The message has to fill the array exactly: the 8-byte length and the 32-byte digest leave 52
    // bytes for the tag.
    crypto::ByteArray<92> out{};
    std::copy(msg.begin(), msg.end(), out.begin());
    return out;
}

}  // namespace pelu_types::ve_capsule_transcript
