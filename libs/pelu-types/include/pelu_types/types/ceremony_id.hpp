// The 32-byte name of one ceremony, derived from the relay room it runs in.
#pragma once

#include <compare>

#include "crypto/bytes.hpp"

namespace pelu_types::types::ceremony_id {

class CeremonyId {
  public:
    CeremonyId() = default;
    explicit CeremonyId(const crypto::ByteArray<32>& bytes) noexcept : bytes_(bytes) {}

    // BIP-340 tagged hash under "pelu/ceremony-id/v1" of the room token (any
    // length): every member that knows the room derives the same id.
    static CeremonyId from_room_token(crypto::ByteView room_token);

    const crypto::ByteArray<32>& bytes() const noexcept { return bytes_; }
    auto operator<=>(const CeremonyId&) const = default;

  private:
    crypto::ByteArray<32> bytes_{};
};

}  // namespace pelu_types::types::ceremony_id
