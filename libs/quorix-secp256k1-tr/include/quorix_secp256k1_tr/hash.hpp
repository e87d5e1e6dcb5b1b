// Hash utilities of the ciphersuite: BIP-340 tagged hashes, digests reduced
// to scalars, and RFC 9380 hash to the scalar field.
#pragma once

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "crypto/sha256.hpp"

namespace quorix_secp256k1_tr {

// A SHA-256 state already fed SHA-256(tag) ‖ SHA-256(tag); the caller appends
// the message.
crypto::Sha256 tagged_hash(crypto::ByteView tag);
// Finishes the state and reduces the digest, read big-endian, modulo n.
crypto::secp256k1::Scalar hasher_to_scalar(crypto::Sha256 state);
// SHA-256(a ‖ b ‖ c).
crypto::ByteArray<32> hash_to_array(crypto::ByteView a, crypto::ByteView b, crypto::ByteView c);
// RFC 9380 hash_to_field with expand_message_xmd over SHA-256: one element of
// L = 48 bytes, read big-endian and reduced modulo n, under the given
// domain-separation tag.
crypto::secp256k1::Scalar hash_to_scalar(crypto::ByteView dst, crypto::ByteView msg);

}  // namespace quorix_secp256k1_tr
