// A signer's round-1 values: the secret nonces and their public commitments.
#pragma once

#include <map>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "quorix_core/error.hpp"
#include "quorix_core/identifier.hpp"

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

// The secret nonces of one signer for one signing, with the commitments they
// give. Move-only and never copied: a nonce pair used for two signatures
// reveals the signing share. The scalars wipe themselves when dropped.
class SigningNonces {
  public:
    using Scalar = crypto::secp256k1::Scalar;

    // D = d·G and E = e·G, computed in constant time.
    static SigningNonces create(const Scalar& hiding, const Scalar& binding);

    SigningNonces(SigningNonces&&) noexcept = default;
    SigningNonces& operator=(SigningNonces&&) noexcept = default;
    SigningNonces(const SigningNonces&) = delete;
    SigningNonces& operator=(const SigningNonces&) = delete;
    ~SigningNonces() = default;

    std::uint8_t version() const noexcept { return version_; }
    const Scalar& hiding() const noexcept { return hiding_; }
    const Scalar& binding() const noexcept { return binding_; }
    const SigningCommitments& commitments() const noexcept { return commitments_; }

  private:
    SigningNonces(const Scalar& hiding, const Scalar& binding, const SigningCommitments& c)
        : hiding_(hiding), binding_(binding), commitments_(c) {}
    std::uint8_t version_ = 0;
    Scalar hiding_;
    Scalar binding_;
    SigningCommitments commitments_;
};

using CommitmentsMap = std::map<identifier::Identifier, SigningCommitments>;

// The commitment list that the binding factors hash: per signer in identifier
// order its identifier (32 bytes), D and E (33 bytes each). GroupError
// (InvalidIdentityElement) when a commitment is the identity.
error::Result<crypto::Bytes> encode_group_commitments(const CommitmentsMap& commitments);

}  // namespace quorix_core::round1
