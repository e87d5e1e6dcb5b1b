// The constant-time check of the reader's claim: the one-time secret of a
// launch is compared with what a reader sends, byte for byte, whatever the
// first difference. The secret is the only secret here; the answer is
// public.
#include "ct.hpp"

#include "relvo_mac/local/local.hpp"

int main() {
    ct::banner("the reader's claim");
    crypto::DeterministicRandom rng(0x10ca1);
    for (int i = 0; i < 4; ++i) {
        auto bytes = rng.array<32>();
        crypto::Bytes sent(bytes.begin(), bytes.end());
        if (i % 2 == 1) sent[static_cast<std::size_t>(i) * 7] ^= 0x10;  // a difference somewhere
        crypto::SecretArray<32> secret(bytes);
        ct::secret_bytes(secret.data(), secret.size());
        bool same = relvo_mac::local::same(secret, sent);
        ct::public_(same);
        ct::check("local::same", same == (i % 2 == 0));
    }
    return ct::finish("ct-check-relvo_local");
}
