/*
 * Builds, copies, wipes and checks one party's key share in a threshold group. The factories and
 * the with_ methods return a share only after detail::validate has passed it, and the with_
 * methods move the share out of *this, so a refused change consumes it as well. Validation goes
 * from the size bounds to the sorted auth_keys and then to the optional party_ranks, ending in a
 * Birkhoff check that the ranks yield the declared threshold. A share without party_ranks counts
 * as flat, with rank 0 for each party.
 */
#include "pelu_types/types/keyshare.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "crypto/declassify.hpp"
#include "crypto/p256.hpp"
#include "crypto/sha256.hpp"
#include "pelu_math/birkhoff.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "quorix_secp256k1_tr/ciphersuite.hpp"
#include "validation_errors.hpp"

namespace pelu_types::types::keyshare {

using error::CryptoError;
using error::Result;

namespace {

std::unexpected<CryptoError> refuse(std::string_view field, std::string message,
                                    std::optional<std::string> party = std::nullopt,
                                    std::optional<std::string> expected = std::nullopt,
                                    std::optional<std::string> got = std::nullopt) {
    return std::unexpected(internal::invalid(field, std::move(message), std::move(party),
                                             std::move(expected), std::move(got)));
}

std::string rank_text(ShareRank r) {
    return "rank " + r.to_string();
}

// Ranks are left out of the comparison, so two entries for one key with different ranks count as
// equivalent. Sorting keeps both, and detail::validate then finds the duplicate.
bool by_key(const PartyRank& a, const PartyRank& b) {
    return a.auth_key < b.auth_key;
}

// The roster order: by the 33 key bytes only. Stable, so that entries with
// equal keys keep the order they were given in.
void sort_by_key(std::vector<PartyRank>& list) {
    std::stable_sort(list.begin(), list.end(), by_key);
}

// A linear scan, so the list need not be sorted; with duplicate keys the first entry wins. The
// pointer refers into the list's own storage and must not be used after that list is changed or
// destroyed.
const PartyRank* find_entry(const std::vector<PartyRank>& list, const AuthKey& key) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const PartyRank& e) { return e.auth_key == key; });
    return it == list.end() ? nullptr : &*it;
}

std::unexpected<CryptoError> owner_missing_from_ranked_roster(const AuthKey& own) {
    return refuse("party_ranks", "own_auth_key is not present in party_ranks", hex_prefix(own),
                  "present in party_ranks", "absent");
}

crypto::secp256k1::Scalar identifier_hash(crypto::ByteView auth_key) {
    return quorix_secp256k1_tr::Secp256K1Sha256TR::HID(auth_key);
}

}  // namespace

std::string hex_prefix(crypto::ByteView bytes) {
    // Keys and ids get the certified state's prefix; a shorter input is shown whole.
    return bytes.size() >= 4 ? certified_state::hex_prefix(bytes) : crypto::to_hex(bytes);
}

std::string chain_code_fingerprint(crypto::ByteView chain_code) {
    // The digest is what is shown; the code itself never leaves here.
    auto digest = crypto::sha256(chain_code);
    // Only the first four bytes of the digest are declassified, so the text below must not come to
    // show more than those.
    crypto::declassify(digest.data(), 4);
    return "sha256:" + hex_prefix(digest);
}

Result<void> validate_auth_key_point(std::string_view field, const AuthKey& key) {
    if (crypto::p256::PublicKey::from_sec1(key)) return {};
    return refuse(
        field,
        "auth key " + hex_prefix(key) + " is not a valid compressed P-256 point: signature error",
        hex_prefix(key), "valid compressed P-256 point", "invalid SEC1 point");
}

Result<void> validate_authorized_party_ranks(std::span<const PartyRank> party_ranks,
                                             std::uint16_t threshold) {
    return detail::validate_authorized_party_ranks(party_ranks, threshold, &identifier_hash);
}

// Turns each entry into a Birkhoff parameter, made of the hash of its auth key as x and its rank,
// and asks what threshold the full set reaches. Only an exact match with the declared value
// passes: declared 3 and effective 2 is refused, and so is a set for which no effective threshold
// comes back, shown as "none".
Result<void> detail::validate_authorized_party_ranks(std::span<const PartyRank> party_ranks,
                                                     std::uint16_t threshold, IdentifierHash hid) {
    using pelu_math::birkhoff::BirkhoffParameter;
    std::vector<BirkhoffParameter> params;
    params.reserve(party_ranks.size());
    for (const auto& entry : party_ranks) {
        const auto x = hid(entry.auth_key);
        // In Shamir-style sharing x = 0 is where the secret itself sits, so no party may have it
        // as identifier; a zero hash takes the same error path as a parameter that try_create
        // refuses.
        auto param =
            x.is_zero() ? std::nullopt : BirkhoffParameter::try_create(x, entry.rank.value);
        if (!param)
            return std::unexpected(CryptoError::primitive(
                "frost", "failed to derive FROST identifier from auth key " +
                             hex_prefix(entry.auth_key) + ": Error in scalar Field."));
        params.push_back(*param);
    }
    const auto effective = pelu_math::birkhoff::effective_threshold(params, threshold);
    if (effective && *effective == threshold) return {};
    std::string ranks = "[";
    for (std::size_t i = 0; i < party_ranks.size(); ++i) {
        if (i > 0) ranks += ", ";
        ranks += party_ranks[i].rank.to_string();
    }
    ranks += "]";
    return refuse("party_ranks",
                  "party_ranks implies effective threshold " +
                      (effective ? std::to_string(*effective) : "none") +
                      ", not declared threshold " + std::to_string(threshold),
                  std::nullopt, "effective threshold = " + std::to_string(threshold),
                  "ranks: " + ranks);
}

