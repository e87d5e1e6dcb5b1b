// A device's recovery key, as the group state names it: a capsule key pair
// to which the group can seal recovery material for the device. Its public
// side travels as the device's recovery descriptor (the library's recovery
// public data): signed by the device's member key for provenance, and bound
// to that key by a pending-activation digest.
#pragma once

#include <cstddef>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_admission/recovery.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/member/member.hpp"

namespace relvo_core::recovery {

// A descriptor larger than this is refused unread.
inline constexpr std::size_t kMaxDescriptorSize = 16'384;

// SHA-256 of "pelu.signer.ve-capsule.pending-activation.v1", a zero byte and
// the 33-byte member key: the digest a descriptor carries for its device.
crypto::ByteArray<32> pending_activation(const member::KeyBytes& auth_key);

// A device's freshly made recovery key, with what its descriptor says about
// it. The secret wipes itself; the key moves but never copies.
class RecoveryKey {
public:
    // A new capsule key pair for the device with that member key, under the
    // pinned capsule parameters and that key's pending-activation digest.
    // Pairing "a recovery descriptor is invalid" when the key can't be made.
    static Result<RecoveryKey> create(const member::KeyBytes& auth_key,
                                      crypto::RandomSource& rng = crypto::os_random());

    const crypto::SecretArray<32>& secret() const noexcept { return secret_; }
    const crypto::ByteArray<33>& public_key() const noexcept { return public_key_; }
    const member::KeyBytes& auth_key() const noexcept { return auth_key_; }
    const crypto::ByteArray<32>& params_id() const noexcept { return params_id_; }
    const crypto::ByteArray<32>& activation() const noexcept { return activation_; }

    // The key as the library describes it (capability epoch 1, vouched for
    // by the member key itself). The member key signs its
    // provenance_signing_message.
    pelu_admission::recovery::RecoveryDescriptor descriptor() const;

    // The descriptor bytes with the member key's provenance signature,
    // checked as the other devices will check them (inspect). Pairing "a
    // recovery descriptor is invalid" otherwise.
    Result<crypto::Bytes> public_data(crypto::ByteView provenance_signature) const;

    RecoveryKey(RecoveryKey&&) noexcept = default;
    RecoveryKey& operator=(RecoveryKey&&) noexcept = default;
    RecoveryKey(const RecoveryKey&) = delete;
    RecoveryKey& operator=(const RecoveryKey&) = delete;

private:
    RecoveryKey() = default;

    crypto::SecretArray<32> secret_;
    crypto::ByteArray<33> public_key_{};
    member::KeyBytes auth_key_{};
    crypto::ByteArray<32> params_id_{};
    crypto::ByteArray<32> activation_{};
};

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

// The recovery public key a descriptor that is valid for that member key
// names; otherwise State "the recovery key isn't this device's".
Result<crypto::ByteArray<33>> named_key(const member::KeyBytes& auth_key,
                                        crypto::ByteView descriptor);

// The canonical 33-byte public key of a stored recovery secret; State "the
// recovery key isn't a key" unless it is 32 bytes of a scalar 1 … n−1.
Result<crypto::ByteArray<33>> public_key(crypto::ByteView secret);

}  // namespace relvo_core::recovery
