/*
 * Holds the rules by which a device's membership moves from one group head to the next. A changing
 * step tests its preconditions, edits a copy and returns it only if check() accepts it, so a
 * refused step leaves the current value as it was. A change of the group runs prepare, seal_out,
 * sealed and attested; key material runs reserve, ready and activate; seen extends the room list
 * and the history together. Generations number the stored secret material: allocate hands them
 * out, retire queues those no longer used, and retired takes them off the queue, which must be
 * empty before new material is allocated.
 */
#include "relvo_core/saved/membership.hpp"

#include "relvo_core/saved/checkpoint.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace relvo_core::saved {

namespace {

// How many heads a history anchored at position p with w certificates adds
// to a room list of L entries: the ones past the list's end.
std::size_t heads_added(std::size_t w, std::size_t length, std::size_t p) noexcept {
    // The subtraction needs p to be a valid position, as rooms.position gives. With 5 entries and
    // p = 2, two heads after the anchor are already listed, so 4 certificates add 2 heads and 2
    // certificates add none.
    const std::size_t known = length - 1 - p;
    return w > known ? w - known : 0;
}

// One `added` serves both limits because each new head brings one certificate to the history and
// one entry to the room list.
bool fits_limits(std::size_t certificates, std::size_t length, std::size_t added) noexcept {
    return certificates + added <= history::kMaxCertificates && length + added <= rooms::kMaxStates;
}

// Takes its argument by value, so a caller can pass *this or an edited copy and loses nothing of
// its own when check() refuses.
template <class T>
Result<T> checked_copy(T membership) {
    if (auto ok = membership.check(); !ok) return fail(std::move(ok.error()));
    return membership;
}

}  // namespace

Result<Membership> Membership::checked(Membership membership) {
    return checked_copy(std::move(membership));
}

// ---- questions ----

bool Membership::fits(const history::History& other) const {
    // A history whose anchor isn't on the room list can't be placed, so it doesn't fit whatever
    // its size.
    const auto p = rooms.position(other.anchor());
    if (!p) return false;
    const std::size_t length = rooms.ids().size();
    return fits_limits(history.certificates().size(), length,
                       heads_added(other.certificates().size(), length, *p));
}

// Recomputes each certificate's child id to find the match. A head without a certificate in the
// history gives an error, which includes a floor set by confirm_room, since that drops the floor's
// own certificate.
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
    // Both ends are included, hence the + 1 on an exclusive end: a floor at position 1 and an
    // active head at 3 give three ids.
    return {ids.begin() + static_cast<std::ptrdiff_t>(*from),
            ids.begin() + static_cast<std::ptrdiff_t>(*to) + 1};
}

// Uses the last state on the room list, so the key package is that of the newest head seen, even
// while this device is still active on an older one.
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
    // A list of 64 entries still passes; one of 65 is refused.
    if (rooms.ids().size() > 64)
        return fail(Error::state("your group has made 64 changes; create a new group"));
    const auto a = rooms.position(active);
    const auto live = rooms.position(live_room);
    const auto cannot_move = [] {
        return fail(Error::state("your group can't move rooms right now; try again later"));
    };
    // The check keeps the live room at or before the active head.
    if (!a || !live || *live > *a) return cannot_move();
    // d is how many heads the live room lags behind the active one. Up to 7 passes for anyone; 8
    // passes only with a non-empty member list whose keys are all in `updated`. So active at 9 and
    // live at 1 gives 8 and needs every member updated, while live at 0 gives 9 and is refused.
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

// Turns an empty stored share into no share at all, so that certified_at reports it as missing
// instead of trying to load zero bytes.
std::optional<crypto::ByteView> share_of(const activate::Material& stored) {
    if (stored.share.empty()) return std::nullopt;
    return stored.share.view();
}

