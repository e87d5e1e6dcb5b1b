// The constant-time check of sealing and opening a capsule: sealing with
// the secret scalar and every random draw secret (limb and complement
// decomposition, commitments, ElGamal masks, the carry, range and linking
// provers, the responses), contributing a partial with a secret key piece
// and a secret DLEQ nonce, and unsealing with the recipient's secret key
// (its masks, the constant-time limb recovery, the recomposition and the
// final check). The capsule, the partials and whether an opening succeeded
// are public by design; they are checked here against the expected answers.
//
// The secret is x = n - 1: every limb at its largest, a complement of 0 and
// carries throughout. The code takes one path for every value, so one value
// exercises all of it.
#include <cstdio>
#include <vector>

#include "ct.hpp"

#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/sha256.hpp"
#include "ve_capsule/screens/bsgs.hpp"
#include "ve_capsule/sealing/capsule.hpp"
#include "ve_capsule/generators.hpp"
#include "ve_capsule/opening/limb_recovery.hpp"
#include "ve_capsule/proofs/range_circuit.hpp"
#include "ve_capsule/screens/screens.hpp"

namespace {

using namespace crypto;
using namespace crypto::secp256k1;
namespace vc = ve_capsule;
using vc::capsule::PrivateKey;
using vc::capsule::PublicKey;

using ct::check;

// Its draws are secret (blindings, masks, nonces).
using ct::SecretRandom;

PrivateKey key(const char* label) {
    return *PrivateKey::from_secret(sha256(std::string("ct-key:") + label));
}

// A private key whose scalar is marked secret (the key hands its scalar
// out read-only; marking memory changes nothing in it).
PrivateKey secret_key(const Scalar& s) {
    PrivateKey k = *PrivateKey::from_secret(s.to_bytes());
    ct::secret_bytes(const_cast<Scalar*>(&k.scalar()), sizeof(Scalar));
    return k;
}

void check_seal_and_open(const Scalar& x_value, const char* what, std::uint64_t seed) {
    const PrivateKey device = key("device");
    const PrivateKey gate = key("gate");
    const std::vector<PublicKey> gates = {gate.public_key()};
    const ByteArray<33> binding = gate.public_key().to_canonical_bytes();
    const PublicKey recipient = device.public_key();
    const Point expected = mul_base(x_value);

    Scalar x = x_value;
    ct::secret(x);
    SecretRandom srng(seed);
    auto capsule =
        vc::capsule::CapsuleBuilder<vc::capsule::PasswordContext>(x, recipient, gates, binding)
            .seal(srng);
    check((std::string("seal, ") + what).c_str(),
          capsule.has_value() && capsule->commitment == expected);
    if (!capsule) return;
    auto verified = capsule->verify(PublicKey(expected), recipient, gates, binding);
    check((std::string("the sealed capsule verifies, ") + what).c_str(), verified.has_value());
    if (!verified) return;

    // Two additive pieces of the gate key, each secret to its holder.
    const Scalar p0 = Scalar::from_bytes_reduce(sha256("ct-piece"));
    const PrivateKey piece0 = secret_key(p0);
    const PrivateKey piece1 = secret_key(gate.scalar() - p0);
    std::vector<vc::opening::Partial> partials;
    for (const PrivateKey* piece : {&piece0, &piece1}) {
        auto p = verified->contribute_for_gate(*piece, gate.public_key(), srng);
        check((std::string("contribute, ") + what).c_str(),
              p.has_value() && verified->verify_partial(*p).has_value());
        if (p) partials.push_back(std::move(*p));
    }

    const PrivateKey recipient_secret = secret_key(device.scalar());
    auto opened = verified->unseal(recipient_secret, partials);
    if (opened) ct::public_(*opened);  // the caller's answer
    check((std::string("unseal, ") + what).c_str(), opened.has_value() && *opened == x_value);

    const PrivateKey wrong = secret_key(key("stranger").scalar());
    auto refused = verified->unseal(wrong, partials);
    check((std::string("unseal with another key fails, ") + what).c_str(),
          !refused.has_value() &&
              refused.error() == vc::error::Error::Verification("opening failed"));
}

}  // namespace

int main() {
    ct::banner("ve-capsule sealing and opening");
    // Public tables, built before any secret is marked.
    vc::range_circuit::frozen_generators();
    vc::bsgs::baby_table();
    vc::limb_recovery::sorted_baby_table();
    vc::bsgs::public_recovery_key_table();
    vc::assembly::public_g_boundary_table();
    vc::assembly::small_signed_h_relation_table();

    check_seal_and_open(Scalar::zero() - Scalar::one(), "x = n - 1", 1);
    return ct::finish("ct-check-ve_capsule_seal");
}
