// The P-256 signature forms of the library: signing to low-S minimal DER, and
// parsing that accepts only that one form. A signature has two valid
// encodings (s and n - s) and DER has loose forms; accepting only one byte
// form means a signature can't be re-encoded into a "different" attestation.
#pragma once

#include <optional>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"

namespace pelu_types::p256_ecdsa {

using Signature = crypto::p256::Signature;

// ECDSA over SHA-256(message) with the RFC 6979 nonce (no extra data), s made
// low, in minimal DER (at most 72 bytes). Deterministic; never fails.
crypto::Bytes sign_low_s_der(const crypto::p256::PrivateKey& key, crypto::ByteView message);

// (r, s) when the bytes are exactly the minimal DER of a signature with
// s <= (n-1)/2; nothing otherwise. The refusal carries no detail: every
// caller reports it in its own words.
std::optional<Signature> parse_canonical_p256_der(crypto::ByteView der);

}  // namespace pelu_types::p256_ecdsa
