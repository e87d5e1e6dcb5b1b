// The public round-1 package of key generation: the commitments to a
// participant's polynomial coefficients and its proof of knowledge.
#pragma once

#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "quorix_core/error.hpp"
#include "quorix_core/signature.hpp"

namespace quorix_core::keys::dkg::round1 {

using Point = crypto::secp256k1::Point;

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
