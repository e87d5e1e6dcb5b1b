// The constant-time check of the setup pieces that touch secrets: a fresh
// relay key drawn from secret randomness, credentials rebuilt from a secret
// and the tokens they sign, a stored recovery secret's public key, a new
// recovery key, and a setup-channel frame sealed over a secret plaintext.
// The answers are checked against the same steps on unmarked copies.
//
// OpenSSL's HKDF and AES-GCM are outside this check; their reports are
// suppressed (openssl.supp). The key agreement is left out as in the
// transport check.
#include "ct.hpp"

#include "crypto/secp256k1/schnorr.hpp"
#include "pelu_ssh_auth/tags.hpp"
#include "relvo_core/channel/channel.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/recovery/recovery.hpp"
#include "relvo_core/room/room.hpp"

namespace {

using crypto::ByteArray;

crypto::ByteArray<32> first_draw(std::uint64_t seed) {
    crypto::DeterministicRandom rng(seed);
    return rng.array<32>();
}

// A room to ask tokens for: any chain code and group key.
relvo_core::room::Room room() {
    const auto group = quorix_core::keys::PublicKeyPackage::create(
        {},
        quorix_core::keys::VerifyingKey(
            crypto::secp256k1::mul_base(crypto::secp256k1::Scalar::from_u64(5))),
        2);
    return std::move(*relvo_core::room::Room::derive(ByteArray<32>{0x40}, group));
}

bool token_verifies(const relvo_core::room::Room& room, relvo_core::room::Token token) {
    ct::public_(token);
    ByteArray<33> relay;
    std::copy_n(token.begin() + 34, 33, relay.begin());
    ByteArray<32> xonly;
    std::copy_n(relay.begin() + 1, 32, xonly.begin());
    ByteArray<32> nonce;
    std::copy_n(token.begin() + 139, 32, nonce.begin());
    ByteArray<64> sig;
    std::copy_n(token.begin() + 171, 64, sig.begin());
    const auto id = room.id();
    return crypto::secp256k1::bip340::verify(
        xonly, pelu_ssh_auth::tags::TaggedHash::relay_token(id, relay, 1'700'000'000, nonce), sig);
}

}  // namespace

int main() {
    ct::banner("relvo setup");
    const auto r = room();

    {
        ct::SecretRandom rng(0x61);
        auto fresh = relvo_core::room::fresh_relay_key(rng);
        const auto pub = ct::public_copy(fresh.key.public_key());
        const auto want = pelu_ssh_auth::cc_key::RelayKey::from_secret_bytes(first_draw(0x61));
        ct::check("fresh_relay_key (a secret draw)", want && pub == want->public_key());

        crypto::DeterministicRandom nonces(1);
        auto credentials = relvo_core::room::RelayCredentials::from_parts(
            std::move(fresh.secret), relvo_core::room::endorse(r.key(), r.output_key(), pub));
        ct::check("RelayCredentials::from_parts and token",
                  credentials && token_verifies(r, credentials->token(r, 1'700'000'000, nonces)));
    }

    {
        crypto::SecretArray<32> secret(ByteArray<32>{0x12, 0x34});
        ct::secret_bytes(secret.data(), secret.size());
        auto key = relvo_core::recovery::public_key(secret.view());
        const auto want = relvo_core::recovery::public_key(ByteArray<32>{0x12, 0x34});
        ct::check("recovery::public_key (a secret)", key && want && ct::public_copy(*key) == *want);
    }

    {
        crypto::DeterministicRandom seed(0x62);
        const auto member = relvo_core::member::MemberSecret::random(seed);
        ct::SecretRandom rng(0x63);
        auto key = relvo_core::recovery::RecoveryKey::create(member.public_(), rng);
        crypto::DeterministicRandom plain(0x63);
        const auto want = relvo_core::recovery::RecoveryKey::create(member.public_(), plain);
        bool ok = key && want && ct::public_copy(key->public_key()) == want->public_key();
        if (ok) {
            const auto message = key->descriptor().provenance_signing_message();
            ok = message && key->public_data(*member.sign(*message)).has_value();
        }
        ct::check("RecoveryKey::create and public_data (a secret draw)", ok);
    }

    {
        auto host = pelu_channel::ecdh::EphemeralKeyPair::generate();
        auto joining = pelu_channel::ecdh::EphemeralKeyPair::generate();
        const auto host_key = host.public_key_bytes();
        const auto joining_key = joining.public_key_bytes();
        using relvo_core::channel::Channel;
        using relvo_core::channel::Role;
        auto sender = Channel::create(std::move(host), joining_key, Role::Host);
        auto receiver = Channel::create(std::move(joining), host_key, Role::Joining);
        crypto::SecretBytes plaintext(crypto::view("a setup message with a secret"));
        ct::secret_bytes(plaintext.data(), plaintext.size());
        bool ok = sender && receiver;
        if (ok) {
            auto frame = sender->seal(plaintext.view());
            ok = frame.has_value();
            if (ok) {
                ct::public_bytes(frame->data(), frame->size());
                auto opened = receiver->open(*frame);
                ok = opened &&
                     ct::public_copy(opened->equals(crypto::view("a setup message with a secret")));
            }
        }
        ct::check("Channel::seal (a secret plaintext)", ok);
    }
    return ct::finish("ct-check-relvo_setup");
}
