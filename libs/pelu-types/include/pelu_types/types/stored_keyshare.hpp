// A key share in its stored byte form, before it is committed to the
// device's store (PendingKeyShare) and as kept in or read back from it
// (StoredKeySharePayload).
//
// The bytes are KeyShare::to_bytes(): the secret party bytes in the clear
// next to the metadata. They are only ever written to disk inside the
// helper's sealed state file, never on their own. Both holders keep them in
// a wiping buffer, wipe them when destroyed, and are copied only by clone().
#pragma once

#include <utility>

#include "crypto/bytes.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/keyshare.hpp"

namespace pelu_types::types::stored_keyshare {

class StoredKeySharePayload;

class PendingKeyShare {
  public:
    // Consumes the share: it is wiped whether or not encoding succeeds.
    static error::Result<PendingKeyShare> from_key_share(keyshare::KeyShare share);

    PendingKeyShare(PendingKeyShare&&) noexcept = default;
    PendingKeyShare& operator=(PendingKeyShare&&) noexcept = default;

    // The same bytes, moved.
    StoredKeySharePayload into_storage_payload() &&;

    crypto::ByteView bytes() const noexcept { return bytes_.view(); }
    void wipe() noexcept { bytes_.clear(); }

  private:
    explicit PendingKeyShare(crypto::SecretBytes bytes) noexcept : bytes_(std::move(bytes)) {}
    crypto::SecretBytes bytes_;
};

class StoredKeySharePayload {
  public:
    StoredKeySharePayload() = default;
    // Wraps bytes read back from the local store.
    explicit StoredKeySharePayload(crypto::SecretBytes bytes) noexcept : bytes_(std::move(bytes)) {}

    StoredKeySharePayload(StoredKeySharePayload&&) noexcept = default;
    StoredKeySharePayload& operator=(StoredKeySharePayload&&) noexcept = default;
    StoredKeySharePayload clone() const { return StoredKeySharePayload(bytes_.clone()); }

    // The bytes, moved out unchanged, for the caller to put into the sealed
    // state file.
    crypto::SecretBytes into_local_storage_bytes() && { return std::move(bytes_); }
    // KeyShare::from_bytes of the bytes; the payload is left unchanged.
    error::Result<keyshare::KeyShare> load_key_share() const;

    crypto::ByteView bytes() const noexcept { return bytes_.view(); }
    void wipe() noexcept { bytes_.clear(); }

    bool operator==(const StoredKeySharePayload& other) const noexcept {
        return bytes_.equals(other.bytes());
    }

  private:
    crypto::SecretBytes bytes_;
};

}  // namespace pelu_types::types::stored_keyshare
