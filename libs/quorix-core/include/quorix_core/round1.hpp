// A signer's public round-1 commitments.
#pragma once

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "quorix_core/error.hpp"

namespace quorix_core::round1 {

using Point = crypto::secp256k1::Point;

// Hiding commitment D = d·G and binding commitment E = e·G.
// Bytes (71): header, D, E.
class SigningCommitments {
  public:
    static SigningCommitments create(const Point& hiding, const Point& binding) {
        return SigningCommitments(hiding, binding);
    }

    std::uint8_t version() const noexcept { return version_; }
    const Point& hiding() const noexcept { return hiding_; }
    const Point& binding() const noexcept { return binding_; }

    // SerializationError when a commitment is the identity.
    error::Result<crypto::Bytes> serialize() const;
    static error::Result<SigningCommitments> deserialize(crypto::ByteView bytes);

    bool operator==(const SigningCommitments&) const = default;

  private:
    SigningCommitments(const Point& hiding, const Point& binding)
        : hiding_(hiding), binding_(binding) {}
    std::uint8_t version_ = 0;
    Point hiding_;
    Point binding_;
};

}  // namespace quorix_core::round1
