// The group's verifying key (the FROST group public key).
#pragma once

#include "crypto/secp256k1/point.hpp"
#include "quorix_core/error.hpp"

namespace quorix_core::verifying_key {

class VerifyingKey {
  public:
    explicit VerifyingKey(const crypto::secp256k1::Point& element) noexcept : element_(element) {}

    const crypto::secp256k1::Point& element() const noexcept { return element_; }
    // 33 bytes compressed; GroupError InvalidIdentityElement for the identity.
    error::Result<crypto::ByteArray<33>> serialize() const;

    bool operator==(const VerifyingKey&) const = default;

  private:
    crypto::secp256k1::Point element_;
};

}  // namespace quorix_core::verifying_key
