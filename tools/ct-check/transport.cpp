// The constant-time check of the transport keys: the setup channel's key
// schedule, the wrap-key derivation of the P-256 key encryption, and a
// channel direction sealing under a secret key. Our own code on these
// secrets only assembles key material and hands it to OpenSSL's HKDF and
// AES-GCM; this program keeps it free of secret-dependent branches and
// indices. ECDH is left out (OpenSSL's P-256 code converts the scalar with
// BN_bin2bn, which skips leading zero bytes), and so is AES-GCM opening,
// whose tag comparison decides the public outcome.
#include <algorithm>
#include <cstdio>

#include "ct.hpp"

#include "crypto/aead.hpp"
#include "crypto/cursor.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/random.hpp"
#include "pelu_channel/cipher.hpp"
#include "pelu_channel/kdf.hpp"
#include "pelu_envelope/p256_encryption.hpp"

namespace {

using namespace crypto;

bool same(ByteView a, ByteView b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

int main() {
    DeterministicRandom rng(0x7C);
    ct::banner("transport");

    const ByteArray<32> raw = rng.array<32>();
    SecretArray<32> shared(raw);
    ct::secret_bytes(shared.data(), 32);

    // Channel key schedule: 00 00 00 20 ‖ secret ‖ 00 00 00 00.
    for (bool role : {false, true}) {
        auto keys = pelu_channel::kdf::derive_initial_keys(shared.view(), role);
        ct::public_bytes(&keys, sizeof keys);
        if (!keys) {
            ct::check("derive_initial_keys", false);
            continue;
        }
        ct::public_bytes(keys->first.view().data(), 32);
        ct::public_bytes(keys->second.view().data(), 32);
        ct::public_bytes(keys->session.view().data(), 32);
        ByteWriter ikm;
        ikm.u32_be(32).bytes(raw).u32_be(0);
        auto session = hkdf(view("pelu-channel-v1"), ikm.view(), view("pelu-session-v1"), 32);
        const auto prk = hkdf_extract(view("pelu-channel-v1"), session->view());
        auto write = hkdf_expand(prk.view(), view("pelu-epoch-write-v1"), 32);
        auto read = hkdf_expand(prk.view(), view("pelu-epoch-read-v1"), 32);
        ct::check(role ? "derive_initial_keys (role set)" : "derive_initial_keys (role clear)",
                  same(keys->session.view(), session->view()) &&
                      same(keys->first.view(), role ? write->view() : read->view()) &&
                      same(keys->second.view(), role ? read->view() : write->view()));
    }

    // Wrap key of a v3 ciphertext.
    const ByteArray<36> salt = rng.array<36>();
    SecretArray<32> key = pelu_envelope::p256_encryption::derive_key(shared, salt);
    ct::public_bytes(key.data(), 32);
    auto want = hkdf(salt, raw, view("pelu/v3-dkg-encryption/v1"), 32);
    ct::check("p256_encryption::derive_key", same(key.view(), want->view()));

    // One channel direction sealing under a secret key.
    const ByteArray<32> key_raw = rng.array<32>();
    SecretArray<32> cipher_key(key_raw);
    ct::secret_bytes(cipher_key.data(), 32);
    pelu_channel::cipher::DirectionalCipher cipher(
        pelu_channel::cipher::CipherKey(std::move(cipher_key)), {0, 0, 0, 1}, 41);
    const Bytes plaintext(100, 0x3A);
    auto sealed = cipher.encrypt(plaintext, view("aad"));
    ct::public_bytes(&sealed, sizeof sealed);
    if (sealed) {
        ct::public_bytes(sealed->ciphertext.data(), sealed->ciphertext.size());
        auto ref = aes256gcm_seal(key_raw, sealed->nonce, view("aad"), plaintext);
        ct::check("DirectionalCipher::encrypt", ref && same(*ref, sealed->ciphertext));
    } else {
        ct::check("DirectionalCipher::encrypt", false);
    }

    return ct::finish("transport");
}
