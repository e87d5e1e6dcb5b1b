// The constant-time check of the key share's integrity tag: the key derived
// from the (secret) party bytes, the HMAC over the metadata's encoding (which
// carries the secret wallet chain code) and the comparison with the stored
// tag. Only the outcome of the comparison may steer a branch.
//
// OpenSSL's HKDF and HMAC are outside this check; their reports are
// suppressed (openssl.supp).
#include "ct.hpp"

#include "pelu_types/types/keyshare.hpp"
#include "pelu_types/types/wire/keyshare.hpp"

namespace {

using namespace pelu_types::types::keyshare;

KeyShareMetadataRepr metadata(const crypto::ByteArray<32>& wallet_chain_code, bool secret) {
    KeyShareMetadataRepr m;
    m.own_auth_key = {0x02, 1};
    m.threshold = 2;
    m.total_parties = 3;
    m.group_public_key = {9};
    m.chain_code = crypto::ByteArray<32>{7};
    m.wallet_chain_code.emplace(wallet_chain_code);
    if (secret) ct::secret_bytes(m.wallet_chain_code->data(), 32);
    m.auth_keys = {{0x02, 1}, {0x02, 2}, {0x03, 3}};
    m.group_epoch = 4;
    return m;
}

}  // namespace

int main() {
    ct::banner("key share integrity tag");
    crypto::DeterministicRandom rng(0x15);
    crypto::Bytes clear(136);
    rng.fill(clear);
    const auto wallet = rng.array<32>();

    // The answer, from inputs that are not marked.
    const auto want = detail::storage_integrity_tag(clear, metadata(wallet, false));

    crypto::SecretBytes party_bytes{crypto::ByteView(clear)};
    ct::secret_bytes(party_bytes.data(), party_bytes.size());
    const auto m = metadata(wallet, true);
    auto tag = detail::storage_integrity_tag(party_bytes.view(), m);
    if (tag) ct::public_(*tag);
    ct::check("storage_integrity_tag (HKDF key, HMAC over the metadata)",
              want && tag && *tag == *want);

    const bool accepted = detail::check_storage_integrity(party_bytes.view(), m, *want).has_value();
    auto wrong = *want;
    wrong[31] ^= 1;
    const bool refused = !detail::check_storage_integrity(party_bytes.view(), m, wrong);
    ct::check("check_storage_integrity (the stored tag, compared in constant time)",
              accepted && refused);
    return ct::finish("ct-check-keyshare");
}
