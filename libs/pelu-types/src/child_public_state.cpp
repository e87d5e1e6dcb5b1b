/*
 * Builds the public state of a child group in one canonical form, derives its id from that form,
 * and writes and reads it as CBOR. create() sorts the lists and checks the rules between fields;
 * cbor_write() copies the result into a plain wire struct, and cbor_read() reads that struct, runs
 * create() again and refuses input that create() had to reorder. The founding context and the
 * package entries follow the same pattern for their own key lists. Founding context and wallet
 * commitments are not arguments of create() but are attached afterwards. state_id() hashes the
 * encoding, so whatever changes the encoded bytes changes the id.
 */
#include "pelu_types/types/child_public_state.hpp"

#include <algorithm>
#include <utility>

#include "crypto/debug_text.hpp"
#include "pelu_types/types/capsule_bundles.hpp"
#include "pelu_types/types/domain_hash.hpp"
#include "pelu_types/types/field_checks.hpp"
#include "validation_errors.hpp"

namespace pelu_types::types::certified_state {

namespace {

// Plain mirror of ChildSharePackageEntry for the codec. cbor_write() fills it by position, and the
// first two members have the same type, so swapping them here alone would still compile and write
// each value under the other's name.
struct ChildSharePackageEntryRepr {
    crypto::ByteArray<32> logical_identity_id{};
    crypto::ByteArray<32> target_recovery_key_fingerprint{};
    std::vector<crypto::ByteArray<33>> contributor_set;
    crypto::ByteArray<32> package_hash{};

    static constexpr auto cbor_record() {
        using cbor::field;
        using R = ChildSharePackageEntryRepr;
        return cbor::record(
            "ChildSharePackageEntryRepr",
            field("logical_identity_id", &R::logical_identity_id, cbor::byte_array_32),
            field("target_recovery_key_fingerprint", &R::target_recovery_key_fingerprint,
                  cbor::byte_array_32),
            field("contributor_set", &R::contributor_set, cbor::vec_byte_array_33),
            field("package_hash", &R::package_hash, cbor::byte_array_32));
    }
};

// Keeps the key list in the order in which it was read, which cbor_read() needs in order to tell a
// sorted list from an unsorted one.
struct FoundingContextV1Wire {
    std::vector<crypto::ByteArray<33>> founding_live_set;
    crypto::ByteArray<32> certeq_transcript_hash{};

    static constexpr auto cbor_record() {
        using cbor::field;
        using W = FoundingContextV1Wire;
        return cbor::record(
            "FoundingContextV1Wire",
            field("founding_live_set", &W::founding_live_set, cbor::vec_byte_array_33),
            field("certeq_transcript_hash", &W::certeq_transcript_hash, cbor::byte_array_32));
    }
};

// The state as it is read: the members, entries and founding context are
// already rebuilt by their own readers; nothing else is checked yet.
struct ChildPublicStateWire {
    crypto::ByteArray<32> parent_state_id{};
    // The zero defaults of threshold and group_epoch are values that create() refuses, so neither
    // can pass as a real setting.
    std::uint16_t threshold = 0;
    std::optional<crypto::ByteArray<32>> chain_code;
    std::optional<FoundingContextV1> founding_context;
    // The two commitments are read independently, so a half-present pair can exist here;
    // cbor_read() refuses it before a state is returned.
    std::optional<crypto::ByteArray<32>> wallet_cc_commitment;
    std::optional<crypto::ByteArray<33>> wallet_seed_commitment;
    std::uint32_t group_epoch = 0;
    // Kept as text, not as the parsed enum, because the state stores and re-encodes the string
    // itself; create() checks that it parses.
    std::string package_construction_id;
    std::string protocol_family;
    std::vector<std::string> required_capabilities;
    std::vector<ChildParticipant> participants;
    // Raw bytes in the order read. cbor_read() turns them into identities for create() and back
    // into bytes for the final comparison.
    std::vector<crypto::ByteArray<32>> retired_logical_ids;
    std::vector<crypto::ByteArray<32>> tombstoned_logical_ids;
    crypto::Bytes public_key_package;
    std::vector<ChildSharePackageEntry> package_entries;

