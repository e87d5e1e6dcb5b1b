// Even-Y forms of the key objects. BIP-340 keys are x-only, so a group key
// with odd y signs as its negation: the signing shares, verifying shares and
// group key are negated together, which keeps every share consistent.
#pragma once

#include <optional>

#include "quorix_core/keys.hpp"
#include "quorix_core/verifying_key.hpp"

namespace quorix_secp256k1_tr::keys {

using quorix_core::keys::KeyPackage;
using quorix_core::keys::PublicKeyPackage;
using quorix_core::verifying_key::VerifyingKey;

// `is_even` decides when given; otherwise the parity of the group key's y
// does. An odd package comes back with s_i, Y_i and Y negated (identifier and
// min_signers kept); an even one unchanged. The input is consumed, so its
// signing share is wiped with it.
KeyPackage into_even_y(KeyPackage&& key_package, std::optional<bool> is_even = std::nullopt);
// Y and every verifying share negated when odd.
PublicKeyPackage into_even_y(PublicKeyPackage&& public_key_package,
                             std::optional<bool> is_even = std::nullopt);
VerifyingKey into_even_y(const VerifyingKey& verifying_key,
                         std::optional<bool> is_even = std::nullopt);

}  // namespace quorix_secp256k1_tr::keys
