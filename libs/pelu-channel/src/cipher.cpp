/*
 * Seals and opens the messages of one direction with AES-256-GCM. The 12-byte nonce is the 4-byte
 * prefix followed by a big-endian 64-bit counter. The sender counts up by one per message, while
 * the receiver takes only counters above the last one it accepted.
 */
#include "pelu_channel/cipher.hpp"

#include <algorithm>

#include "crypto/aead.hpp"
#include "crypto/cursor.hpp"

namespace pelu_channel::cipher {

using error::ChannelError;

error::Result<Sealed> DirectionalCipher::encrypt(crypto::ByteView plaintext, crypto::ByteView aad) {
    if (send_counter_ >= kMaxMessages) return std::unexpected(ChannelError::nonce_exhausted());
    crypto::ByteWriter nonce(12);
    nonce.bytes(nonce_prefix_).u64_be(send_counter_);
    Sealed out;
    std::ranges::copy(nonce.view(), out.nonce.begin());
    // OpenSSL clears the expanded key schedule when its context is freed.
    auto sealed = crypto::aes256gcm_seal(key_.view(), out.nonce, aad, plaintext);
    if (!sealed) return std::unexpected(ChannelError::encryption_failed());
    out.ciphertext = std::move(*sealed);
    // Advanced only after a successful seal, so a failed call leaves the counter where it was.
    ++send_counter_;
    return out;
}

error::Result<crypto::SecretBytes> DirectionalCipher::decrypt(crypto::ByteView ciphertext,
                                                              crypto::ByteView aad,
                                                              const crypto::ByteArray<12>& nonce) {
    crypto::ByteReader in(nonce);
    if (*in.array<4>() != nonce_prefix_) return std::unexpected(ChannelError::decryption_failed());
    const std::uint64_t counter = *in.u64_be();
    if (last_received_ && counter <= *last_received_)
        return std::unexpected(ChannelError::replay_detected());
    auto plain = crypto::aes256gcm_open(key_.view(), nonce, aad, ciphertext);
    if (!plain) return std::unexpected(ChannelError::decryption_failed());
    // Recorded only once the tag has verified; set earlier, a forged high counter would shut out
    // the genuine messages that follow.
    last_received_ = counter;
    return std::move(*plain);
}

}  // namespace pelu_channel::cipher
