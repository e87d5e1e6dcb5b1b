/*
 * Seals a secret to a recipient's public key with HPKE and lays the result out as one byte string:
 * magic, version, length of the encapsulated key, that key, then the ciphertext. The part before
 * the ciphertext is also the associated data, so a change to it makes opening fail. The form that
 * takes a slot builds the account string from it and goes through the general form with a fixed
 * context.
 */
#include "relvo_mac/envelope/envelope.hpp"

#include "crypto/cursor.hpp"
#include "crypto/hpke.hpp"
#include "pelu_ssh_auth/hex.hpp"

namespace relvo_mac::envelope {

std::string_view to_string(Kind kind) noexcept {
    switch (kind) {
        case Kind::Share:
            return "share";
        case Kind::Checkpoint:
            return "checkpoint";
        case Kind::Recovery:
            return "recovery";
        case Kind::Device:
            return "device";
    }
    return "unknown";
}

// Gives kind, key in hex and generation joined by slashes: a share with key bytes 0a 1b at
// generation 3 starts with "share/" and ends with "/3".
std::string Slot::account() const {
    return std::string(to_string(kind)) + "/" + pelu_ssh_auth::hex::hex_encode(key) + "/" +
           std::to_string(generation);
}

crypto::Bytes info(std::string_view context, std::string_view account, const crypto::Digest32& recipient_id) {
    // Each field goes in behind its 32-bit length, so "ab", "c" and "a", "bc" give different
    // bytes; without the lengths they would run together.
    const crypto::ByteView fields[] = {crypto::view(kLabel), crypto::view(context), crypto::view(account),
                                       recipient_id};
    crypto::ByteWriter out;
    for (auto f : fields) out.u32_be(static_cast<std::uint32_t>(f.size())).bytes(f);
    return std::move(out).take();
}

crypto::Bytes info(std::string_view account, const crypto::Digest32& recipient_id) {
    return info(kContext, account, recipient_id);
}

std::optional<crypto::Bytes> seal(crypto::ByteView secret, const Slot& slot,
                                  const armed::SealingKey& recipient, crypto::RandomSource& rng) {
    return seal(secret, kContext, slot.account(), recipient, rng);
}

std::optional<crypto::Bytes> seal(crypto::ByteView secret, std::string_view context, std::string_view account,
                                  const armed::SealingKey& recipient, crypto::RandomSource& rng) {
    // The recipient is a checked point already; its id is the hash of its
    // X9.63 form, which the app recomputes from its own key.
    auto sender = crypto::hpke::setup_base_sender(recipient.point(), info(context, account, recipient.id()),
                                                  crypto::hpke::Aead::Aes256Gcm, rng);
    if (!sender) return std::nullopt;

    crypto::ByteWriter out(kHeaderSize + secret.size() + kTagSize);
    out.bytes(crypto::view(kMagic))
        .u8(kVersion)
        .u16_be(static_cast<std::uint16_t>(sender->enc.size()));
    out.bytes(sender->enc);
    // One message at sequence number 0; the context's key and nonce are
    // wiped when it goes out of scope.
    auto sealed = sender->context.seal(out.view(), secret);
    if (!sealed) return std::nullopt;
    out.bytes(*sealed);
    return std::move(out).take();
}

}  // namespace relvo_mac::envelope
