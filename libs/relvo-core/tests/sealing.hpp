// Hand-made groups for the tests of sealed passwords, group records and
// group messages: members whose secrets we hold (the library tests' P-256
// keys 1, 2, ...), a group key package that fits them, heads certified by
// hand, and sealed passwords of the right shape that no capsule made (a
// group record reads its copies but never opens them).
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "hand_made.hpp"
#include "pelu_dkg/identifier.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/password/sealed.hpp"
#include "test_util.hpp"

namespace relvo_core::test {

using pelu_types::test::auth_key;

// The secret of auth_key(i): the P-256 scalar i.
inline member::MemberSecret secret_for(std::uint32_t i) {
    crypto::ByteArray<32> scalar{};
    for (int b = 0; b < 4; ++b) scalar[31 - b] = static_cast<std::uint8_t>(i >> (8 * b));
    return must(member::MemberSecret::from_bytes(scalar));
}

inline crypto::secp256k1::Point k1_point(std::uint64_t k) {
    return crypto::secp256k1::mul_base(crypto::secp256k1::Scalar::from_u64(k));
}

// A group key package of members 1..n (their verifying shares i·G) whose
// group key has even y, as the heads require.
inline head::PublicKeyPackage package_for(std::uint32_t n, std::uint16_t threshold) {
    head::PublicKeyPackage::VerifyingShares shares;
    for (std::uint32_t i = 1; i <= n; ++i)
        shares[must(pelu_dkg::auth_key_to_identifier(auth_key(i)))] = k1_point(i);
    std::uint64_t k = 1000;
    while ((*k1_point(k).to_compressed())[0] != 0x02) ++k;
    return head::PublicKeyPackage::create(std::move(shares),
                                          quorix_core::keys::VerifyingKey(k1_point(k)), threshold);
}

// A head of members 1..n at this threshold, certified by hand; `epoch`
// tells heads of the same members apart.
inline head::PublicHead head_of(std::uint32_t n = 3, std::uint16_t threshold = 2,
                                std::uint32_t epoch = 1) {
    auto args = head_args(n, threshold);
    args.group_epoch = epoch;
    args.public_key_package = must(package_for(n, threshold).serialize());
    return must(head::PublicHead::certified(certificate_of(must(args.build()))));
}

// A sealed password of the right form: a real capsule key, made-up capsule
// and ciphertext bytes. `variant` makes copies that differ.
inline SealedPassword hand_sealed(std::uint8_t variant, std::size_t capsule_size = 40) {
    const auto key =
        must(ve_capsule::capsule::PrivateKey::from_secret(fill32(variant))).public_key();
    crypto::ByteArray<kPasswordNonceSize> nonce{};
    nonce.fill(variant);
    return SealedPassword(key, crypto::Bytes(capsule_size, variant), nonce,
                          crypto::Bytes(16 + variant % 7, variant));
}

// The seal entry of member i for its copy, sealed under capsule key `capsule`.
inline head::SealEntry entry_of(std::uint32_t i, const SealedPassword& sealed,
                                std::uint64_t capsule = 0) {
    head::SealEntry e;
    e.member_key = auth_key(i);
    const auto point =
        capsule == 0 ? sealed.key().to_canonical_bytes() : *k1_point(capsule).to_compressed();
    e.capsule_key = point;
    e.sealed_digest = sealed.digest();
    return e;
}

// The statement's proof signed by the members named.
inline head::SealProof signed_by(const head::SealStatement& statement,
                                 const std::vector<std::uint32_t>& signers) {
    head::SealProof proof{statement, {}};
    for (auto i : signers)
        proof.signatures[auth_key(i)] = must(secret_for(i).sign(statement.signing_message()));
    return proof;
}

}  // namespace relvo_core::test
