// The member device's outputs, the acknowledgement of its one outstanding
// write and the continuation that follows, the sending of queued frames, and
// its suspension while the app is away.
#include <set>
#include <utility>

#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/device/runtime/notices.hpp"
#include "relvo_core/fatal.hpp"
#include "relvo_core/saved/head_record.hpp"
#include "relvo_core/wakes/wakes.hpp"

namespace relvo_core::device::runtime {

namespace {

// What still stands behind a queued frame, as the device sees it when the
// frame is released.
class Backing final : public outbox::Backing {
public:
    explicit Backing(Device& device) : device_(device) {}

    std::uint64_t now() const override { return device_.now_s(); }
    bool holds(const outbox::MoveAttempt& move, std::uint64_t now) const override {
        return device_.mover.holds(move.first, move.second, move.third, move.deadline, now);
    }
    std::optional<outbox::Hash> change_id() const override { return device_.change_id(); }
    bool permits(const outbox::Hash& digest, const crypto::ByteArray<33>& attempt_tag,
                 std::uint64_t now) const override {
        return device_.approver.permits(digest, attempt_tag, now);
    }
    // An empty optional means no change is under way, while a failed result means a change is
    // there but could not make the frame. The contributor makes the frame while there is an
    // attempt, and the reconciler otherwise.
    std::optional<Result<crypto::Bytes>> attestation_frame(crypto::ByteView attestation) override {
        if (!device_.change) return std::nullopt;
        const auto frame_of = [](Result<change::Out> made) -> Result<crypto::Bytes> {
            if (!made) return fail(std::move(made.error()));
            return std::move(made->frame);
        };
        if (auto* attempt = changes::attempt_of(*device_.change))
            return frame_of(attempt->contributor->attestation_frame(attestation, *device_.identity));
        // Relies on a change without an attempt being a Reconciling one; std::get would throw on
        // any other alternative.
        auto& reconciler = *std::get<changes::Reconciling>(*device_.change).reconciler;
        return frame_of(reconciler.attestation_frame(attestation, *device_.identity));
    }

private:
    Device& device_;
};

}  // namespace

// Empties the output queue into the caller's hands, with withdrawals placed first. shown_asks
// holds the ids handed to the host and not yet withdrawn, so an ask that never left the queue gets
// no withdrawal. With 4 and 7 shown and only 7 left in the ledger, the result opens with a
// Withdraw for 4 and shown_asks keeps 7.
std::vector<Output> Device::take() {
    std::vector<Output> out;
    for (auto it = shown_asks.begin(); it != shown_asks.end();) {
        if (ledger.asks().contains(*it)) {
            ++it;
            continue;
        }
        out.emplace_back(output::Withdraw{*it});
        it = shown_asks.erase(it);
    }
    for (auto& o : outputs) {
        if (const auto* ask = std::get_if<output::Ask>(&o)) {
            // An ask queued before the app went away, or given up since, is
            // not the host's to answer.
            if (!running() || !ledger.asks().contains(ask->ask.id)) continue;
            shown_asks.insert(ask->ask.id);
        }
        out.push_back(std::move(o));
    }
    outputs.clear();
    return out;
}

// Turns an acknowledged write into the device's own state and then runs what was to follow it. An
// id the ledger refuses returns an error before the gate or the saved state is touched.
Result<void> Device::done(std::uint64_t id) {
    auto then = ledger.done(id);
    if (!then) return fail(std::move(then.error()));
    auto* commit = std::get_if<then::Commit>(&*then);
    // A continuation of another kind, or a state with no membership, breaks an invariant of this
    // runtime, so both end in fatal instead of an error for the caller.
    if (commit == nullptr) fatal("a write's continuation is a commit");
    saved::SavedState state = std::move(*commit->state);
    // Points into state, so it has to be used before state is moved into saved below.
    const saved::Membership* membership = state.membership();
    if (membership == nullptr) fatal("a member's runtime");

    // The gate first, so that no request thread is judged against the old
    // state once the new one is ours.
    authority->committed(*membership, state.revision);
    saved = std::move(state);
    // An empty result means the suspension kept the continuation. The new state is in force all
    // the same, and resume picks up the follow-up later.
    auto parked = suspension.park(std::move(commit->next));
    if (!parked) return fail(std::move(parked.error()));
    if (*parked) return after(std::move(**parked));
    return {};
}

// A failed step skips the tail, so queued inputs, wake calls and pending saves are not taken up
// after an error.
Result<void> Device::after(Next next) {
    if (auto stepped = step(next); !stepped) return stepped;
    return tail();
}

// Carries out the one continuation that was stored with the write. Branches that only queue work
// or change members return success, and the tail that follows gets the rest going.
Result<void> Device::step(Next& next) {
    if (std::holds_alternative<next::Found>(next)) {
        // plan_wakes does nothing before push_at, so setting it to the present makes a new plan
        // due at the next tick.
        push_at = now_s();
        find();
        return {};
    }
    if (auto* verify = std::get_if<next::Verify>(&next)) return verify_saved(verify->answer);
    if (std::holds_alternative<next::Activate>(next)) return activate_head();
    if (const auto* saved_move = std::get_if<next::Moved>(&next)) {
        // The version is the revision of the state just written, which tail put into the
        // continuation when it committed pending_saved.
        auto steps = mover.saved(saved_move->version, head, *identity, crypto::os_random());
        if (!steps) return fail(std::move(steps.error()));
        moved(std::move(*steps));
        return {};
    }
    if (auto* wakes = std::get_if<next::Wakes>(&next)) {
        // The calls only join the queue here; push_next sends them from the tail, one at a time.
        for (auto& call : wakes->calls) push_queue.push_back(std::move(call));
        return {};
    }
    if (std::holds_alternative<next::Reconcile>(next)) {
        to_certificate();
        return {};
    }
    if (const auto* landed = std::get_if<next::ChangeSaved>(&next)) {
        change_saved(landed->version);
        return {};
    }
    // Plain: nothing.
    return {};
}

// Moves the change on to the certificate that the history holds for the committed child. An
// attempt ends in either case and, if there is a certificate, gives way to a reconciler that holds
// it. A reconciler already at work is handed the certificate, or dropped when there is none for
// its child.
void Device::to_certificate() {
    if (!change) return;
    const auto& m = member();
    std::optional<history::SuccessorCertificate> certificate;
    if (m.commitment) certificate = reconcile::certificate_in(m.history.certificates(), m.commitment->child);
    if (auto* attempt = changes::attempt_of(*change)) {
        // Kept as a copy because the reset below destroys the contributor it is read from.
        const Hash id = attempt->contributor->change_id();
        // The asks must leave the ledger before the pruning, which drops a queued secret only when
        // its ask is no longer there.
        unpark(asks_for(id));
        prune_inputs();
        change.reset();
        if (!certificate) return;
        auto reconciler = reconcile::Reconciler::holding(identity->public_key(), saved,
                                                         std::move(*certificate), id);
        // When no reconciler can be built, the device is left with no change at all, as the
        // attempt is already gone.
        if (!reconciler) return;
        change = changes::Reconciling{
            {}, std::make_unique<reconcile::Reconciler>(std::move(*reconciler))};
        return;
    }
    auto& reconciler = *std::get<changes::Reconciling>(*change).reconciler;
    // An idle reconciler stays as it is, whichever certificate is held.
    if (changes::idle(reconciler)) return;
    if (!certificate || certificate->child_state_id().bytes() != reconciler.child()) {
        change.reset();
        return;
    }
    auto steps = reconciler.certified(saved, *certificate, *identity, crypto::os_random());
    if (!steps) {
        change.reset();
        return;
    }
    reconciled(std::move(*steps));
}

// Tells whichever side runs the change that its state was saved under this version, and passes on
// the steps that result. A contributor that fails here stops the change, while a reconciler that
// fails leaves it in place.
void Device::change_saved(std::uint64_t version) {
    if (!change) return;
    const auto& c = member().commitment;
    // Waiting begins with the first save seen here whose commitment is past the prepared stage. A
    // time already set is kept, so later saves don't restart the wait.
    if (auto* contributing = std::get_if<changes::Contributing>(&*change);
        contributing != nullptr && !contributing->waiting && c &&
        c->stage > saved::Commitment::kPrepared)
        contributing->waiting = now_s();
    if (auto* attempt = changes::attempt_of(*change)) {
        auto steps = attempt->contributor->saved(version, *identity, now_s(), crypto::os_random());
        if (!steps) {
            stop_change();
            return;
        }
        contributed(std::move(*steps));
        return;
    }
    auto& reconciler = *std::get<changes::Reconciling>(*change).reconciler;
    auto steps = reconciler.saved(version, *identity, now_s(), crypto::os_random());
    if (steps) reconciled(std::move(*steps));
}

// Makes the material held by the activation the device's current head. The head record is loaded
// and parsed before any member is replaced, so one that doesn't load leaves head, record and
// public_ as they were.
Result<void> Device::activate_head() {
    auto taken = activation.take();
    auto* ready = taken.ready();
    if (ready == nullptr) return fail(Error::state("no material for the new head"));

    auto loaded = saved::certified_at(ready->public_.head_record, ready->public_.packages,
                                      std::nullopt, member().active, false);
    if (!loaded) return fail(std::move(loaded.error()));
    auto read = saved::HeadRecord::from_bytes(ready->public_.head_record);
    if (!read) return fail(std::move(read.error()));

    head = std::move(loaded->public_head);
    record = std::move(loaded->record);
    record_bytes = read->certified()->group_record;
    public_ = std::move(ready->public_);

    // Built from the head assigned above, so this can't move ahead of those assignments.
    auto made = notices_for(push_id, member(), head, *identity);
    if (!made) return fail(std::move(made.error()));
    notices = std::move(*made);

    // What the old head started ends with it.
    mover = moves::Mover{};
    retiring.clear();
    ceremonies.clear();
    held_rounds.clear();
    ended_ceremonies.clear();
    declined_changes.clear();
    ended_changes.clear();
    share.reset();
    pending_saved.reset();
    committed.reset();
    bundle.reset();
    held_back = false;
    // A change of the old head ends; a reconciliation that only answers
    // others stays.
    if (change) {
        const auto* reconciling = std::get_if<changes::Reconciling>(&*change);
        if (reconciling == nullptr || !changes::idle(*reconciling->reconciler)) {
            // The asks are found by the change's id, so they are released while the change still
            // exists.
            if (const auto id = change_id()) unpark(asks_for(*id));
            change.reset();
        }
    }
    end_requests();
    (void)hello();
    // A device being added gets its delivery once the change reached here.
    deliver_if_held();

    // Has to follow the clearing above, which resets share; set any earlier, the new share would
    // be lost at once.
    if (ready->share) {
        auto own = share_of(ready->share->view());
        // Dropped before the result is tested, so the material's copy goes on failure as well.
        ready->share.reset();
        if (!own) return fail(std::move(own.error()));
        share = std::move(*own);
        // Gives the share an end 900 seconds ahead: one set at 1000 runs until 1900.
        share_until = now_s() + 900;
    }
    push_at = now_s();
    return {};
}

// The common end of every continuation. Several of these steps can start a write, and the saving,
// adding and input steps test writing() first because only one write may be outstanding. Inputs
// come late so that they meet a device that has finished its own follow-up work.
Result<void> Device::tail() {
    // Notices are created here only when a push identity is set, none exist yet and the membership
    // is ready for them at this head.
    if (const auto* push = std::get_if<PushId>(&push_id); push != nullptr && !notices) {
        auto ready = wakes::notice_ready(member(), head.state_id(), *push);
        if (!ready) return fail(std::move(ready.error()));
        if (*ready) {
            auto made = notice::Notices::create(head, *identity);
            if (!made) return fail(std::move(made.error()));
            notices = std::move(*made);
        }
    }
    push_next();
    if (!writing() && pending_saved) {
        auto state = std::move(*pending_saved);
        pending_saved.reset();
        // Read into a local first, because commit's arguments may be evaluated in any order and
        // one of them moves the state away.
        const auto version = state.revision;
        // Refused only while a write is outstanding, which was just ruled out.
        (void)commit(std::move(state), next::Moved{version});
    }
    save_marks();
    // A replacement's add waits for its mark to be saved.
    if (const auto* replacing = adding.replacing();
        replacing != nullptr && replacing->pending && !writing() && name_marks.empty()) {
        // Clears pending before the add, so that a later tail doesn't start the same add again.
        // The new value is complete before it replaces the one that replacing points into.
        adding = setups::adding::Replacing{false, replacing->device};
        if (auto added = add(std::nullopt); !added) setup_error = std::move(added.error());
    }
    replay_rounds();
    run_work();
    take_inputs();
    tick();
    return {};
}

// Handles waiting inputs in the order they arrived and stops as soon as one of them starts a
// write. What remains is taken up by the tail that follows that write.
void Device::take_inputs() {
    while (!inputs.empty() && !writing()) {
        // Taken off the queue before it is handled, so a handler may prune or extend the queue
        // without touching this input.
        Input input = std::move(inputs.front());
        inputs.pop_front();
        if (auto* frame = std::get_if<input::Frame>(&input)) {
            take_frame(frame->bytes);
        } else if (auto* secret = std::get_if<input::Secret>(&input)) {
            (void)take_secret(secret->id, std::move(secret->secret));
        } else if (auto* answer = std::get_if<input::Sideband>(&input)) {
            std::optional<crypto::ByteView> view;
            // The view borrows from the input, which lives until the end of this pass. A query
            // that got no answer is passed on as an empty optional.
            if (answer->answer) view = crypto::ByteView(*answer->answer);
            take_reply(answer->query, view);
        } else {
            const auto& pushed = std::get<input::Pushed>(input);
            take_pushed(pushed.call, pushed.ok);
        }
    }
}

// Removes queued secrets whose ask has left the ledger and keeps all other inputs. Callers must
// take out or reissue the asks first, or nothing is pruned.
void Device::prune_inputs() {
    std::erase_if(inputs, [&](const Input& input) {
        const auto* secret = std::get_if<input::Secret>(&input);
        return secret != nullptr && !ledger.asks().contains(secret->id);
    });
}

// Sends queued frames through the gate for as long as the outbox has one to give at the present
// time. Without a joined connection, or while suspended, the frames stay queued.
void Device::flush() {
    auto* joined = std::get_if<connection::Joined>(&connection);
    if (joined == nullptr || !running()) return;
    // Held for the whole flush: a send may end the connection.
    const std::shared_ptr<Connection> open = joined->connection;
    Backing backing(*this);
    while (auto queued = outbox.next(now_ms())) {
        auto released = outbox::release(*authority, *queued, backing, *open);
        if (!released) {
            // A frame that is not released goes back to the outbox and ends the flush; going on
            // could draw the same frame again without end.
            outbox.put_back(std::move(*queued));
            return;
        }
    }
}

// Puts the device on hold and drops its approvals, share and activation material. The hold comes
// first, so the continuation of a write that finishes from now on is parked.
void Device::suspend() {
    suspension.hold();
    ledger.reissue();
    approver.drop_approvals();
    drop_share();
    activation.wipe();
    committed.reset();
    // What holds a secret doesn't outlive the app's going away.
    if (change) {
        if (const auto* attempt = changes::attempt_of(*change)) {
            // An attempt without a secret outlives the suspension, and so does an idle reconciler.
            if (attempt->contributor->holds_secret()) stop_change();
        } else if (!changes::idle(*std::get<changes::Reconciling>(*change).reconciler)) {
            change.reset();
        }
    }
    // After the reissue no held secret answers a parked ask.
    prune_inputs();
    refresh();
}

// Does nothing on a running device. Otherwise the ledger's asks are queued afresh, since take
// discards asks while the device is suspended. The parked continuation then runs, or a plain one
// in its place, so that the tail always catches up on waiting work.
Result<void> Device::resume() {
    if (running()) return {};
    auto parked = suspension.resume();
    for (const auto& [id, entry] : ledger.asks()) outputs.emplace_back(output::Ask{entry.first});
    return after(parked ? std::move(*parked) : Next(next::Plain{}));
}

// Returns the ids as a separate list, so unpark can take entries out of the ledger without
// disturbing a loop over it.
std::vector<std::uint64_t> Device::asks_for(const Hash& subject) const {
    std::vector<std::uint64_t> out;
    for (const auto& [id, entry] : ledger.asks())
        if (entry.first.subject == subject) out.push_back(id);
    return out;
}

void Device::unpark(std::span<const std::uint64_t> ids) {
    for (const auto id : ids) (void)ledger.take(id);
}

}  // namespace relvo_core::device::runtime
