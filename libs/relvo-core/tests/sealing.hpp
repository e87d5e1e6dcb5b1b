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
member::MemberSecret secret_for(std::uint32_t i);

crypto::secp256k1::Point k1_point(std::uint64_t k);

// A group key package of members 1..n (their verifying shares i·G) whose
// group key has even y, as the heads require.
head::PublicKeyPackage package_for(std::uint32_t n, std::uint16_t threshold);

// A head of members 1..n at this threshold, certified by hand; `epoch`
// tells heads of the same members apart.
head::PublicHead head_of(std::uint32_t n = 3, std::uint16_t threshold = 2, std::uint32_t epoch = 1);

// A sealed password of the right form: a real capsule key, made-up capsule
// and ciphertext bytes. `variant` makes copies that differ.
SealedPassword hand_sealed(std::uint8_t variant, std::size_t capsule_size = 40);

// The seal entry of member i for its copy, sealed under capsule key `capsule`.
head::SealEntry entry_of(std::uint32_t i, const SealedPassword& sealed, std::uint64_t capsule = 0);

// The statement's proof signed by the members named.
head::SealProof signed_by(const head::SealStatement& statement,
                          const std::vector<std::uint32_t>& signers);

}  // namespace relvo_core::test
