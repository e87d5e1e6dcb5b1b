// The constant-time check of ChillDKG: whole 3-member runs, flat and ranked,
// with every member's host key, polynomial and proof nonce drawn from a
// secret random source. Round two evaluates the secret polynomials and
// encrypts each share under an ECDH pad; round three decrypts the shares
// received; the last step checks them against their dealers' commitments and
// sums them into the member's signing share. Only the values public by
// design (commitments, proofs, nonce contributions, the encrypted shares,
// verifying shares, signatures) may steer a branch.
//
// OpenSSL's own P-256 arithmetic (ECDH, ECDSA) is outside this check; its
// reports are suppressed (openssl.supp).
#include <map>
#include <optional>
#include <vector>

#include "ct.hpp"

#include "crypto/p256.hpp"
#include "crypto/secp256k1/point.hpp"
#include "pelu_dkg/chilldkg.hpp"
#include "pelu_dkg/host_key.hpp"

namespace {

using namespace pelu_dkg::chilldkg;
using pelu_types::message::ProtocolMessage;

std::vector<ProtocolMessage> inbox(const std::vector<ProtocolMessage>& sent, const AuthKey& me) {
    std::vector<ProtocolMessage> in;
    for (const auto& m : sent)
        if (m.sender != me && (!m.recipient || *m.recipient == me)) in.push_back(m);
    return in;
}

// One run; true when every member ends with the same group key and a signing
// share that matches its verifying share.
bool run(std::optional<std::vector<std::uint8_t>> ranks, std::uint64_t seed) {
    crypto::DeterministicRandom public_rng(seed);
    std::vector<AuthKey> keys;
    for (int i = 0; i < 3; ++i)
        keys.push_back(crypto::p256::PrivateKey::generate(public_rng).public_key().compressed());
    std::sort(keys.begin(), keys.end());
    std::optional<PartyRanks> party_ranks;
    if (ranks) {
        party_ranks.emplace();
        for (std::size_t i = 0; i < keys.size(); ++i) party_ranks->emplace(keys[i], (*ranks)[i]);
    }

    std::vector<ct::SecretRandom> rngs;
    for (std::size_t i = 0; i < keys.size(); ++i) rngs.emplace_back(seed * 16 + i);
    std::vector<ChillDkgRound1State> s1;
    std::vector<ProtocolMessage> sent;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto host = pelu_dkg::host_key::InMemoryHostKey::random_boxed(rngs[i]);
        auto r = chilldkg_round1(keys[i], keys, 2, std::move(host), ranks ? (*ranks)[i] : 0,
                                 party_ranks, rngs[i]);
        if (!r) return false;
        s1.push_back(std::move(r->first));
        sent.insert(sent.end(), r->second.begin(), r->second.end());
    }
    std::vector<ChillDkgRound2State> s2;
    std::vector<ProtocolMessage> sent2;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto r = chilldkg_round2(std::move(s1[i]), inbox(sent, keys[i]));
        if (!r) return false;
        s2.push_back(std::move(r->first));
        sent2.insert(sent2.end(), r->second.begin(), r->second.end());
    }
    std::vector<ChillDkgRound3State> s3;
    std::vector<ProtocolMessage> sent3;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto r = chilldkg_round3(std::move(s2[i]), inbox(sent2, keys[i]));
        if (!r) return false;
        s3.push_back(std::move(r->first));
        sent3.insert(sent3.end(), r->second.begin(), r->second.end());
    }
    std::optional<crypto::secp256k1::Point> group_key;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto out = chilldkg_finalize(std::move(s3[i]), inbox(sent3, keys[i]));
        if (!out) return false;
        const auto& kp = out->key_package;
        const auto share = ct::public_copy(kp.signing_share());
        if (!(crypto::secp256k1::mul_var(crypto::secp256k1::Point::generator(), share) ==
              kp.verifying_share()))
            return false;
        const auto& key = out->public_key_package.verifying_key().element();
        if (group_key && !(*group_key == key)) return false;
        group_key = key;
    }
    return true;
}

}  // namespace

int main() {
    ct::banner("ChillDKG");
    ct::check("ChillDKG, flat 2 of 3: share decryption and the share sum", run(std::nullopt, 1));
    ct::check("ChillDKG, ranked 2 of 3: share decryption and the share sum",
              run(std::vector<std::uint8_t>{0, 0, 1}, 2));
    return ct::finish("ct-check-chilldkg");
}
