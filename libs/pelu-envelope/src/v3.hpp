// The opening steps shared by p256_encryption::decrypt and the envelope's
// open: the same ciphertext, opened either with a secret key in hand or with
// a caller's key agreement.
#pragma once

#include <functional>
#include <optional>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "pelu_envelope/error.hpp"

namespace pelu_envelope::detail {

using Agreement =
    std::function<std::optional<crypto::SecretArray<32>>(const crypto::p256::PublicKey&)>;

// Length, ephemeral key, agreement (a failure becomes Crypto "ecdh"), key
// derivation and AES-256-GCM without associated data ("v3 open failed").
Result<crypto::SecretBytes> open_v3(crypto::ByteView ciphertext, crypto::ByteView domain_context,
                                    const Agreement& agree);

}  // namespace pelu_envelope::detail
