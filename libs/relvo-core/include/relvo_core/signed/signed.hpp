// The common envelope of a body signed by one member under a purpose label:
// notices, catch-up requests, piece manifests and requests, recipient
// statements and move starts. Reading never verifies: callers read, check
// the signer against the group, then verify under their label.
//
// Wire layout: signer (fixed 33), body (bytes, the caller's cap), signature
// (bytes, cap 80).
#pragma once

#include <cstddef>
#include <string_view>

#include "crypto/bytes.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/wire/wire.hpp"

// `signed` is a keyword; the module keeps its name with a trailing underscore.
namespace relvo_core::signed_ {

// Room for a DER member signature (at most 72 bytes) with slack.
inline constexpr std::size_t kMaxSignatureSize = 80;

struct SignedItem {
    // Not checked to be a point when read, only when verified.
    member::KeyBytes signer{};
    // Opaque here; its meaning and cap belong to the caller.
    crypto::Bytes body;
    // DER over typed_message(label, body).
    crypto::Bytes signature;

    // Signs the typed message of label and body with the identity, then takes
    // its public key as the signer. A signing failure is returned unchanged.
    static Result<SignedItem> sign(std::string_view label, crypto::Bytes body,
                                   const member::Identity& identity);
    // verify_signature of the signer over typed_message(label, body).
    Result<void> verify(std::string_view label) const;

    // The three fields at the reader's position: Malformed "truncated", or
    // "field too long" for a body over body_cap or a signature over 80 bytes.
    static Result<SignedItem> read(wire::Reader& reader, std::size_t body_cap);
    // read() over the whole input; anything left is Malformed "trailing bytes".
    static Result<SignedItem> from_bytes(crypto::ByteView bytes, std::size_t body_cap);
    crypto::Bytes to_bytes() const;

    bool operator==(const SignedItem&) const = default;
};

}  // namespace relvo_core::signed_
