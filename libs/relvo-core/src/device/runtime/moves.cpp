// A member device's part in moving the group out of its live room: the key
// share it asks for and holds for a while, the move messages that wait for
// that share, the co-signers it prefers, what it does with the mover's
// results, and the attempts it retires when they run out.
#include <algorithm>
#include <utility>

#include "device/runtime/timing.hpp"
#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/protocol/frame.hpp"

namespace relvo_core::device::runtime {

using internal::kHeard;

namespace {

// The size limit in bytes for a move message read by take_round, 256 KiB.
inline constexpr std::size_t kRoundCap = 262'144;
// With four ceremonies known, a start for a fifth is turned away, while a new start for one of the
// four still updates its end.
inline constexpr std::size_t kMaxCeremonies = 4;
inline constexpr std::size_t kMaxHeldRounds = 16;
// A move is begun at most this often.
inline constexpr std::uint64_t kMoveRetry = 60;
// How long a published move may wait to leave.
inline constexpr std::uint64_t kPublishLife = 60;

// The earlier of an attempt's two ends.
std::uint64_t attempt_end(const moves::Active& active) {
    // With a deadline of 500 and a body end of 450, the attempt ends at 450.
    return std::min(active.deadline, active.start.body.end);
}

}  // namespace

// A move is due only when there is no fork, the newest head is the active one, the live room still
// belongs to another head, and that room isn't usable with the current package.
bool Device::move_needed() const {
    const auto& m = member();
    return !m.fork && m.newest == m.active && m.live_room != m.active &&
           !moves::usable(m, head.package());
}

// The share and the mover's attempt go together, so no attempt is left running after its share is
// gone.
void Device::drop_share() {
    share.reset();
    mover.retire();
}

// One RoomMove ask is out at a time, whatever its subject; a second ceremony relies on the ask
// already there. The subject is the ceremony's hash, or the active head's id when begin_move asks.
void Device::ask_share(const Hash& ceremony) {
    for (const auto& [id, entry] : ledger.asks())
        if (entry.first.purpose == ledger::Ask::RoomMove) return;
    ledger::Ask ask;
    ask.about = head.state_id();
    ask.subject = ceremony;
    ask.generation = member().active_generation;
    ask.purpose = ledger::Ask::RoomMove;
    ask.kind = ledger::Ask::KeyShare;
    outputs.emplace_back(output::Ask{ledger.ask(ask, then::MoveShare{})});
}

bool Device::share_wanted(const ledger::Ask& ask) const {
    if (ask.about != head.state_id()) return false;
    if (!move_needed()) return false;
    // A move this device starts itself is named by the active head.
    if (ask.subject == ask.about) return true;
    const std::uint64_t now = now_s();
    // Any ceremony that hasn't ended keeps the ask alive, not just the one it names, because
    // ask_share makes no second ask for the others.
    return std::ranges::any_of(ceremonies, [&](const auto& entry) { return entry.second > now; });
}

// Ended ceremonies are erased first, since both share_wanted and the filter on held rounds go by
// what is left in the map.
void Device::close_share_asks() {
    const std::uint64_t now = now_s();
    std::erase_if(ceremonies, [&](const auto& entry) { return entry.second <= now; });
    std::erase_if(ended_ceremonies, [&](const auto& entry) { return entry.second <= now; });
    // The subjects are gathered first so that the walk over the ledger's asks is over before
    // unpark is called.
    std::set<Hash> unwanted;
    for (const auto& [id, entry] : ledger.asks())
        if (entry.first.purpose == ledger::Ask::RoomMove && !share_wanted(entry.first))
            unwanted.insert(entry.first.subject);
    for (const auto& subject : unwanted) unpark(asks_for(subject));
    std::erase_if(held_rounds, [&](const auto& round) {
        return unwanted.contains(round.first) || !ceremonies.contains(round.first);
    });
}

// The end is exclusive: with share_until at 1000 the share is lent at 999 and dropped at 1000. The
// caller gets a clone, so its copy doesn't depend on the stored share staying in place.
std::optional<KeyShare> Device::current_share() {
    if (share && now_s() >= share_until) drop_share();
    if (!share) return std::nullopt;
    return share->clone();
}

// With a share in hand the round goes straight to the mover. Without one, it is checked and opened
// here, then held while the share is asked for, and replay_rounds later sends it through this
// method again.
Result<void> Device::take_round(crypto::ByteView frame) {
    const std::uint64_t now = now_s();
    const head::PublicHead* heads[] = {&head};
    auto checked = protocol::Checked::read_within(frame, heads, kRoundCap);
    if (!checked) return fail(std::move(checked.error()));
    const auto own = identity->public_key();
    const auto& readers = checked->envelope().readers();
    // A round addressed to other members is no error; it is just not for this device.
    if (std::ranges::find(readers, own) == readers.end()) return {};

    if (auto held = current_share()) {
        auto steps = mover.receive(saved, head, *held, *checked, *identity, now,
                                   crypto::os_random());
        // The clone is dropped before the steps are acted on, and on the failing path too.
        held.reset();
        if (!steps) return fail(std::move(steps.error()));
        moved(std::move(*steps));
        return {};
    }

    const Hash& ceremony = checked->tail();
    if (ended_ceremonies.contains(ceremony)) return {};
    auto payload = checked->open(*identity);
    if (!payload) return fail(Error::state("a message didn't open"));
    // A leading zero byte marks a start, and the rest is its body. Only a start adds a ceremony to
    // the map, so later rounds of one whose start wasn't taken are ignored below.
    if (!payload->empty() && payload->view()[0] == 0) {
        auto started =
            moves::start_for(member(), head, own, *checked, payload->view().subspan(1), now);
        if (!started) return fail(std::move(started.error()));
        if (!ceremonies.contains(started->attempt) && ceremonies.size() >= kMaxCeremonies)
            return {};
        ceremonies.insert_or_assign(started->attempt, started->end);
    }
    if (ceremonies.contains(ceremony)) {
        // Held rounds past the cap are lost; the ceremony still wants the
        // share, and the signers repeat what this device missed.
        if (held_rounds.size() < kMaxHeldRounds)
            held_rounds.emplace_back(ceremony, crypto::Bytes(frame.begin(), frame.end()));
        // This runs for each held round, which is harmless because ask_share does nothing while a
        // RoomMove ask is out.
        ask_share(ceremony);
    }
    return {};
}

// The conditions are tested again before each round, because a replayed round can start a save or
// find the share expired. Rounds not yet replayed then stay queued in order.
void Device::replay_rounds() {
    while (!writing() && share && !held_rounds.empty()) {
        auto round = std::move(held_rounds.front());
        // The round leaves the queue before it is taken, because take_round may append to
        // held_rounds: if the share has just expired, the round can be held again, and the loop
        // ends as share is empty.
        held_rounds.erase(held_rounds.begin());
        (void)take_round(round.second);
    }
}

// Orders co-signers, best first: heard from recently, fewest silent attempts, a recently heard
// agent host, ever heard from, heard latest, then the lower key. A member heard just now thus
// comes before a long quiet one, even if it was silent in more attempts.
bool Device::prefers(const member::KeyBytes& a, const member::KeyBytes& b,
                     std::uint64_t now) const {
    const auto heard = [&](const member::KeyBytes& key) -> std::optional<std::uint64_t> {
        const auto it = last_heard.find(key);
        if (it == last_heard.end()) return std::nullopt;
        return it->second;
    };
    const auto recent = [&](const std::optional<std::uint64_t>& at) {
        return at && now < *at + kHeard;
    };
    const auto silent = [&](const member::KeyBytes& key) -> std::uint32_t {
        const auto it = retiring.find(key);
        return it == retiring.end() ? 0 : it->second;
    };
    const auto ha = heard(a);
    const auto hb = heard(b);
    const bool ra = recent(ha);
    const bool rb = recent(hb);
    if (ra != rb) return ra;
    if (silent(a) != silent(b)) return silent(a) < silent(b);
    // The kind counts only for members heard recently. When neither was, both flags are false and
    // the choice falls to the next rule.
    const bool host_a = ra && record.kind(a);
    const bool host_b = rb && record.kind(b);
    if (host_a != host_b) return host_a;
    if (ha.has_value() != hb.has_value()) return ha.has_value();
    if (ha && *ha != *hb) return *ha > *hb;
    // Comparing the keys settles the remaining ties, so the sort gives one definite order for
    // different members.
    return a < b;
}

// This device fills one place of the threshold, so a threshold of 3 keeps the 2 best others.
// Thresholds 0 and 1 keep none, which also avoids subtracting below zero. The chosen others are
// then sorted by key, behind this device's own.
std::vector<member::KeyBytes> Device::signers() const {
    const std::uint64_t now = now_s();
    const auto own = identity->public_key();
    std::vector<member::KeyBytes> others;
    for (const auto& key : head.members())
        if (key != own) others.push_back(key);
    std::ranges::sort(others, [&](const auto& a, const auto& b) { return prefers(a, b, now); });
    const std::size_t keep = head.threshold() < 2 ? 0 : head.threshold() - 1u;
    if (others.size() > keep) others.resize(keep);
    std::ranges::sort(others);
    std::vector<member::KeyBytes> out{own};
    out.insert(out.end(), others.begin(), others.end());
    return out;
}

// Steps are carried out in the order given. Sends and finished moves go to the outbox with a
// ticket and an expiry, while a save goes through the one commit path.
void Device::moved(std::vector<moves::Step> steps) {
    for (auto& step : steps) {
        const std::uint64_t now = now_s();
        if (auto* send = std::get_if<moves::Send>(&step)) {
            for (auto& out : send->frames) {
                // A round leaves only while the group still meets in the
                // confirmed room the attempt moves out of.
                const outbox::Pass pass{
                    outbox::MoveAttempt{out.expiry, out.attempt, out.live, out.target},
                    authority->ticket(head.state_id(),
                                      authority::Rule::confirmed_room(out.live, out.target)),
                    out.expiry};
                const auto route = route_of(out.message);
                (void)outbox.push(std::move(out.message), route, pass, *identity, now_ms(),
                                  crypto::os_random());
            }
        } else if (auto* save = std::get_if<moves::Save>(&step)) {
            if (!writing()) {
                // The revision is read first because the next line moves the state away.
                const auto version = save->state.revision;
                (void)commit(std::move(save->state), next::Moved{version});
            } else {
                // A write is already out, so the state waits here; a later one takes its place.
                pending_saved = std::move(save->state);
            }
        } else {
            auto& done = std::get<moves::Done>(step);
            // A signed move may reach the other members whatever room they
            // are in by now: it only ever leads them forward.
            const outbox::Pass pass{outbox::AnyPurpose{},
                                    authority->ticket(head.state_id(), authority::Rule::unforked()),
                                    now + kPublishLife};
            const auto route = route_of(done.message);
            (void)outbox.push(std::move(done.message), route, pass, *identity, now_ms(),
                              crypto::os_random());
            // An idle search is made due now. One already under way is flagged to run again, so
            // the news isn't lost.
            if (std::holds_alternative<search::Idle>(search))
                search_at = now;
            else
                search_again = true;
        }
    }
}

// An attempt past its end is retired, and the members it names as silent are counted against their
// next choice as signers. The silent list has to be read before the mover retires the attempt.
void Device::retire_moves() {
    const std::uint64_t now = now_s();
    if (const auto& active = mover.active(); active && now >= attempt_end(*active)) {
        for (const auto& key : mover.silent(identity->public_key())) {
            auto& count = retiring[key];
            if (count < UINT32_MAX) ++count;
        }
        mover.retire();
        // Attempts are counted per head: a third failure under the same head makes the count 3,
        // while the first under a new head starts again at 1.
        if (move_attempts && move_attempts->first == head.state_id()) {
            if (move_attempts->second < UINT32_MAX) ++move_attempts->second;
        } else {
            move_attempts = std::pair{head.state_id(), std::uint32_t{1}};
        }
    }
    if (!move_needed()) {
        if (share || mover.active()) drop_share();
        retiring.clear();
    }
    const auto& m = member();
    // This is narrower than the test above: a room that merely became usable ends the need to move
    // but keeps the count of attempts.
    if (m.fork || m.newest != m.active || m.live_room == m.active) move_attempts.reset();
}

// Nothing starts before move_at, during the mover's save or while an attempt is still running. The
// live room must also be confirmed and the notices complete.
void Device::begin_move(std::uint64_t now) {
    if (now < move_at || mover.saving()) return;
    if (const auto& active = mover.active(); active && now < attempt_end(*active)) return;
    const auto& m = member();
    if (!m.live_confirmed || !notices || !notices->complete() || !move_needed()) return;
    if (!share) {
        // Only an agent host asks its host for the share to begin a move;
        // an approver signs the moves others begin.
        if (record.kind(identity->public_key())) ask_share(head.state_id());
        return;
    }
    // The wait is set before the attempt, so a failed begin also counts: after a try at 1000, the
    // next comes at 1060 or later.
    move_at = now + kMoveRetry;
    auto begun = mover.begin(saved, head, *share, *notices, signers(), *identity, now,
                             crypto::os_random());
    if (!begun) return;
    std::vector<moves::Step> steps;
    steps.emplace_back(std::move(*begun));
    moved(std::move(steps));
}

Result<void> Device::take_moved(const protocol::Checked& message) {
    auto payload = message.open(*identity);
    if (!payload) return fail(Error::state("a message didn't open"));
    auto taken = moves::take_done(saved, head.package(), payload->view());
    // The opened payload is cleared before the result is looked at, so both outcomes leave it
    // cleared.
    payload->clear();
    if (!taken) return fail(std::move(taken.error()));
    // The search is prompted even when the message brings no new state to save.
    if (std::holds_alternative<search::Idle>(search))
        search_at = now_s();
    else
        search_again = true;
    if (*taken) return commit(std::move(**taken), next::Plain{});
    return {};
}

}  // namespace relvo_core::device::runtime
