// A ceremony's validated roster: at most ten members with distinct valid auth
// keys, ranks below the threshold, and a ranked set that actually reaches the
// declared threshold.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/p256.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"

namespace pelu_sessions::sessions::party_set {

inline constexpr std::size_t kMaxGroupSize = 10;

class PartyMember {
  public:
    PartyMember(crypto::p256::PublicKey auth_key, std::uint8_t rank)
        : auth_key_(std::move(auth_key)), rank_(rank) {}
    const crypto::p256::PublicKey& auth_key() const noexcept { return auth_key_; }
    std::uint8_t rank() const noexcept { return rank_; }
    AuthKey auth_key_bytes() const noexcept { return auth_key_.compressed(); }

  private:
    crypto::p256::PublicKey auth_key_;
    std::uint8_t rank_;
};

class PartySet {
  public:
    // The checks run in a fixed order and the first failure is returned (a
    // validation error): threshold, size, keys, duplicates, ranks, the
    // coordinates, Tassa's rule, the effective threshold.
    static pelu_types::error::Result<PartySet> validate_and_build(
        std::span<const RankedKey> entries, std::uint16_t threshold);

    // Ascending by the 33-byte keys.
    const std::vector<PartyMember>& members() const noexcept { return members_; }
    std::uint16_t threshold() const noexcept { return threshold_; }
    const PartyMember* member_by_auth_key(const AuthKey& auth_key) const noexcept;

  private:
    PartySet(std::vector<PartyMember> members, std::uint16_t threshold)
        : members_(std::move(members)), threshold_(threshold) {}
    std::vector<PartyMember> members_;
    std::uint16_t threshold_;
};

}  // namespace pelu_sessions::sessions::party_set
