// The constant-time check of HPKE open: the recipient's private key, the
// KEM's shared secret, the key schedule and the AEAD key and nonce are
// secret; only whether a ciphertext opens may steer a branch. The plaintext
// stays secret.
//
// OpenSSL's own arithmetic and ciphers (ECDH, HKDF, AES-GCM) are outside
// this check; their reports are suppressed (openssl.supp).
#include "ct.hpp"

#include "crypto/hpke.hpp"

int main() {
    ct::banner("HPKE open");
    crypto::DeterministicRandom rng(0x4B);
    const crypto::Bytes info = {'i', 'n', 'f', 'o'};
    const crypto::Bytes aad = {'a', 'a', 'd'};
    const crypto::Bytes plaintext = {'a', ' ', 's', 'e', 'c', 'r', 'e', 't'};
    for (auto aead : {crypto::hpke::Aead::Aes256Gcm, crypto::hpke::Aead::Aes128Gcm}) {
        auto bytes = rng.array<32>();
        bytes[0] &= 0x7F;
        const auto pub = crypto::p256::PrivateKey::from_bytes(bytes)->public_key();
        const auto sealed = crypto::hpke::seal_base(pub, info, aad, plaintext, aead, rng);
        if (!sealed) {
            ct::check("seal_base", false);
            continue;
        }
        ct::secret(bytes);
        auto key = crypto::p256::PrivateKey::from_bytes(bytes);
        if (!key) {
            ct::check("PrivateKey::from_bytes", false);
            continue;
        }
        auto opened =
            crypto::hpke::open_base(sealed->enc, *key, info, aad, sealed->ciphertext, aead);
        bool ok = opened.has_value();
        if (opened) {
            ct::public_bytes(opened->data(), opened->size());
            ok = opened->equals(plaintext);
        }
        ct::check("open_base (decap, key schedule, AEAD open)", ok);

        // A changed ciphertext is refused, and only that shows.
        auto tampered = sealed->ciphertext;
        tampered.back() ^= 1;
        ct::check("open_base refuses a changed ciphertext",
                  !crypto::hpke::open_base(sealed->enc, *key, info, aad, tampered, aead));
    }
    return ct::finish("ct-check-hpke");
}
