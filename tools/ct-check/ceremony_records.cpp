// The constant-time check of the wallet seed payload's own arithmetic on
// secrets: the ECDH multiplication and the key derivation from its x
// coordinate (derive_payload_key, with the edge scalars 1, n - 1 and 0), and a
// whole seal with a secret ephemeral scalar and a secret seed list. Opening is
// covered up to its key: the AEAD's tag check that follows answers, by design,
// whether the secret key fits, and that answer is public.
#include <cstdio>
#include <span>
#include <vector>

#include "ct.hpp"

#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/sha256.hpp"
#include "pelu_sessions/wallet_seed_payload.hpp"

namespace {

using namespace crypto;
using namespace crypto::secp256k1;
using namespace pelu_sessions::wallet_seed_payload;
using pelu_types::wallet_chain_code::WalletSeed;

using ct::check;
using ct::public_;
using ct::public_bytes;
using ct::secret;

// Its draws are secret (the ephemeral scalar, and the nonce with it).
using ct::SecretRandom;

}  // namespace

int main() {
    ct::banner("ceremony records (wallet seed payload)");
    DeterministicRandom rng(0xCE);

    const ByteArray<32> d_bytes = sha256("ct-check recipient");
    const Scalar d = *Scalar::from_bytes(d_bytes);
    const ByteArray<33> r = *mul_base(d).to_compressed();
    const Point r_point = *Point::from_sec1(r);
    const ByteArray<32> parent = rng.array<32>();
    const ByteArray<32> lid = rng.array<32>();

    // derive_payload_key with a secret scalar against the public recipient key.
    ByteArray<32> n_minus_1 = kOrderBytes;
    n_minus_1[31] -= 1;
    ByteArray<32> one{};
    one[31] = 1;
    for (const ByteArray<32>& kb : {rng.array<32>(), n_minus_1, one}) {
        const Scalar pub_k = Scalar::from_bytes_reduce(kb);
        const ByteArray<33> e = *mul_base(pub_k).to_compressed();
        ByteArray<32> hidden = kb;
        secret(hidden);
        const Scalar k = Scalar::from_bytes_reduce(hidden);
        auto key = derive_payload_key(k, r_point, r, e);
        public_(key);
        public_bytes(key ? key->data() : nullptr, key ? 32 : 0);
        // The other side derives the same key from the recipient's secret.
        auto other = derive_payload_key(d, *Point::from_sec1(e), r, e);
        check("derive_payload_key (ECDH x, HKDF)",
              key.has_value() && other.has_value() && key->equals(other->view()));
    }
    {
        Scalar zero = Scalar::zero();
        secret(zero);
        auto key = derive_payload_key(zero, r_point, r, r);
        public_(key);
        check("derive_payload_key refuses the zero scalar", !key.has_value());
    }

    // A whole seal: secret ephemeral scalar and nonce, secret seeds.
    std::vector<WalletSeed> seeds;
    seeds.push_back(*WalletSeed::create(sha256("ct-check seed one")));
    seeds.push_back(*WalletSeed::create(sha256("ct-check seed two")));
    auto list = *WalletSeedList::create(std::move(seeds));
    for (const auto& s : list.seeds())
        ct::secret_bytes(const_cast<std::uint8_t*>(s.bytes().data()), 32);
    SecretRandom secret_rng(0x5E);
    auto sealed = seal_wallet_seed_payload(r, parent, lid, list, secret_rng);
    public_(sealed);
    if (sealed) public_bytes(sealed->data(), sealed->size());
    for (const auto& s : list.seeds()) public_bytes(s.bytes().data(), 32);
    bool same = false;
    if (sealed) {
        auto opened = open_wallet_seed_payload(d_bytes, parent, lid, *sealed);
        same = opened.has_value() && opened->seeds().size() == 2;
        for (std::size_t i = 0; same && i < 2; ++i)
            same = opened->seeds()[i].bytes().equals(list.seeds()[i].bytes().view());
    }
    check("seal_wallet_seed_payload (ephemeral scalar, ECDH, seal)", same);

    return ct::finish("ct-check-ceremony_records");
}
