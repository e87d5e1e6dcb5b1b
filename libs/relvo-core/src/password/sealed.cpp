/*
 * Seals a password under a fresh one-off key and reads and writes the result as bytes. seal
 * derives a gate key from the group key through unlock, draws k with new_device_key, hands k's
 * scalar to a capsule built for the recipient and the gate, and encrypts the password with a
 * cipher that aead derives from the same scalar. The gate's encoding goes into both the capsule
 * and the cipher key, which ties the two halves together. from_bytes and to_bytes must keep the
 * same field order, and digest hashes that encoding.
 */
#include "relvo_core/password/sealed.hpp"

#include <utility>

#include "crypto/aead.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/secp256k1/point.hpp"
#include "relvo_core/request/tagged.hpp"
#include "relvo_core/wire/wire.hpp"
#include "ve_capsule/codec.hpp"

namespace relvo_core {

namespace {

using ve_capsule::capsule::PrivateKey;
using ve_capsule::capsule::PublicKey;

Error identity_key() {
    return Error::capsule(ve_capsule::error::Error::DegenerateInput("public key is the identity"));
}

}  // namespace

Result<SealedPassword> SealedPassword::from_bytes(crypto::ByteView bytes) {
    wire::Reader r(bytes);
    auto version = r.u8();
    if (!version) return fail(std::move(version.error()));
    // The version is settled before any other field is read, since it decides whether the layout
    // below applies.
    if (*version != kSealedPasswordVersion)
        return fail(Error::malformed("unknown sealed password version"));
    auto key_bytes = r.fixed<33>();
    if (!key_bytes) return fail(std::move(key_bytes.error()));
    auto key = PublicKey::from_canonical_bytes(*key_bytes);
    if (!key) return fail(Error::capsule(std::move(key.error())));
    auto capsule = r.bytes(kMaxSealedCapsuleSize);
    if (!capsule) return fail(std::move(capsule.error()));
    auto nonce = r.fixed<kPasswordNonceSize>();
    if (!nonce) return fail(std::move(nonce.error()));
    auto ciphertext = r.bytes(kMaxSealedCiphertextSize);
    if (!ciphertext) return fail(std::move(ciphertext.error()));
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    return SealedPassword(*key, std::move(*capsule), *nonce, std::move(*ciphertext));
}

crypto::Bytes SealedPassword::to_bytes() const {
    // Each 4 is the length prefix of a variable field, so a 100-byte capsule and a 28-byte
    // ciphertext need 170 bytes plus the nonce.
    wire::Writer w(1 + 33 + 4 + capsule_.size() + kPasswordNonceSize + 4 + ciphertext_.size());
    w.u8(kSealedPasswordVersion)
        .fixed(key_.to_canonical_bytes())
        .bytes(capsule_)
        .fixed(nonce_)
        .bytes(ciphertext_);
    return std::move(w).take();
}

crypto::ByteArray<32> SealedPassword::digest() const {
    return request::tagged(kSealedTag, to_bytes());
}

PrivateKey new_device_key(crypto::RandomSource& rng) {
    // Rejection sampling: a draw is refused with probability about 2^-128,
    // and whether it was says nothing about the draw that is kept.
    crypto::SecretArray<32> draw;
    for (;;) {
        rng.fill(draw.span());
        auto key = PrivateKey::from_secret(draw.view());
        if (key) return std::move(*key);
    }
}

Result<Gate> unlock(const quorix_core::keys::PublicKeyPackage& group) {
    // Everything here follows from the group key, which is public.
    const crypto::secp256k1::Point& p = group.verifying_key().element();
    if (p.is_identity()) return fail(identity_key());
    const auto encoded = ve_capsule::codec::encode_point(p);
    // t is a hash of the group key reduced to a scalar, so anyone holding the group key arrives at
    // the same t and the same gate.
    const auto t =
        crypto::secp256k1::Scalar::from_bytes_reduce(request::tagged(kUnlockTag, encoded));
    // Adding t times the generator shifts the secret behind the point by t: if the group secret
    // were 5 and t were 7, the gate's secret would be 12. Gate carries t along so that a caller
    // can apply the same shift.
    const crypto::secp256k1::Point gate = p + crypto::secp256k1::mul_base(t);
    auto key = PublicKey::from_canonical_bytes(ve_capsule::codec::encode_point(gate));
    if (!key) return fail(Error::capsule(std::move(key.error())));
    return Gate{*key, t};
}

Aead aead(const crypto::secp256k1::Scalar& k, const crypto::ByteArray<33>& gate) {
    crypto::ByteArray<32> raw = k.to_bytes();
    const crypto::SecretArray<32> ikm(raw);
    // Wiping has to wait until ikm is built from raw; done earlier, the derivation would run on
    // zeros.
    crypto::wipe(raw);
    // Extract and one expansion block: 32 bytes of output never fail.
    const crypto::SecretArray<32> prk = crypto::hkdf_extract(gate, ikm.view());
    crypto::SecretArray<32> key;
    (void)crypto::hkdf_expand(prk.view(), crypto::view(kAeadInfo), key.span());
    return Aead(std::move(key));
}

Result<crypto::Bytes> Aead::seal(crypto::ByteView nonce, crypto::ByteView aad,
                                 crypto::ByteView plaintext) const {
    auto sealed = crypto::aes256gcm_seal(key_.view(), nonce, aad, plaintext);
    if (!sealed) return fail(Error::decrypt());
    return std::move(*sealed);
}

Result<crypto::SecretBytes> Aead::open(crypto::ByteView nonce, crypto::ByteView aad,
                                       crypto::ByteView sealed) const {
    auto plain = crypto::aes256gcm_open(key_.view(), nonce, aad, sealed);
    // A wrong key, nonce or aad and an altered ciphertext all end in this one error, so a caller
    // can't tell them apart.
    if (!plain) return fail(Error::decrypt());
    return std::move(*plain);
}

Result<SealedPassword> seal(crypto::ByteView password, const PublicKey& recipient,
                            const quorix_core::keys::PublicKeyPackage& group,
                            crypto::RandomSource& rng) {
    if (password.size() > kMaxPasswordSize)
        return fail(Error::malformed("That password is too long."));
    auto gate = unlock(group);
    if (!gate) return fail(std::move(gate.error()));
    const crypto::ByteArray<33> binding = gate->encoding();

    // k is a private key and the cipher holds a key array: both wipe
    // themselves on every way out of this function.
    const PrivateKey k = new_device_key(rng);
    const PublicKey key = k.public_key();
    auto capsule = ve_capsule::capsule::CapsuleBuilder<ve_capsule::capsule::PasswordContext>(
                       k.scalar(), recipient, {gate->key}, binding)
                       .seal(rng);
    if (!capsule) return fail(Error::capsule(std::move(capsule.error())));

    const auto nonce = rng.array<kPasswordNonceSize>();
    const auto cipher = aead(k.scalar(), binding);
    // The public key goes in as associated data, so the ciphertext won't open beside a different
    // key_.
    auto ciphertext = cipher.seal(nonce, key.to_canonical_bytes(), password);
    if (!ciphertext) return fail(std::move(ciphertext.error()));
    return SealedPassword(key, capsule->to_canonical_bytes(), nonce, std::move(*ciphertext));
}

}  // namespace relvo_core