// ---- the share -----------------------------------------------------------------

KeyShare KeyShare::clone() const {
    // Written out field by field because the secret members are copied through their own clone().
    // A field added to KeyShare must be added here and in operator==, or copies lose it unnoticed.
    // The copy is not validated again.
    KeyShare c;
    c.party_bytes = party_bytes.clone();
    c.own_auth_key = own_auth_key;
    c.threshold = threshold;
    c.total_parties = total_parties;
    c.group_public_key = group_public_key;
    c.chain_code = chain_code;
    if (wallet_chain_code) c.wallet_chain_code.emplace(wallet_chain_code->clone());
    c.rank = rank;
    c.auth_keys = auth_keys;
    c.party_ranks = party_ranks;
    c.group_epoch = group_epoch;
    return c;
}

// Clears party_bytes and wallet_chain_code only; keys, ranks, threshold and the plain chain_code
// keep their values. The wallet code is overwritten before reset(), because afterwards there is no
// way to reach the array.
void KeyShare::wipe() noexcept {
    party_bytes.clear();
    if (wallet_chain_code) {
        crypto::wipe(wallet_chain_code->array());
        wallet_chain_code.reset();
    }
}

bool KeyShare::operator==(const KeyShare& o) const noexcept {
    // Presence is compared first, so the right-hand code is dereferenced only when both shares
    // have one; two absent codes count as equal.
    const bool wallet_equal =
        wallet_chain_code.has_value() == o.wallet_chain_code.has_value() &&
        (!wallet_chain_code || wallet_chain_code->equals(o.wallet_chain_code->view()));
    return party_bytes.equals(o.party_bytes.view()) && own_auth_key == o.own_auth_key &&
           threshold == o.threshold && total_parties == o.total_parties &&
           group_public_key == o.group_public_key && chain_code == o.chain_code && wallet_equal &&
           rank == o.rank && auth_keys == o.auth_keys && party_ranks == o.party_ranks &&
           group_epoch == o.group_epoch;
}

// Takes no ranked roster, so a rank above 0 is bound to fail in validate, and new_with_party_ranks
// is the way to build such a share. auth_keys is not sorted here: the caller must hand it over
// strictly ascending.
Result<KeyShare> KeyShare::create(crypto::SecretBytes party_bytes, AuthKey own_auth_key,
                                  std::uint16_t threshold, std::uint16_t total_parties,
                                  crypto::ByteArray<32> group_public_key,
                                  std::optional<crypto::ByteArray<32>> chain_code, ShareRank rank,
                                  std::vector<AuthKey> auth_keys) {
    KeyShare s;
    s.party_bytes = std::move(party_bytes);
    s.own_auth_key = own_auth_key;
    s.threshold = threshold;
    s.total_parties = total_parties;
    s.group_public_key = group_public_key;
    s.chain_code = chain_code;
    s.rank = rank;
    s.auth_keys = std::move(auth_keys);
    if (auto ok = s.validate(); !ok) return std::unexpected(std::move(ok.error()));
    return s;
}

Result<KeyShare> KeyShare::new_with_party_ranks(crypto::SecretBytes party_bytes,
                                                AuthKey own_auth_key, std::uint16_t threshold,
                                                std::uint16_t total_parties,
                                                crypto::ByteArray<32> group_public_key,
                                                std::optional<crypto::ByteArray<32>> chain_code,
                                                std::vector<AuthKey> auth_keys,
                                                std::vector<PartyRank> party_ranks) {
    sort_by_key(party_ranks);
    const PartyRank* own = find_entry(party_ranks, own_auth_key);
    if (own == nullptr) return owner_missing_from_ranked_roster(own_auth_key);
    KeyShare s;
    s.party_bytes = std::move(party_bytes);
    s.own_auth_key = own_auth_key;
    s.threshold = threshold;
    s.total_parties = total_parties;
    s.group_public_key = group_public_key;
    s.chain_code = chain_code;
    // Read before party_ranks is moved below, since own points into that vector. Taking the rank
    // from the roster also means the two cannot disagree.
    s.rank = own->rank;
    s.auth_keys = std::move(auth_keys);
    s.party_ranks = std::move(party_ranks);
    if (auto ok = s.validate(); !ok) return std::unexpected(std::move(ok.error()));
    return s;
}

