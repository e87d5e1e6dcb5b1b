/*
 * Builds certified states whose parts agree with one another, turns them into stored bytes and
 * back, and ties the stored key share to the public state. ActiveCertifiedState::create() holds
 * the agreement rules, and load_active_state() sends decoded bytes through it, so a state from
 * storage meets the same rules as a fresh one. The key share stays in encoded form inside the
 * state and is compared with the public state when load_key_share() is called. Saving goes the
 * other way: to_storage_payload() encodes a wire record, and PendingCertifiedState holds those
 * bytes until they are taken out as a payload.
 */
#include "pelu_types/types/keyshare.hpp"
#include "pelu_types/types/active_certified_state.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "pelu_types/types/wire/active_certified_state.hpp"
#include "pelu_types/wallet_chain_code.hpp"
#include "validation_errors.hpp"

namespace pelu_types::types {

using error::CryptoError;
using error::Result;

namespace {

// {"child_state_id", "logical_identity_id"}, each a 32-byte byte string; both
// required and no other key accepted.
struct PackageKeyWire {
    crypto::ByteArray<32> child_state_id{};
    crypto::ByteArray<32> logical_identity_id{};

    // Both directions of PackageKeyCodec go through this list, so a field renamed here changes
    // what is written and makes bytes written before unreadable.
    static constexpr auto cbor_record() {
        using cbor::field;
        return cbor::record(
            "PackageKey",
            field("child_state_id", &PackageKeyWire::child_state_id, cbor::byte_array_32),
            field("logical_identity_id", &PackageKeyWire::logical_identity_id,
                  cbor::byte_array_32));
    }
};

using internal::fail;

// The debug forms that the messages below show: a byte array as its bytes in
// decimal, lists and optionals around their items. Only public values (auth
// keys, chain codes, ranks) ever pass through here.
template <std::size_t N>
std::string byte_array_text(const crypto::ByteArray<N>& bytes) {
    // The bytes 1, 0, 255 give "[1, 0, 255]": the separator goes in front of an item, so none is
    // left at the end.
    std::string out = "[";
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

// item_text turns one item into text, which lets the same loop print auth-key rosters and rank
// lists. An empty list gives "[]".
template <class T, class F>
std::string list_text(const std::vector<T>& items, F&& item_text) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += item_text(items[i]);
    }
    return out + "]";
}

// A present code is shown by its fingerprint and an absent one as None, so a message can tell a
// missing code from a different one.
std::string optional_chain_code_text(const std::optional<crypto::ByteArray<32>>& code) {
    return code ? "Some(" + types::keyshare::chain_code_fingerprint(*code) + ")" : std::string("None");
}

std::string rank_entry_text(const cbor::RankEntry& e) {
    return "(" + byte_array_text(e.auth_key) + ", " + e.rank.debug_string() + ")";
}

}  // namespace

// ---- package key -----------------------------------------------------------------------

