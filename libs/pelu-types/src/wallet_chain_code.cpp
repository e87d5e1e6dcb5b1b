/*
 * Keeps wallet seeds in order from oldest to newest and checks them against the commitments that
 * successive heads carry. A seed and a parent state id hash to a chain code; that chain code, the
 * epoch and the same parent id hash to one commitment, and the seed times the curve's base point
 * gives the other. Lists from create and from_wire_bytes have passed validate, and verify_walk
 * recomputes both commitments for the heads it is given. The walk works with positions in the
 * list, so the order of the seeds carries meaning.
 */
#include "pelu_types/wallet_chain_code.hpp"

#include "crypto/declassify.hpp"
#include "crypto/secp256k1/point.hpp"
#include "validation_errors.hpp"

namespace pelu_types::wallet_chain_code {

namespace {

// The seed list's CBOR form: {"version", "seeds"}; every seed copy wipes itself.
struct WalletSeedListWire {
    std::uint16_t version = 0;
    std::vector<crypto::SecretArray<32>> seeds;

    static constexpr auto cbor_record() {
        using W = WalletSeedListWire;
        return cbor::record("WalletSeedListWire", cbor::field("version", &W::version),
                            cbor::field("seeds", &W::seeds, cbor::list_of(cbor::byte_array_32)));
    }
};

constexpr std::string_view kWalkExpected = "seed list re-derives the certified head chain";

// The refusals raised through here share their field, expected and got texts, so the message alone
// tells which rule of the walk failed.
error::CryptoError walk_error(std::string_view message) {
    return internal::invalid("wallet_chain_walk", std::string(message), std::nullopt,
                             std::string(kWalkExpected), "violation");
}

}  // namespace

// Accepts the values from 1 up to the group order minus one. The two refusals are separate so that
// a caller can tell an oversized seed from a zero one.
std::expected<crypto::secp256k1::Scalar, error::CryptoError> parse_canonical_seed_scalar(
    const crypto::ByteArray<32>& bytes) {
    auto scalar = crypto::secp256k1::Scalar::from_bytes(bytes);
    if (!scalar) {
        return std::unexpected(internal::invalid(
            "wallet_seed", "wallet seed is not a canonical secp256k1 scalar (>= group order)",
            std::nullopt, "< secp256k1 group order", ">= group order"));
    }
    // Whether a seed is zero is public: a zero seed is refused outright.
    if (crypto::declassified(scalar->is_zero())) {
        return std::unexpected(internal::invalid("wallet_seed", "wallet seed is the zero scalar",
                                                 std::nullopt, "nonzero scalar", "zero"));
    }
    return std::move(*scalar);
}

std::expected<WalletSeed, error::CryptoError> WalletSeed::create(
    const crypto::ByteArray<32>& bytes) {
    // The scalar serves only as a check here; the seed keeps the 32 bytes it was given.
    if (auto scalar = parse_canonical_seed_scalar(bytes); !scalar)
        return std::unexpected(std::move(scalar.error()));
    return WalletSeed(crypto::SecretArray<32>(bytes));
}

std::expected<WalletSeedList, error::CryptoError> WalletSeedList::create(
    std::vector<WalletSeed> seeds) {
    // New lists get version 1, the one version that validate accepts.
    WalletSeedList list(1, std::move(seeds));
    if (auto ok = list.validate(); !ok) return std::unexpected(std::move(ok.error()));
    return list;
}

// The first broken rule decides the error: version, empty list, too many seeds, then seed by seed
// the scalar range and the duplicates. Checking the count before the loop also bounds the pairwise
// comparison, whose work grows with the square of the count.
std::expected<void, error::CryptoError> WalletSeedList::validate() const {
    if (version_ != 1) {
        return std::unexpected(internal::invalid("wallet_seed_list.version",
                                                 "unknown wallet seed list version", std::nullopt,
                                                 "1", std::to_string(version_)));
    }
    if (seeds_.empty()) {
        return std::unexpected(internal::invalid("wallet_seed_list",
                                                 "wallet seed list must not be empty", std::nullopt,
                                                 ">= 1 seed", "0"));
    }
    if (seeds_.size() > kMaxSeeds) {
        return std::unexpected(internal::invalid(
            "wallet_seed_list", "wallet seed list exceeds the maximum seed count", std::nullopt,
            "<= " + std::to_string(kMaxSeeds) + " seeds", std::to_string(seeds_.size())));
    }
    for (std::size_t i = 0; i < seeds_.size(); ++i) {
        if (auto scalar = parse_canonical_seed_scalar(seeds_[i].bytes().array()); !scalar) {
            return std::unexpected(std::move(scalar.error()));
        }
        // Compares a seed only with those before it, so each pair is met once: three seeds give
        // (1,0), (2,0) and (2,1). Equal seeds would have equal commitments, and verify_walk could
        // then find only the first of them.
        for (std::size_t j = 0; j < i; ++j) {
            if (seeds_[i].bytes().equals(seeds_[j].bytes().view())) {
                return std::unexpected(internal::invalid(
                    "wallet_seed_list", "wallet seed list contains a duplicate seed", std::nullopt,
                    "unique seeds", "duplicate"));
            }
        }
    }
    return {};
}

std::expected<crypto::SecretBytes, error::CryptoError> WalletSeedList::to_wire_bytes() const {
    WalletSeedListWire wire;
    wire.version = version_;
    wire.seeds.reserve(seeds_.size());
    // Cloning leaves this list usable after it has been written out.
    for (const auto& s : seeds_) wire.seeds.push_back(s.bytes().clone());
    return cbor::cbor_to_secret(wire);
}

std::expected<WalletSeedList, error::CryptoError> WalletSeedList::from_wire_bytes(
    crypto::ByteView bytes) {
    // The length limit comes before decoding, so an oversized blob is refused without being
    // parsed.
    if (bytes.size() > kMaxWireBytes) {
        return std::unexpected(internal::invalid(
            "wallet_seed_list", "wallet seed list wire blob exceeds the maximum encoded length",
            std::nullopt, "<= " + std::to_string(kMaxWireBytes) + " bytes",
            std::to_string(bytes.size())));
    }
    auto wire = cbor::cbor_from_slice_canonical<WalletSeedListWire>("wallet_seed_list",
                                                                    "wallet seed list", bytes);
    if (!wire) return std::unexpected(std::move(wire.error()));
    std::vector<WalletSeed> seeds;
    seeds.reserve(wire->seeds.size());
    // These seeds skip WalletSeed::create, so their range is still unchecked at this point;
    // validate below covers it.
    for (auto& s : wire->seeds) seeds.push_back(WalletSeed(std::move(s)));
    // The list rules run in their own order (version, count, then each seed).
    WalletSeedList list(wire->version, std::move(seeds));
    if (auto ok = list.validate(); !ok) return std::unexpected(std::move(ok.error()));
    return list;
}

// Copies version and order as they are, without running validate again.
WalletSeedList WalletSeedList::clone() const {
    std::vector<WalletSeed> copy;
    copy.reserve(seeds_.size());
    for (const auto& s : seeds_) copy.push_back(s.clone());
    return WalletSeedList(version_, std::move(copy));
}

crypto::SecretArray<32> wallet_chain_code_v1(const WalletSeed& seed,
                                             const crypto::ByteArray<32>& parent_state_id) {
    // The parent state id is part of the input, so the same seed gives another chain code under
    // another parent.
    auto chain_code = streaming_tagged_hash(kChainCodeTag, {seed.bytes().view(), parent_state_id});
    crypto::SecretArray<32> out(chain_code);
    // The hash comes back in a plain array that does not clear itself, so it is wiped once out
    // holds the value.
    crypto::wipe(chain_code);
    return out;
}

crypto::ByteArray<32> wallet_cc_commitment_v1(std::uint32_t epoch,
                                              const crypto::ByteArray<32>& parent_state_id,
                                              const crypto::ByteArray<32>& chain_code) {
    // The epoch is hashed as four big-endian bytes, so epoch 3 enters as 00 00 00 03 on any
    // platform.
    const std::array<std::uint8_t, 4> e{
        static_cast<std::uint8_t>(epoch >> 24), static_cast<std::uint8_t>(epoch >> 16),
        static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch)};
    return streaming_tagged_hash(kChainCodeCommitTag,
                                 {crypto::ByteView(e), parent_state_id, chain_code});
}

