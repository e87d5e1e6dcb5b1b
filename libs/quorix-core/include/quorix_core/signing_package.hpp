// What every signer and the aggregator of one signing agree on: the signers'
// round-1 commitments and the message.
#pragma once

#include <cstdint>

#include "crypto/bytes.hpp"
#include "quorix_core/round1.hpp"

namespace quorix_core {

class SigningPackage {
  public:
    // Takes the commitments map over and copies the message.
    static SigningPackage create(round1::CommitmentsMap commitments, crypto::ByteView message) {
        return SigningPackage(std::move(commitments),
                              crypto::Bytes(message.begin(), message.end()));
    }

    std::uint8_t version() const noexcept { return version_; }
    const round1::CommitmentsMap& signing_commitments() const noexcept { return commitments_; }
    // The signer's commitments, or null when it is not in the package.
    const round1::SigningCommitments* signing_commitment(
        const identifier::Identifier& id) const noexcept {
        auto it = commitments_.find(id);
        return it == commitments_.end() ? nullptr : &it->second;
    }
    crypto::ByteView message() const noexcept { return message_; }

  private:
    SigningPackage(round1::CommitmentsMap commitments, crypto::Bytes message)
        : commitments_(std::move(commitments)), message_(std::move(message)) {}
    std::uint8_t version_ = 0;
    round1::CommitmentsMap commitments_;
    crypto::Bytes message_;
};

}  // namespace quorix_core
