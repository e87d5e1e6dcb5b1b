// What the pelu-channel fuzzer checks, shared with the test that replays its
// corpus, so a crash input found by the fuzzer fails the normal test run too.
// Returns a description of the broken property, or nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "pelu_channel/cipher.hpp"
#include "pelu_channel/envelope.hpp"

namespace brevant_fuzz {

// The direction the seeds are sealed in: key 5c…5c, prefix 00 00 00 01.
inline pelu_channel::cipher::DirectionalCipher fuzz_cipher(std::uint64_t send_counter = 0) {
    crypto::ByteArray<32> key{};
    key.fill(0x5C);
    return pelu_channel::cipher::DirectionalCipher(
        pelu_channel::cipher::CipherKey(crypto::SecretArray<32>(key)), {0, 0, 0, 1}, send_counter);
}

// One channel message as the device core reads it: the envelope reader
// (prefix and exact forms), then the receiving direction's decrypt with the
// header's first 8 bytes as associated data.
//  - from_bytes refuses with its own kinds and texts; what it accepts is the
//    front of the input, writes back to it, and from_exact_bytes accepts it
//    exactly when nothing follows;
//  - decrypt fails only with DecryptionFailed and then leaves the cipher as
//    it was; what it opens seals back to the same payload and nonce from a
//    sender at that counter.
inline std::optional<std::string> check_channel_message(const std::uint8_t* data,
                                                        std::size_t size) {
    using namespace pelu_channel;
    using envelope::Envelope;
    using error::ChannelError;
    const crypto::ByteView input(data, size);
    auto parsed = Envelope::from_bytes(input);
    auto exact = Envelope::from_exact_bytes(input);
    if (!parsed) {
        const ChannelError& e = parsed.error();
        const bool known = (e.kind() == ChannelError::Kind::EnvelopeError &&
                            (e.reason().starts_with("truncated header: need 20 bytes, got ") ||
                             e.reason().starts_with("truncated payload: need "))) ||
                           (e.kind() == ChannelError::Kind::PayloadTooLarge &&
                            e.max() == envelope::kMaxPayload && e.size() > envelope::kMaxPayload);
        if (!known) return "unexpected parse error: " + e.debug_string();
        if (exact || exact.error() != e) return "exact reader disagrees on a refusal";
        return std::nullopt;
    }
    auto written = parsed->envelope.try_to_bytes();
    if (!written || !std::ranges::equal(*written, input.first(parsed->consumed)))
        return "accepted envelope writes different bytes";
    if (exact.has_value() != (parsed->consumed == size)) return "exact reader disagrees";

    const Envelope& env = parsed->envelope;
    auto aad = Envelope::try_build_aad(env.payload.size(), env.epoch);
    if (!aad) return "no associated data for an accepted envelope";
    cipher::DirectionalCipher receiver = fuzz_cipher();
    auto plain = receiver.decrypt(env.payload, *aad, env.nonce);
    if (!plain) {
        if (plain.error() != ChannelError::decryption_failed())
            return "unexpected decrypt error: " + plain.error().debug_string();
        if (receiver.last_received()) return "a failed decrypt moved the receive counter";
        return std::nullopt;
    }
    std::uint64_t counter = 0;
    for (std::size_t i = 4; i < 12; ++i) counter = (counter << 8) | env.nonce[i];
    if (receiver.last_received() != counter) return "receive counter is not the nonce's";
    if (counter >= cipher::kMaxMessages) return std::nullopt;  // no sender could have made it
    cipher::DirectionalCipher sender = fuzz_cipher(counter);
    auto again = sender.encrypt(plain->view(), *aad);
    if (!again || again->ciphertext != env.payload || again->nonce != env.nonce)
        return "plaintext does not seal back to the message";
    return std::nullopt;
}

}  // namespace brevant_fuzz
