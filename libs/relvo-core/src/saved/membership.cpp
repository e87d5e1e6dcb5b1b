#include "relvo_core/saved/membership.hpp"

#include "relvo_core/saved/checkpoint.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

namespace relvo_core::saved {

namespace {

Error flag_error() noexcept {
    return Error::malformed("a flag");
}

Result<bool> read_flag(wire::Reader& r) {
    auto flag = r.u8();
    if (!flag) return fail(std::move(flag.error()));
    if (*flag > 1) return fail(flag_error());
    return *flag == 1;
}

void write_flag(wire::Writer& w, bool flag) {
    w.u8(flag ? 1 : 0);
}

// How many heads a history anchored at position p with w certificates adds
// to a room list of L entries: the ones past the list's end.
std::size_t heads_added(std::size_t w, std::size_t length, std::size_t p) noexcept {
    const std::size_t known = length - 1 - p;
    return w > known ? w - known : 0;
}

bool fits_limits(std::size_t certificates, std::size_t length, std::size_t added) noexcept {
    return certificates + added <= history::kMaxCertificates && length + added <= rooms::kMaxStates;
}

// A fork proof is written only under a fork and read back only when it fits
// that fork and encodes within its cap; one that doesn't would be dropped or
// refused at the next load.
Result<void> check_fork_proof(const std::optional<forks::Fork>& fork,
                              const std::optional<forks::Proof>& proof) {
    if (!proof) return {};
    if (!fork || !proof->fits(*fork)) return fail(Error::state("the evidence isn't for this fork"));
    if (auto bytes = proof->to_bytes(); !bytes) return fail(std::move(bytes.error()));
    return {};
}

template <class T>
Result<T> checked_copy(T membership) {
    if (auto ok = membership.check(); !ok) return fail(std::move(ok.error()));
    return membership;
}

}  // namespace

Result<void> check_registration(const Registration& registration) {
    if (registration.push_first.size() > kMaxPushSize ||
        registration.push_second.size() > kMaxPushSize)
        return fail(Error::malformed("a registration field is too large"));
    if (registration.status > Registration::kConfirmed)
        return fail(Error::malformed("a wake registration's status"));
    return {};
}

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
    for (auto* field : {&c.parent, &c.child, &c.change}) {
        auto bytes = r.fixed<32>();
        if (!bytes) return fail(std::move(bytes.error()));
        *field = *bytes;
    }
    auto stage = r.u8();
    if (!stage) return fail(std::move(stage.error()));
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
    if (f + certificates.size() + 1 != ids.size())
        return fail(Error::state("the history doesn't run from the floor to the newest seen"));
    for (std::size_t j = 0; j < certificates.size(); ++j) {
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
    if ((committed && *committed == active_generation) ||
        (waiting && *waiting == active_generation) ||
        (committed && waiting && *committed != *waiting))
        return fail(Error::state("material generations overlap"));
    const auto in_use = material();
    std::set<std::uint32_t> all = in_use;
    all.insert(retiring.begin(), retiring.end());
    if (all.size() > 2)
        return fail(Error::state("more than one generation besides the active one"));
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

Result<Membership> Membership::checked(Membership membership) {
    return checked_copy(std::move(membership));
}

// ---- questions ----

bool Membership::fits(const history::History& other) const {
    const auto p = rooms.position(other.anchor());
    if (!p) return false;
    const std::size_t length = rooms.ids().size();
    return fits_limits(history.certificates().size(), length,
                       heads_added(other.certificates().size(), length, *p));
}

Result<head::PublicHead> Membership::head(const HeadId& id) const {
    for (const auto& certificate : history.certificates()) {
        const auto child = history::state_id(certificate.child_public_state());
        if (child && *child == id) return head::PublicHead::certified(certificate);
    }
    return fail(Error::state("the history holds no certificate for that head"));
}

std::vector<HeadId> Membership::path() const {
    const auto& ids = rooms.ids();
    const auto from = rooms.position(history.anchor());
    const auto to = rooms.position(active);
    // The check keeps both on the list, the floor first.
    if (!from || !to || *to < *from) return {};
    return {ids.begin() + static_cast<std::ptrdiff_t>(*from),
            ids.begin() + static_cast<std::ptrdiff_t>(*to) + 1};
}

Result<quorix_core::keys::PublicKeyPackage> Membership::group() const {
    auto package = quorix_core::keys::PublicKeyPackage::deserialize(
        rooms.states().back().public_key_package());
    if (!package) return fail(Error::state("the group's key package is malformed"));
    return std::move(*package);
}

Result<void> Membership::eligible_for_change(std::span<const member::KeyBytes> members,
                                             std::span<const member::KeyBytes> updated) const {
    if (fork || active != newest)
        return fail(Error::state("this device isn't on the group's newest head"));
    if (commitment || pending || !retiring.empty())
        return fail(Error::state("this device is still finishing another change"));
    if (rooms.ids().size() > 64)
        return fail(Error::state("your group has made 64 changes; create a new group"));
    const auto a = rooms.position(active);
    const auto live = rooms.position(live_room);
    const auto cannot_move = [] {
        return fail(Error::state("your group can't move rooms right now; try again later"));
    };
    // The check keeps the live room at or before the active head.
    if (!a || !live || *live > *a) return cannot_move();
    const std::size_t d = *a - *live;
    const std::size_t most = members.empty() ? 7 : 8;
    if (!live_confirmed || d > most) return cannot_move();
    if (d == 8) {
        for (const auto& key : members) {
            if (std::ranges::find(updated, key) == updated.end())
                return fail(
                    Error::state("a device hasn't updated; open Brevant on it, or replace it"));
        }
    }
    return {};
}

// ---- stored secret material ----

namespace {

std::optional<crypto::ByteView> share_of(const activate::Material& stored) {
    if (stored.share.empty()) return std::nullopt;
    return stored.share.view();
}

// The device's share at a certified head, from the head's stored material:
// certified_at's errors, or `not_own` when the share is another member's.
Result<LoadedHead> own_head(const activate::Material& stored, const HeadId& at,
                            const member::KeyBytes& own, StaticText not_own) {
    auto loaded = certified_at(stored.head_record, stored.packages, share_of(stored), at, true);
    if (!loaded) return fail(std::move(loaded.error()));
    if (loaded->head->member_key() != own) return fail(Error::state(not_own));
    return loaded;
}

}  // namespace

Result<LoadedHead> Membership::check_active(const activate::Material& stored,
                                            bool share_required) const {
    return certified_at(stored.head_record, stored.packages, share_of(stored), active,
                        share_required);
}

Result<void> Membership::check_secret(std::uint32_t generation, const activate::Material& stored,
                                      const member::KeyBytes& own) const {
    if (generation == active_generation) {
        auto loaded = own_head(stored, active, own, "a share isn't this device's");
        if (!loaded) return fail(std::move(loaded.error()));
        return {};
    }
    if (pending && pending->ready && generation == pending->generation) {
        auto loaded = own_head(stored, pending->head, own, "a share isn't this device's");
        if (!loaded) return fail(std::move(loaded.error()));
        return {};
    }
    if (commitment && commitment->generation == generation) {
        auto record = HeadRecord::from_bytes(stored.head_record);
        if (!record) return fail(std::move(record.error()));
        const auto* staged = record->staged();
        if (!staged) return fail(Error::state("a commitment's record isn't staged"));
        auto child = history::state_id(staged->state);
        if (!child) return fail(std::move(child.error()));
        if (*child != commitment->child)
            return fail(Error::state("a staged record isn't for its commitment's child"));
        if (stored.share.empty()) return fail(Error::state("a checkpoint is missing"));
        return check_key_share(stored.share.view(), staged->state, own);
    }
    return fail(Error::state("no stage names that generation"));
}

// ---- generations ----

Result<std::uint32_t> Membership::allocate() {
    if (!retiring.empty()) return fail(Error::state("new material waits until cleanup finishes"));
    if (material().size() >= 2)
        return fail(Error::state("a device holds at most one generation besides its active one"));
    if (next_generation == kLastGeneration) return fail(Error::state("no generation numbers left"));
    return next_generation++;
}

void Membership::retire(std::uint32_t generation) {
    if (generation == active_generation || material().contains(generation) ||
        std::ranges::find(retiring, generation) != retiring.end())
        return;
    retiring.push_back(generation);
}

void Membership::drop_commitment() {
    if (!commitment) return;
    const auto generation = commitment->generation;
    commitment.reset();
    if (generation) retire(*generation);
}

Result<std::pair<Membership, std::uint32_t>> Membership::reserve(const HeadId& head) const {
    if (pending) return fail(Error::state("material is already waiting to activate"));
    Membership next = *this;
    std::uint32_t generation = 0;
    if (commitment && commitment->generation && commitment->child == head) {
        generation = *commitment->generation;
    } else {
        auto handed = next.allocate();
        if (!handed) return fail(std::move(handed.error()));
        generation = *handed;
    }
    next.pending = Pending{.head = head, .generation = generation, .ready = false};
    if (auto ok = next.check(); !ok) return fail(std::move(ok.error()));
    return std::pair{std::move(next), generation};
}

namespace {

// Pending material given up: removed, the commitment loses a generation it
// shared, a prepared commitment left without one is dropped, and the
// generation retires.
void give_up_pending(Membership& m) {
    const std::uint32_t generation = m.pending->generation;
    m.pending.reset();
    if (m.commitment && m.commitment->generation == generation) m.commitment->generation.reset();
    if (m.commitment && m.commitment->stage == Commitment::kPrepared && !m.commitment->generation)
        m.commitment.reset();
    m.retire(generation);
}

}  // namespace

Result<std::pair<Membership, std::optional<std::uint32_t>>> Membership::ready_room(
    const HeadId& head) const {
    using Out = std::pair<Membership, std::optional<std::uint32_t>>;
    if (head != newest || head == active)
        return fail(Error::state("Ready material is only for the newest head"));
    if (pending && pending->head == head) {
        auto same = checked_copy(*this);
        if (!same) return fail(std::move(same.error()));
        return Out{std::move(*same), pending->generation};
    }
    if (pending) {
        auto given_up = abandon_pending();
        if (!given_up) return fail(std::move(given_up.error()));
        return Out{std::move(*given_up), std::nullopt};
    }
    if (!retiring.empty()) return fail(Error::state("finish the cleanup first"));
    if (commitment && commitment->generation && commitment->child != head) {
        // Material is wanted for the newest head, not the change's child:
        // the change's generation is given up as if reserved and abandoned.
        Membership next = *this;
        const std::uint32_t generation = *next.commitment->generation;
        next.commitment->generation.reset();
        if (next.commitment->stage == Commitment::kPrepared) next.commitment.reset();
        next.retire(generation);
        auto ok = checked_copy(std::move(next));
        if (!ok) return fail(std::move(ok.error()));
        return Out{std::move(*ok), std::nullopt};
    }
    auto reserved = reserve(head);
    if (!reserved) return fail(std::move(reserved.error()));
    return Out{std::move(reserved->first), reserved->second};
}

Result<Membership> Membership::ready(const head::PublicHead& head, const activate::Material& stored,
                                     const member::KeyBytes& own) const {
    if (!pending || pending->head != head.state_id())
        return fail(Error::state("no material waiting for this head"));
    auto loaded =
        certified_at(stored.head_record, stored.packages, share_of(stored), pending->head, true);
    if (!loaded) return fail(std::move(loaded.error()));
    if (!(loaded->public_head == head))
        return fail(Error::state("Ready material's certificate isn't the head's"));
    if (loaded->head->member_key() != own)
        return fail(Error::state("Ready material's share isn't this device's"));
    Membership next = *this;
    next.pending->ready = true;
    return checked_copy(std::move(next));
}

Result<Membership> Membership::activate() const {
    if (!pending || !pending->ready) return fail(Error::state("nothing is ready to activate"));
    if (fork) return fail(Error::state("a forked group activates nothing"));
    if (pending->head != newest)
        return fail(Error::state("a newer head is seen; Ready material for an older one is stale"));
    Membership next = *this;
    const std::uint32_t former = next.active_generation;
    next.active = next.pending->head;
    next.active_generation = next.pending->generation;
    next.pending.reset();
    const auto committed = next.commitment ? next.commitment->generation : std::nullopt;
    next.commitment.reset();
    if (committed && *committed != next.active_generation) next.retire(*committed);
    next.retire(former);
    return checked_copy(std::move(next));
}

Result<Membership> Membership::abandon_pending() const {
    if (!pending) return fail(Error::state("nothing is waiting"));
    Membership next = *this;
    give_up_pending(next);
    return checked_copy(std::move(next));
}

Result<Membership> Membership::retired(std::uint32_t generation) const {
    const auto at = std::ranges::find(retiring, generation);
    if (at == retiring.end()) return fail(Error::state("that generation wasn't retiring"));
    Membership next = *this;
    next.retiring.erase(next.retiring.begin() + (at - retiring.begin()));
    return checked_copy(std::move(next));
}

// ---- a change of the group ----

Result<std::pair<Membership, std::uint32_t>> Membership::prepare(
    const HeadId& child, const crypto::ByteArray<32>& change, std::uint64_t now) const {
    if (fork || active != newest || commitment || pending)
        return fail(Error::state("this device can't start a change now"));
    Membership next = *this;
    auto generation = next.allocate();
    if (!generation) return fail(std::move(generation.error()));
    next.commitment = Commitment{
        .parent = active,
        .child = child,
        .change = change,
        .stage = Commitment::kPrepared,
        .seal_out = false,
        .attestation = std::nullopt,
        .prepared_at = now,
        .generation = *generation,
    };
    if (auto ok = next.check(); !ok) return fail(std::move(ok.error()));
    return std::pair{std::move(next), *generation};
}

Result<Membership> Membership::seal_out() const {
    if (!commitment || commitment->stage != Commitment::kPrepared)
        return fail(Error::state("no prepared change to sign the seal for"));
    Membership next = *this;
    next.commitment->seal_out = true;
    return checked_copy(std::move(next));
}

Result<Membership> Membership::sealed(
    const history::ChildPublicState& child, const head::SealProof& barrier,
    const head::SealStatement& parent_statement,
    std::span<const history::ForwardSharePackage> packages) const {
    if (!commitment || commitment->stage != Commitment::kPrepared || !commitment->seal_out)
        return fail(Error::state("no prepared change whose seal signature is out"));
    auto child_id = history::state_id(child);
    if (!child_id) return fail(std::move(child_id.error()));
    if (*child_id != commitment->child || parent_statement.state_id() != commitment->parent ||
        barrier.statement.state_id() != commitment->child)
        return fail(Error::state("the barrier is for another change"));
    if (auto ok = check_barrier(barrier, child, parent_statement.entries(), packages); !ok)
        return fail(std::move(ok.error()));
    Membership next = *this;
    next.commitment->stage = Commitment::kSealed;
    return checked_copy(std::move(next));
}

Result<Membership> Membership::attested(crypto::Bytes attestation) const {
    if (attestation.size() > kMaxAttestationSize)
        return fail(Error::malformed("an attestation is too large"));
    if (commitment && commitment->stage == Commitment::kSealed) {
        Membership next = *this;
        next.commitment->stage = Commitment::kAttested;
        next.commitment->attestation = std::move(attestation);
        return checked_copy(std::move(next));
    }
    if (commitment && commitment->stage == Commitment::kAttested &&
        commitment->attestation == attestation)
        return checked_copy(*this);
    return fail(Error::state("no sealed change to attest"));
}

namespace {

// The time from which a prepared change whose seal signature went out may
// be given up. A stored time near the top of the range stays there instead
// of wrapping round to a time long past.
std::uint64_t give_up_from(std::uint64_t prepared_at) noexcept {
    constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
    return prepared_at > kLast - kSealOutHold ? kLast : prepared_at + kSealOutHold;
}

}  // namespace

bool may_give_up(const Commitment& commitment, std::uint64_t now) noexcept {
    return commitment.stage == Commitment::kPrepared &&
           (!commitment.seal_out || now >= give_up_from(commitment.prepared_at));
}

Result<Membership> Membership::discard(std::uint64_t now) const {
    if (!commitment || !may_give_up(*commitment, now))
        return fail(Error::state("no change this device may give up"));
    Membership next = *this;
    next.drop_commitment();
    return checked_copy(std::move(next));
}

// ---- heads seen and the live room ----

Result<Membership> Membership::seen(const history::VerifiedHistory& verified) const {
    const auto& states = verified.states();
    const auto& certificates = verified.certificates();
    const auto& ids = rooms.ids();
    const std::size_t length = ids.size();

    const auto anchor = history::state_id(states.front());
    const auto p = anchor ? rooms.position(*anchor) : std::nullopt;
    if (!p || !fits_limits(history.certificates().size(), length,
                           heads_added(certificates.size(), length, *p)))
        return fail(Error::state("the history needs a newer floor first"));

    bool reaches = states.size() > length - *p;
    for (std::size_t i = 0; reaches && *p + i < length; ++i) {
        const auto id = history::state_id(states[i]);
        reaches = id && *id == ids[*p + i];
    }
    if (!reaches) return fail(Error::state("the history doesn't reach past the newest seen head"));

    Membership next = *this;
    auto longer = history.certificates();
    for (std::size_t i = length - *p; i < states.size(); ++i) {
        if (auto pushed = next.rooms.push(states[i]); !pushed)
            return fail(std::move(pushed.error()));
        longer.push_back(certificates[i - 1]);
    }
    auto rebuilt = history::History::create(history.anchor(), std::nullopt, std::move(longer));
    if (!rebuilt) return fail(std::move(rebuilt.error()));
    next.history = std::move(*rebuilt);
    next.newest = next.rooms.ids().back();

    if (next.commitment) {
        const auto a = next.rooms.position(next.active);
        const auto& new_ids = next.rooms.ids();
        if (a && *a + 1 < new_ids.size() && new_ids[*a + 1] != next.commitment->child) {
            // Another change won the parent: a prepared one is given up; a
            // sealed or attested one stays on record without its material.
            if (next.commitment->stage == Commitment::kPrepared) {
                next.drop_commitment();
            } else if (next.commitment->generation) {
                const std::uint32_t generation = *next.commitment->generation;
                next.commitment->generation.reset();
                next.retire(generation);
            }
        }
    }
    return checked_copy(std::move(next));
}

Result<Membership> Membership::confirm_room(const HeadId& head) const {
    const auto j = rooms.position(head);
    if (!j) return fail(Error::state("that room isn't the group's"));
    const auto f = rooms.position(history.anchor());
    Membership next = *this;
    next.live_room = head;
    next.live_confirmed = true;
    if (f && *j > *f) {
        const auto& all = history.certificates();
        const std::size_t drop = std::min(*j - *f, all.size());
        std::vector<history::SuccessorCertificate> kept(
            all.begin() + static_cast<std::ptrdiff_t>(drop), all.end());
        auto rebuilt = history::History::create(head, std::nullopt, std::move(kept));
        if (!rebuilt) return fail(std::move(rebuilt.error()));
        next.history = std::move(*rebuilt);
    }
    return checked_copy(std::move(next));
}

// ---- evidence, fork, rollback, book ----

Result<Membership> Membership::with_rollback(rooms::RollbackSet set) const {
    Membership next = *this;
    next.rollback = std::move(set);
    return checked_copy(std::move(next));
}

Result<Membership> Membership::fence(Checking record) const {
    if (record.evidence.size() > kMaxEvidenceSize || record.context.size() > kMaxContextSize)
        return fail(Error::malformed("saved evidence is too large"));
    if (checking && *checking != record)
        return fail(Error::state("other evidence is still being checked"));
    Membership next = *this;
    next.checking = std::move(record);
    return checked_copy(std::move(next));
}

Result<Membership> Membership::clear_checking() const {
    Membership next = *this;
    next.checking.reset();
    return checked_copy(std::move(next));
}

Result<Membership> Membership::with_fork_proof(
    std::vector<history::SuccessorCertificate> certificates) const {
    bool about_fork = fork && !certificates.empty() &&
                      certificates.front().parent_state_id().bytes() == fork->parent;
    for (const auto& certificate : certificates) {
        if (!about_fork) break;
        const auto child = history::state_id(certificate.child_public_state());
        about_fork = child && (*child == fork->first || *child == fork->second);
    }
    if (!about_fork) return fail(Error::state("the evidence isn't for this fork"));
    forks::Proof proof(std::move(certificates.front()));
    for (std::size_t i = 1; i < certificates.size(); ++i) proof.add(std::move(certificates[i]));
    if (auto bytes = proof.to_bytes(); !bytes) return fail(std::move(bytes.error()));
    Membership next = *this;
    next.fork_proof = std::move(proof);
    return checked_copy(std::move(next));
}

namespace {

void sort_registrations(std::vector<Registration>& list) {
    std::ranges::sort(list, {}, &Registration::id);
}

void remove_registrations(std::vector<Registration>& list, const crypto::ByteArray<16>& id) {
    std::erase_if(list, [&](const Registration& reg) { return reg.id == id; });
}

}  // namespace

Result<Membership> Membership::register_(Registration registration) const {
    if (auto ok = check_registration(registration); !ok) return fail(std::move(ok.error()));
    Membership next = *this;
    remove_registrations(next.registrations, registration.id);
    next.registrations.push_back(std::move(registration));
    sort_registrations(next.registrations);
    return checked_copy(std::move(next));
}

Result<Membership> Membership::replace_registration(const crypto::ByteArray<16>& old_id,
                                                    Registration registration) const {
    if (std::ranges::find(registrations, old_id, &Registration::id) == registrations.end())
        return fail(Error::state("no such wake registration"));
    if (auto ok = check_registration(registration); !ok) return fail(std::move(ok.error()));
    Membership next = *this;
    remove_registrations(next.registrations, old_id);
    next.registrations.push_back(std::move(registration));
    sort_registrations(next.registrations);
    return checked_copy(std::move(next));
}

Result<Membership> Membership::unregistered(const crypto::ByteArray<16>& id) const {
    const bool deleting = std::ranges::any_of(registrations, [&](const Registration& reg) {
        return reg.id == id && reg.status == Registration::kDeleting;
    });
    if (!deleting) return fail(Error::state("that registration isn't being deleted"));
    Membership next = *this;
    remove_registrations(next.registrations, id);
    return checked_copy(std::move(next));
}

Result<Membership> Membership::with_book(names::Book new_book) const {
    Membership next = *this;
    next.book = std::move(new_book);
    return checked_copy(std::move(next));
}

}  // namespace relvo_core::saved
