// The channel's key schedule: from the ECDH shares to a session key and a
// pair of directional keys.
//
//   IKM     = [prefix (32), if any] ‖ u32 len(shares) ‖ shares ‖ u32 value
//   session = HKDF-SHA256(salt "pelu-channel-v1", IKM, info "pelu-session-v1")
//   prk     = HKDF-Extract(salt "pelu-channel-v1", session)
//   write   = HKDF-Expand(prk, "pelu-epoch-write-v1"), read likewise with
//             "pelu-epoch-read-v1"
//
// With the role flag set the result is (write, read, session), clear
// (read, write, session): two ends with opposite flags get each other's
// first and second keys.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "crypto/bytes.hpp"
#include "pelu_channel/error.hpp"

namespace pelu_channel::kdf {

// One derived 32-byte key; wiped when dropped.
class SubKey {
public:
    explicit SubKey(crypto::SecretArray<32> bytes) noexcept : bytes_(std::move(bytes)) {}
    crypto::ByteView view() const noexcept { return bytes_.view(); }
    const crypto::SecretArray<32>& secret() const noexcept { return bytes_; }
    // Moves the key out (to a CipherKey); this one is left wiped.
    crypto::SecretArray<32> into_secret() && noexcept { return std::move(bytes_); }

private:
    crypto::SecretArray<32> bytes_;
};

struct DerivedKeys {
    SubKey first;
    SubKey second;
    SubKey session;
};

// Empty shares give KdfFailed "ECDH share input cannot be empty", shares of
// 2^32 bytes or more "ECDH shares exceed u32::MAX bytes".
error::Result<DerivedKeys> derive_keys_inner(
    std::optional<std::span<const std::uint8_t, 32>> prefix, crypto::ByteView shares,
    std::uint32_t value, bool role);

// derive_keys_inner without a prefix and with the value 0.
error::Result<DerivedKeys> derive_initial_keys(crypto::ByteView shares, bool role);

}  // namespace pelu_channel::kdf
