// A validated signer subset: distinct valid keys, ranks below the threshold,
// and ranks that reach exactly the threshold. Kept in the caller's order.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "crypto/p256.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"

namespace pelu_sessions::sessions::signer_set {

class SignerSet {
public:
    // Validation errors in a fixed order: duplicates, count, then each entry's
    // key and rank, the coordinates, Tassa's rule, the effective threshold.
    static pelu_types::error::Result<SignerSet> create(std::vector<RankedKey> entries,
                                                       std::uint16_t threshold);
    // The same with the signers' keys already parsed by the caller (a key
    // missing from `parsed` is parsed here), so a session parses each key once.
    static pelu_types::error::Result<SignerSet> create(
        std::vector<RankedKey> entries, std::uint16_t threshold,
        const std::map<AuthKey, crypto::p256::PublicKey>& parsed);

    const std::vector<RankedKey>& signers() const noexcept { return signers_; }
    std::uint16_t threshold() const noexcept { return threshold_; }
    // Every signer's key, parsed.
    const std::map<AuthKey, crypto::p256::PublicKey>& keys() const noexcept { return keys_; }

private:
    SignerSet(std::vector<RankedKey> signers, std::uint16_t threshold,
              std::map<AuthKey, crypto::p256::PublicKey> keys)
        : signers_(std::move(signers)), threshold_(threshold), keys_(std::move(keys)) {}
    std::vector<RankedKey> signers_;
    std::uint16_t threshold_;
    std::map<AuthKey, crypto::p256::PublicKey> keys_;
};

}  // namespace pelu_sessions::sessions::signer_set