Result<KeyShare> KeyShare::with_party_ranks(std::vector<PartyRank> list) && {
    // Whatever happens, the caller's share does not survive this call.
    KeyShare s = std::move(*this);
    // A moved-from std::optional stays engaged, so the move by itself is no guarantee that *this
    // has lost its wallet code; the wipe settles it.
    wipe();
    sort_by_key(list);
    if (!s.party_ranks) {
        // Ranks that no trusted protocol output vouched for must not turn a
        // share hierarchical; only the flat reading of its roster is allowed.
        if (std::any_of(list.begin(), list.end(),
                        [](const PartyRank& e) { return e.rank.value != 0; }))
            return refuse("party_ranks",
                          "cannot attach hierarchical topology to a share that did not already "
                          "carry authenticated "
                          "party_ranks",
                          hex_prefix(s.own_auth_key),
                          "existing hierarchical topology from trusted protocol output",
                          "topology-less share relabeled as hierarchical");
    } else {
        // Both sides are sorted before comparing, so the same entries in another order are
        // accepted: {B: 0, A: 1} equals {A: 1, B: 0}, while {A: 0, B: 0} is refused.
        std::vector<PartyRank> existing = *s.party_ranks;
        sort_by_key(existing);
        if (existing != list)
            return refuse("party_ranks",
                          "cannot replace existing party_ranks with a different topology",
                          hex_prefix(s.own_auth_key), "same topology as existing party_ranks",
                          "different topology");
    }
    // An absent owner is not reported at this point. validate refuses the list anyway, because its
    // keys cannot then equal auth_keys, which must contain the owner.
    if (const PartyRank* own = find_entry(list, s.own_auth_key)) s.rank = own->rank;
    s.party_ranks = std::move(list);
    if (auto ok = s.validate(); !ok) return std::unexpected(std::move(ok.error()));
    return s;
}

Result<KeyShare> KeyShare::with_flat_party_ranks() && {
    if (rank.value != 0) {
        KeyShare s = std::move(*this);
        wipe();
        return refuse("rank", "cannot assign flat topology to a non-primary share",
                      hex_prefix(s.own_auth_key), "rank 0", rank_text(s.rank));
    }
    // A rank-0 share can still belong to a hierarchical group. If its roster reads 0, 1, 1, the
    // flat list 0, 0, 0 differs from it and with_party_ranks refuses the call; only a flat or
    // absent roster goes through.
    std::vector<PartyRank> flat;
    flat.reserve(auth_keys.size());
    for (const auto& key : auth_keys) flat.push_back(PartyRank{key, ShareRank(0)});
    return std::move(*this).with_party_ranks(std::move(flat));
}

Result<KeyShare> KeyShare::with_wallet_chain_code(crypto::SecretArray<32> code) && {
    KeyShare s = std::move(*this);
    wipe();
    // Replaces a code already present. For a rank above 0 the call ends in an error from validate,
    // and the share is gone by then.
    s.wallet_chain_code.emplace(std::move(code));
    if (auto ok = s.validate(); !ok) return std::unexpected(std::move(ok.error()));
    return s;
}

Result<void> KeyShare::validate() const {
    return detail::validate(*this, &identifier_hash);
}

