// A device's recovery key, as the group state names it: a capsule key pair
// to which the group can seal recovery material for the device. Its public
// side travels as the device's recovery descriptor (the library's recovery
// public data): signed by the device's member key for provenance, and bound
// to that key by a pending-activation digest.
#pragma once

#include <cstddef>

#include "crypto/bytes.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/member/member.hpp"

namespace relvo_core::recovery {

// A descriptor larger than this is refused unread.
inline constexpr std::size_t kMaxDescriptorSize = 16'384;

// SHA-256 of "pelu.signer.ve-capsule.pending-activation.v1", a zero byte and
// the 33-byte member key: the digest a descriptor carries for its device.
crypto::ByteArray<32> pending_activation(const member::KeyBytes& auth_key);

// Whether the descriptor is one the device with that member key may send:
// at most 16,384 bytes, valid recovery public data for that key (bundle,
// public key, provenance signature), carrying that key's pending-activation
// digest. Never fails; anything wrong is false.
bool inspect(const member::KeyBytes& auth_key, crypto::ByteView descriptor);

// The secret is the recovery key the descriptor names: the descriptor is
// valid for that member key, and the secret is a canonical scalar that
// derives its public key. Otherwise State "the recovery key isn't this
// device's".
Result<void> check_key(const member::KeyBytes& auth_key, crypto::ByteView descriptor,
                       crypto::ByteView secret);

}  // namespace relvo_core::recovery