namespace certified_state {

// The wire record holds plain arrays, so both ids are unwrapped to their bytes here and wrapped
// again in read().
void PackageKeyCodec::write(cbor::Writer& w, const PackageKey& key) const {
    cbor::write(w, PackageKeyWire{key.child_state_id.bytes(), key.logical_identity_id.bytes()});
}

// This settles the form of the key and not its meaning: whether it names a package of the state is
// decided in ActiveCertifiedState::create().
cbor::ReadResult<PackageKey> PackageKeyCodec::read(cbor::Reader& r, cbor::as<PackageKey>) const {
    auto wire = cbor::read<PackageKeyWire>(r);
    if (!wire) return std::unexpected(std::move(wire.error()));
    return PackageKey{StateId(wire->child_state_id), LogicalIdentityId(wire->logical_identity_id)};
}

// ---- active state ----------------------------------------------------------------------

ActiveCertifiedState::ActiveCertifiedState(
    stored_keyshare::StoredKeySharePayload stored_keyshare_payload, StateId active_state_id,
    StateId newest_seen_state_id, ChildPublicState child_public_state,
    SuccessorCertificate successor_certificate,
    std::vector<PackagePublicationRecord> publication_records,
    std::optional<FatalForkState> fatal_fork_state,
    std::optional<std::string> recovery_key_reference)
    : stored_keyshare_payload_(std::move(stored_keyshare_payload)),
      active_state_id_(active_state_id),
      newest_seen_state_id_(newest_seen_state_id),
      child_public_state_(std::move(child_public_state)),
      successor_certificate_(std::move(successor_certificate)),
      publication_records_(std::move(publication_records)),
      fatal_fork_state_(std::move(fatal_fork_state)),
      recovery_key_reference_(std::move(recovery_key_reference)) {}

// The order of the checks matters: the state id has to be computed before the publication records,
// because they are looked up under it. The first failure returns, and the arguments, taken by
// value, are dropped with it. The key share payload is not opened here; load_key_share() compares
// it with the state.
Result<ActiveCertifiedState> ActiveCertifiedState::create(
    stored_keyshare::StoredKeySharePayload stored_keyshare_payload, StateId active_state_id,
    StateId newest_seen_state_id, ChildPublicState child_public_state,
    SuccessorCertificate successor_certificate,
    std::vector<PackagePublicationRecord> publication_records,
    std::optional<FatalForkState> fatal_fork_state,
    std::optional<std::string> recovery_key_reference) {
    // The reference is stored as a CBOR text string, which must be UTF-8:
    // anything else would be written into the stored form and then refused
    // by its reader, leaving a committed state (and its key share) that can
    // never be loaded again.
    if (recovery_key_reference && !cbor::text::valid_utf8(crypto::view(*recovery_key_reference))) {
        return std::unexpected(internal::invalid("recovery_key_reference",
                                                 "recovery_key_reference must be valid UTF-8 text",
                                                 std::nullopt, "UTF-8 text", "invalid UTF-8"));
    }
    if (auto ok = successor_certificate.validate(); !ok) return fail(std::move(ok));

    // The id is computed from the child state itself, so active_state_id and the certificate must
    // both name exactly this content. One of them agreeing is not enough.
    auto computed = child_public_state.state_id();
    if (!computed) return fail(std::move(computed));
    if (*computed != active_state_id || *computed != successor_certificate.child_state_id()) {
        return std::unexpected(internal::invalid(
            "active_state_id", "active_state_id must match child_public_state and certificate",
            std::nullopt, computed->debug_string(), active_state_id.debug_string()));
    }

    // The packages the state certifies: one per entry, keyed by this state's
    // id and the entry's identity (the state keeps identities distinct).
    std::map<PackageKey, crypto::ByteArray<32>> certified;
    for (const auto& entry : child_public_state.package_entries())
        certified.emplace(PackageKey{*computed, entry.logical_identity_id()}, entry.package_hash());

    std::map<PackageKey, crypto::ByteArray<32>> seen;
    for (const auto& record : publication_records) {
        // emplace() leaves an existing entry alone and returns its position, so on a duplicate key
        // the first record's hash is still there for the message. A repeated key is refused even
        // when both hashes are equal.
        auto [at, inserted] = seen.emplace(record.package_key, record.package_hash);
        if (!inserted) {
            return std::unexpected(internal::invalid(
                "publication_records",
                "publication records must be unique by canonical package key", std::nullopt,
                "unique package keys",
                "duplicate key " + record.package_key.debug_string() + " with hashes " +
                    hex_prefix(at->second) + " and " + hex_prefix(record.package_hash)));
        }
        // An unknown key has no certified hash to compare with, so it is refused before the
        // comparison below. That comparison then catches a record with a known key but other
        // package content.
        auto certified_at = certified.find(record.package_key);
        if (certified_at == certified.end()) {
            return std::unexpected(internal::invalid(
                "publication_records",
                "publication record refers to a package not committed by child_public_state",
                std::nullopt, "committed package key", record.package_key.debug_string()));
        }
        if (certified_at->second != record.package_hash) {
            return std::unexpected(internal::invalid(
                "publication_records",
                "publication record hash does not match the certified package manifest",
                std::nullopt, hex_prefix(certified_at->second), hex_prefix(record.package_hash)));
        }
    }
    // By now the keys in seen are distinct and all certified, so equal sizes mean equal sets and a
    // difference means that records are missing. With certified keys A < B < C and records for A
    // and C, the sizes are 2 and 3, and the loop stops at B. No packages and no records pass as 0
    // and 0.
    if (seen.size() != certified.size()) {
        // The smallest certified key without a record, in key order.
        std::optional<PackageKey> missing;
        for (const auto& [key, hash] : certified) {
            if (!seen.contains(key)) {
                missing = key;
                break;
            }
        }
        return std::unexpected(internal::invalid(
            "publication_records",
            "publication records must cover exactly the certified package manifest", std::nullopt,
            package_record_count_text(certified.size()),
            package_record_count_text(publication_records.size(), missing)));
    }

    return ActiveCertifiedState(std::move(stored_keyshare_payload), active_state_id,
                                newest_seen_state_id, std::move(child_public_state),
                                std::move(successor_certificate), std::move(publication_records),
                                std::move(fatal_fork_state), std::move(recovery_key_reference));
}

// Uses the constructor directly and not create(), since the parts were checked together when this
// state was made. The key share payload is duplicated by its own explicit clone(), the other
// members by plain copies.
ActiveCertifiedState ActiveCertifiedState::clone() const {
    return ActiveCertifiedState(stored_keyshare_payload_.clone(), active_state_id_,
                                newest_seen_state_id_, child_public_state_, successor_certificate_,
                                publication_records_, fatal_fork_state_, recovery_key_reference_);
}

// The share is handed over by move once it matches the public state, so the caller then owns the
// secret. A payload that cannot be loaded and a share that does not match both come back as
// errors.
Result<keyshare::KeyShare> ActiveCertifiedState::load_key_share() const {
    auto share = stored_keyshare_payload_.load_key_share();
    if (!share) return fail(std::move(share));
    // A share that does not belong to the state is destroyed (and wiped) on
    // the way out.
    if (auto ok = stored_certified_state::validate_stored_key_share_matches_child_public_state(
            *share, child_public_state_);
        !ok)
        return fail(std::move(ok));
    return std::move(*share);
}

Result<stored_certified_state::StoredCertifiedStatePayload>
ActiveCertifiedState::to_storage_payload() const {
    // This method is const and the state keeps its payload, so the record gets its own copy of the
    // share bytes, held in a SecretBytes. The inner braces fill the wrappers whose value
    // load_active_state() tests after decoding.
    stored_certified_state::ActiveCertifiedStateRepr repr{
        crypto::SecretBytes(stored_keyshare_payload_.bytes()),
        active_state_id_,
        newest_seen_state_id_,
        {child_public_state_},
        {successor_certificate_},
        publication_records_,
        fatal_fork_state_,
        recovery_key_reference_};
    // The encoding contains the key share, so it is written to a secret buffer and not to a plain
    // byte vector.
    auto bytes = cbor::cbor_to_secret(repr);
    if (!bytes) return fail(std::move(bytes));
    return stored_certified_state::StoredCertifiedStatePayload(std::move(*bytes));
}

}  // namespace certified_state

