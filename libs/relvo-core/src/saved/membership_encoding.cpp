/*
 * Encodes a Membership record to bytes, decodes it, and checks the rules that tie its fields
 * together. Membership::read and Membership::write walk the same fields in the same order, and the
 * bytes carry no field names, so a change to one needs the matching change in the other. Helpers
 * handle the optional and nested parts and pass the first error straight up. The reader judges
 * fields mostly one by one; check compares them with each other and repeats several of the
 * reader's limits. write doesn't run check itself: SavedState::to_bytes does so before writing,
 * and SavedState::from_bytes after reading.
 */
#include "relvo_core/saved/membership.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "saved/flag.hpp"

namespace relvo_core::saved {

using internal::read_flag;

namespace {

void write_flag(wire::Writer& w, bool flag) {
    w.u8(flag ? 1 : 0);
}

// A fork proof is written only under a fork and read back only when it fits
// that fork and encodes within its cap; one that doesn't would be dropped or
// refused at the next load.
Result<void> check_fork_proof(const std::optional<forks::Fork>& fork,
                              const std::optional<forks::Proof>& proof) {
    // A fork without a proof is a complete record, so a missing proof passes. For a proof that
    // fits, the encoding is made just to learn whether it succeeds; write makes it again.
    if (!proof) return {};
    if (!fork || !proof->fits(*fork)) return fail(Error::state("the evidence isn't for this fork"));
    if (auto bytes = proof->to_bytes(); !bytes) return fail(std::move(bytes.error()));
    return {};
}

}  // namespace

// Holds a registration built in memory to the size and status limits that read_registration
// applies to bytes. A push field of exactly kMaxPushSize passes, and kConfirmed is the highest
// status accepted.
Result<void> check_registration(const Registration& registration) {
    if (registration.push_first.size() > kMaxPushSize ||
        registration.push_second.size() > kMaxPushSize)
        return fail(Error::malformed("a registration field is too large"));
    if (registration.status > Registration::kConfirmed)
        return fail(Error::malformed("a wake registration's status"));
    return {};
}

// The result has two layers: the outer one fails when the bytes can't be read, and the inner
// optional is empty when the flag says no value follows. An absent value is therefore not the same
// as a stored zero.
Result<std::optional<std::uint32_t>> read_optional_u32(wire::Reader& reader) {
    auto flag = read_flag(reader);
    if (!flag) return fail(std::move(flag.error()));
    if (!*flag) return std::optional<std::uint32_t>();
    auto value = reader.u32();
    if (!value) return fail(std::move(value.error()));
    return std::optional<std::uint32_t>(*value);
}

Result<std::optional<crypto::Bytes>> read_optional_bytes(wire::Reader& reader, std::size_t cap) {
    auto flag = read_flag(reader);
    if (!flag) return fail(std::move(flag.error()));
    if (!*flag) return std::optional<crypto::Bytes>();
    auto value = reader.bytes(cap);
    if (!value) return fail(std::move(value.error()));
    return std::optional<crypto::Bytes>(std::move(*value));
}

// One flag covers all three fields. Once it is set, kind, evidence and context must all follow,
// and a failure in one fails the whole read. kind is taken as it comes, with no range test.
Result<std::optional<Checking>> read_checking(wire::Reader& reader) {
    auto flag = read_flag(reader);
    if (!flag) return fail(std::move(flag.error()));
    if (!*flag) return std::optional<Checking>();
    Checking checking;
    auto kind = reader.u8();
    if (!kind) return fail(std::move(kind.error()));
    checking.kind = *kind;
    auto evidence = reader.bytes(kMaxEvidenceSize);
    if (!evidence) return fail(std::move(evidence.error()));
    checking.evidence = std::move(*evidence);
    auto context = reader.bytes(kMaxContextSize);
    if (!context) return fail(std::move(context.error()));
    checking.context = std::move(*context);
    return std::optional<Checking>(std::move(checking));
}

// Tests no sizes and can't report a failure, so callers depend on an earlier check:
// Membership::check and check_joining both hold evidence and context to the caps read_checking
// applies.
void write_checking(const std::optional<Checking>& checking, wire::Writer& writer) {
    write_flag(writer, checking.has_value());
    if (!checking) return;
    writer.u8(checking->kind).bytes(checking->evidence).bytes(checking->context);
}

namespace {

Result<std::optional<Commitment>> read_commitment(wire::Reader& r) {
    auto present = read_flag(r);
    if (!present) return fail(std::move(present.error()));
    if (!*present) return std::optional<Commitment>();
    Commitment c;
    // The order parent, child, change is the order in the bytes. Swapping two here alone would
    // still parse, since nothing in the bytes tells the ids apart.
    for (auto* field : {&c.parent, &c.child, &c.change}) {
        auto bytes = r.fixed<32>();
        if (!bytes) return fail(std::move(bytes.error()));
        *field = *bytes;
    }
    auto stage = r.u8();
    if (!stage) return fail(std::move(stage.error()));
    // Depends on kPrepared being the lowest stage number and kAttested the highest. Whether the
    // stage agrees with seal_out, the attestation and the generation is left to Membership::check.
    if (*stage < Commitment::kPrepared || *stage > Commitment::kAttested)
        return fail(Error::malformed("unknown stage"));
    c.stage = *stage;
    auto seal_out = read_flag(r);
    if (!seal_out) return fail(std::move(seal_out.error()));
    c.seal_out = *seal_out;
    auto attestation = read_optional_bytes(r, kMaxAttestationSize);
    if (!attestation) return fail(std::move(attestation.error()));
    c.attestation = std::move(*attestation);
    auto prepared_at = r.u64();
    if (!prepared_at) return fail(std::move(prepared_at.error()));
    c.prepared_at = *prepared_at;
    auto generation = read_optional_u32(r);
    if (!generation) return fail(std::move(generation.error()));
    c.generation = *generation;
    return std::optional<Commitment>(std::move(c));
}

// Whether the head comes after the active one can't be told yet, because the room list is read
// later; Membership::check tests it by position.
Result<std::optional<Pending>> read_pending(wire::Reader& r) {
    auto present = read_flag(r);
    if (!present) return fail(std::move(present.error()));
    if (!*present) return std::optional<Pending>();
    Pending p;
    auto head = r.fixed<32>();
    if (!head) return fail(std::move(head.error()));
    p.head = *head;
    auto generation = r.u32();
    if (!generation) return fail(std::move(generation.error()));
    p.generation = *generation;
    auto ready = read_flag(r);
    if (!ready) return fail(std::move(ready.error()));
    p.ready = *ready;
    return std::optional<Pending>(p);
}

// proof is set only together with fork: tag 0 fills neither, tag 1 the fork alone, tag 2 both.
struct ForkPart {
    std::optional<forks::Fork> fork;
    std::optional<forks::Proof> proof;
};

Result<ForkPart> read_fork(wire::Reader& r) {
    auto tag = r.u8();
    if (!tag) return fail(std::move(tag.error()));
    if (*tag > 2) return fail(Error::malformed("a fork's tag"));
    ForkPart out;
    if (*tag == 0) return out;
    forks::Fork fork;
    for (auto* field : {&fork.parent, &fork.first, &fork.second}) {
        auto bytes = r.fixed<32>();
        if (!bytes) return fail(std::move(bytes.error()));
        *field = *bytes;
    }
    if (*tag == 2) {
        auto bytes = r.bytes(forks::kMaxSize);
        if (!bytes) return fail(std::move(bytes.error()));
        auto proof = forks::Proof::from_bytes(*bytes);
        if (!proof) return fail(std::move(proof.error()));
        // The fork's three ids are read before the proof because fits needs them. A proof for
        // another fork fails the load instead of being dropped.
        if (!proof->fits(fork)) return fail(Error::state("the evidence isn't for this fork"));
        out.proof = std::move(*proof);
    }
    out.fork = fork;
    return out;
}

Result<Registration> read_registration(wire::Reader& r) {
    Registration reg;
    auto id = r.fixed<16>();
    if (!id) return fail(std::move(id.error()));
    reg.id = *id;
    auto room_key = r.fixed<33>();
    if (!room_key) return fail(std::move(room_key.error()));
    reg.room_key = *room_key;
    auto first = r.bytes(kMaxPushSize);
    if (!first) return fail(std::move(first.error()));
    reg.push_first = std::move(*first);
    auto second = r.bytes(kMaxPushSize);
    if (!second) return fail(std::move(second.error()));
    reg.push_second = std::move(*second);
    auto status = r.u8();
    if (!status) return fail(std::move(status.error()));
    if (*status > Registration::kConfirmed)
        return fail(Error::malformed("a wake registration's status"));
    reg.status = *status;
    return reg;
}

}  // namespace

// Parts are kept in locals and moved into the result at the end, so a failure part way returns no
// half-built Membership. The result still needs check, which holds the rules between fields.
Result<Membership> Membership::read(wire::Reader& r) {
    auto next_generation = r.u32();
    if (!next_generation) return fail(std::move(next_generation.error()));
    auto active_generation = r.u32();
    if (!active_generation) return fail(std::move(active_generation.error()));
    auto active = r.fixed<32>();
    if (!active) return fail(std::move(active.error()));
    auto newest = r.fixed<32>();
    if (!newest) return fail(std::move(newest.error()));
    auto commitment = read_commitment(r);
    if (!commitment) return fail(std::move(commitment.error()));
    auto pending = read_pending(r);
    if (!pending) return fail(std::move(pending.error()));
    auto live_room = r.fixed<32>();
    if (!live_room) return fail(std::move(live_room.error()));
    auto live_confirmed = read_flag(r);
    if (!live_confirmed) return fail(std::move(live_confirmed.error()));

    auto history_bytes = r.bytes(history::kMaxSize);
    if (!history_bytes) return fail(std::move(history_bytes.error()));
    auto history = history::History::from_bytes(*history_bytes);
    if (!history) return fail(std::move(history.error()));
    auto room_bytes = r.bytes(rooms::kMaxRoomListSize);
    if (!room_bytes) return fail(std::move(room_bytes.error()));
    // The list's parser takes newest as an argument, so newest has to come earlier in the bytes
    // than the room list.
    auto room_list = rooms::RoomList::from_bytes(*room_bytes, *newest);
    if (!room_list) return fail(std::move(room_list.error()));
    auto rollback_bytes = r.bytes(rooms::kMaxRollbackSize);
    if (!rollback_bytes) return fail(std::move(rollback_bytes.error()));
    auto rollback = rooms::RollbackSet::from_bytes(*rollback_bytes);
    if (!rollback) return fail(std::move(rollback.error()));

    auto checking = read_checking(r);
    if (!checking) return fail(std::move(checking.error()));
    auto fork = read_fork(r);
    if (!fork) return fail(std::move(fork.error()));

    auto retiring_count = r.u8();
    if (!retiring_count) return fail(std::move(retiring_count.error()));
    if (*retiring_count > 1) return fail(Error::malformed("too many retiring generations"));
    std::vector<std::uint32_t> retiring;
    for (std::uint8_t i = 0; i < *retiring_count; ++i) {
        auto g = r.u32();
        if (!g) return fail(std::move(g.error()));
        retiring.push_back(*g);
    }

    auto registration_count = r.u8();
    if (!registration_count) return fail(std::move(registration_count.error()));
    if (*registration_count > kMaxRegistrations)
        return fail(Error::malformed("too many wake registrations"));
    std::vector<Registration> registrations;
    registrations.reserve(*registration_count);
    for (std::uint8_t i = 0; i < *registration_count; ++i) {
        auto reg = read_registration(r);
        if (!reg) return fail(std::move(reg.error()));
        // Strict ascending order catches duplicates by looking at the last entry alone: ids 3, 5,
        // 5 fail at the second 5, and 3, 5, 4 fail at the 4.
        if (!registrations.empty() && reg->id <= registrations.back().id)
            return fail(Error::malformed("wake registrations out of order"));
        registrations.push_back(std::move(*reg));
    }

    auto book = names::Book::read(r);
    if (!book) return fail(std::move(book.error()));

    return Membership{
        .next_generation = *next_generation,
        .active_generation = *active_generation,
        .active = *active,
        .newest = *newest,
        .commitment = std::move(*commitment),
        .pending = *pending,
        .live_room = *live_room,
        .live_confirmed = *live_confirmed,
        .history = std::move(*history),
        .rooms = std::move(*room_list),
        .rollback = std::move(*rollback),
        .checking = std::move(*checking),
        .fork = fork->fork,
        .fork_proof = std::move(fork->proof),
        .retiring = std::move(retiring),
        .registrations = std::move(registrations),
        .book = std::move(*book),
    };
}

// Call check first, since the counts below are narrowed to one byte without a test. On failure w
// may already hold earlier fields, so the caller must discard it.
Result<void> Membership::write(wire::Writer& w) const {
    w.u32(next_generation).u32(active_generation).fixed(active).fixed(newest);

    write_flag(w, commitment.has_value());
    if (commitment) {
        const auto& c = *commitment;
        w.fixed(c.parent).fixed(c.child).fixed(c.change).u8(c.stage);
        write_flag(w, c.seal_out);
        write_flag(w, c.attestation.has_value());
        if (c.attestation) w.bytes(*c.attestation);
        w.u64(c.prepared_at);
        write_flag(w, c.generation.has_value());
        if (c.generation) w.u32(*c.generation);
    }
    write_flag(w, pending.has_value());
    if (pending) {
        w.fixed(pending->head).u32(pending->generation);
        write_flag(w, pending->ready);
    }
    w.fixed(live_room);
    write_flag(w, live_confirmed);

    auto history_bytes = history.to_bytes();
    if (!history_bytes) return fail(std::move(history_bytes.error()));
    w.bytes(*history_bytes);
    auto room_bytes = rooms.to_bytes();
    if (!room_bytes) return fail(std::move(room_bytes.error()));
    w.bytes(*room_bytes);
    w.bytes(rollback.to_bytes());
    write_checking(checking, w);

    if (!fork) {
        w.u8(0);
    } else {
        // read_fork tests these same tag numbers, so they can't be changed on one side alone.
        w.u8(fork_proof ? 2 : 1).fixed(fork->parent).fixed(fork->first).fixed(fork->second);
        if (fork_proof) {
            auto proof = fork_proof->to_bytes();
            if (!proof) return fail(std::move(proof.error()));
            w.bytes(*proof);
        }
    }

    w.u8(static_cast<std::uint8_t>(retiring.size()));
    for (auto g : retiring) w.u32(g);

    // The reader takes registrations only in ascending id order; the ids
    // differ (the check makes sure), so writing them sorted always reads
    // back, whatever order a caller built the list in.
    std::vector<const Registration*> sorted;
    // Pointers are sorted, not the registrations, because write is const and the caller's list has
    // to keep its order.
    sorted.reserve(registrations.size());
    for (const auto& reg : registrations) sorted.push_back(&reg);
    std::ranges::sort(sorted, {}, [](const Registration* reg) { return reg->id; });
    w.u8(static_cast<std::uint8_t>(sorted.size()));
    for (const auto* reg : sorted) {
        w.fixed(reg->id).fixed(reg->room_key).bytes(reg->push_first).bytes(reg->push_second);
        w.u8(reg->status);
    }

    book.write(w);
    return {};
}

// Generations in use by the active head, the commitment and the pending material. A shared number
// counts once: active 4 with both others on 5 gives {4, 5}. Retiring ones are left out, which lets
// check test that none of them is still in use.
std::set<std::uint32_t> Membership::material() const {
    std::set<std::uint32_t> out{active_generation};
    if (commitment && commitment->generation) out.insert(*commitment->generation);
    if (pending) out.insert(pending->generation);
    return out;
}

Result<void> Membership::check() const {
    const auto& ids = rooms.ids();
    // 1 to 4: the room list, the history and the newest head agree.
    if (ids.back() != newest)
        return fail(Error::state("the room list doesn't end at the newest seen head"));
    const auto floor = rooms.position(history.anchor());
    if (!floor) return fail(Error::state("the history's floor isn't in the room list"));
    const std::size_t f = *floor;
    const auto& certificates = history.certificates();
    // Each certificate leads from one head to the next, so from the floor on there is one id more
    // than there are certificates. With the floor at index 2 and three certificates the list must
    // hold 2 + 3 + 1 = 6 ids. This also keeps f + j + 1 in the loop below inside the list: the
    // largest is 2 + 2 + 1 = 5.
    if (f + certificates.size() + 1 != ids.size())
        return fail(Error::state("the history doesn't run from the floor to the newest seen"));
    for (std::size_t j = 0; j < certificates.size(); ++j) {
        // Certificate j must join neighbours in the list. With f = 2, the first one goes from
        // ids[2] to ids[3]. The child's id is worked out from its public state, and a state that
        // yields no id counts as a mismatch.
        const auto child = history::state_id(certificates[j].child_public_state());
        if (certificates[j].parent_state_id().bytes() != ids[f + j] || !child ||
            *child != ids[f + j + 1])
            return fail(Error::state("the history and the room list disagree"));
    }

    // 5 and 6: floor, live room and active head in order.
    const auto active_at = rooms.position(active);
    if (!active_at || *active_at < f)
        return fail(Error::state("the active head isn't on the history"));
    const std::size_t a = *active_at;
    // The live room is compared with the active head and not with the floor, so it may lie before
    // the floor. It may also be the active head itself, as it is after founded.
    const auto live_at = rooms.position(live_room);
    if (!live_at || *live_at > a)
        return fail(Error::state("the live room is after the active head"));

    // 7: the commitment.
    if (commitment) {
        const auto& c = *commitment;
        if (c.parent != active)
            return fail(Error::state("a commitment's parent isn't the active head"));
        // The reader's own rules: a membership that breaks one would be
        // saved and then refused at the next load, and the device would lose
        // its whole group state.
        if (c.stage < Commitment::kPrepared || c.stage > Commitment::kAttested)
            return fail(Error::malformed("unknown stage"));
        if (c.attestation && c.attestation->size() > kMaxAttestationSize)
            return fail(Error::malformed("field too long"));
        // Three rules in one: a prepared commitment must name a generation, an attestation is
        // present exactly when the stage is kAttested, and a stage past kPrepared needs seal_out.
        // A prepared record may have seal_out either way, and a later one may lack a generation.
        const bool record_fits =
            (c.stage != Commitment::kPrepared || c.generation) &&
            (c.attestation.has_value() == (c.stage == Commitment::kAttested)) &&
            (c.stage == Commitment::kPrepared || c.seal_out);
        if (!record_fits) return fail(Error::state("a commitment's stage and its record disagree"));
    }

    // 8: pending material is for a head after the active one.
    if (pending) {
        const auto at = rooms.position(pending->head);
        if (!at || *at <= a)
            return fail(Error::state("pending material isn't for a head after the active one"));
    }

    // 9 to 11: the generations.
    const std::optional<std::uint32_t> committed =
        commitment ? commitment->generation : std::nullopt;
    const std::optional<std::uint32_t> waiting =
        pending ? std::optional<std::uint32_t>(pending->generation) : std::nullopt;
    // Neither the commitment nor the pending material may reuse the active generation, and when
    // both name one it must be the same. With active 4, both on 5 passes, while 5 and 6 fails.
    if ((committed && *committed == active_generation) ||
        (waiting && *waiting == active_generation) ||
        (committed && waiting && *committed != *waiting))
        return fail(Error::state("material generations overlap"));
    const auto in_use = material();
    std::set<std::uint32_t> all = in_use;
    all.insert(retiring.begin(), retiring.end());
    // Retiring generations count here too. Active 4, commitment 5 and retiring 3 make three and
    // are refused; active 4 and retiring 3 pass when nothing else names a generation.
    if (all.size() > 2)
        return fail(Error::state("more than one generation besides the active one"));
    // The vector's size is tested because the set above hides a repeat such as 3, 3. Numbers in
    // play must lie below next_generation, so that the next one taken is new. A retiring one
    // mustn't be in use, since SavedState::load lists the retiring numbers for wiping.
    bool add_up = retiring.size() <= 1;
    for (auto g : all) add_up = add_up && g < next_generation;
    for (auto g : retiring) add_up = add_up && !in_use.contains(g);
    if (!add_up) return fail(Error::state("generation numbers don't add up"));

    // What the reader takes of the checking slot and the fork.
    if (checking && (checking->evidence.size() > kMaxEvidenceSize ||
                     checking->context.size() > kMaxContextSize))
        return fail(Error::malformed("field too long"));
    if (auto ok = check_fork_proof(fork, fork_proof); !ok) return ok;

    // 12 and 13: the wake registrations.
    for (const auto& reg : registrations)
        if (auto ok = check_registration(reg); !ok) return ok;
    // Three faults share one error: too many entries, a repeated id, and the same room key twice
    // under one push pair. A room key may appear again under another pair, but no more than two
    // distinct pairs are allowed.
    bool repeat = registrations.size() > kMaxRegistrations;
    std::set<crypto::ByteArray<16>> seen_ids;
    std::set<std::pair<crypto::Bytes, crypto::Bytes>> identities;
    std::set<std::tuple<crypto::Bytes, crypto::Bytes, crypto::ByteArray<33>>> rooms_per_identity;
    for (const auto& reg : registrations) {
        repeat = repeat || !seen_ids.insert(reg.id).second;
        identities.emplace(reg.push_first, reg.push_second);
        repeat = repeat ||
                 !rooms_per_identity.emplace(reg.push_first, reg.push_second, reg.room_key).second;
    }
    if (repeat || identities.size() > 2) return fail(Error::state("wake registrations repeat"));

    // 14: the book.
    if (!book.fits()) return fail(Error::malformed("a book holds too many devices"));
    // A name the reader refuses would be saved and then lost with the whole
    // state at the next load: refuse it before it is written.
    if (!book.names_clean()) return fail(Error::malformed("a name that isn't clean"));
    return {};
}

}  // namespace relvo_core::saved