    // Ties the encoded names to the members and picks the codec for the byte arrays. cbor_write()
    // fills the struct by position, so a member added or moved above must be added or moved there
    // too.
    static constexpr auto cbor_record() {
        using cbor::field;
        using W = ChildPublicStateWire;
        return cbor::record(
            "ChildPublicStateWire",
            field("parent_state_id", &W::parent_state_id, cbor::byte_array_32),
            field("threshold", &W::threshold),
            field("chain_code", &W::chain_code, cbor::byte_array_32),
            field("founding_context", &W::founding_context),
            field("wallet_cc_commitment", &W::wallet_cc_commitment, cbor::byte_array_32),
            field("wallet_seed_commitment", &W::wallet_seed_commitment, cbor::byte_array_33),
            field("group_epoch", &W::group_epoch),
            field("package_construction_id", &W::package_construction_id),
            field("protocol_family", &W::protocol_family),
            field("required_capabilities", &W::required_capabilities),
            field("participants", &W::participants),
            field("retired_logical_ids", &W::retired_logical_ids, cbor::vec_byte_array_32),
            field("tombstoned_logical_ids", &W::tombstoned_logical_ids, cbor::vec_byte_array_32),
            field("public_key_package", &W::public_key_package, cbor::byte_list),
            field("package_entries", &W::package_entries));
    }
};

using error::CryptoError;
using internal::fail;

// Keeps the order of ids, so cbor_read() can compare the result with the list it read and notice a
// reordering.
std::vector<crypto::ByteArray<32>> id_bytes(const std::vector<LogicalIdentityId>& ids) {
    std::vector<crypto::ByteArray<32>> out;
    out.reserve(ids.size());
    for (const auto& id : ids) out.push_back(id.bytes());
    return out;
}

// Views the characters as bytes without copying them. An empty string passes, which is why
// create() tests for emptiness separately.
bool is_utf8(const std::string& text) {
    return cbor::text::valid_utf8(
        crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Needs sorted input, since it looks at neighbours alone: in a, b, a the repeated a would go
// unseen, while in a, a, b it is found.
bool has_equal_neighbours(const std::vector<LogicalIdentityId>& sorted) {
    return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// The retired and the tombstoned lists: bounded, then sorted, each identity
// once; `kind` ("retired", "tombstoned") names the list in the errors. They
// are read back with a bound, so a longer list would make the state
// unreadable by every member after it is certified.
error::Result<void> sort_id_list(std::string_view kind, std::vector<LogicalIdentityId>& ids) {
    const std::string field = std::string(kind) + "_logical_ids";
    const std::string what = std::string(kind) + " logical identities";
    // Tested before the sort, so an oversized list is refused without the cost of ordering it.
    if (ids.size() > kMaxLogicalIdList) {
        return std::unexpected(internal::invalid(
            field, what + " exceed the certified-state bound", std::nullopt,
            "<= " + std::to_string(kMaxLogicalIdList), std::to_string(ids.size())));
    }
    // ids is the caller's own vector, so after success the caller holds the sorted list. create()
    // relies on that for its binary search and for the stored order.
    std::sort(ids.begin(), ids.end());
    if (has_equal_neighbours(ids)) {
        return std::unexpected(
            internal::invalid(field, what + " must be unique", std::nullopt, "unique " + what,
                              "duplicate " + std::string(kind) + " logical identity"));
    }
    return {};
}

}  // namespace

// ---- founding context --------------------------------------------------------------

error::Result<FoundingContextV1> FoundingContextV1::create(
    std::vector<crypto::ByteArray<33>> founding_live_set,
    const crypto::ByteArray<32>& certeq_transcript_hash) {
    // An empty set gets its own message, ahead of the general count check. The order in which
    // founders are passed does not matter, because the list is sorted below.
    if (founding_live_set.empty()) {
        return std::unexpected(internal::invalid("founding_live_set",
                                                 "founding_live_set must not be empty",
                                                 std::nullopt, ">= 1 live founder", "0"));
    }
    if (auto n = checked_group_count("founding_live_set", founding_live_set.size()); !n)
        return fail(std::move(n));
    // Sorting comes first because the check that follows expects sorted keys; what it can still
    // find wrong with the order is a key that appears twice.
    std::sort(founding_live_set.begin(), founding_live_set.end());
    if (auto ok = validate_sorted_unique_auth_keys("founding_live_set", founding_live_set); !ok)
        return fail(std::move(ok));
    // Filled in after the last check, so a caller gets either a context that passed them all or an
    // error.
    FoundingContextV1 c;
    c.founding_live_set_ = std::move(founding_live_set);
    c.certeq_transcript_hash_ = certeq_transcript_hash;
    return c;
}

// Writes the stored list as it is, without sorting or checking; create() has already put it in
// order.
void FoundingContextV1::cbor_write(cbor::Writer& w, const FoundingContextV1& c) {
    cbor::write(w, FoundingContextV1Wire{c.founding_live_set_, c.certeq_transcript_hash_});
}

// Reads the plain form and sends it through create(), so input meets the same rules as a context
// built in code. create() checks and sorts a copy, and the original is kept for the comparison
// below.
cbor::ReadResult<FoundingContextV1> FoundingContextV1::cbor_read(cbor::Reader& r) {
    auto wire = cbor::read<FoundingContextV1Wire>(r);
    if (!wire) return std::unexpected(std::move(wire.error()));
    auto c = create(wire->founding_live_set, wire->certeq_transcript_hash);
    if (!c) return std::unexpected(cbor::ReadError::from(c.error()));
    // create() sorts silently, so keys read as B, A would come back as A, B. Refusing the
    // difference leaves one accepted order for a given set, and with it one encoding of the list
    // to be hashed into a state id.
    if (c->founding_live_set_ != wire->founding_live_set)
        return cbor::read_fail("founding_live_set is not canonically ordered");
    return std::move(*c);
}

// ---- package entry -----------------------------------------------------------------

error::Result<ChildSharePackageEntry> ChildSharePackageEntry::create(
    const LogicalIdentityId& logical_identity_id,
    const crypto::ByteArray<32>& target_recovery_key_fingerprint,
    std::vector<crypto::ByteArray<33>> contributor_set, const crypto::ByteArray<32>& package_hash) {
    // As with the founding context, an empty list is told apart from one that is too long.
    if (contributor_set.empty()) {
        return std::unexpected(internal::invalid("contributor_set",
                                                 "contributor_set must not be empty", std::nullopt,
                                                 ">= 1 contributor", "0"));
    }
    // Contributors are members of the parent state, and the entry's reader
    // takes at most that many keys: a longer set could never be read back.
    if (auto n = checked_group_count("contributor_set", contributor_set.size()); !n)
        return fail(std::move(n));
    // Puts the keys into the one order in which they are stored and encoded, whatever order the
    // caller used, and brings duplicates side by side for the check that follows.
    std::sort(contributor_set.begin(), contributor_set.end());
    if (auto ok = validate_sorted_unique_auth_keys("contributor_set", contributor_set); !ok)
        return fail(std::move(ok));
    ChildSharePackageEntry e;
    e.logical_identity_id_ = logical_identity_id;
    e.target_recovery_key_fingerprint_ = target_recovery_key_fingerprint;
    e.contributor_set_ = std::move(contributor_set);
    e.package_hash_ = package_hash;
    return e;
}

// The initializers go by position and must follow the member order of ChildSharePackageEntryRepr:
// identity, fingerprint, contributors, package hash.
void ChildSharePackageEntry::cbor_write(cbor::Writer& w, const ChildSharePackageEntry& e) {
    cbor::write(w, ChildSharePackageEntryRepr{e.logical_identity_id_.bytes(),
                                              e.target_recovery_key_fingerprint_,
                                              e.contributor_set_, e.package_hash_});
}

// Same path as the founding context: plain read, create(), then a comparison with what was read.
// Whether the fingerprint belongs to the right participant is not known here;
// ChildPublicState::create() checks that later.
cbor::ReadResult<ChildSharePackageEntry> ChildSharePackageEntry::cbor_read(cbor::Reader& r) {
    auto repr = cbor::read<ChildSharePackageEntryRepr>(r);
    if (!repr) return std::unexpected(std::move(repr.error()));
    auto e =
        create(LogicalIdentityId(repr->logical_identity_id), repr->target_recovery_key_fingerprint,
               repr->contributor_set, repr->package_hash);
    if (!e) return std::unexpected(cbor::ReadError::from(e.error()));
    // Holds the contributor list as read against the sorted one, so an entry whose contributors
    // are out of order is refused, not quietly repaired.
    if (e->contributor_set_ != repr->contributor_set)
        return cbor::read_fail("child_share_package_entry contributor_set is not canonical");
    return std::move(*e);
}

// ---- recovery key material ---------------------------------------------------------

error::Result<void> validate_distinct_recovery_key_material(
    PackageConstructionId construction, std::span<const ChildParticipant> participants) {
    // Keeps the key bytes together with the participant they came from, so an error can name that
    // participant after the sort. owner points into the caller's span and is used during this call
    // alone.
    struct Material {
        crypto::Bytes bytes;
        const ChildParticipant* owner;
    };
    std::vector<Material> materials;
    materials.reserve(participants.size());
    for (const auto& p : participants) {
        // Decides what to compare for a participant. Under VeCapsuleSecp256k1V1 the recovery data
        // of every participant is a bundle to be unwrapped; under SplitPartialSecp256k1V1 that
        // holds for new members, and the others are compared by their recovery key as stored.
        const bool capsule = construction == PackageConstructionId::VeCapsuleSecp256k1V1 ||
                             (construction == PackageConstructionId::SplitPartialSecp256k1V1 &&
                              p.membership_kind() == MembershipKind::New);
        if (!capsule) {
            materials.push_back({p.recovery_public_key(), &p});
            continue;
        }
        // Two bundles can differ in every other field and still wrap the same
        // capsule key; the key itself is what must not be shared.
        auto bundle = VeCapsuleSecp256k1V1RecoveryPublicDataBundle::decode(p.recovery_public_key());
        // A bundle that cannot be decoded fails the whole check, since its key could not be
        // compared with the rest.
        if (!bundle) return fail(std::move(bundle));
        materials.push_back({bundle->capability().public_key_bytes(), &p});
    }
    // Sorting brings equal keys together, so one pass over neighbours finds a repeat. A stable
    // sort keeps equal keys in participant order, which fixes who is named: if the first and the
    // third participant share a key, the error names the third.
    std::stable_sort(materials.begin(), materials.end(),
                     [](const Material& a, const Material& b) { return a.bytes < b.bytes; });
    for (std::size_t i = 1; i < materials.size(); ++i) {
        if (materials[i - 1].bytes == materials[i].bytes) {
            return std::unexpected(internal::invalid(
                "participants",
                "participants must not share underlying recovery public key material",
                hex_prefix(materials[i].owner->auth_key()),
                "pairwise distinct underlying recovery key material",
                "duplicate recovery public key material"));
        }
    }
    return {};
}

// ---- public state ------------------------------------------------------------------

error::Result<ChildPublicState> ChildPublicState::create(
    const StateId& parent_state_id, std::uint16_t threshold,
    std::optional<crypto::ByteArray<32>> chain_code, std::uint32_t group_epoch,
    std::string package_construction_id, std::string protocol_family,
    std::vector<std::string> required_capabilities, std::vector<ChildParticipant> participants,
    std::vector<LogicalIdentityId> retired_logical_ids,
    std::vector<LogicalIdentityId> tombstoned_logical_ids, crypto::Bytes public_key_package,
    std::vector<ChildSharePackageEntry> package_entries) {
    // The checks run from single fields to rules between fields, and later ones lean on earlier
    // ones: the lists must be sorted before they are searched or compared, and the construction
    // must be parsed before the participants can be judged. The first failure is returned and
    // nothing is built. A threshold of 1 is refused here; the upper limit has to wait for the
    // participant count.
    if (threshold < 2) {
        return std::unexpected(internal::invalid(
            "threshold", "threshold must be >= 2, got " + std::to_string(threshold), std::nullopt,
            ">= 2", std::to_string(threshold)));
    }
    if (group_epoch < 1) {
        return std::unexpected(internal::invalid("group_epoch", "group_epoch must be >= 1",
                                                 std::nullopt, ">= 1", "0"));
    }
    // Caught before parsing, so an empty id is reported as empty and not as an unknown
    // construction.
    if (package_construction_id.empty()) {
        return std::unexpected(internal::invalid(
            "package_construction_id", "package_construction_id must not be empty", std::nullopt,
            "non-empty package construction id", "empty"));
    }
    // The parsed value is used for the rest of this function to choose the recovery key type, the
    // way recovery keys are compared and whether package entries are expected. The state itself
    // keeps the text.
    auto construction = parse_package_construction_id(package_construction_id);
    if (!construction) return fail(std::move(construction));
    if (protocol_family.empty()) {
        return std::unexpected(internal::invalid("protocol_family",
                                                 "protocol_family must not be empty", std::nullopt,
                                                 "non-empty protocol family", "empty"));
    }
    // Texts travel as CBOR text strings, which every reader insists are UTF-8:
    // a state holding other bytes could be certified and then never read back.
    if (!is_utf8(protocol_family)) {
        return std::unexpected(internal::invalid("protocol_family",
                                                 "protocol_family must be valid UTF-8",
                                                 std::nullopt, "UTF-8 text", "invalid UTF-8"));
    }
    if (public_key_package.empty()) {
        return std::unexpected(
            internal::invalid("public_key_package", "public_key_package must not be empty",
                              std::nullopt, "non-empty serialized PublicKeyPackage", "empty"));
    }

    // Sorted so that the order in which the caller lists capabilities does not reach the encoding,
    // and so that duplicates become neighbours.
    std::sort(required_capabilities.begin(), required_capabilities.end());
    if (std::any_of(required_capabilities.begin(), required_capabilities.end(),
                    [](const std::string& s) { return s.empty(); })) {
        return std::unexpected(
            internal::invalid("required_capabilities", "values must not contain empty strings",
                              std::nullopt, "non-empty strings", "empty string present"));
    }
    if (!std::all_of(required_capabilities.begin(), required_capabilities.end(), is_utf8)) {
        return std::unexpected(internal::invalid("required_capabilities",
                                                 "values must be valid UTF-8", std::nullopt,
                                                 "UTF-8 strings", "invalid UTF-8 present"));
    }
    // After the sort the one way to break strict order is a repeat: b, a, b becomes a, b, b and
    // fails on the second b.
    if (std::adjacent_find(required_capabilities.begin(), required_capabilities.end()) !=
        required_capabilities.end()) {
        return std::unexpected(internal::invalid("required_capabilities",
                                                 "values must be strictly sorted and unique",
                                                 std::nullopt, "strictly sorted unique strings"));
    }

    // The auth key order is the stored order of participants. Identities and fingerprints sort
    // differently, so they get sorted lists of their own further down.
    std::sort(participants.begin(), participants.end(),
              [](const ChildParticipant& a, const ChildParticipant& b) {
                  return a.auth_key() < b.auth_key();
              });
    if (participants.empty()) {
        return std::unexpected(internal::invalid("participants", "participants must not be empty",
                                                 std::nullopt, ">= 1 participant", "0"));
    }
    {
        // The validator works on a plain list of keys, so the keys are copied out in the order
        // just made. The block frees the copy before the longer checks.
        std::vector<crypto::ByteArray<33>> keys;
        keys.reserve(participants.size());
        for (const auto& p : participants) keys.push_back(p.auth_key());
        if (auto ok = validate_sorted_unique_auth_keys("participants", keys); !ok)
            return fail(std::move(ok));
    }
    if (auto n = checked_group_count("participants", participants.size()); !n)
        return fail(std::move(n));

    // One construction asks for one recovery key type, so a state cannot mix types among its
    // participants. The check for shared recovery keys below runs on participants that have
    // already passed this one.
    const std::string_view required_type = required_recovery_key_type(*construction);
    for (const auto& p : participants) {
        if (p.recovery_key_type() != required_type) {
            return std::unexpected(internal::invalid(
                "participants",
                "participant recovery_key_type is incompatible with package construction " +
                    crypto::debug_quoted(wire_name(*construction)),
                hex_prefix(p.auth_key()), std::string(required_type), p.recovery_key_type()));
        }
    }
    // A threshold equal to the number of participants is allowed: 3 of 3 passes, while 4 with
    // three participants fails.
    if (participants.size() < threshold) {
        return std::unexpected(internal::invalid(
            "threshold", "threshold exceeds participant count", std::nullopt,
            "<= " + std::to_string(participants.size()), std::to_string(threshold)));
    }

    // Identities derive from the (already distinct) auth keys, and with one
    // recovery-key type per state equal fingerprints mean equal recovery
    // data; both checks are kept so that the rule holds by itself.
    std::vector<LogicalIdentityId> participant_ids;
    participant_ids.reserve(participants.size());
    for (const auto& p : participants) participant_ids.push_back(p.logical_identity_id());
    // Sorted by identity, apart from participants, which stay in auth key order. The tombstone
    // check and the package coverage check further down use this list, and the latter needs it
    // sorted.
    std::sort(participant_ids.begin(), participant_ids.end());
    if (has_equal_neighbours(participant_ids)) {
        return std::unexpected(internal::invalid(
            "participants", "participants must not reuse a logical identity", std::nullopt,
            "unique logical identities", "duplicate logical identity"));
    }
    {
        std::vector<crypto::ByteArray<32>> fingerprints;
        fingerprints.reserve(participants.size());
        for (const auto& p : participants) fingerprints.push_back(p.recovery_key_fingerprint());
        std::sort(fingerprints.begin(), fingerprints.end());
        if (std::adjacent_find(fingerprints.begin(), fingerprints.end()) != fingerprints.end()) {
            return std::unexpected(internal::invalid(
                "participants", "participants must not share a recovery key fingerprint",
                std::nullopt, "pairwise distinct recovery keys",
                "duplicate recovery key fingerprint"));
        }
    }
    // Goes deeper than the fingerprints: two different bundles have to be unwrapped before it can
    // be seen that they hold the same capsule key.
    if (auto ok = validate_distinct_recovery_key_material(*construction, participants); !ok)
        return fail(std::move(ok));

    // Both lists must be sorted before the lambda below is used, because binary_search gives
    // meaningless answers on unsorted data.
    if (auto ok = sort_id_list("retired", retired_logical_ids); !ok) return fail(std::move(ok));
    if (auto ok = sort_id_list("tombstoned", tombstoned_logical_ids); !ok)
        return fail(std::move(ok));
    // Refers to the list by reference, so it may be called until the list is moved into the state
    // at the end.
    auto tombstoned = [&](const LogicalIdentityId& id) {
        return std::binary_search(tombstoned_logical_ids.begin(), tombstoned_logical_ids.end(), id);
    };
    // Retired must be a subset of tombstoned: with tombstones a and b, a retired list of a passes
    // and one of c fails. Tombstones without a retired counterpart are allowed.
    for (const auto& id : retired_logical_ids) {
        if (!tombstoned(id)) {
            return std::unexpected(internal::invalid(
                "tombstoned_logical_ids", "every retired identity must appear in the tombstone set",
                std::nullopt, "retired subset of tombstoned set",
                "retired identity missing from tombstones"));
        }
    }
    // Together with the subset rule above, this also keeps participants apart from the retired
    // identities, since each of those is a tombstone.
    for (const auto& id : participant_ids) {
        if (tombstoned(id)) {
            return std::unexpected(
                internal::invalid("tombstoned_logical_ids",
                                  "active participants must not reuse tombstoned identities",
                                  std::nullopt, "participant identities not in tombstone set",
                                  "participant identity present in tombstones"));
        }
    }

    // Brings the entries into identity order, the order of participant_ids, so that the two lists
    // can be compared element by element. It is also the order in which they are stored and
    // encoded.
    std::sort(package_entries.begin(), package_entries.end(),
              [](const ChildSharePackageEntry& a, const ChildSharePackageEntry& b) {
                  return a.logical_identity_id() < b.logical_identity_id();
              });
    // Runs before the coverage check so that a repeated entry is reported as a duplicate and not
    // as a general mismatch.
    for (std::size_t i = 1; i < package_entries.size(); ++i) {
        if (package_entries[i - 1].logical_identity_id() ==
            package_entries[i].logical_identity_id()) {
            return std::unexpected(internal::invalid(
                "package_entries", "package entries must not duplicate logical identities",
                std::nullopt, "unique package entry logical identities",
                "duplicate package entry"));
        }
    }
    // This construction works without packages, so an entry here is an error, not surplus data to
    // be ignored. The other constructions need one entry for each participant.
    if (*construction == PackageConstructionId::NoneAllLiveV1) {
        if (!package_entries.empty()) {
            return std::unexpected(internal::invalid(
                "package_entries", "package-free all-live states must not carry package entries",
                std::nullopt, "0 package entries", std::to_string(package_entries.size())));
        }
    } else {
        // The sizes must be compared first, because this form of std::equal reads participant_ids
        // for as many elements as there are entries. With participants 1, 2, 3 the entries 1, 3
        // fail on size, and the entries 1, 2, 4 fail on the third pair.
        const bool covered =
            package_entries.size() == participant_ids.size() &&
            std::equal(package_entries.begin(), package_entries.end(), participant_ids.begin(),
                       [](const ChildSharePackageEntry& e, const LogicalIdentityId& id) {
                           return e.logical_identity_id() == id;
                       });
        if (!covered) {
            return std::unexpected(internal::invalid(
                "package_entries", "package entries must cover exactly the child participant set",
                std::nullopt, "one package entry per child participant",
                "package entry coverage mismatch"));
        }
    }
    // An entry that names the right participant could still be made for another recovery key, so
    // the two fingerprints are compared. A state without package entries passes through here
    // without a turn of the loop.
    for (const auto& entry : package_entries) {
        const auto owner =
            std::find_if(participants.begin(), participants.end(), [&](const ChildParticipant& p) {
                return p.logical_identity_id() == entry.logical_identity_id();
            });
        if (owner == participants.end()) continue;  // coverage above rules this out
        if (owner->recovery_key_fingerprint() != entry.target_recovery_key_fingerprint()) {
            return std::unexpected(internal::invalid(
                "package_entries",
                "package entry recovery-key fingerprint does not match child participant",
                entry.logical_identity_id().debug_string(),
                hex_prefix(owner->recovery_key_fingerprint()),
                hex_prefix(entry.target_recovery_key_fingerprint())));
        }
    }

    // Reached when all checks have passed. The sorted lists are moved in, not the caller's order;
    // founding context and wallet commitments stay unset until the with_ methods or cbor_read()
    // supply them.
    ChildPublicState s;
    s.parent_state_id_ = parent_state_id;
    s.threshold_ = threshold;
    s.chain_code_ = chain_code;
    s.group_epoch_ = group_epoch;
    s.package_construction_id_ = std::move(package_construction_id);
    s.protocol_family_ = std::move(protocol_family);
    s.required_capabilities_ = std::move(required_capabilities);
    s.participants_ = std::move(participants);
    s.retired_logical_ids_ = std::move(retired_logical_ids);
    s.tombstoned_logical_ids_ = std::move(tombstoned_logical_ids);
    s.public_key_package_ = std::move(public_key_package);
    s.package_entries_ = std::move(package_entries);
    return s;
}

// Checks a finished state by building it again from copies of its own fields. create() applies the
// rules and sorts; if the result differs from this object, the lists here were not in canonical
// order.
error::Result<void> ChildPublicState::validate() const {
    // Needs its own test, since create() is not given the commitments and so cannot notice that
    // one of them is missing.
    if (wallet_cc_commitment_.has_value() != wallet_seed_commitment_.has_value()) {
        return std::unexpected(internal::invalid(
            "wallet_commitments", "wallet commitments must be both-present or both-absent",
            std::nullopt, "both-present or both-absent", "half-present"));
    }
    auto rebuilt =
        create(parent_state_id_, threshold_, chain_code_, group_epoch_, package_construction_id_,
               protocol_family_, required_capabilities_, participants_, retired_logical_ids_,
               tombstoned_logical_ids_, public_key_package_, package_entries_);
    if (!rebuilt) return fail(std::move(rebuilt));
    // Carried over unchanged, because create() leaves them empty. Without these lines a state with
    // a founding context or wallet commitments would differ from its rebuilt copy for no reason of
    // ordering.
    rebuilt->founding_context_ = founding_context_;
    rebuilt->wallet_cc_commitment_ = wallet_cc_commitment_;
    rebuilt->wallet_seed_commitment_ = wallet_seed_commitment_;
    if (!(*rebuilt == *this)) {
        return std::unexpected(internal::invalid(
            "child_public_state", "child_public_state is not canonically ordered", std::nullopt,
            "canonical child_public_state", "non-canonical ordering"));
    }
    return {};
}

// The id covers the whole encoding, including founding context and wallet commitments. Attach
// those before asking for the id; a state changed afterwards has a different one. The id is
// computed anew on each call.
error::Result<StateId> ChildPublicState::state_id() const {
    auto bytes = cbor::cbor_to_vec(*this);
    if (!bytes) return fail(std::move(bytes));
    return StateId(domain_hash(kGroupStateLabel, *bytes));
}

// Parses the stored text again on each call, as the enum is not kept. create() has already
// accepted the same text for a state built through it.
error::Result<PackageConstructionId> ChildPublicState::package_construction() const {
    return parse_package_construction_id(package_construction_id_);
}

ChildPublicState ChildPublicState::with_founding_context_field(
    std::optional<FoundingContextV1> founding_context) && {
    // An empty optional clears the field. The method takes an rvalue and moves the state out, so
    // the old object must not be used afterwards; keep the returned one.
    founding_context_ = std::move(founding_context);
    return std::move(*this);
}

ChildPublicState ChildPublicState::with_wallet_commitments(
    std::optional<wallet_chain_code::WalletCommitments> commitments) && {
    // Sets or clears both commitments together, so a half-present pair cannot come from this
    // method.
    if (commitments) {
        wallet_cc_commitment_ = commitments->wallet_cc_commitment();
        wallet_seed_commitment_ = commitments->wallet_seed_commitment();
    } else {
        wallet_cc_commitment_.reset();
        wallet_seed_commitment_.reset();
    }
    return std::move(*this);
}

// The initializers follow the member order of ChildPublicStateWire, not the parameter order of
// create(). Neighbours such as the retired and tombstoned lists share a type, so a swap would
// compile and put each under the other's name. Nothing is checked or sorted here.
void ChildPublicState::cbor_write(cbor::Writer& w, const ChildPublicState& s) {
    cbor::write(
        w, ChildPublicStateWire{
               s.parent_state_id_.bytes(), s.threshold_, s.chain_code_, s.founding_context_,
               s.wallet_cc_commitment_, s.wallet_seed_commitment_, s.group_epoch_,
               s.package_construction_id_, s.protocol_family_, s.required_capabilities_,
               s.participants_, id_bytes(s.retired_logical_ids_),
               id_bytes(s.tombstoned_logical_ids_), s.public_key_package_, s.package_entries_});
}

// Reads the plain form, rebuilds the state through create(), attaches the optional parts and then
// compares every field with what was read. The wire struct must stay unchanged until the end, so
// it is held as const and create() receives copies.
cbor::ReadResult<ChildPublicState> ChildPublicState::cbor_read(cbor::Reader& r) {
    auto read = cbor::read<ChildPublicStateWire>(r);
    if (!read) return std::unexpected(std::move(read.error()));
    const ChildPublicStateWire& w = *read;

    // Converts without sorting or dropping anything, so what create() sees is the list as it was
    // encoded.
    auto to_ids = [](const std::vector<crypto::ByteArray<32>>& bytes) {
        std::vector<LogicalIdentityId> ids;
        ids.reserve(bytes.size());
        for (const auto& b : bytes) ids.emplace_back(b);
        return ids;
    };
    auto rebuilt =
        create(StateId(w.parent_state_id), w.threshold, w.chain_code, w.group_epoch,
               w.package_construction_id, w.protocol_family, w.required_capabilities,
               w.participants, to_ids(w.retired_logical_ids), to_ids(w.tombstoned_logical_ids),
               w.public_key_package, w.package_entries);
    if (!rebuilt) return std::unexpected(cbor::ReadError::from(rebuilt.error()));
    // Attached before the comparison below, which includes this field. Its own reader has already
    // checked the founding context.
    ChildPublicState s = std::move(*rebuilt).with_founding_context_field(w.founding_context);

    // Both present go through WalletCommitments::create(), whose errors are passed on. Both absent
    // is valid and leaves the fields unset, and one alone is refused.
    if (w.wallet_cc_commitment && w.wallet_seed_commitment) {
        auto pair = wallet_chain_code::WalletCommitments::create(*w.wallet_cc_commitment,
                                                                 *w.wallet_seed_commitment);
        if (!pair) return std::unexpected(cbor::ReadError::from(pair.error()));
        s = std::move(s).with_wallet_commitments(std::move(*pair));
    } else if (w.wallet_cc_commitment || w.wallet_seed_commitment) {
        return cbor::read_fail("wallet commitments must be both-present or both-absent");
    }

    // Whatever create() put in another order (or anything else it changed)
    // means the bytes read were not the state's one form.
    const bool same =
        s.parent_state_id_.bytes() == w.parent_state_id && s.threshold_ == w.threshold &&
        s.chain_code_ == w.chain_code && s.founding_context_ == w.founding_context &&
        s.wallet_cc_commitment_ == w.wallet_cc_commitment &&
        s.wallet_seed_commitment_ == w.wallet_seed_commitment && s.group_epoch_ == w.group_epoch &&
        s.package_construction_id_ == w.package_construction_id &&
        s.protocol_family_ == w.protocol_family &&
        s.required_capabilities_ == w.required_capabilities && s.participants_ == w.participants &&
        id_bytes(s.retired_logical_ids_) == w.retired_logical_ids &&
        id_bytes(s.tombstoned_logical_ids_) == w.tombstoned_logical_ids &&
        s.public_key_package_ == w.public_key_package && s.package_entries_ == w.package_entries;
    if (!same) return cbor::read_fail("child_public_state is not canonical");
    return s;
}

}  // namespace pelu_types::types::certified_state
