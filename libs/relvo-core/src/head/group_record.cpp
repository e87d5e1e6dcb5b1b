/*
 * Builds, encodes and checks the record that gives a group's recipients their sealed password. A
 * seal statement lists the recipients' capsule keys and digests, members sign it, and the record
 * joins that proof to the sealed copies. Bytes are parsed from the outside in and then pass
 * through new_at, so parsed and newly built records meet the same checks against the state.
 * Entries, signatures and recipients are held in strict key order, which gives one encoding and
 * rules out duplicates. Two further methods serve a change of state: one compares seals across it,
 * the other estimates the next record's size.
 */
#include "relvo_core/head/group_record.hpp"

#include <algorithm>

#include "relvo_core/fatal.hpp"
#include "relvo_core/request/tagged.hpp"
#include "relvo_core/signed/signed.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace relvo_core::head {

namespace {

namespace cs = pelu_types::types::certified_state;

// One statement entry: member key, length prefix, capsule key and digest, 102 bytes together.
constexpr std::size_t kEntrySize = 33 + 4 + 33 + 32;
// Member key and length prefix of a recipient, before its sealed password.
constexpr std::size_t kRecipientFraming = 33 + 4;
// Signer, length prefix and the longest low-S DER signature.
constexpr std::size_t kSignatureBound = 33 + 4 + 72;
// Version, the record's and the statement's state ids, the payload's length
// prefix and the three counts.
constexpr std::size_t kFixedFields = 1 + 32 + 4 + 32 + 1 + 1 + 1;

// The pointer refers into the state and is valid only as long as that is. Null means that the key
// isn't a member.
const cs::ChildParticipant* participant(const cs::ChildPublicState& state,
                                        const member::KeyBytes& key) {
    const auto& all = state.participants();
    const auto it = std::ranges::find(all, key, &cs::ChildParticipant::auth_key);
    return it == all.end() ? nullptr : &*it;
}

Error record_too_large() noexcept {
    return Error::malformed("a group record is too large");
}

Error not_one_each() noexcept {
    return Error::state("the sealed passwords aren't one for each recipient");
}

// Holds the parsed fields until the payload has been read to its end. SealProof::read builds the
// statement from them directly, without the sort in create, because the order has been checked by
// then.
struct StatementParts {
    history::HeadId state_id{};
    std::vector<SealEntry> entries;
};

// The statement inside a proof's payload bytes, whole.
Result<StatementParts> read_statement(crypto::ByteView payload) {
    // A state id of 32 bytes and a count of one make 33, so the two unchecked reads below can't
    // run short.
    if (payload.size() < 33) return fail(Error::malformed("truncated"));
    wire::Reader r(payload);
    StatementParts out;
    out.state_id = *r.fixed<32>();
    const std::uint8_t count = *r.u8();
    if (count < 1 || count > kMaxSealEntries)
        return fail(Error::malformed("a seal statement's count"));
    out.entries.reserve(count);
    for (std::uint8_t i = 0; i < count; ++i) {
        SealEntry e;
        auto key = r.fixed<33>();
        if (!key) return fail(std::move(key.error()));
        e.member_key = *key;
        // The 33 caps the prefixed length, which keeps the copy below within the key field.
        auto capsule = r.bytes(33);
        if (!capsule) return fail(std::move(capsule.error()));
        // Only the canonical form of a point: the payload is then the one
        // encoding of its statement, and every recipient's key opens.
        auto point = ve_capsule::capsule::PublicKey::from_canonical_bytes(*capsule);
        if (!point) return fail(Error::capsule(std::move(point.error())));
        std::ranges::copy(*capsule, e.capsule_key.begin());
        auto digest = r.fixed<32>();
        if (!digest) return fail(std::move(digest.error()));
        e.sealed_digest = *digest;
        // Strictly ascending, so an equal key is refused too. SealStatement::entry relies on this
        // order for its binary search.
        if (!out.entries.empty() && !(out.entries.back().member_key < e.member_key))
            return fail(Error::malformed("seal entries out of order"));
        out.entries.push_back(e);
    }
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    return out;
}

}  // namespace