std::expected<crypto::ByteArray<33>, error::CryptoError> wallet_seed_commitment(
    const WalletSeed& seed) {
    auto scalar = parse_canonical_seed_scalar(seed.bytes().array());
    if (!scalar) return std::unexpected(std::move(scalar.error()));
    // Fixed-base multiplication is constant-time: the seed is secret. C_s
    // itself is a public commitment, carried by the certified state.
    const auto point = crypto::declassified(crypto::secp256k1::mul_base(*scalar));
    // The scalar is a second copy of the secret seed and is not needed once the point exists.
    scalar->wipe();
    // A canonical non-zero scalar never gives the identity.
    return *point.to_compressed();
}

// Only the seed commitment has a form that can be checked, as a curve point; the other value is a
// hash and is taken as given.
std::expected<WalletCommitments, error::CryptoError> WalletCommitments::create(
    const crypto::ByteArray<32>& wallet_cc_commitment,
    const crypto::ByteArray<33>& wallet_seed_commitment) {
    auto point = crypto::secp256k1::Point::from_sec1(wallet_seed_commitment);
    if (!point) {
        return std::unexpected(internal::invalid(
            "wallet_seed_commitment", "C_s is not a valid compressed secp256k1 point", std::nullopt,
            "canonical 33-byte compressed SEC1 point", "invalid point encoding"));
    }
    // Encoding the point again and comparing allows one byte string per point. verify_walk
    // compares seed commitments as bytes, so a second encoding of the same point would not be
    // found there.
    if (point->to_compressed() != std::optional(wallet_seed_commitment)) {
        return std::unexpected(internal::invalid(
            "wallet_seed_commitment", "C_s is not canonically encoded", std::nullopt,
            "canonical compressed SEC1 encoding", "non-canonical encoding"));
    }
    return WalletCommitments(wallet_cc_commitment, wallet_seed_commitment);
}

