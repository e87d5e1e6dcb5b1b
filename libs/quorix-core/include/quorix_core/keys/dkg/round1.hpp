// The public round-1 package of key generation: the commitments to a
// participant's polynomial coefficients and its proof of knowledge.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "quorix_core/error.hpp"
#include "quorix_core/identifier.hpp"
#include "quorix_core/signature.hpp"

namespace quorix_core::keys::dkg::round1 {

using Point = crypto::secp256k1::Point;
using Scalar = crypto::secp256k1::Scalar;

// What a participant keeps between the first and second step: its secret
// polynomial (constant term first), the commitment it published and the
// counts. Move-only; every coefficient wipes itself when the package drops.
class SecretPackage {
  public:
    static SecretPackage create(const identifier::Identifier& identifier,
                                std::vector<Scalar> coefficients, std::vector<Point> commitment,
                                std::uint16_t min_signers, std::uint16_t max_signers) {
        return SecretPackage(identifier, std::move(coefficients), std::move(commitment),
                             min_signers, max_signers);
    }

    SecretPackage(SecretPackage&&) noexcept = default;
    SecretPackage& operator=(SecretPackage&&) noexcept = default;
    SecretPackage(const SecretPackage&) = delete;
    SecretPackage& operator=(const SecretPackage&) = delete;
    ~SecretPackage() = default;

    const identifier::Identifier& identifier() const noexcept { return identifier_; }
    const std::vector<Scalar>& coefficients() const noexcept { return coefficients_; }
    const std::vector<Point>& commitment() const noexcept { return commitment_; }
    std::uint16_t min_signers() const noexcept { return min_signers_; }
    std::uint16_t max_signers() const noexcept { return max_signers_; }

  private:
    SecretPackage(const identifier::Identifier& identifier, std::vector<Scalar> coefficients,
                  std::vector<Point> commitment, std::uint16_t min_signers,
                  std::uint16_t max_signers)
        : identifier_(identifier),
          coefficients_(std::move(coefficients)),
          commitment_(std::move(commitment)),
          min_signers_(min_signers),
          max_signers_(max_signers) {}

    identifier::Identifier identifier_;
    std::vector<Scalar> coefficients_;
    std::vector<Point> commitment_;
    std::uint16_t min_signers_;
    std::uint16_t max_signers_;
};

// Bytes: header, count t and t elements (the constant term's commitment
// first), then the proof as a byte string (0x40 and the 64-byte signature).
class Package {
  public:
    static Package create(std::vector<Point> commitment,
                          const signature::Signature& proof_of_knowledge) {
        return Package(std::move(commitment), proof_of_knowledge);
    }

    std::uint8_t version() const noexcept { return version_; }
    const std::vector<Point>& commitment() const noexcept { return commitment_; }
    const signature::Signature& proof_of_knowledge() const noexcept { return proof_of_knowledge_; }

    error::Result<crypto::Bytes> serialize() const;
    static error::Result<Package> deserialize(crypto::ByteView bytes);

    bool operator==(const Package&) const = default;

  private:
    Package(std::vector<Point> commitment, const signature::Signature& pok)
        : commitment_(std::move(commitment)), proof_of_knowledge_(pok) {}
    std::uint8_t version_ = 0;
    std::vector<Point> commitment_;
    signature::Signature proof_of_knowledge_;
};

}  // namespace quorix_core::keys::dkg::round1
