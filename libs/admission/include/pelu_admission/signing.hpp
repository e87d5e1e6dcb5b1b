// The frame of every P-256 signature the admission module asks for or checks,
// and the length-prefixed append its encodings are built from.
#pragma once

#include <cstdint>
#include <string_view>

#include "crypto/bytes.hpp"
#include "pelu_admission/error.hpp"

namespace pelu_admission {

// A compressed SEC1 P-256 key, as auth, channel and agreement keys travel.
using Key33 = crypto::ByteArray<33>;
using Bytes32 = crypto::ByteArray<32>;

}  // namespace pelu_admission

namespace pelu_admission::signing {

// Appends a u32 big-endian length and the bytes; TooLong for 2^32 bytes or more.
Result<void> append_lp(crypto::Bytes& out, crypto::ByteView bytes);

// "pelu/p256-canonical-message/v1" ‖ u16 label length ‖ label ‖ u32 statement
// length ‖ statement (36 + label + statement bytes). Framing the label keeps a
// signature made for one purpose from ever reading as one made for another.
// An empty statement is Malformed "a signed statement is empty" (checked
// first); a label of 2^16 bytes or a statement of 2^32 bytes is TooLong.
Result<crypto::Bytes> canonical_message(crypto::ByteView label, crypto::ByteView statement);
inline Result<crypto::Bytes> canonical_message(std::string_view label, crypto::ByteView statement) {
    return canonical_message(crypto::view(label), statement);
}

// The key must be a compressed P-256 point, the signature canonical low-S DER
// and ECDSA over SHA-256(message) must hold; any failure is Malformed with
// `failure_text`. The canonical-form check comes before verification because
// ECDSA itself accepts both s and n - s.
Result<void> verify_signature(const Key33& key, crypto::ByteView signature_der,
                              crypto::ByteView message, std::string_view failure_text);
// The same, for a founding-exchange check: any failure is Malformed `fault`.
Result<void> verify_signature(const Key33& key, crypto::ByteView signature_der,
                              crypto::ByteView message, AdmissionFault fault);

}  // namespace pelu_admission::signing
