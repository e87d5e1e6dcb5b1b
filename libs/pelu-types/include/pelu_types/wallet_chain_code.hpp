// The wallet chain code. Every certified state commits to its chain code
// without revealing it (C_w, 32 bytes) and to the secret seed the code is
// derived from (C_s = seed x G). The rank-zero member keeps the seeds, oldest
// first, and can show that they re-derive the commitments of a run of heads.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/ve_capsule_transcript.hpp"

namespace pelu_types::wallet_chain_code {

inline constexpr std::string_view kChainCodeTag = "pelu/wallet-cc/v1";
inline constexpr std::string_view kChainCodeCommitTag = "pelu/wallet-cc-commit/v1";
inline constexpr std::size_t kMaxSeeds = 64;
inline constexpr std::size_t kMaxWireBytes = 4096;

// The 32 bytes read big-endian must be a non-zero scalar below the group order.
std::expected<crypto::secp256k1::Scalar, error::CryptoError> parse_canonical_seed_scalar(
    const crypto::ByteArray<32>& bytes);

// A secret wallet seed: a canonical non-zero scalar, wiped when dropped.
class WalletSeed {
  public:
    static std::expected<WalletSeed, error::CryptoError> create(const crypto::ByteArray<32>& bytes);

    WalletSeed(WalletSeed&&) noexcept = default;
    WalletSeed& operator=(WalletSeed&&) noexcept = default;
    WalletSeed clone() const { return WalletSeed(bytes_.clone()); }

    const crypto::SecretArray<32>& bytes() const noexcept { return bytes_; }

  private:
    friend class WalletSeedList;  // builds seeds from wire bytes, then checks them in list order
    explicit WalletSeed(crypto::SecretArray<32> bytes) noexcept : bytes_(std::move(bytes)) {}
    crypto::SecretArray<32> bytes_;
};

// Version 1 and 1 to 64 distinct seeds, oldest first. Wiped when dropped.
class WalletSeedList {
  public:
    static std::expected<WalletSeedList, error::CryptoError> create(std::vector<WalletSeed> seeds);

    std::expected<void, error::CryptoError> validate() const;

    // The wire map {"version", "seeds"}; the bytes hold the seeds, so they
    // come back in a buffer that wipes itself.
    std::expected<crypto::SecretBytes, error::CryptoError> to_wire_bytes() const;
    // At most 4096 bytes, the canonical encoding only, then the list rules.
    static std::expected<WalletSeedList, error::CryptoError> from_wire_bytes(
        crypto::ByteView bytes);

    WalletSeedList clone() const;

    std::uint16_t version() const noexcept { return version_; }
    std::span<const WalletSeed> seeds() const noexcept { return seeds_; }

    struct Head;
    // Checks that the seeds, oldest first, re-derive the wallet commitments of
    // a contiguous run of heads, ending with the newest seed. With full_walk
    // the run must also start at the oldest seed.
    std::expected<void, error::CryptoError> verify_walk(std::span<const Head> heads,
                                                        bool full_walk) const;
    std::expected<void, error::CryptoError> verify_against_head_suffix(
        std::span<const Head> heads) const {
        return verify_walk(heads, false);
    }

  private:
    WalletSeedList(std::uint16_t version, std::vector<WalletSeed> seeds)
        : version_(version), seeds_(std::move(seeds)) {}
    std::uint16_t version_ = 1;
    std::vector<WalletSeed> seeds_;
};

// One certified head as the walk sees it.
struct WalletSeedList::Head {
    crypto::ByteArray<32> state_id{};
    crypto::ByteArray<32> parent_state_id{};
    crypto::ByteArray<32> wallet_cc_commitment{};
    std::uint32_t epoch = 0;
    crypto::ByteArray<33> wallet_seed_commitment{};
};
using WalletWalkHead = WalletSeedList::Head;

// SHA-256 of the tag, then each part as an 8-byte BE length and its bytes,
// streamed: the same value as the tagged length-prefixed hash.
inline crypto::ByteArray<32> streaming_tagged_hash(std::string_view tag,
                                                   std::initializer_list<crypto::ByteView> parts) {
    return ve_capsule_transcript::tagged_len_prefixed_hash(tag, parts);
}

// The chain code of a state: tagged hash of the seed and the parent state id.
// It is secret (the relay-room keys derive from it).
crypto::SecretArray<32> wallet_chain_code_v1(const WalletSeed& seed,
                                             const crypto::ByteArray<32>& parent_state_id);

// C_w(e): tagged hash of the epoch (4 bytes BE), the parent state id and the chain code.
crypto::ByteArray<32> wallet_cc_commitment_v1(std::uint32_t epoch,
                                              const crypto::ByteArray<32>& parent_state_id,
                                              const crypto::ByteArray<32>& chain_code);

// C_s = seed x G, compressed.
std::expected<crypto::ByteArray<33>, error::CryptoError> wallet_seed_commitment(
    const WalletSeed& seed);

// The two commitments a certified state carries. C_s must be a canonically
// encoded compressed secp256k1 point; C_w is not examined.
class WalletCommitments {
  public:
    static std::expected<WalletCommitments, error::CryptoError> create(
        const crypto::ByteArray<32>& wallet_cc_commitment,
        const crypto::ByteArray<33>& wallet_seed_commitment);

    const crypto::ByteArray<32>& wallet_cc_commitment() const noexcept {
        return wallet_cc_commitment_;
    }
    const crypto::ByteArray<33>& wallet_seed_commitment() const noexcept {
        return wallet_seed_commitment_;
    }
    bool operator==(const WalletCommitments&) const = default;

  private:
    WalletCommitments(const crypto::ByteArray<32>& cw, const crypto::ByteArray<33>& cs)
        : wallet_cc_commitment_(cw), wallet_seed_commitment_(cs) {}
    crypto::ByteArray<32> wallet_cc_commitment_{};
    crypto::ByteArray<33> wallet_seed_commitment_{};
};

}  // namespace pelu_types::wallet_chain_code
