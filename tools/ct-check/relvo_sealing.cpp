// The constant-time check of the sealed password's secret routines: a
// device key drawn from secret randomness, the password's cipher keyed by a
// secret one-time key, and sealing a secret password with a secret one-time
// key. The answers are checked against the same steps on unmarked copies.
//
// OpenSSL's HKDF and AES-GCM are outside this check; their reports are
// suppressed (openssl.supp). The capsule's own sealing has its check
// (ve_capsule_seal).
#include "ct.hpp"

#include "crypto/secp256k1/point.hpp"
#include "relvo_core/password/sealed.hpp"

namespace {

using ve_capsule::capsule::PrivateKey;

// A group whose key is 5·G: the gate needs nothing else.
quorix_core::keys::PublicKeyPackage group() {
    return quorix_core::keys::PublicKeyPackage::create(
        {},
        quorix_core::keys::VerifyingKey(
            crypto::secp256k1::mul_base(crypto::secp256k1::Scalar::from_u64(5))),
        2);
}

// The first 32 bytes of the stream SecretRandom(seed) hands out, unmarked.
crypto::ByteArray<32> first_draw(std::uint64_t seed) {
    crypto::DeterministicRandom rng(seed);
    return rng.array<32>();
}

}  // namespace

int main() {
    ct::banner("relvo_sealing");

    {
        ct::SecretRandom rng(0x51);
        const auto key = relvo_core::new_device_key(rng);
        auto pub = key.public_key().to_canonical_bytes();
        ct::public_(pub);
        const auto want =
            PrivateKey::from_secret(first_draw(0x51))->public_key().to_canonical_bytes();
        ct::check("new_device_key (a secret draw)", pub == want);
    }

    const auto gate = relvo_core::unlock(group())->encoding();
    const crypto::ByteArray<12> nonce{};
    const crypto::Bytes aad{1, 2, 3};
    {
        crypto::SecretArray<32> k_bytes(crypto::ByteArray<32>{0x11, 0x22, 0x33});
        ct::secret_bytes(k_bytes.data(), k_bytes.size());
        const auto k = PrivateKey::from_secret(k_bytes.view());
        crypto::SecretBytes password(crypto::view("correct horse"));
        ct::secret_bytes(password.data(), password.size());
        auto sealed = relvo_core::aead(k->scalar(), gate).seal(nonce, aad, password.view());
        if (sealed) ct::public_bytes(sealed->data(), sealed->size());

        const auto plain_k = PrivateKey::from_secret(crypto::ByteArray<32>{0x11, 0x22, 0x33});
        const auto cipher = relvo_core::aead(plain_k->scalar(), gate);
        const auto want = cipher.seal(nonce, aad, crypto::view("correct horse"));
        ct::check("aead: the cipher of a secret one-time key", sealed && want && *sealed == *want);
        auto opened = relvo_core::aead(k->scalar(), gate).open(nonce, aad, *want);
        const bool same = opened && ct::public_copy(opened->equals(crypto::view("correct horse")));
        ct::check("aead: opening under a secret one-time key", same);
    }

    {
        // The one-time key is the first secret draw of the stream.
        ct::SecretRandom rng(0x52);
        crypto::SecretBytes password(crypto::view("correct horse battery staple"));
        ct::secret_bytes(password.data(), password.size());
        const auto recipient = PrivateKey::from_secret(crypto::ByteArray<32>{0x44})->public_key();
        auto sealed = relvo_core::seal(password.view(), recipient, group(), rng);
        bool ok = sealed.has_value();
        if (ok) {
            auto bytes = sealed->to_bytes();
            ct::public_bytes(bytes.data(), bytes.size());
            auto read = relvo_core::SealedPassword::from_bytes(bytes);
            const auto k = PrivateKey::from_secret(first_draw(0x52));
            ok = read && read->key() == k->public_key();
            if (ok) {
                auto opened =
                    relvo_core::aead(k->scalar(), gate)
                        .open(read->nonce(), read->key().to_canonical_bytes(), read->ciphertext());
                ok = opened && opened->equals(crypto::view("correct horse battery staple"));
            }
        }
        ct::check("seal (a secret password and one-time key)", ok);
    }
    return ct::finish("relvo_sealing");
}
