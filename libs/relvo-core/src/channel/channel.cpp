#include "relvo_core/channel/channel.hpp"

#include "crypto/cursor.hpp"
#include "crypto/p256.hpp"
#include "pelu_channel/envelope.hpp"
#include "pelu_channel/kdf.hpp"

namespace relvo_core::channel {

namespace {

using pelu_channel::cipher::CipherKey;
using pelu_channel::cipher::DirectionalCipher;
using pelu_channel::envelope::Envelope;

constexpr crypto::ByteArray<4> kHostPrefix{0, 0, 0, 0};
constexpr crypto::ByteArray<4> kJoiningPrefix{0, 0, 0, 1};
constexpr std::size_t kTagSize = 16;

Error changed() {
    return Error::pairing("a setup message was changed or out of order", ChannelFault::Changed);
}

Error too_long() {
    return Error::pairing("message too long", ChannelFault::TooLong);
}

}  // namespace

Result<ChannelKey> channel_key(crypto::ByteView bytes) {
    if (bytes.size() != kKeySize)
        return fail(Error::pairing("a channel key must be 33 bytes", ChannelFault::KeyLength));
    // from_sec1 takes 33 bytes only in the compressed forms, and checks that
    // x is below p and gives a point of the curve.
    if (!crypto::p256::PublicKey::from_sec1(bytes))
        return fail(
            Error::pairing("a channel key isn't a P-256 point", ChannelFault::KeyNotAPoint));
    ChannelKey key;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

Result<Channel> Channel::create(pelu_channel::ecdh::EphemeralKeyPair&& own, const ChannelKey& peer,
                                Role role) {
    auto shared = std::move(own).agree(peer);
    if (!shared)
        return fail(
            Error::pairing("the other device's channel key is invalid", ChannelFault::KeyInvalid));
    // The key schedule's flag is set on the joining side; with it the write
    // key comes first, without it the read key does.
    const bool joining = role == Role::Joining;
    auto keys = pelu_channel::kdf::derive_initial_keys(shared->view(), joining);
    if (!keys) return fail(Error::pairing("couldn't make the setup channel", ChannelFault::Unmade));
    auto& write = joining ? keys->first : keys->second;
    auto& read = joining ? keys->second : keys->first;
    // The host side sends under the write key, the joining side under the
    // read key; each receives under the other. The session key is not kept
    // (it wipes itself with `keys`).
    if (role == Role::Host)
        return Channel(DirectionalCipher(CipherKey(std::move(write)), kHostPrefix),
                       DirectionalCipher(CipherKey(std::move(read)), kJoiningPrefix));
    return Channel(DirectionalCipher(CipherKey(std::move(read)), kJoiningPrefix),
                   DirectionalCipher(CipherKey(std::move(write)), kHostPrefix));
}

Result<crypto::Bytes> Channel::seal(crypto::ByteView plaintext) {
    if (plaintext.size() > kMaxPlaintext) return fail(too_long());
    auto aad = Envelope::try_build_aad(plaintext.size() + kTagSize, 0);
    if (!aad) return fail(too_long());
    auto sealed = send_.encrypt(plaintext, *aad);
    if (!sealed)
        return fail(Error::pairing("couldn't encrypt a setup message", ChannelFault::Unsealed));
    Envelope envelope{std::move(sealed->ciphertext), 0, sealed->nonce};
    auto bytes = envelope.try_to_bytes();
    if (!bytes) return fail(too_long());
    return std::move(*bytes);
}

Result<crypto::SecretBytes> Channel::open(crypto::ByteView frame) {
    if (frame.size() > kMaxFrame) return fail(too_long());
    auto envelope = Envelope::from_exact_bytes(frame);
    if (!envelope || envelope->epoch != 0) return fail(changed());
    // Exactly the next frame: the direction's cipher alone would let frames
    // go missing, since it only refuses counters it has passed.
    crypto::ByteReader nonce(envelope->nonce);
    nonce.take(4);
    if (nonce.u64_be() != opened_) return fail(changed());
    auto aad = Envelope::try_build_aad(envelope->payload.size(), 0);
    if (!aad) return fail(changed());
    auto plain = receive_.decrypt(envelope->payload, *aad, envelope->nonce);
    if (!plain) return fail(changed());
    ++opened_;
    return std::move(*plain);
}

}  // namespace relvo_core::channel
