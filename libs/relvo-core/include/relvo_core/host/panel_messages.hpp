// The two messages the app signs with its approval key, and the check of
// those signatures. The person at the Mac approves an ask, or confirms the
// emoji of a pairing code, by signing a panel-approval message that names
// the question (its ask reference) and what was shown (a digest); a read
// settled at the Mac is declined by signing a local-decline message.
//
// Ask reference, 33 bytes: the loop id (16), the transport number (u64
// big-endian), the ask number (u64 big-endian, counted from 1 per loop) and
// the byte 7.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "crypto/bytes.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/host/network.hpp"

namespace relvo_core::host {

inline constexpr std::size_t kAskReferenceSize = 33;
inline constexpr std::uint8_t kAskReferenceEnd = 7;

struct AskReference {
    Stamp stamp;
    std::uint64_t ask = 0;

    crypto::ByteArray<kAskReferenceSize> to_bytes() const noexcept;
    // As the app sends it back: Malformed "truncated", "trailing bytes", or
    // "an ask reference" when the last byte isn't 7.
    static Result<AskReference> from_bytes(crypto::ByteView bytes);

    bool operator==(const AskReference&) const = default;
};

// The typed message under "relvo.v1.panel-approval" of the reference's 33
// bytes and the digest: the emoji digest of a pairing code, or the subject
// of an approval ask. 124 bytes.
crypto::Bytes approval_message(const AskReference& reference, const crypto::ByteArray<32>& digest);
// The typed message under "relvo.v1.local-decline" of the read's 16-byte id
// and the digest. 106 bytes.
crypto::Bytes local_decline_message(const crypto::ByteArray<16>& id,
                                    const crypto::ByteArray<32>& digest);
// SHA-256 of the emoji joined with "\n", with nothing before the first or
// after the last.
crypto::ByteArray<32> emoji_digest(std::span<const std::string> emoji);
// True exactly when the key is a SEC1 P-256 point (compressed or not), the
// signature is strict DER (two integers of at most 32 bytes beside a
// leading zero, nothing after the sequence), and it verifies over SHA-256
// of the message. The app's key signs with either s; a high s is taken as
// its low twin. Never fails otherwise.
bool signed_by(crypto::ByteView key, crypto::ByteView message, crypto::ByteView signature);

}  // namespace relvo_core::host
