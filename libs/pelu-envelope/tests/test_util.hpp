// Helpers of this library's tests: keys from fixed scalars, and the v3
// ciphertext written out from its definition with the crypto library's ECDH,
// HKDF and AES-GCM, so that the library is checked against an independent
// reading of the format in both directions.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "crypto/aead.hpp"
#include "crypto/bytes.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/p256.hpp"
#include "crypto/testing.hpp"
#include "pelu_envelope/error.hpp"

namespace pelu_envelope {
inline void PrintTo(const EnvelopeError& e, std::ostream* os) {
    *os << (e.kind() == EnvelopeError::Kind::Invalid ? "Invalid " : "Crypto ") << e.to_string();
}
}  // namespace pelu_envelope

namespace envelope_test {

using crypto::ByteArray;
using crypto::Bytes;
using crypto::ByteView;
using crypto::p256::PrivateKey;
using crypto::p256::PublicKey;

using crypto::testing::ascii;
using crypto::testing::concat;
using crypto::testing::hex;

// The display text of a failed result, or "(success)".
std::string error_of(const auto& r) {
    return r ? std::string("(success)") : r.error().to_string();
}

// The key whose scalar is 32 copies of `byte`.
inline PrivateKey key_of(std::uint8_t byte) {
    ByteArray<32> d{};
    d.fill(byte);
    return std::move(*PrivateKey::from_bytes(d));
}

// 0x02 ‖ x with x = 1: 1 - 3 + b is not a square modulo p, so no point of
// P-256 has this x.
inline ByteArray<33> not_a_point() {
    ByteArray<33> k{};
    k[0] = 0x02;
    k[32] = 0x01;
    return k;
}

inline Bytes u32_be(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

inline crypto::SecretBytes wrap_key(ByteView shared, ByteView context) {
    return std::move(*crypto::hkdf(context, shared, crypto::view("pelu/v3-dkg-encryption/v1"), 32));
}

// Ephemeral key (65, uncompressed) ‖ nonce (12) ‖ AES-256-GCM without
// associated data under HKDF(salt = context, IKM = x(d·E), info).
inline std::optional<Bytes> hand_open_v3(ByteView ct, const PrivateKey& recipient,
                                         ByteView context) {
    if (ct.size() < 93) return std::nullopt;
    auto eph = PublicKey::from_sec1(ct.first(65));
    if (!eph) return std::nullopt;
    auto shared = recipient.ecdh(*eph);
    auto key = wrap_key(shared->view(), context);
    auto plain = crypto::aes256gcm_open(key.view(), ct.subspan(65, 12), {}, ct.subspan(77));
    if (!plain) return std::nullopt;
    return Bytes(plain->view().begin(), plain->view().end());
}

inline Bytes hand_encrypt_v3(const PrivateKey& ephemeral, const ByteArray<12>& nonce,
                             const PublicKey& recipient, ByteView context, ByteView plaintext) {
    auto shared = ephemeral.ecdh(recipient);
    auto key = wrap_key(shared->view(), context);
    auto sealed = crypto::aes256gcm_seal(key.view(), nonce, {}, plaintext);
    return concat({ephemeral.public_key().uncompressed(), nonce, *sealed});
}

}  // namespace envelope_test
