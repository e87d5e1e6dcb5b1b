// The setup channel: the end-to-end encrypted, strictly ordered byte channel
// that two devices run through a relay setup room before they share a group
// (pairing, joining, delivering a group state). The relay only forwards the
// frames. Each side makes a fresh ephemeral P-256 key for the setup and sends
// its 33 bytes in the clear first; every frame after that, either way, is one
// sealed frame of this channel:
//
//   ciphertext length L (u32) ‖ epoch 0 (u32) ‖ nonce (12) ‖ ciphertext (L)
//
// The nonce is the sender's 4-byte direction prefix and its counter (u64
// big-endian); the additional data is the first 8 bytes (L and the epoch).
// The host side (role 1: the device that showed the code, or the member)
// sends under the "pelu-epoch-write-v1" key with prefix 00 00 00 00, the
// joining side (role 0) under the "pelu-epoch-read-v1" key with 00 00 00 01.
//
// Frames of one direction open only in exactly the order they were sealed,
// starting at counter 0: a dropped, replayed or reordered frame is refused
// and leaves the channel as it was. Sans-I/O: the caller moves the bytes.
//
// Every failure here is a Pairing error that carries which failure it is
// (Error::channel_fault); code that acts on a failure reads that, and leaves
// the text to people.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bytes.hpp"
#include "pelu_channel/cipher.hpp"
#include "pelu_channel/ecdh.hpp"
#include "relvo_core/error.hpp"

namespace relvo_core::channel {

inline constexpr std::size_t kKeySize = 33;
using ChannelKey = crypto::ByteArray<kKeySize>;

// The largest plaintext, and the largest frame open() looks at (the largest
// sealed frame is 65,572 bytes).
inline constexpr std::size_t kMaxPlaintext = 65'536;
inline constexpr std::size_t kMaxFrame = 65'600;
inline constexpr std::size_t kFrameOverhead = 36;  // 20-byte header, 16-byte tag

enum class Role : std::uint8_t {
    Joining = 0,  // scanned the code, or the new device
    Host = 1,     // showed the code, or the member
};

// A received channel key: the same 33 bytes when they are a compressed P-256
// point. Pairing "a channel key must be 33 bytes" for another length, "a
// channel key isn't a P-256 point" for anything else (an uncompressed prefix,
// an x off the curve).
Result<ChannelKey> channel_key(crypto::ByteView bytes);

class Channel {
public:
    // Agrees with the peer's channel key and derives both directions' keys.
    // The key pair is used up by the agreement (its secret is wiped either
    // way). Pairing "the other device's channel key is invalid" when the
    // agreement fails, "couldn't make the setup channel" when the derivation
    // does.
    static Result<Channel> create(pelu_channel::ecdh::EphemeralKeyPair&& own,
                                  const ChannelKey& peer, Role role);

    // One frame of the plaintext. Pairing "message too long" above 65,536
    // bytes, "couldn't encrypt a setup message" once the send counter has
    // reached 2^32.
    Result<crypto::Bytes> seal(crypto::ByteView plaintext);

    // The plaintext of the next frame from the other side. Pairing "message
    // too long" above 65,600 bytes (unparsed); "a setup message was changed
    // or out of order" for anything else wrong, with nothing changed.
    Result<crypto::SecretBytes> open(crypto::ByteView frame);

    std::uint64_t opened() const noexcept { return opened_; }
    std::uint64_t sent() const noexcept { return send_.send_counter(); }

    Channel(Channel&&) noexcept = default;
    Channel& operator=(Channel&&) noexcept = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

private:
    Channel(pelu_channel::cipher::DirectionalCipher send,
            pelu_channel::cipher::DirectionalCipher receive) noexcept
        : send_(std::move(send)), receive_(std::move(receive)) {}

    pelu_channel::cipher::DirectionalCipher send_;
    pelu_channel::cipher::DirectionalCipher receive_;
    std::uint64_t opened_ = 0;
};

}  // namespace relvo_core::channel
