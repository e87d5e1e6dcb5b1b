/*
 * Writes and reads the length, epoch and nonce header with its payload, and builds the associated
 * data from the same first two fields. Writing, reading and try_build_aad() share one size limit,
 * so a payload that cannot be sent gets no associated data either. from_exact_bytes() builds on
 * from_bytes() and its consumed count.
 */
#include "pelu_channel/envelope.hpp"

#include <algorithm>
#include <string>

#include "crypto/cursor.hpp"

namespace pelu_channel::envelope {

using error::ChannelError;

namespace {

// Capped because the error holds 32 bits: a size of 2^32 would otherwise be reported as 0.
std::unexpected<ChannelError> too_large(std::uint64_t size) {
    const auto capped = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0xFFFF'FFFFu));
    return std::unexpected(ChannelError::payload_too_large(capped, kMaxPayload));
}

}  // namespace

error::Result<crypto::ByteArray<8>> Envelope::try_build_aad(std::uint64_t payload_length,
                                                            std::uint32_t epoch) {
    if (payload_length > kMaxPayload) return too_large(payload_length);
    crypto::ByteWriter out(8);
    out.u32_be(static_cast<std::uint32_t>(payload_length)).u32_be(epoch);
    crypto::ByteArray<8> aad{};
    std::ranges::copy(out.view(), aad.begin());
    return aad;
}

error::Result<crypto::Bytes> Envelope::try_to_bytes() const {
    if (payload.size() > kMaxPayload) return too_large(payload.size());
    crypto::ByteWriter out(kHeaderSize + payload.size());
    out.u32_be(static_cast<std::uint32_t>(payload.size()))
        .u32_be(epoch)
        .bytes(nonce)
        .bytes(payload);
    return std::move(out).take();
}

error::Result<ParsedEnvelope> Envelope::from_bytes(crypto::ByteView bytes) {
    const std::string got = std::to_string(bytes.size());
    if (bytes.size() < kHeaderSize)
        return std::unexpected(ChannelError::envelope_error(
            "truncated header: need " + std::to_string(kHeaderSize) + " bytes, got " + got));
    crypto::ByteReader in(bytes);
    // The three reads through the nonce take 4 + 4 + 12 = 20 bytes, which the size check above
    // guarantees, so they are dereferenced unchecked.
    const std::uint32_t length = *in.u32_be();
    ParsedEnvelope out;
    out.envelope.epoch = *in.u32_be();
    out.envelope.nonce = *in.array<12>();
    // Tested before the payload is taken, so an oversized length is reported as such even when no
    // payload follows.
    if (length > kMaxPayload) return too_large(length);
    auto payload = in.take(length);
    if (!payload)
        return std::unexpected(ChannelError::envelope_error("truncated payload: need " +
                                                            std::to_string(kHeaderSize + length) +
                                                            " bytes, got " + got));
    out.envelope.payload.assign(payload->begin(), payload->end());
    out.consumed = in.position();
    return out;
}

error::Result<Envelope> Envelope::from_exact_bytes(crypto::ByteView bytes) {
    auto parsed = from_bytes(bytes);
    if (!parsed) return std::unexpected(parsed.error());
    // For a length of 10 the envelope takes 30 bytes; an input of 31 is refused here, though
    // from_bytes() accepts it.
    if (parsed->consumed != bytes.size())
        return std::unexpected(ChannelError::envelope_error(
            "trailing bytes after envelope: consumed " + std::to_string(parsed->consumed) +
            ", got " + std::to_string(bytes.size())));
    return std::move(parsed->envelope);
}

}  // namespace pelu_channel::envelope
