// One direction of a setup channel: AES-256-GCM whose 12-byte nonce is the
// direction's 4-byte prefix followed by the message counter (u64
// big-endian), with replay refusal on the receiving side.
//
// decrypt() only refuses a counter that is not above the last one it
// accepted: it allows gaps, and the first message may carry any counter. A
// channel that needs strict order (the device core wants exactly the next
// counter, starting at 0) checks the counter itself before calling it.
#pragma once

#include <cstdint>
#include <optional>

#include "crypto/bytes.hpp"
#include "pelu_channel/error.hpp"
#include "pelu_channel/kdf.hpp"

namespace pelu_channel::cipher {

inline constexpr std::uint64_t kMaxMessages = std::uint64_t{1} << 32;

// The 32-byte AES-256-GCM key of one direction; wiped when dropped.
class CipherKey {
public:
    explicit CipherKey(crypto::SecretArray<32> bytes) noexcept : bytes_(std::move(bytes)) {}
    explicit CipherKey(kdf::SubKey&& key) noexcept : bytes_(std::move(key).into_secret()) {}
    crypto::ByteView view() const noexcept { return bytes_.view(); }

private:
    crypto::SecretArray<32> bytes_;
};

struct Sealed {
    crypto::Bytes ciphertext;  // with the 16-byte tag appended
    crypto::ByteArray<12> nonce;
};

class DirectionalCipher {
public:
    // A fresh direction has send counter 0 and has accepted nothing.
    DirectionalCipher(CipherKey key, const crypto::ByteArray<4>& nonce_prefix,
                      std::uint64_t send_counter = 0,
                      std::optional<std::uint64_t> last_received = std::nullopt) noexcept
        : key_(std::move(key)),
          nonce_prefix_(nonce_prefix),
          send_counter_(send_counter),
          last_received_(last_received) {}

    // NonceExhausted once the send counter has reached 2^32 (a direction
    // carries messages 0 … 2^32 − 1); EncryptionFailed if AES-GCM fails. The
    // counter moves only on success.
    error::Result<Sealed> encrypt(crypto::ByteView plaintext, crypto::ByteView aad);

    // DecryptionFailed for another direction's prefix or a bad tag,
    // ReplayDetected for a counter not above the last accepted one. Nothing
    // changes on failure.
    error::Result<crypto::SecretBytes> decrypt(crypto::ByteView ciphertext, crypto::ByteView aad,
                                               const crypto::ByteArray<12>& nonce);

    const crypto::ByteArray<4>& nonce_prefix() const noexcept { return nonce_prefix_; }
    std::uint64_t send_counter() const noexcept { return send_counter_; }
    std::optional<std::uint64_t> last_received() const noexcept { return last_received_; }

private:
    CipherKey key_;
    crypto::ByteArray<4> nonce_prefix_;
    std::uint64_t send_counter_;
    std::optional<std::uint64_t> last_received_;
};

}  // namespace pelu_channel::cipher
