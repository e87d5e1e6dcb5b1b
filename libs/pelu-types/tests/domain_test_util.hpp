// Small helpers shared by the tests of the domain hashes and the records built on them.
#pragma once

#include "common_test_util.hpp"
#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "crypto/sha256.hpp"

namespace pelu_types::test {

using crypto::testing::filled;
using crypto::testing::hex_array;

// The P-256 key whose secret scalar is k (1, 2, 3, ...).
inline crypto::p256::PrivateKey p256_key(std::uint8_t k) {
    crypto::ByteArray<32> d{};
    d[31] = k;
    return std::move(*crypto::p256::PrivateKey::from_bytes(d));
}

inline crypto::ByteArray<33> p256_auth_key(std::uint8_t k) {
    return p256_key(k).public_key().compressed();
}

// The compressed P-256 base point: its y is odd.
inline const crypto::ByteArray<33> kP256Generator =
    hex_array<33>("036b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");

inline crypto::ByteArray<32> sha256_concat(std::initializer_list<crypto::ByteView> parts) {
    crypto::Sha256 h;
    for (auto p : parts) h.update(p);
    return h.finalize();
}

}  // namespace pelu_types::test