// Accepts entries in any order and sorts them, after which two entries for one member are
// neighbours and easy to find. An empty list is refused.
Result<SealStatement> SealStatement::create(const history::HeadId& state_id,
                                            std::vector<SealEntry> entries) {
    std::ranges::sort(entries, {}, &SealEntry::member_key);
    const bool distinct =
        std::ranges::adjacent_find(entries, {}, &SealEntry::member_key) == entries.end();
    if (entries.empty() || entries.size() > kMaxSealEntries || !distinct)
        return fail(Error::state("a seal statement names one to ten distinct recipients"));
    return SealStatement(state_id, std::move(entries));
}

// Binary search over the ascending entries. The pointer refers into this statement, and null means
// that the key isn't named.
const SealEntry* SealStatement::entry(const member::KeyBytes& key) const {
    const auto it = std::ranges::lower_bound(entries_, key, {}, &SealEntry::member_key);
    return it != entries_.end() && it->member_key == key ? &*it : nullptr;
}

// Writes exactly the layout read_statement parses: state id, count, entries. Three entries take 33
// + 3 * 102 = 339 bytes.
crypto::Bytes SealStatement::payload() const {
    // The count goes out as one byte, and a larger number would be cut short by the cast.
    if (entries_.size() > 255) fatal("at most ten");
    wire::Writer w(33 + entries_.size() * kEntrySize);
    w.fixed(state_id_).u8(static_cast<std::uint8_t>(entries_.size()));
    for (const auto& e : entries_)
        w.fixed(e.member_key).bytes(e.capsule_key).fixed(e.sealed_digest);
    return std::move(w).take();
}

// Signing and checking both use this message, so changing the payload's layout makes existing
// signatures stop verifying.
crypto::Bytes SealStatement::signing_message() const {
    return member::typed_message(kSealLabel, payload());
}

Result<void> check_seal_signature(const SealStatement& statement, const member::KeyBytes& signer,
                                  crypto::ByteView signature) {
    return member::verify_signature(signer, statement.signing_message(), signature);
}

// Checks form only. Whether the signers are members, their signatures hold and there are enough of
// them is left to verify_at, so even a count of zero parses.
Result<SealProof> SealProof::read(wire::Reader& reader) {
    auto payload = reader.bytes(kMaxSealPayloadSize);
    if (!payload) return fail(std::move(payload.error()));
    auto parts = read_statement(*payload);
    if (!parts) return fail(std::move(parts.error()));

    auto count = reader.u8();
    if (!count) return fail(std::move(count.error()));
    if (*count > kMaxSealSignatures) return fail(Error::malformed("too many seal signatures"));
    std::map<member::KeyBytes, crypto::Bytes> signatures;
    for (std::uint8_t i = 0; i < *count; ++i) {
        auto signer = reader.fixed<33>();
        if (!signer) return fail(std::move(signer.error()));
        auto signature = reader.bytes(signed_::kMaxSignatureSize);
        if (!signature) return fail(std::move(signature.error()));
        // Strict order stops a signer from appearing twice and keeps the hint at the map's end
        // correct.
        if (!signatures.empty() && !(signatures.rbegin()->first < *signer))
            return fail(Error::malformed("seal signatures out of order"));
        signatures.emplace_hint(signatures.end(), *signer, std::move(*signature));
    }
    return SealProof{SealStatement(parts->state_id, std::move(parts->entries)),
                     std::move(signatures)};
}

void SealProof::write(wire::Writer& writer) const {
    if (signatures.size() > 255) fatal("at most ten signatures");
    writer.bytes(statement.payload()).u8(static_cast<std::uint8_t>(signatures.size()));
    // The map iterates in ascending key order, which is the order read demands.
    for (const auto& [signer, signature] : signatures) writer.fixed(signer).bytes(signature);
}