// Stops at the first broken rule, and later rules lean on earlier ones: the set comparison of
// party_ranks, for instance, needs auth_keys to be known as sorted and unique. Keep the order when
// adding a rule.
Result<void> detail::validate(const KeyShare& s, IdentifierHash hid) {
    const std::string t = std::to_string(s.threshold);
    const std::string n = std::to_string(s.total_parties);
    const std::string count = std::to_string(s.auth_keys.size());
    if (s.threshold < 2)
        return refuse("threshold", "threshold must be >= 2, got " + t, std::nullopt, ">= 2", t);
    if (s.threshold > s.total_parties)
        return refuse("threshold", "threshold " + t + " exceeds total_parties " + n, std::nullopt,
                      "<= " + n, t);
    if (s.total_parties > kMaxTotalParties)
        return refuse("total_parties",
                      "total_parties " + n + " exceeds maximum " + std::to_string(kMaxTotalParties),
                      std::nullopt, "<= " + std::to_string(kMaxTotalParties), n);
    if (s.party_bytes.empty()) return refuse("key_share", "party_bytes must not be empty");
    if (s.auth_keys.size() != s.total_parties)
        return refuse("auth_keys",
                      "auth_keys length " + count + " does not match total_parties " + n,
                      std::nullopt, n, count);
    if (auto ok = validate_auth_key_point("own_auth_key", s.own_auth_key); !ok) return ok;
    for (const auto& key : s.auth_keys)
        if (auto ok = validate_auth_key_point("auth_keys", key); !ok) return ok;
    const std::string owner = hex_prefix(s.own_auth_key);
    if (std::find(s.auth_keys.begin(), s.auth_keys.end(), s.own_auth_key) == s.auth_keys.end())
        return refuse("own_auth_key", "own_auth_key is not present in auth_keys", owner,
                      "present in auth_keys", "absent");
    // Strict < on neighbours proves order and uniqueness in one pass: for A, B, B the last pair
    // fails because B < B is false.
    for (std::size_t i = 1; i < s.auth_keys.size(); ++i)
        if (!(s.auth_keys[i - 1] < s.auth_keys[i]))
            return refuse("auth_keys", "auth_keys must be sorted and unique", std::nullopt,
                          "strictly sorted unique auth keys", count);
    const std::string rank = s.rank.to_string();
    if (s.rank.value > 0 && !s.party_ranks)
        return refuse(
            "party_ranks",
            "hierarchical share (rank " + rank + ") requires party_ranks for correct derivation",
            owner, "party_ranks present for rank > 0", "party_ranks is None");
    if (s.rank.value > 0 && s.wallet_chain_code)
        return refuse("wallet_chain_code",
                      "wallet chain code (cc_w) is rank-0-only; share is rank " + rank, owner,
                      "wallet_chain_code only on rank-0 shares", rank_text(s.rank));
    // A flat share is finished here; its rank is 0, since a higher one without party_ranks was
    // refused above.
    if (!s.party_ranks) return {};

    const auto& ranks = *s.party_ranks;
    const std::string entries = std::to_string(ranks.size());
    if (ranks.size() != s.auth_keys.size())
        return refuse("party_ranks",
                      "party_ranks length " + entries + " does not match auth_keys length " + count,
                      std::nullopt, count, entries);
    // A sorted copy is used because party_ranks itself need not be in order; the comparison with
    // auth_keys, known to be sorted, then works as a set comparison.
    std::vector<AuthKey> keys;
    keys.reserve(ranks.size());
    for (const auto& e : ranks) keys.push_back(e.auth_key);
    std::sort(keys.begin(), keys.end());
    // The comparison below would also refuse a duplicate, as auth_keys has none; testing first
    // names the real cause.
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end())
        return refuse("party_ranks", "party_ranks contains duplicate auth keys", std::nullopt,
                      "unique auth keys");
    if (keys != s.auth_keys)
        return refuse("party_ranks", "party_ranks must cover exactly the auth_keys set",
                      std::nullopt, "same auth keys as auth_keys");
    // Threshold 3 allows ranks 0, 1 and 2, and rank 3 is refused. The threshold is at least 2
    // here, so threshold - 1 in the message cannot go below 1.
    for (const auto& e : ranks)
        if (e.rank.value >= s.threshold)
            return refuse("party_ranks",
                          "party " + hex_prefix(e.auth_key) + " has rank " + e.rank.to_string() +
                              " but maximum rank for threshold " + t + " is " +
                              std::to_string(s.threshold - 1),
                          hex_prefix(e.auth_key), "rank < " + t, rank_text(e.rank));
    // The owner is in auth_keys and the key sets match, so the entry exists by now; the null test
    // just guards the dereference.
    const PartyRank* own = find_entry(ranks, s.own_auth_key);
    if (own == nullptr) return owner_missing_from_ranked_roster(s.own_auth_key);
    if (own->rank != s.rank)
        return refuse("rank", "rank field does not match party_ranks entry for own_auth_key", owner,
                      rank_text(own->rank), rank_text(s.rank));
    return validate_authorized_party_ranks(ranks, s.threshold, hid);
}

std::vector<PartyRank> KeyShare::ranked_roster() const {
    // Follows the order of auth_keys, not of party_ranks. A share without party_ranks gives rank 0
    // for each key, the same roster that with_flat_party_ranks builds.
    std::vector<PartyRank> out;
    out.reserve(auth_keys.size());
    for (const auto& key : auth_keys)
        out.push_back(PartyRank{key, rank_for_auth_key(key).value_or(ShareRank(0))});
    return out;
}

// An empty result has two causes, no party_ranks at all or a key outside the roster, and the
// caller cannot tell them apart; ranked_roster reads both as rank 0.
std::optional<ShareRank> KeyShare::rank_for_auth_key(const AuthKey& key) const {
    if (!party_ranks) return std::nullopt;
    const PartyRank* e = find_entry(*party_ranks, key);
    return e == nullptr ? std::nullopt : std::optional<ShareRank>(e->rank);
}

}  // namespace pelu_types::types::keyshare
