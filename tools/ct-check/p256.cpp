// The constant-time check of P-256 signing where it is our own code: the
// range check of the private key, the RFC 6979 nonce (HMAC-DRBG over the key
// and the digest), the ECDSA arithmetic around OpenSSL's constant-time paths
// and the low-S normalisation. The signature is public.
//
// OpenSSL's own arithmetic (the point multiplication, the big-number
// conversions and Montgomery products) is outside this check; its reports
// are suppressed (openssl.supp).
#include "ct.hpp"

#include "crypto/p256.hpp"

int main() {
    ct::banner("P-256 signing");
    crypto::DeterministicRandom rng(0x256);
    for (int i = 0; i < 4; ++i) {
        auto bytes = rng.array<32>();
        bytes[0] &= 0x7F;  // below n
        const auto pub = crypto::p256::PrivateKey::from_bytes(bytes)->public_key();
        ct::secret(bytes);
        auto key = crypto::p256::PrivateKey::from_bytes(bytes);
        if (!key) {
            ct::check("PrivateKey::from_bytes", false);
            continue;
        }
        const crypto::Bytes message = {static_cast<std::uint8_t>(i), 1, 2};
        auto sig = key->sign(message);
        ct::public_(sig);
        ct::check(
            "PrivateKey::sign (RFC 6979 nonce, low-S)",
            sig.is_low_s() && crypto::p256::verify(pub, message, sig) && key->public_key() == pub);
    }
    return ct::finish("ct-check-p256");
}
