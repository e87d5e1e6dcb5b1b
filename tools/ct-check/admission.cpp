// The constant-time check of the admission module's one routine on a secret:
// a founder's commitment to its ceremony nonce, computed while the nonce is
// still secret (before the reveal).
#include <cstdio>
#include <string_view>

#include "ct.hpp"

#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "pelu_admission/entropy.hpp"

int main() {
    crypto::DeterministicRandom rng(0xAD);
    ct::banner("admission");

    const auto context = rng.array<32>();
    const auto auth_key = rng.array<33>();
    crypto::ByteArray<32> all_ones{};
    all_ones.fill(0xFF);
    for (const crypto::ByteArray<32>& public_nonce :
         {rng.array<32>(), crypto::ByteArray<32>{}, all_ones}) {
        crypto::ByteArray<32> nonce = public_nonce;
        ct::secret(nonce);
        // The commitment is sent to every founder: public by design.
        auto commitment =
            pelu_admission::entropy::founding_entropy_commitment(context, auth_key, nonce);
        ct::public_(commitment);

        crypto::Sha256 h;
        h.update(std::string_view("pelu.keygen.entropy.commit.v1"))
            .update(context)
            .update(auth_key)
            .update(public_nonce);
        ct::check("founding_entropy_commitment", commitment == h.finalize());
    }
    return ct::finish("admission");
}
