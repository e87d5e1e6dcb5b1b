// The constant-time check of the sealed password's secret routines: a
// device key drawn from secret randomness, the password's cipher keyed by a
// secret one-time key, sealing a secret password with a secret one-time
// key, a member's piece made from its secret signing share, and opening with
// the recipient's secret device key. The answers are checked against the
// same steps on unmarked copies.
//
// OpenSSL's HKDF and AES-GCM are outside this check; their reports are
// suppressed (openssl.supp). The capsule's own sealing has its check
// (ve_capsule_seal).
#include "ct.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "crypto/secp256k1/point.hpp"
#include "relvo_core/password/opening.hpp"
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

using crypto::secp256k1::Scalar;
using quorix_core::identifier::Identifier;

// A 2-of-3 group dealt by hand: shares s + a·i of the members i = 1, 2, 3.
struct DealtGroup {
    quorix_core::keys::PublicKeyPackage group;
    std::vector<quorix_core::keys::KeyPackage> members;
};

DealtGroup dealt() {
    const Scalar s = Scalar::from_u64(0x5eed);
    const Scalar a = Scalar::from_u64(0xa11);
    const quorix_core::keys::VerifyingKey key(crypto::secp256k1::mul_base(s));
    quorix_core::keys::PublicKeyPackage::VerifyingShares shares;
    std::vector<quorix_core::keys::KeyPackage> members;
    for (std::uint64_t i = 1; i <= 3; ++i) {
        const Scalar x = Scalar::from_u64(i);
        const Scalar share = s + a * x;
        const auto id = *Identifier::create(x);
        shares[id] = crypto::secp256k1::mul_base(share);
        members.push_back(quorix_core::keys::KeyPackage::create(id, share, shares[id], key, 2));
    }
    return {quorix_core::keys::PublicKeyPackage::create(std::move(shares), key, 2),
            std::move(members)};
}

// Marks memory that a value hands out read-only as secret (marking changes
// nothing in it).
void mark_secret(const Scalar& s) {
    ct::secret_bytes(const_cast<Scalar*>(&s), sizeof(Scalar));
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

    {
        const auto g = dealt();
        const std::string password = "correct horse battery staple";
        const auto device = *PrivateKey::from_secret(crypto::ByteArray<32>{0x66});
        crypto::DeterministicRandom rng(0x53);
        auto sealed_copy =
            relvo_core::seal(crypto::view(password), device.public_key(), g.group, rng);
        if (!sealed_copy) {
            std::printf("set-up failed: %s\n", sealed_copy.error().debug_string().c_str());
            return 2;
        }
        const auto& sealed = *sealed_copy;
        // Members 1 and 3: the tweak falls on member 1's piece.
        const relvo_core::SignerSet signers = {g.members[0].identifier(),
                                               g.members[2].identifier()};
        std::vector<relvo_core::Piece> pieces;
        bool made = true;
        for (const auto* member : {&g.members[0], &g.members[2]}) {
            auto secret_member = member->clone();
            mark_secret(secret_member.signing_share());
            ct::SecretRandom nonces(0x54);
            auto piece = relvo_core::approve(sealed, secret_member, g.group, signers,
                                             device.public_key(), sealed.key(), nonces);
            made = made && piece.has_value() &&
                   relvo_core::check_piece(sealed, g.group, signers, member->identifier(),
                                           device.public_key(), *piece)
                       .has_value();
            if (piece) pieces.push_back(std::move(*piece));
        }
        ct::check("approve (a secret signing share and DLEQ nonce)", made);

        const auto secret_device = *PrivateKey::from_secret(crypto::ByteArray<32>{0x66});
        mark_secret(secret_device.scalar());
        std::vector<std::uint8_t> out(password.size());
        auto length = relvo_core::open(sealed, secret_device, g.group, pieces, out);
        ct::public_bytes(out.data(), out.size());
        ct::check("open (a secret device key)",
                  length && *length == password.size() &&
                      std::equal(out.begin(), out.end(), password.begin()));
    }
    return ct::finish("relvo_sealing");
}
