/*
 * Decides whether a ticket issued against one membership state may still be acted on. A Gate
 * mirrors the parts of a saved membership that matter for this, and allows() tests a ticket's rule
 * against them. Authority puts one Gate behind a mutex: ticket() issues under it, lock() passes
 * the gate on together with the held lock, and committed() refreshes the gate from each newer
 * save. Replacing the state suspends all tickets until end_replace() reports how it went, and
 * nothing here reopens a gate once it's closed.
 */
#include "relvo_core/authority/authority.hpp"

#include <algorithm>

#include "relvo_core/fatal.hpp"

namespace relvo_core::authority {

namespace {

crypto::Bytes pair_of(const StateId& first, const StateId& second) {
    crypto::Bytes out(first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

}  // namespace

Rule::Rule(Kind kind, crypto::ByteView data) noexcept : kind_(kind) {
    // Must come before the copy, since data_ has a fixed size and longer input would run past it.
    if (data.size() > kMaxRuleData) fatal("a ticket's data is at most 64 bytes");
    std::ranges::copy(data, data_.begin());
    size_ = static_cast<std::uint8_t>(data.size());
}

Rule Rule::attestation(const StateId& child) noexcept {
    return Rule(Kind::Attestation, child);
}
Rule Rule::sealed_change(const StateId& child) noexcept {
    return Rule(Kind::SealedChange, child);
}
Rule Rule::unforked(crypto::ByteView tag) noexcept {
    return Rule(Kind::Unforked, tag);
}
Rule Rule::always(crypto::ByteView tag) noexcept {
    return Rule(Kind::Always, tag);
}
Rule Rule::confirmed_room(const StateId& room, const StateId& head) noexcept {
    return Rule(Kind::ConfirmedRoom, pair_of(room, head));
}

// A rule with fewer than 32 bytes of data, such as one holding a short tag, gives an all-zero id
// and no error.
StateId Rule::first() const noexcept {
    StateId out{};
    if (size_ >= 32) std::copy_n(data_.begin(), 32, out.begin());
    return out;
}

// Only a rule built from a pair has this half; one holding a single 32-byte id gives zeros.
StateId Rule::second() const noexcept {
    StateId out{};
    if (size_ >= 64) std::copy_n(data_.begin() + 32, 32, out.begin());
    return out;
}

Gate Gate::born(const saved::Membership& member, std::uint64_t saved_version) {
    Gate gate;
    gate.saved_version = saved_version;
    gate.phase = member.checking ? Phase::Checking : Phase::Open;
    gate.load(member);
    return gate;
}

// Resets each optional before setting it, so nothing of the previous membership lingers. The
// phase, version and blocking flags are left to the callers.
void Gate::load(const saved::Membership& member) {
    active = member.active;
    newest = member.newest;
    after_active.reset();
    const auto& ids = member.rooms.ids();
    // With ids A, B, C and A active, this is B. If C is active, or the active id isn't listed, it
    // stays empty.
    if (const auto at = member.rooms.position(member.active); at && *at + 1 < ids.size())
        after_active = ids[*at + 1];
    commitment.reset();
    attestation.reset();
    if (member.commitment) {
        const auto& c = *member.commitment;
        commitment = GateCommitment{c.parent, c.child, c.stage};
        attestation = c.attestation;
    }
    forked = member.fork.has_value();
    confirmed_room.reset();
    if (member.live_confirmed) confirmed_room = member.live_room;
}

// The change must be the committed one, far enough along, and still start from the active state.
// If another room already follows the active one, it must be this child: with B after A, a
// commitment from A to C is refused.
bool Gate::change_allows(const StateId& child, std::uint8_t minimum_stage) const noexcept {
    if (!commitment) return false;
    if (commitment->child != child) return false;
    if (commitment->stage < minimum_stage) return false;
    if (commitment->parent != active) return false;
    return !after_active || *after_active == child;
}

bool Gate::allows(const Ticket& ticket) const noexcept {
    if (closed || replacing || unchecked) return false;
    if (phase != Phase::Open) return false;
    if (ticket.version != version) return false;
    const Kind kind = ticket.kind();
    // A fork turns the rules round: fork-only tickets pass here and nowhere else, and of the other
    // kinds only Always survives.
    if (forked) return kind == Kind::ForkOnly || kind == Kind::Always;
    switch (kind) {
        case Kind::Current:
            return ticket.state == active && active == newest;
        case Kind::Attestation:
            // Stricter than a sealed change: it needs stage 3 instead of 2, no newer state than
            // the active one, and the attestation itself.
            return change_allows(ticket.rule.first(), 3) && active == newest && attestation;
        case Kind::SealedChange:
            return change_allows(ticket.rule.first(), 2);
        case Kind::Unforked:
            return true;
        case Kind::ConfirmedRoom:
            return ticket.state == active && ticket.rule.second() == active && active == newest &&
                   confirmed_room && *confirmed_room == ticket.rule.first();
        case Kind::ForkOnly:
            return false;
        case Kind::Always:
            return true;
    }
    // A kind outside the enumeration can't be built through Rule; refuse it
    // all the same.
    return false;
}

std::shared_ptr<Authority> Authority::create(const saved::Membership& member,
                                             std::uint64_t saved_version) {
    return std::make_shared<Authority>(Gate::born(member, saved_version));
}

Ticket Authority::ticket(const StateId& state, const Rule& rule) {
    std::lock_guard lock(mutex_);
    return gate_.ticket(state, rule);
}

Held Authority::lock() {
    return Held(std::unique_lock(mutex_), gate_);
}

void Authority::committed(const saved::Membership& member, std::uint64_t saved_version) {
    std::lock_guard lock(mutex_);
    // A save that arrives late or twice can't roll the gate back: after version 8, both 7 and 8
    // are ignored.
    if (gate_.closed || saved_version <= gate_.saved_version) return;
    gate_.saved_version = saved_version;
    // Loaded before the phase is examined, because the cases below read the refreshed newest and
    // forked.
    gate_.load(member);
    switch (gate_.phase) {
        case Phase::AwaitingState:
            // The awaited state may already have been passed, so finding it anywhere on the room
            // list is enough.
            if (gate_.newest == gate_.awaited || member.rooms.position(gate_.awaited))
                gate_.phase = Phase::Open;
            break;
        case Phase::AwaitingFork:
            if (gate_.forked) gate_.phase = Phase::Open;
            break;
        case Phase::Checking:
            if (!member.checking) gate_.phase = Phase::Open;
            break;
        default:
            gate_.phase = Phase::Open;
            break;
    }
}

// Only a caller that got true may call end_replace(); otherwise it would clear the mark of someone
// else's replacement.
bool Authority::begin_replace() {
    std::lock_guard lock(mutex_);
    if (gate_.closed || gate_.replacing) return false;
    gate_.replacing = true;
    return true;
}

void Authority::end_replace(std::uint8_t outcome) {
    std::lock_guard lock(mutex_);
    gate_.replacing = false;
    // Once the state this gate stands for was replaced, or may have been,
    // it never allows anything again.
    if (outcome != 1) gate_.closed = true;
}

void Authority::unchecked() {
    std::lock_guard lock(mutex_);
    gate_.unchecked = true;
}

// Beyond refusing tickets, this makes committed() ignore later saves and begin_replace() return
// false.
void Authority::close() {
    std::lock_guard lock(mutex_);
    gate_.closed = true;
}

}  // namespace relvo_core::authority
