#include "pelu_types/p256_ecdsa.hpp"

#include <algorithm>

namespace pelu_types::p256_ecdsa {

crypto::Bytes sign_low_s_der(const crypto::p256::PrivateKey& key, crypto::ByteView message) {
    // The primitive already normalises s; doing it again here keeps the
    // guarantee local to the one function every attester signs with.
    return key.sign(message).low_s().to_der();
}

std::optional<Signature> parse_canonical_p256_der(crypto::ByteView der) {
    auto sig = crypto::p256::parse_der(der);
    if (!sig) return std::nullopt;
    // Re-encode the low-S form and require the very same bytes: this refuses
    // high-S, long-form or padded lengths and anything appended.
    const crypto::Bytes canonical = sig->low_s().to_der();
    if (canonical.size() != der.size() ||
        !std::equal(canonical.begin(), canonical.end(), der.begin())) {
        return std::nullopt;
    }
    return *sig;
}

}  // namespace pelu_types::p256_ecdsa