// The device's share at a certified head, from the head's stored material:
// certified_at's errors, or `not_own` when the share is another member's.
Result<LoadedHead> own_head(const activate::Material& stored, const HeadId& at,
                            const member::KeyBytes& own, StaticText not_own) {
    // Requires the share, so on success the device head is present and can be dereferenced on the
    // next lines.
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

Result<LoadedHead> Membership::check_active(const activate::Material& stored, bool share_required,
                                            KnownHead& known) const {
    return certified_at(known, stored.head_record, stored.packages, share_of(stored), active,
                        share_required);
}

// The generation decides what the material must be: a certified head with this device's share for
// the active or ready one, a staged record with a checkpoint share for the commitment's.
Result<void> Membership::check_secret(std::uint32_t generation, const activate::Material& stored,
                                      const member::KeyBytes& own) const {
    if (generation == active_generation) {
        auto loaded = own_head(stored, active, own, "a share isn't this device's");
        if (!loaded) return fail(std::move(loaded.error()));
        return {};
    }
    // Pending material that isn't ready doesn't match here. If it shares its generation with the
    // commitment, the stored bytes are still judged as the staged record below.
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
        // The child id is computed from the stored state and compared with the commitment, so a
        // well-formed record of another change is refused before its share is looked at.
        if (*child != commitment->child)
            return fail(Error::state("a staged record isn't for its commitment's child"));
        if (stored.share.empty()) return fail(Error::state("a checkpoint is missing"));
        return check_key_share(stored.share.view(), staged->state, own);
    }
    return fail(Error::state("no stage names that generation"));
}

// ---- generations ----

Result<std::uint32_t> Membership::allocate() {
    // Edits this object in place, without check(), so callers run it on a copy. A number is used
    // up once handed out: with next_generation at 7 it returns 7 and leaves 8. Stopping at
    // kLastGeneration keeps the counter from running past it.
    if (!retiring.empty()) return fail(Error::state("new material waits until cleanup finishes"));
    if (material().size() >= 2)
        return fail(Error::state("a device holds at most one generation besides its active one"));
    if (next_generation == kLastGeneration) return fail(Error::state("no generation numbers left"));
    return next_generation++;
}

// Does nothing for a generation that is active, still in material() or already queued. Callers
// must therefore clear the field that names it first, or the call has no effect and the generation
// is never queued.
void Membership::retire(std::uint32_t generation) {
    if (generation == active_generation || material().contains(generation) ||
        std::ranges::find(retiring, generation) != retiring.end())
        return;
    retiring.push_back(generation);
}

void Membership::drop_commitment() {
    if (!commitment) return;
    // The number is read out before the reset, and retire comes after it, since retire skips a
    // generation that is still in use.
    const auto generation = commitment->generation;
    commitment.reset();
    if (generation) retire(*generation);
}

Result<std::pair<Membership, std::uint32_t>> Membership::reserve(const HeadId& head) const {
    if (pending) return fail(Error::state("material is already waiting to activate"));
    Membership next = *this;
    std::uint32_t generation = 0;
    // A commitment to this same head already has a generation, so the pending entry shares it.
    // With the commitment on generation 4, pending gets 4 too and next_generation doesn't move;
    // otherwise a new number is allocated.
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

// Returns a generation when material for the head has a place, and no generation when older
// material had to be given up first. In that case the returned membership has a generation to
// clean up, and a further call succeeds only once `retiring` is empty.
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
    // Pending material for an older head can't be activated any more, because activate accepts
    // only the newest, so it is given up here.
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
    // The id was already matched inside certified_at; this compares the whole public head with the
    // one the caller holds.
    if (!(loaded->public_head == head))
        return fail(Error::state("Ready material's certificate isn't the head's"));
    if (loaded->head->member_key() != own)
        return fail(Error::state("Ready material's share isn't this device's"));
    Membership next = *this;
    next.pending->ready = true;
    return checked_copy(std::move(next));
}

// Switches to the pending head in one step and clears the commitment with it. If 3 is active and
// the pending entry and the commitment share 4, then 4 becomes active and only 3 retires.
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
    // The commitment's generation is saved before the reset, and both retire calls wait until the
    // new active generation is set: retire refuses the active one, so the former couldn't be
    // queued earlier.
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
    // `at` points into this object's list, not the copy's, so it is turned into an offset before
    // erasing from the copy.
    next.retiring.erase(next.retiring.begin() + (at - retiring.begin()));
    return checked_copy(std::move(next));
}

// ---- a change of the group ----

