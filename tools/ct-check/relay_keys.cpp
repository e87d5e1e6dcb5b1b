// The constant-time check of the relay keys: a device's RelayKey from its
// secret bytes and the group's room key CcKey derived from the (secret) chain
// code, and every signature each makes. The public keys and signatures are
// public; nothing else about the secrets may steer a branch.
//
// OpenSSL's HKDF is outside this check; its reports are suppressed
// (openssl.supp).
#include <optional>

#include "ct.hpp"

#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/schnorr.hpp"
#include "pelu_ssh_auth/cc_key.hpp"
#include "pelu_ssh_auth/tags.hpp"

namespace {

using crypto::ByteArray;
using pelu_ssh_auth::cc_key::CcKey;
using pelu_ssh_auth::cc_key::RelayKey;
using pelu_ssh_auth::tags::TaggedHash;

bool verifies(const ByteArray<32>& xonly, const ByteArray<32>& digest, ByteArray<64> sig) {
    // A signature is public.
    ct::public_(sig);
    return CcKey::verify_with_xonly(xonly, digest, sig);
}

}  // namespace

int main() {
    ct::banner("relay keys");
    crypto::DeterministicRandom rng(0xCC);
    const ByteArray<32> context = rng.array<32>();
    const ByteArray<32> nonce = rng.array<32>();
    const ByteArray<33> device_key = {0x02, 7};
    const crypto::Bytes payload = {1, 2, 3};

    for (int i = 0; i < 2; ++i) {
        ByteArray<32> secret = rng.array<32>();
        secret[0] &= 0x7F;  // below n
        ct::secret(secret);
        auto relay = RelayKey::from_secret_bytes(secret);
        if (!relay) {
            ct::check("RelayKey::from_secret_bytes", false);
            continue;
        }
        const auto xonly = ct::public_copy(relay->xonly_public_key());
        const auto token = relay->sign_token(context, 1700000000, nonce);
        ct::check("RelayKey::from_secret_bytes and sign_token",
                  verifies(xonly,
                           TaggedHash::relay_token(context, relay->public_key(), 1700000000, nonce),
                           token));
    }

    for (int i = 0; i < 2; ++i) {
        ByteArray<32> chain_code = rng.array<32>();
        ct::secret(chain_code);
        const ByteArray<32> info = rng.array<32>();
        auto key = CcKey::derive(chain_code, info);
        if (!key) {
            ct::check("CcKey::derive", false);
            continue;
        }
        const auto xonly = ct::public_copy(key->xonly_public_key());
        const auto pub = ct::public_copy(key->public_key());
        ct::check("CcKey::derive and sign_signer_auth",
                  verifies(xonly, TaggedHash::signer_auth(context, 42),
                           key->sign_signer_auth(context, 42)));
        ct::check("CcKey::sign_push_register",
                  verifies(xonly, TaggedHash::push_register(context, pub, device_key, payload, 42),
                           key->sign_push_register(context, device_key, payload, 42)));
        crypto::Bytes m(context.begin(), context.end());
        m.insert(m.end(), pub.begin(), pub.end());
        m.insert(m.end(), device_key.begin(), device_key.end());
        ct::check("CcKey::sign_relay_endorsement",
                  verifies(xonly, pelu_ssh_auth::tags::tagged_hash("pelu-relay-endorse-v1", m),
                           key->sign_relay_endorsement(context, device_key)));
    }
    return ct::finish("ct-check-relay_keys");
}