// Holds the proof against one state: the same state id, recipients and signers who are members,
// valid signatures and enough of them. A single bad signature refuses the whole proof, so with a
// threshold of 2, two good ones and a bad one still fail.
Result<void> SealProof::verify_at(const cs::ChildPublicState& state) const {
    auto id = history::state_id(state);
    if (!id) return fail(std::move(id.error()));
    if (*id != statement.state_id()) return fail(Error::stale_state());
    for (const auto& e : statement.entries())
        if (participant(state, e.member_key) == nullptr)
            return fail(Error::state("a sealed password's recipient isn't a member"));
    for (const auto& [signer, signature] : signatures) {
        if (participant(state, signer) == nullptr)
            return fail(Error::state("a seal signature isn't from a member"));
        if (auto ok = check_seal_signature(statement, signer, signature); !ok)
            return fail(std::move(ok.error()));
    }
    // Signers are map keys and therefore distinct, so the map's size counts members and not
    // repeated signatures.
    if (signatures.size() < state.threshold())
        return fail(Error::state("too few members signed the seal statement"));
    return {};
}

// The common gate for records built here and records parsed from bytes. The recipients must match
// the statement's entries one for one, and the sealed bytes must match the digests the members
// signed.
Result<GroupRecord> GroupRecord::new_at(
    const cs::ChildPublicState& state, SealProof proof,
    std::vector<std::pair<member::KeyBytes, SealedPassword>> recipients) {
    if (auto ok = proof.verify_at(state); !ok) return fail(std::move(ok.error()));
    // The count is taken before the map is built, because emplace drops a repeated key: three
    // pairs with two alike leave two in the map, and the mismatch shows.
    const std::size_t given = recipients.size();
    std::map<member::KeyBytes, SealedPassword> by_key;
    for (auto& [key, sealed] : recipients) by_key.emplace(key, std::move(sealed));
    if (by_key.size() != given || given != proof.statement.entries().size())
        return fail(not_one_each());
    for (const auto& e : proof.statement.entries()) {
        // The counts are equal and the keys distinct, so finding each entry's key also proves that
        // there is no recipient outside the statement.
        const auto it = by_key.find(e.member_key);
        if (it == by_key.end()) return fail(not_one_each());
        const crypto::Bytes bytes = it->second.to_bytes();
        // The signatures cover only the digest, and this comparison extends them to the sealed
        // password itself.
        if (request::tagged(kSealedTag, bytes) != e.sealed_digest)
            return fail(Error::wrong_sealed());
        if (bytes.size() > kMaxSealedPasswordSize)
            return fail(Error::malformed("a sealed password is too large"));
    }
    GroupRecord record(std::move(proof), std::move(by_key));
    // Measured on the real encoding, against the same limit from_bytes_at puts on its input.
    if (record.to_bytes().size() > kMaxGroupRecordSize) return fail(record_too_large());
    return record;
}

Result<GroupRecord> GroupRecord::from_bytes_at(crypto::ByteView bytes,
                                               const cs::ChildPublicState& state) {
    if (bytes.size() > kMaxGroupRecordSize) return fail(record_too_large());
    wire::Reader r(bytes);
    auto version = r.u8();
    if (!version) return fail(std::move(version.error()));
    if (*version != kGroupRecordVersion)
        return fail(Error::malformed("unknown group record version"));
    auto state_id = r.fixed<32>();
    if (!state_id) return fail(std::move(state_id.error()));
    auto proof = SealProof::read(r);
    if (!proof) return fail(std::move(proof.error()));
    // The state id stands in the record and again inside the signed statement. The outer copy
    // isn't covered by the signatures, so the two have to agree.
    if (*state_id != proof->statement.state_id())
        return fail(Error::malformed("a group record's state id"));

    auto count = r.u8();
    if (!count) return fail(std::move(count.error()));
    if (*count < 1 || *count > kMaxRecipients) return fail(Error::malformed("bad recipient count"));
    std::vector<std::pair<member::KeyBytes, SealedPassword>> recipients;
    recipients.reserve(*count);
    for (std::uint8_t i = 0; i < *count; ++i) {
        auto key = r.fixed<33>();
        if (!key) return fail(std::move(key.error()));
        // new_at would accept recipients in any order. This check makes the order in the bytes the
        // one to_bytes writes.
        if (!recipients.empty() && !(recipients.back().first < *key))
            return fail(Error::malformed("recipients out of order"));
        auto sealed_bytes = r.bytes(kMaxSealedPasswordSize);
        if (!sealed_bytes) return fail(std::move(sealed_bytes.error()));
        auto sealed = SealedPassword::from_bytes(*sealed_bytes);
        if (!sealed) return fail(std::move(sealed.error()));
        recipients.emplace_back(*key, std::move(*sealed));
    }
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    return new_at(state, std::move(*proof), std::move(recipients));
}

