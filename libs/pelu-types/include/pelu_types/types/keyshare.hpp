// One member's secret share of the group's threshold signing key, with the
// public facts that say what it is a share of, and its stored byte form.
//
// Every operation here that makes or changes a share ends with validate(),
// and a share that fails it is wiped, so a share handed out by this module
// satisfies every rule of validate(). The fields stay plain data: a holder
// that sets them directly gets them checked again only when the share next
// passes through a validating operation (from_bytes() at the latest).
//
// The share is secret: it is move-only (clone() copies it deeply), it wipes
// its party bytes and wallet chain code when destroyed, and it is never
// printed. Error texts name keys by their hex_prefix only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/share_rank.hpp"

namespace pelu_types::types::keyshare {

// A member's auth key: a compressed SEC1 P-256 public key.
using AuthKey = crypto::ByteArray<33>;
using share_rank::ShareRank;
// One entry of a ranked roster: (auth key, rank).
using PartyRank = cbor::RankEntry;

// The largest group.
inline constexpr std::uint16_t kMaxTotalParties = 10;

// The first four bytes (all of them when shorter) as lowercase hex: the short
// tag that names a key in messages.
std::string hex_prefix(crypto::ByteView bytes);

// "sha256:" and the first eight lowercase hex digits of SHA-256 of a chain
// code: enough to tell two codes apart in an error, nothing about the code,
// which derives the relay room's signing key and must never be printed.
std::string chain_code_fingerprint(crypto::ByteView chain_code);

// The key must decode as a P-256 point in SEC1 form, which for 33 bytes means
// the compressed form. The error names `field`.
error::Result<void> validate_auth_key_point(std::string_view field, const AuthKey& key);

// Derives every entry's FROST identifier from its auth key and requires the
// ranks to let exactly `threshold` members, and no fewer, recover the key.
error::Result<void> validate_authorized_party_ranks(std::span<const PartyRank> party_ranks,
                                                    std::uint16_t threshold);

class KeyShare {
  public:
    // Fields in the order of the stored metadata.
    crypto::SecretBytes party_bytes;  // opaque to this module; never empty
    AuthKey own_auth_key{};
    std::uint16_t threshold = 0;
    std::uint16_t total_parties = 0;
    crypto::ByteArray<32> group_public_key{};
    std::optional<crypto::ByteArray<32>> chain_code;
    std::optional<crypto::SecretArray<32>> wallet_chain_code;  // rank 0 only
    ShareRank rank{};
    std::vector<AuthKey> auth_keys;  // strictly ascending
    std::optional<std::vector<PartyRank>> party_ranks;
    std::uint32_t group_epoch = 0;  // set by the holder; validate() ignores it

    KeyShare() = default;
    KeyShare(KeyShare&&) noexcept = default;
    KeyShare& operator=(KeyShare&&) noexcept = default;
    KeyShare(const KeyShare&) = delete;
    KeyShare& operator=(const KeyShare&) = delete;
    ~KeyShare() { wipe(); }

    // A deep copy.
    KeyShare clone() const;
    // Zeroes the party bytes (spare capacity included) and empties them, then
    // zeroes and drops the wallet chain code. Other fields stay.
    void wipe() noexcept;

    // A share without ranks or wallet chain code, epoch 0, after validate().
    static error::Result<KeyShare> create(crypto::SecretBytes party_bytes, AuthKey own_auth_key,
                                          std::uint16_t threshold, std::uint16_t total_parties,
                                          crypto::ByteArray<32> group_public_key,
                                          std::optional<crypto::ByteArray<32>> chain_code,
                                          ShareRank rank, std::vector<AuthKey> auth_keys);
    // A share whose ranked roster is `party_ranks` sorted by key and whose
    // rank is the owner's entry, after validate().
    static error::Result<KeyShare> new_with_party_ranks(
        crypto::SecretBytes party_bytes, AuthKey own_auth_key, std::uint16_t threshold,
        std::uint16_t total_parties, crypto::ByteArray<32> group_public_key,
        std::optional<crypto::ByteArray<32>> chain_code, std::vector<AuthKey> auth_keys,
        std::vector<PartyRank> party_ranks);

    // The consuming transformers: called on an rvalue share, which is moved
    // into the result on success and wiped on failure.
    //
    // Attaches a ranked roster. A share without one accepts only a flat
    // roster (a topology-less share cannot be relabelled as hierarchical); a
    // share with one accepts only the same roster again, in any order.
    error::Result<KeyShare> with_party_ranks(std::vector<PartyRank> party_ranks) &&;
    // Attaches the flat roster of auth_keys; refused unless rank is 0.
    error::Result<KeyShare> with_flat_party_ranks() &&;
    // Sets (or replaces) the wallet chain code.
    error::Result<KeyShare> with_wallet_chain_code(crypto::SecretArray<32> wallet_chain_code) &&;

    // The first rule the share breaks, in a fixed order, or success.
    error::Result<void> validate() const;

    // (key, rank) for every entry of auth_keys in its order; 0 where the
    // ranked roster has no entry.
    std::vector<PartyRank> ranked_roster() const;
    // The rank of the first ranked-roster entry with this key.
    std::optional<ShareRank> rank_for_auth_key(const AuthKey& key) const;

    // The stored form: the canonical CBOR of a KeyShareRepr, which carries
    // the party bytes in the clear next to the metadata and its integrity
    // tag. The tag is keyed from the party bytes themselves, so it catches
    // accidents (a corrupted or mismatched file), not an attacker. These
    // bytes are secret and are only ever written to disk inside the helper's
    // sealed state file; to_bytes() does not validate.
    error::Result<crypto::SecretBytes> to_bytes() const;
    // Reads a stored form back: canonical decoding, the integrity check, then
    // validate().
    static error::Result<KeyShare> from_bytes(crypto::ByteView bytes);

    // Field-by-field equality (the secrets compared in constant time).
    bool operator==(const KeyShare& other) const noexcept;
};

// The 32-byte key of the integrity tag: HKDF-SHA256 of the party bytes.
error::Result<crypto::SecretArray<32>> derive_storage_integrity_key(crypto::ByteView party_bytes);

namespace detail {
// The identifier hash, as a parameter so that tests can reach the branches
// that a real hash output practically never takes (a zero identifier,
// coordinates in a chosen relation).
using IdentifierHash = crypto::secp256k1::Scalar (*)(crypto::ByteView auth_key);
error::Result<void> validate_authorized_party_ranks(std::span<const PartyRank> party_ranks,
                                                    std::uint16_t threshold, IdentifierHash hid);
error::Result<void> validate(const KeyShare& share, IdentifierHash hid);
}  // namespace detail

}  // namespace pelu_types::types::keyshare