Result<std::pair<Membership, std::uint32_t>> Membership::prepare(
    const HeadId& child, const crypto::ByteArray<32>& change, std::uint64_t now) const {
    // A change starts only from an unforked newest head with no other change or material waiting,
    // so the active head can be recorded as its parent.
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

// Records that the seal signature goes out. From then on discard must wait for the hold time, and
// sealed becomes possible. Calling it again while still prepared changes nothing.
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
    // Three ids have to agree with the commitment before the barrier itself is checked: the given
    // child, the parent statement and the barrier's own statement. Otherwise a valid barrier of a
    // different change could move this one to sealed.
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
    // Repeating the call with the same attestation succeeds without a change, so a caller may
    // retry; a different one for a change already attested is refused.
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

// Before the seal signature goes out, a prepared change may be given up at once; afterwards only
// when kSealOutHold has passed since it was prepared. A sealed or attested change is never given
// up here.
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
    // The verified history starts at its anchor, so states[0] belongs to position p of the room
    // list and states[i] to p + i.
    const auto& states = verified.states();
    const auto& certificates = verified.certificates();
    const auto& ids = rooms.ids();
    const std::size_t length = ids.size();

    const auto anchor = history::state_id(states.front());
    const auto p = anchor ? rooms.position(*anchor) : std::nullopt;
    if (!p || !fits_limits(history.certificates().size(), length,
                           heads_added(certificates.size(), length, *p)))
        return fail(Error::state("the history needs a newer floor first"));

    // The history must repeat the whole known tail and go at least one head further. With 5
    // entries and p = 2, states 0 to 2 must equal entries 2 to 4, and a fourth state is needed.
    bool reaches = states.size() > length - *p;
    for (std::size_t i = 0; reaches && *p + i < length; ++i) {
        const auto id = history::state_id(states[i]);
        reaches = id && *id == ids[*p + i];
    }
    if (!reaches) return fail(Error::state("the history doesn't reach past the newest seen head"));

    Membership next = *this;
    auto longer = history.certificates();
    // Starts at the first state past the list's end, index 3 in that example. The anchor has no
    // certificate of its own in this list, so states[i] goes with certificates[i - 1].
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
        // The entry right after the active head shows which change won. If that is the
        // commitment's own child, or nothing follows yet, the commitment stays as it is.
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
    // Moves the history's floor up to the confirmed room. With the floor at 1 and the room at 3,
    // the first two certificates go and the history is anchored at 3. A room at or before the
    // floor leaves the history alone, so the floor never moves back.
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
    // Saving the same record again passes, but a different one is refused until clear_checking has
    // run, so evidence still being checked isn't overwritten.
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
    // The order of the tests matters: front() is reached only with a fork on record and a
    // non-empty list. Then each certificate's child must be one of the fork's two heads.
    bool about_fork = fork && !certificates.empty() &&
                      certificates.front().parent_state_id().bytes() == fork->parent;
    for (const auto& certificate : certificates) {
        if (!about_fork) break;
        const auto child = history::state_id(certificate.child_public_state());
        about_fork = child && (*child == fork->first || *child == fork->second);
    }
    if (!about_fork) return fail(Error::state("the evidence isn't for this fork"));
    // The first certificate is moved into the proof, so the loop starts at 1; index 0 is already
    // used up.
    forks::Proof proof(std::move(certificates.front()));
    for (std::size_t i = 1; i < certificates.size(); ++i) proof.add(std::move(certificates[i]));
    // The bytes are thrown away; encoding here makes a proof that can't be written fail now and
    // not at the next save.
    if (auto bytes = proof.to_bytes(); !bytes) return fail(std::move(bytes.error()));
    Membership next = *this;
    next.fork_proof = std::move(proof);
    return checked_copy(std::move(next));
}

namespace {

// Sorting by id after each insertion makes the stored order independent of the order in which
// registrations were made.
void sort_registrations(std::vector<Registration>& list) {
    std::ranges::sort(list, {}, &Registration::id);
}

void remove_registrations(std::vector<Registration>& list, const crypto::ByteArray<16>& id) {
    std::erase_if(list, [&](const Registration& reg) { return reg.id == id; });
}

}  // namespace

// An entry with the same id is removed first, so registering again replaces it and doesn't add a
// second one.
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
    // Unlike register_, this needs the old entry to exist. The new one may have a different id,
    // which is why removal goes by old_id.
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
    // Removal has two steps: an entry must already be marked kDeleting, so one in any other status
    // can't be dropped by its id alone.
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
