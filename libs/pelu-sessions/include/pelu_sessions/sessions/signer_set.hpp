// A validated signer subset: distinct valid keys, ranks below the threshold,
// and ranks that reach exactly the threshold. Kept in the caller's order.
#pragma once

#include <cstdint>
#include <vector>

#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"

namespace pelu_sessions::sessions::signer_set {

class SignerSet {
  public:
    // Validation errors in a fixed order: duplicates, count, then each entry's
    // key and rank, the coordinates, Tassa's rule, the effective threshold.
    static pelu_types::error::Result<SignerSet> create(std::vector<RankedKey> entries,
                                                       std::uint16_t threshold);

    const std::vector<RankedKey>& signers() const noexcept { return signers_; }
    std::uint16_t threshold() const noexcept { return threshold_; }

  private:
    SignerSet(std::vector<RankedKey> signers, std::uint16_t threshold)
        : signers_(std::move(signers)), threshold_(threshold) {}
    std::vector<RankedKey> signers_;
    std::uint16_t threshold_;
};

}  // namespace pelu_sessions::sessions::signer_set
