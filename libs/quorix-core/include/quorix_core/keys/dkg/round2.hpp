// The second step of key generation: the share one dealer sends to one
// recipient, and what each participant keeps until the third step.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "quorix_core/identifier.hpp"

namespace quorix_core::keys::dkg::round2 {

using Point = crypto::secp256k1::Point;
using Scalar = crypto::secp256k1::Scalar;

// One dealer's share for one recipient: the dealer's polynomial (or its
// derivative of the recipient's rank) at the recipient's identifier. Secret;
// move-only, wiped when dropped.
class Package {
  public:
    static Package create(const Scalar& signing_share) { return Package(signing_share); }

    Package(Package&&) noexcept = default;
    Package& operator=(Package&&) noexcept = default;
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;
    ~Package() = default;  // the scalar wipes itself
    Package clone() const { return Package(signing_share_); }

    std::uint8_t version() const noexcept { return version_; }
    const Scalar& signing_share() const noexcept { return signing_share_; }

  private:
    explicit Package(const Scalar& s) : signing_share_(s) {}
    std::uint8_t version_ = 0;
    Scalar signing_share_;
};

// What a participant keeps between the second and third step: its own
// commitment and its own contribution to its own share.
class SecretPackage {
  public:
    static SecretPackage create(const identifier::Identifier& identifier,
                                std::vector<Point> commitment, const Scalar& secret_share,
                                std::uint16_t min_signers, std::uint16_t max_signers) {
        return SecretPackage(identifier, std::move(commitment), secret_share, min_signers,
                             max_signers);
    }

    SecretPackage(SecretPackage&&) noexcept = default;
    SecretPackage& operator=(SecretPackage&&) noexcept = default;
    SecretPackage(const SecretPackage&) = delete;
    SecretPackage& operator=(const SecretPackage&) = delete;
    ~SecretPackage() = default;
    SecretPackage clone() const {
        return SecretPackage(identifier_, commitment_, secret_share_, min_signers_, max_signers_);
    }

    const identifier::Identifier& identifier() const noexcept { return identifier_; }
    const std::vector<Point>& commitment() const noexcept { return commitment_; }
    const Scalar& secret_share() const noexcept { return secret_share_; }
    std::uint16_t min_signers() const noexcept { return min_signers_; }
    std::uint16_t max_signers() const noexcept { return max_signers_; }

  private:
    SecretPackage(const identifier::Identifier& identifier, std::vector<Point> commitment,
                  const Scalar& secret_share, std::uint16_t min_signers, std::uint16_t max_signers)
        : identifier_(identifier),
          commitment_(std::move(commitment)),
          secret_share_(secret_share),
          min_signers_(min_signers),
          max_signers_(max_signers) {}

    identifier::Identifier identifier_;
    std::vector<Point> commitment_;
    Scalar secret_share_;
    std::uint16_t min_signers_;
    std::uint16_t max_signers_;
};

}  // namespace quorix_core::keys::dkg::round2
