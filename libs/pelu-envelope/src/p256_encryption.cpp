#include "pelu_envelope/p256_encryption.hpp"

#include "crypto/aead.hpp"
#include "crypto/cursor.hpp"
#include "crypto/hkdf.hpp"
#include "v3.hpp"

namespace pelu_envelope::p256_encryption {

using crypto::ByteView;
using crypto::SecretArray;
using crypto::p256::PrivateKey;
using crypto::p256::PublicKey;

SecretArray<32> derive_key(const SecretArray<32>& shared_secret, ByteView domain_context) {
    // The pseudorandom key of the extract step is wiped when it goes out of
    // scope, right after the expand.
    const SecretArray<32> prk = crypto::hkdf_extract(domain_context, shared_secret.view());
    SecretArray<32> key;
    // Expanding 32 bytes from a 32-byte key cannot fail.
    (void)crypto::hkdf_expand(prk.view(), crypto::view(kKeyInfo), key.span());
    return key;
}

Result<crypto::Bytes> encrypt(ByteView recipient, ByteView plaintext, ByteView domain_context,
                              crypto::RandomSource& rng) {
    // Both draws come first, whatever follows: a scripted source then always
    // lines up with the same ciphertext bytes.
    const PrivateKey ephemeral = PrivateKey::generate(rng);
    const crypto::ByteArray<kNonceSize> nonce = rng.array<kNonceSize>();

    if (domain_context.empty())
        return std::unexpected(EnvelopeError::invalid("empty v3 domain context"));
    auto point = PublicKey::from_sec1_or_compact(recipient);
    if (!point) return std::unexpected(EnvelopeError::invalid("invalid v3 recipient key"));

    // The x coordinate is the same for both points of one x, so the compact
    // form's choice of y does not matter here.
    auto shared = ephemeral.ecdh(*point);
    if (!shared) return std::unexpected(EnvelopeError::crypto("ecdh"));
    const SecretArray<32> key = derive_key(*shared, domain_context);
    auto sealed = crypto::aes256gcm_seal(key.view(), nonce, {}, plaintext);
    if (!sealed) return std::unexpected(EnvelopeError::crypto("v3 seal failed"));

    crypto::ByteWriter out(kOverhead + plaintext.size());
    out.bytes(ephemeral.public_key().uncompressed()).bytes(nonce).bytes(*sealed);
    return std::move(out).take();
}

Result<crypto::SecretBytes> decrypt(ByteView ciphertext, const PrivateKey& recipient,
                                    ByteView domain_context) {
    if (domain_context.empty())
        return std::unexpected(EnvelopeError::invalid("empty v3 domain context"));
    return detail::open_v3(ciphertext, domain_context,
                           [&](const PublicKey& peer) -> std::optional<SecretArray<32>> {
                               auto shared = recipient.ecdh(peer);
                               if (!shared) return std::nullopt;
                               return std::move(*shared);
                           });
}

}  // namespace pelu_envelope::p256_encryption

namespace pelu_envelope::detail {

Result<crypto::SecretBytes> open_v3(crypto::ByteView ciphertext, crypto::ByteView domain_context,
                                    const Agreement& agree) {
    using namespace p256_encryption;
    if (ciphertext.size() < kOverhead)
        return std::unexpected(EnvelopeError::invalid("short v3 ciphertext"));
    crypto::ByteReader in(ciphertext);
    auto point = crypto::p256::PublicKey::from_sec1(*in.take(kEphemeralKeySize));
    if (!point) return std::unexpected(EnvelopeError::invalid("invalid v3 ephemeral key"));
    const crypto::ByteView nonce = *in.take(kNonceSize);

    std::optional<crypto::SecretArray<32>> shared = agree(*point);
    if (!shared) return std::unexpected(EnvelopeError::crypto("ecdh"));
    const crypto::SecretArray<32> key = derive_key(*shared, domain_context);
    shared.reset();
    auto plain = crypto::aes256gcm_open(key.view(), nonce, {}, in.rest());
    if (!plain) return std::unexpected(EnvelopeError::crypto("v3 open failed"));
    return std::move(*plain);
}

}  // namespace pelu_envelope::detail
