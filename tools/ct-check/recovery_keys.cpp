// The constant-time check of recovery-key generation and of the check that a
// stored recovery key is this device's. Every random draw and every stored
// secret is marked secret; the only facts allowed out are whether a draw was
// a usable scalar (a refused draw is thrown away) and the public key.
#include <algorithm>
#include <cstdio>
#include <tuple>
#include <span>

#include "ct.hpp"

#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "pelu_admission/recovery.hpp"

namespace {

// Gives out the scripted bytes, each draw marked secret as the operating
// system's bytes would be.
class SecretScript final : public crypto::RandomSource {
public:
    explicit SecretScript(crypto::ByteView script)
        : inner_(crypto::DeterministicRandom::scripted(script)) {}
    void fill(std::span<std::uint8_t> out) override {
        inner_.fill(out);
        ct::secret_bytes(out.data(), out.size());
    }

private:
    crypto::DeterministicRandom inner_;
};

crypto::ByteArray<33> public_key_of(const crypto::ByteArray<32>& secret) {
    auto k = crypto::secp256k1::Scalar::from_bytes(secret);
    return *crypto::secp256k1::mul_base(*k).to_compressed();
}

}  // namespace

int main() {
    ct::banner("recovery_keys");
    namespace recovery = pelu_admission::recovery;

    // A refused draw of 2^256 - 1, then a usable one.
    crypto::DeterministicRandom seed(0x5E);
    const auto good = seed.array<32>();
    crypto::Bytes script(64, 0xFF);
    std::copy(good.begin(), good.end(), script.begin() + 32);
    SecretScript rng(script);
    auto material = recovery::generate_recovery_key(rng);
    ct::check("generate_recovery_key succeeds", material.has_value());
    if (material) {
        crypto::ByteArray<32> secret = material->secret.array();
        ct::public_(secret);
        ct::check("generate_recovery_key keeps the second draw", secret == good);
        ct::check("generate_recovery_key public key",
                  material->public_key_bytes == public_key_of(good));
    }

    // Checking stored key material: the right secret and another one.
    const auto other = seed.array<32>();
    const auto pk = public_key_of(good);
    for (const auto& [name, stored, expect] :
         {std::tuple{"check_recovery_key own secret", good, true},
          std::tuple{"check_recovery_key other secret", other, false}}) {
        crypto::SecretArray<32> s(stored);
        ct::secret_bytes(s.data(), s.size());
        auto ok = recovery::check_recovery_key(recovery::pinned_params_id(), pk, s.view());
        ct::check(name, ok.has_value() == expect);
    }
    return ct::finish("recovery_keys");
}