// Heads must come oldest first. With full_walk the first head has to use seed 0; without it the
// walk may start at a later seed. For a list of three seeds, heads that use seeds 0, 0, 1, 2 pass,
// while 0, 2 skips a seed, 1, 0 goes back, and 0, 1 leaves the newest seed unused.
std::expected<void, error::CryptoError> WalletSeedList::verify_walk(std::span<const Head> heads,
                                                                    bool full_walk) const {
    if (heads.empty()) return std::unexpected(walk_error("wallet chain walk must not be empty"));

    // Computed once before the walk, since each one costs a curve multiplication and the lookup
    // below may need it for several heads.
    std::vector<crypto::ByteArray<33>> commitments;
    commitments.reserve(seeds_.size());
    for (const auto& seed : seeds_) {
        auto cs = wallet_seed_commitment(seed);
        if (!cs) return std::unexpected(std::move(cs.error()));
        commitments.push_back(*cs);
    }

    std::size_t previous_index = 0;
    for (std::size_t h = 0; h < heads.size(); ++h) {
        const Head& head = heads[h];
        if (h > 0) {
            const Head& previous = heads[h - 1];
            if (head.parent_state_id != previous.state_id) {
                return std::unexpected(
                    walk_error("wallet chain walk is not contiguous: an entry's parent_state_id "
                               "does not name the previous "
                               "head's state_id"));
            }
            // Gaps are allowed: epoch 7 may follow 3, but a second 3 or a 2 may not.
            if (head.epoch <= previous.epoch) {
                return std::unexpected(
                    walk_error("wallet chain walk epochs must be strictly increasing"));
            }
        }
        // The size of the list is no valid position, so it marks a commitment that was not found.
        std::size_t index = commitments.size();
        for (std::size_t i = 0; i < commitments.size(); ++i) {
            if (commitments[i] == head.wallet_seed_commitment) {
                index = i;
                break;
            }
        }
        if (index == commitments.size()) {
            return std::unexpected(
                walk_error("head commits a seed this list does not contain (C_s unknown)"));
        }
        if (h == 0) {
            if (full_walk && index != 0) {
                return std::unexpected(walk_error("full chain walk must start at the oldest seed"));
            }
        } else if (index != previous_index && index != previous_index + 1) {
            return std::unexpected(
                walk_error("seed selection must advance in contiguous oldest-to-newest segments"));
        }
        // A known seed commitment does not yet prove the head's other commitment, so the chain
        // code is derived from that seed and hashed again with the head's own epoch and parent id.
        const crypto::SecretArray<32> chain_code =
            wallet_chain_code_v1(seeds_[index], head.parent_state_id);
        if (wallet_cc_commitment_v1(head.epoch, head.parent_state_id, chain_code.array()) !=
            head.wallet_cc_commitment) {
            return std::unexpected(
                walk_error("re-derived C_w(e) does not match the head's commitment"));
        }
        previous_index = index;
    }
    // The subtraction cannot wrap: at least one head was walked and its seed was found, so the
    // list holds a seed.
    if (previous_index != seeds_.size() - 1) {
        return std::unexpected(walk_error(
            "the newest head must commit the newest seed (unused trailing seeds refused)"));
    }
    return {};
}

}  // namespace pelu_types::wallet_chain_code