// ---- stored form -----------------------------------------------------------------------

namespace stored_certified_state {

// Stops at the first difference, so a message names one mismatch even when several fields differ.
// For compared lists and numbers the expected text comes from the state and the other from the
// share.
Result<void> validate_stored_key_share_matches_child_public_state(
    const keyshare::KeyShare& share, const certified_state::ChildPublicState& state) {
    // The prefix of the share's own key goes into every mismatch as the party, which shows whose
    // share was refused.
    const std::string owner = certified_state::hex_prefix(share.own_auth_key);
    auto mismatch = [&](std::string message, std::string expected, std::string got) {
        return std::unexpected(internal::invalid("stored_keyshare_payload", std::move(message),
                                                 owner, std::move(expected), std::move(got)));
    };
    const auto& members = state.participants();

    std::vector<crypto::ByteArray<33>> roster;
    roster.reserve(members.size());
    for (const auto& m : members) roster.push_back(m.auth_key());
    // Vectors compare by length and position, so the order of the keys counts: a share listing (B,
    // A) does not match a state listing (A, B).
    if (roster != share.auth_keys) {
        auto key_text = [](const crypto::ByteArray<33>& k) { return byte_array_text(k); };
        return mismatch("stored key share auth-key roster does not match child_public_state",
                        list_text(roster, key_text), list_text(share.auth_keys, key_text));
    }

    if (share.threshold != state.threshold()) {
        return mismatch("stored key share threshold does not match child_public_state",
                        std::to_string(state.threshold()), std::to_string(share.threshold));
    }

    // Both sides are optionals: two absent codes are equal, while a code on one side alone is a
    // mismatch.
    if (share.chain_code != state.chain_code()) {
        return mismatch("stored key share chain_code does not match child_public_state",
                        optional_chain_code_text(state.chain_code()),
                        optional_chain_code_text(share.chain_code));
    }

    // Only a rank-0 share carries the wallet chain code; it must open the
    // commitment the state carries, and must be there exactly when the state
    // commits to one.
    if (share.rank.value == 0) {
        // With neither a code nor a commitment the share passes this block. With just one of them,
        // one of the first two tests refuses it; with both, the third recomputes the commitment.
        const auto& commitment = state.wallet_cc_commitment();
        if (!share.wallet_chain_code && commitment) {
            return mismatch(
                "child_public_state commits a wallet_cc_commitment but the rank-0 stored key share "
                "carries no "
                "wallet_chain_code",
                "rank-0 share carries cc_w for a wallet-carrying head", "absent");
        }
        if (share.wallet_chain_code && !commitment) {
            return mismatch(
                "stored key share carries a wallet_chain_code but child_public_state commits no "
                "wallet_cc_commitment",
                "C_w(e) present on the head", "absent");
        }
        if (share.wallet_chain_code && commitment) {
            // The epoch and the parent id come from the state and the code from the share, so a
            // code that was committed under another epoch or parent does not open this commitment.
            // The comparison takes constant time, and the message says no more than "mismatch",
            // which keeps the secret code out of the error text.
            const auto opened = wallet_chain_code::wallet_cc_commitment_v1(
                state.group_epoch(), state.parent_state_id().bytes(),
                share.wallet_chain_code->array());
            if (!crypto::ct_equal(opened, *commitment)) {
                return mismatch(
                    "stored key share wallet_chain_code does not open the child_public_state "
                    "wallet_cc_commitment",
                    "H(epoch \u2016 parent_state_id \u2016 cc_w) == C_w(e)", "mismatch");
            }
        }
    }

    // The commitment test above takes its epoch from the state and is skipped for other ranks, so
    // it says nothing about the share's own group_epoch. A share marked 4 in a state at epoch 5 is
    // caught here.
    if (share.group_epoch != state.group_epoch()) {
        return mismatch("stored key share group_epoch does not match child_public_state",
                        std::to_string(state.group_epoch()), std::to_string(share.group_epoch));
    }

    // total_parties is a field of its own and can disagree with the number of auth_keys even after
    // the roster has matched.
    if (share.total_parties != members.size()) {
        return mismatch("stored key share party count does not match child_public_state",
                        std::to_string(members.size()), std::to_string(share.total_parties));
    }

    // An absent list is refused and not read as some default ranking. The test must also stay
    // ahead of the dereference below.
    if (!share.party_ranks) {
        return mismatch("stored key share must carry explicit certified party_ranks",
                        "exact child topology", "missing party_ranks");
    }
    std::vector<cbor::RankEntry> topology;
    // The pairs are built in the order of participants(), so party_ranks must list them in that
    // order too. Two members with swapped ranks are refused although both keys are present.
    topology.reserve(members.size());
    for (const auto& m : members)
        topology.push_back({m.auth_key(), share_rank::ShareRank(m.rank())});
    if (*share.party_ranks != topology) {
        return mismatch("stored key share party_ranks do not match child_public_state",
                        list_text(topology, rank_entry_text),
                        list_text(*share.party_ranks, rank_entry_text));
    }

    // A matching roster does not show which member holds this share, because own_auth_key is
    // stored separately. A share whose owner is outside the roster would pass all the tests above.
    const bool owner_is_member = std::any_of(members.begin(), members.end(), [&](const auto& m) {
        return m.auth_key() == share.own_auth_key;
    });
    if (!owner_is_member) {
        return mismatch("stored key share owner is not present in child_public_state",
                        "own_auth_key present in child roster", "absent");
    }
    return {};
}

// Takes the state by value: a caller who still needs it must clone it first, also for the case
// that encoding fails. What is kept is the encoded form alone.
Result<PendingCertifiedState> PendingCertifiedState::from_active_state(ActiveCertifiedState state) {
    auto payload = state.to_storage_payload();
    if (!payload) return fail(std::move(payload));
    return PendingCertifiedState(std::move(*payload).into_local_storage_bytes());
}

// Moves the bytes out without encoding again, so the pending object must not be used afterwards.
StoredCertifiedStatePayload PendingCertifiedState::into_storage_payload() && {
    return StoredCertifiedStatePayload(std::move(bytes_));
}

// Stored bytes pass two gates: the decoder refuses a non-canonical encoding, then create() checks
// the parts against one another. The key share inside is left unopened.
Result<ActiveCertifiedState> StoredCertifiedStatePayload::load_active_state() const {
    auto repr = cbor::cbor_from_slice_canonical<ActiveCertifiedStateRepr>(
        "active_certified_state", "active certified state", bytes_.view());
    if (!repr) return fail(std::move(repr));
    ActiveCertifiedStateRepr& r = *repr;
    // The canonical comparison has already refused a map without these two
    // (it would write fewer entries), so they are present here.
    if (!r.child_public_state.value || !r.successor_certificate.value) {
        return std::unexpected(
            CryptoError::serialization(error::SerializationDirection::Deserialize, "cbor",
                                       "failed to decode active certified state: incomplete"));
    }
    // The two ids have the same type, so swapping them here would still compile. The dereferences
    // rely on the test just above.
    return ActiveCertifiedState::create(
        stored_keyshare::StoredKeySharePayload(std::move(r.stored_keyshare_payload)),
        r.active_state_id, r.newest_seen_state_id, std::move(*r.child_public_state.value),
        std::move(*r.successor_certificate.value), std::move(r.publication_records),
        std::move(r.fatal_fork_state), std::move(r.recovery_key_reference));
}

}  // namespace stored_certified_state

}  // namespace pelu_types::types