// Recipients come out of the map in ascending key order, as from_bytes_at requires.
crypto::Bytes GroupRecord::to_bytes() const {
    wire::Writer w;
    w.u8(kGroupRecordVersion).fixed(state_id());
    proof_.write(w);
    w.u8(static_cast<std::uint8_t>(recipients_.size()));
    for (const auto& [key, sealed] : recipients_) w.fixed(key).bytes(sealed.to_bytes());
    return std::move(w).take();
}

// Gives the signed entry together with the sealed password, or nothing unless both are there. The
// pointers refer into this record, so it has to outlive them.
std::optional<GroupRecord::Recipient> GroupRecord::for_recipient(
    const member::KeyBytes& key) const {
    const SealEntry* entry = statement().entry(key);
    const auto it = recipients_.find(key);
    if (entry == nullptr || it == recipients_.end()) return std::nullopt;
    return Recipient{entry, &it->second};
}

bool GroupRecord::kind(const member::KeyBytes& key) const {
    return recipients_.contains(key);
}

// Compares seals across a change of state. With A, B and C in the parent and a change that drops C
// and adds D, the entries of A and B must be identical in the successor, C needs none, and D must
// be a new member.
Result<void> GroupRecord::check_successor(std::span<const SealEntry> parent_entries,
                                          const SealStatement& successor,
                                          const cs::ChildPublicState& successor_state) {
    for (const auto& e : parent_entries) {
        if (participant(successor_state, e.member_key) == nullptr) continue;
        const SealEntry* kept = successor.entry(e.member_key);
        // The whole entry is compared, so a staying member keeps the same capsule key and the same
        // sealed digest.
        if (kept == nullptr || !(*kept == e))
            return fail(Error::state("a staying recipient's seal changed"));
    }
    std::vector<const SealEntry*> added;
    for (const auto& e : successor.entries()) {
        const bool named = std::ranges::any_of(
            parent_entries, [&](const SealEntry& p) { return p.member_key == e.member_key; });
        if (!named) added.push_back(&e);
    }
    if (added.empty()) return {};
    // Two or more additions are refused whatever their membership kind.
    if (added.size() == 1) {
        const auto* p = participant(successor_state, added.front()->member_key);
        if (p != nullptr && p->membership_kind() == cs::MembershipKind::New) return {};
    }
    return fail(Error::state("a new recipient isn't the device the change adds"));
}

// Estimates from above how large the next record can get, before it exists. For two staying
// recipients, one added and two signatures, the parts outside the sealed copies come to 3 * 102 +
// 2 * 109 + 72 = 596 bytes. Each sealed copy then adds its own size and 37 bytes of framing.
Result<std::size_t> GroupRecord::successor_bound(std::span<const member::KeyBytes> staying,
                                                 bool adds, std::size_t signatures,
                                                 const quorix_core::keys::PublicKeyPackage& group,
                                                 crypto::RandomSource& rng) const {
    std::size_t bound = 0;
    for (const auto& key : staying) {
        const auto recipient = for_recipient(key);
        if (!recipient) return fail(Error::state("a staying recipient the record doesn't name"));
        bound += recipient->sealed->to_bytes().size() + kRecipientFraming;
    }
    if (adds) {
        // A capsule has one size whatever it seals and to whom, so an empty
        // password sealed to a throwaway key measures the new copy; the key
        // and k are private keys, wiped when they go.
        const auto throwaway = new_device_key(rng);
        auto sealed = seal({}, throwaway.public_key(), group, rng);
        if (!sealed) return fail(std::move(sealed.error()));
        // The measured copy holds no password bytes, so the longest password allowed is added on
        // top.
        bound += sealed->to_bytes().size() + kRecipientFraming + kMaxPasswordSize;
    }
    // A recipient counts twice in the bound: once for the sealed copy above and once for its entry
    // in the statement.
    const std::size_t entries = staying.size() + (adds ? 1 : 0);
    return bound + entries * kEntrySize + signatures * kSignatureBound + kFixedFields;
}

}  // namespace relvo_core::head
