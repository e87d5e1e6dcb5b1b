// One channel message on the wire (big-endian):
//
//   payload length P (4, at most 1 MiB) ‖ epoch (4) ‖ nonce (12) ‖ payload
//
// The associated data of a channel message is the first 8 bytes of that
// header: the payload length and the epoch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bytes.hpp"
#include "pelu_channel/error.hpp"

namespace pelu_channel::envelope {

inline constexpr std::size_t kMaxPayload = 1'048'576;
inline constexpr std::size_t kHeaderSize = 20;

struct ParsedEnvelope;

struct Envelope {
    crypto::Bytes payload;
    std::uint32_t epoch = 0;
    crypto::ByteArray<12> nonce{};

    // PayloadTooLarge above 1 MiB.
    error::Result<crypto::Bytes> try_to_bytes() const;
    // Reads one envelope from the front of `bytes`.
    static error::Result<ParsedEnvelope> from_bytes(crypto::ByteView bytes);
    // As from_bytes, but the envelope must take every byte.
    static error::Result<Envelope> from_exact_bytes(crypto::ByteView bytes);
    // u32 length ‖ u32 epoch; PayloadTooLarge (size capped at 2^32 − 1)
    // above 1 MiB.
    static error::Result<crypto::ByteArray<8>> try_build_aad(std::uint64_t payload_length,
                                                             std::uint32_t epoch);

    bool operator==(const Envelope&) const = default;
};

struct ParsedEnvelope {
    Envelope envelope;
    std::size_t consumed = 0;  // header and payload
};

}  // namespace pelu_channel::envelope
