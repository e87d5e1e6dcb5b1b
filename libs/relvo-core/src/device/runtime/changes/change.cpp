// A member device's membership change: starting one as the host of a new
// device, taking part in one from its setup message, turning what the
// contributor or reconciler hands back into work, and carrying that work
// out in order.
#include "relvo_core/device/runtime/changes/change.hpp"

#include <algorithm>
#include <utility>

#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/evidence/evidence.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/saved/head_record.hpp"

namespace relvo_core::device::runtime {

namespace changes {

namespace {
// The release kinds of a change or reconcile message (the ticket kinds of
// the authority gate).
inline constexpr std::uint8_t kSealedChangeRelease = 2;
inline constexpr std::uint8_t kUnforkedRelease = 3;

// The ticket rule a message asks for; a message with no release condition
// leaves only while its head is the device's current one.
authority::Rule rule_of(const std::optional<change::Release>& release) {
    if (!release) return authority::Rule::current();
    if (release->kind == kUnforkedRelease) return authority::Rule::unforked(release->data);
    // The length is checked before the copy, because ranges::copy doesn't check whether the target
    // has room. Data of another length falls through to the strict rule at the end.
    if (release->kind == kSealedChangeRelease && release->data.size() == 32) {
        authority::StateId child{};
        std::ranges::copy(release->data, child.begin());
        return authority::Rule::sealed_change(child);
    }
    // Nothing this code makes: the message waits for a gate that lets
    // nothing of it through rather than leaving under a looser rule.
    return authority::Rule::fork_only();
}

// The route matters only if the outbox splits the frame. The rule is worked out here, but the
// ticket is taken later, when the message is carried out.
Message message_of(const change::Out& out) {
    pieces::Route route;
    route.kind = static_cast<std::uint8_t>(out.kind);
    route.context = out.context;
    route.detail = {out.tag, out.step};
    route.recipient = out.recipient;
    return Message{out.frame, route, out.head, rule_of(out.release)};
}

std::vector<Message> messages_of(const std::vector<change::Out>& outs) {
    std::vector<Message> out;
    out.reserve(outs.size());
    for (const auto& o : outs) out.push_back(message_of(o));
    return out;
}
}  // namespace

// These kinds end in a ledger write or a commit when carried out, so run_work holds them back
// while another write is out. The others only add to the outbox or ask the user's side for
// something.
bool durable(const Work& item) noexcept {
    return std::holds_alternative<work::Checkpoint>(item) ||
           std::holds_alternative<work::Sealed>(item) ||
           std::holds_alternative<work::SaveState>(item) ||
           std::holds_alternative<work::Certified>(item);
}

// Null for a reconciling change, which has no contributor. Callers use this to tell the two sorts
// of change apart.
Attempt* attempt_of(Change& change) noexcept {
    if (auto* a = std::get_if<Approving>(&change)) return &a->attempt;
    if (auto* c = std::get_if<Contributing>(&change)) return &c->attempt;
    return nullptr;
}

const Attempt* attempt_of(const Change& change) noexcept {
    if (const auto* a = std::get_if<Approving>(&change)) return &a->attempt;
    if (const auto* c = std::get_if<Contributing>(&change)) return &c->attempt;
    return nullptr;
}

// Holding the certificate isn't enough: while a save is still out, the reconciler isn't finished
// and its change must not be treated as over.
bool idle(const reconcile::Reconciler& reconciler) noexcept {
    return std::holds_alternative<reconcile::Certificate>(reconciler.holds()) &&
           !reconciler.saving();
}

std::deque<Work>& queue_of(Change& change) noexcept {
    if (auto* a = attempt_of(change)) return a->work;
    // A change without an attempt has to be a Reconciling one. std::get throws on anything else,
    // which would end the program in a noexcept function, so a new alternative needs its own case
    // here.
    return std::get<Reconciling>(change).queue;
}

// Up to stage 1 the approval time runs from the start. In stages 2 to 6 the earlier of two limits
// counts: the whole ceremony's, and that of the current step. With a start at 1000, last activity
// at 1100 and an allowance of 30, the step's limit is 1130 plus kStepSlack. Later stages have no
// deadline.
std::optional<std::uint64_t> deadline(const change::Contributor& contributor) noexcept {
    const std::uint64_t start = contributor.began();
    const std::uint8_t stage = contributor.stage();
    if (stage <= 1) return start + kApprovalFor;
    if (stage <= 6)
        return std::min(start + kCeremonyFor,
                        contributor.last_activity() + contributor.allowance() + kStepSlack);
    return std::nullopt;
}

// Once the contributor has no deadline, messages still need an end, so they get kLateFor counted
// from now.
std::uint64_t send_until(const change::Contributor& contributor, std::uint64_t now) noexcept {
    return deadline(contributor).value_or(now + kLateFor);
}

// Builds the writes that drop the material of the retiring generations, with the state that no
// longer lists them. Retiring generations 3 and 4 give Forget 3, Forget 4 and one Save. With none
// retiring there is still the Save. The revision is passed through unchanged.
Result<std::pair<std::vector<ledger::Write>, saved::SavedState>> pruned(saved::SavedState state) {
    const auto* m = state.membership();
    if (m == nullptr) return fail(Error::state("not a member"));
    saved::Membership membership = *m;
    std::vector<ledger::Write> writes;
    // A copy, because the loop replaces membership and with it the list it would be walking.
    const auto retiring = membership.retiring;
    for (const auto generation : retiring) {
        auto dropped = membership.retired(generation);
        if (!dropped) return fail(std::move(dropped.error()));
        membership = std::move(*dropped);
        writes.emplace_back(ledger::Forget{generation});
    }
    // One save of the state as it stands once every drop is made: the
    // stored state never lists a generation whose material is forgotten.
    saved::SavedState out{saved::Member{std::move(membership)}, state.revision};
    writes.emplace_back(ledger::Save{out});
    return std::pair{std::move(writes), std::move(out)};
}

// A bundle with no newest state, or one whose id can't be worked out, names nothing.
bool names(const delivery::Bundle& bundle, const Hash& state) {
    const auto* newest = bundle.newest();
    if (newest == nullptr) return false;
    const auto id = history::state_id(*newest);
    return id && *id == state;
}

}  // namespace changes

namespace {
Error another_change() noexcept {
    return Error::state("this device is taking part in another change");
}
}  // namespace

// Empty while reconciling as well, since only an attempt has a contributor that knows the id.
std::optional<Hash> Device::change_id() const {
    if (!change) return std::nullopt;
    const auto* attempt = changes::attempt_of(*change);
    if (attempt == nullptr) return std::nullopt;
    return attempt->contributor->change_id();
}

// Begins with all members of the head as missing and takes out those who signed a notice held
// here. Without notices of its own, the device reports every member as missing.
change::At Device::at() const {
    std::set<member::KeyBytes> missing(head.members().begin(), head.members().end());
    if (notices)
        for (const auto& held : notices->held()) missing.erase(held.item.signer);
    return change::At{head, record, saved, std::move(missing)};
}

// An idle reconciler doesn't count, so a new change may take its place.
bool Device::changing() const {
    if (!change) return false;
    const auto* reconciling = std::get_if<changes::Reconciling>(&*change);
    return !(reconciling && changes::idle(*reconciling->reconciler));
}

// Refused while a write is out or a change is running. The opening messages and the contributor
// are both made before the device's state is touched, so a failure up to there leaves no
// half-started change.
Result<void> Device::host(const join::Admitted& admitted,
                          const std::optional<member::KeyBytes>& sealer) {
    if (writing() || changing()) return fail(another_change());
    const std::uint64_t now = now_s();
    auto opening = change::start(admitted, head, sealer, *identity, crypto::os_random());
    if (!opening) return fail(std::move(opening.error()));
    // The host's own contributor starts from the setup body it sent the
    // others, which is sealed to them alone.
    auto body = change::start_body(admitted, head, sealer);
    if (!body) return fail(std::move(body.error()));
    const auto own = identity->public_key();
    // The context is that of the second opening message, so this relies on change::start giving at
    // least two, in that order.
    auto contributor = change::Contributor::create(at(), own, own, (*opening)[1].context, *body,
                                                   now, crypto::os_random());
    if (!contributor) return fail(std::move(contributor.error()));
    const auto id = contributor->change_id();
    // The change has to be in place before the work is queued: queue drops work when there is no
    // change to hold it.
    begin(std::make_unique<change::Contributor>(std::move(*contributor)));
    std::vector<changes::Work> work;
    work.emplace_back(changes::work::Send{changes::messages_of(*opening), outbox::ChangeOf{id},
                                          now + changes::kApprovalFor});
    queue(std::move(work));
    // Not a whole tick: host runs from the tick's own start of an admitted
    // device, and a nested tick would start that device's change again.
    flush();
    return {};
}

// Puts the change in its approving state and asks for the key share, which is tied to the current
// head and the active generation. No message is sent from here.
void Device::begin(std::unique_ptr<change::Contributor> contributor) {
    // Approval and id are read first, because the contributor is moved into the attempt further
    // down.
    change_approval = contributor->approval();
    const Hash id = contributor->change_id();
    // A change that was here goes with whatever it asked for.
    if (const auto former = change_id()) {
        // Cleared up before the new ask is made. Asks are found by subject, so doing this
        // afterwards could take the new ask along if both changes had the same id.
        ended(*former);
        unpark(asks_for(*former));
    }
    change = changes::Approving{changes::Attempt{{}, {}, std::move(contributor)}};
    // A failure kept from an earlier change no longer applies once a new one begins.
    change_failure.reset();
    ledger::Ask ask;
    ask.about = head.state_id();
    ask.subject = id;
    ask.generation = member().active_generation;
    ask.purpose = ledger::Ask::ChangeApproval;
    ask.kind = ledger::Ask::KeyShare;
    outputs.emplace_back(output::Ask{ledger.ask(ask, then::ChangeShare{})});
    prune_inputs();
}

// Turns the contributor's steps into work in the same order. Id and end time are read once, so all
// messages of a batch share them.
void Device::contributed(change::Steps steps) {
    const changes::Attempt* attempt = change ? changes::attempt_of(*change) : nullptr;
    const std::uint64_t now = now_s();
    Hash id{};
    std::uint64_t until = now + changes::kLateFor;
    if (attempt != nullptr) {
        id = attempt->contributor->change_id();
        until = changes::send_until(*attempt->contributor, now);
    }
    std::vector<changes::Work> work;
    for (auto& step : steps) {
        std::visit(
            [&](auto& s) {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, change::step::Send>) {
                    work.emplace_back(changes::work::Send{changes::messages_of(s.out),
                                                          outbox::ChangeOf{id}, until});
                } else if constexpr (std::is_same_v<S, change::step::Checkpoint>) {
                    work.emplace_back(changes::work::Checkpoint{s.checkpoint, std::move(s.state)});
                } else if constexpr (std::is_same_v<S, change::step::Sealed>) {
                    work.emplace_back(changes::work::Sealed{std::move(s.record), std::move(s.state)});
                } else if constexpr (std::is_same_v<S, change::step::Save>) {
                    work.emplace_back(changes::work::SaveState{std::move(s.state)});
                } else if constexpr (std::is_same_v<S, change::step::Capsule>) {
                    // Carries no id: carry looks it up when the ask is made, and fails if the
                    // change is gone by then.
                    work.emplace_back(changes::work::Password{});
                } else if constexpr (std::is_same_v<S, change::step::Attested>) {
                    work.emplace_back(changes::work::Attest{s.child});
                } else {
                    // Takes every step type not named above, so a new type needs its own branch or
                    // it is treated as a certified history.
                    work.emplace_back(changes::work::Certified{std::move(s.history)});
                }
            },
            step);
    }
    queue(std::move(work));
}

// The reconciler's counterpart of contributed. Its messages are tied to no change id, because
// change_id is empty while reconciling.
void Device::reconciled(reconcile::Steps steps) {
    const std::uint64_t until = now_s() + changes::kLateFor;
    std::vector<changes::Work> work;
    for (auto& step : steps) {
        std::visit(
            [&](auto& s) {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, reconcile::step::Send>) {
                    work.emplace_back(changes::work::Send{changes::messages_of(s.out),
                                                          outbox::AnyPurpose{}, until});
                } else if constexpr (std::is_same_v<S, reconcile::step::Barrier>) {
                    // A barrier becomes the same work as a seal: both are written to the ledger
                    // along with the state that goes with them.
                    work.emplace_back(
                        changes::work::Sealed{std::move(s.barrier), std::move(s.state)});
                } else if constexpr (std::is_same_v<S, reconcile::step::Save>) {
                    work.emplace_back(changes::work::SaveState{std::move(s.state)});
                } else if constexpr (std::is_same_v<S, reconcile::step::Attest>) {
                    work.emplace_back(changes::work::Attest{s.child});
                } else {
                    work.emplace_back(changes::work::Certified{std::move(s.history)});
                }
            },
            step);
    }
    queue(std::move(work));
}

// Work that arrives with no change in place is dropped. Otherwise it goes behind what is already
// waiting, and as much as possible is carried out at once.
void Device::queue(std::vector<changes::Work> work) {
    if (change) {
        auto& queued = changes::queue_of(*change);
        for (auto& item : work) queued.push_back(std::move(item));
    }
    run_work();
}

// Works from the front until the queue is empty, a durable item has to wait or an item fails. A
// send behind a waiting durable item waits too, so messages don't overtake the save they follow.
void Device::run_work() {
    while (change) {
        // Looked up again on each pass, because carrying an item can end or replace the change
        // that owns the queue.
        auto& queued = changes::queue_of(*change);
        if (queued.empty()) return;
        // Durable work keeps its order: it waits while a write is out.
        if (changes::durable(queued.front()) && writing()) return;
        // Taken out before it is carried, so that the item lives on even if the change and its
        // queue go meanwhile.
        changes::Work item = std::move(queued.front());
        queued.pop_front();
        // One failure gives up the whole change, since later items may build on the one that
        // failed. The change may already be gone by now, hence the check before its queue is
        // cleared.
        if (auto carried = carry(std::move(item)); !carried) {
            if (change) changes::queue_of(*change).clear();
            stop_change();
            return;
        }
    }
}

// Sends and attestations go to the outbox, a password becomes an ask, and the remaining kinds
// become ledger writes or a commit. An error from here makes run_work stop the change.
Result<void> Device::carry(changes::Work item) {
    if (change) {
        // The attempt keeps a copy of what it sends. It must be taken here, because the frames are
        // moved out of the item below.
        if (auto* attempt = changes::attempt_of(*change);
            attempt != nullptr && (std::holds_alternative<changes::work::Send>(item) ||
                                   std::holds_alternative<changes::work::Attest>(item)))
            attempt->sent.push_back(item);
    }
    const std::uint64_t now = now_s();

    if (auto* send = std::get_if<changes::work::Send>(&item)) {
        for (auto& message : send->messages) {
            // The ticket is for the state the message was made for, which needn't be the device's
            // current head. If a later push fails, the messages pushed before it stay in the
            // outbox.
            const outbox::Pass pass{send->purpose, authority->ticket(message.state, message.rule),
                                    send->until};
            auto pushed = outbox.push(std::move(message.frame), message.route, pass, *identity,
                                      now_ms(), crypto::os_random());
            if (!pushed) return pushed;
        }
        return {};
    }
    if (const auto* attest = std::get_if<changes::work::Attest>(&item)) {
        // Made at release from the attestation the gate holds.
        const outbox::Pass pass{
            outbox::AnyPurpose{},
            authority->ticket(head.state_id(), authority::Rule::attestation(attest->child)),
            now + changes::kLateFor};
        // The empty body tells the outbox that this is an attestation, and the ticket names the
        // child it is for.
        return outbox.push({}, pieces::Route{}, pass, *identity, now_ms(), crypto::os_random());
    }
    if (std::holds_alternative<changes::work::Password>(item)) {
        const auto id = change_id();
        if (!id) return fail(Error::state("no change to seal the password for"));
        ledger::Ask ask;
        ask.about = head.state_id();
        ask.subject = *id;
        ask.generation = member().active_generation;
        ask.purpose = ledger::Ask::ChangePassword;
        ask.kind = ledger::Ask::GroupPassword;
        outputs.emplace_back(output::Ask{ledger.ask(ask, then::ChangePassword{})});
        return {};
    }
    if (auto* staged = std::get_if<changes::work::Checkpoint>(&item)) {
        const auto* m = staged->state.membership();
        // The generation is the key under which the material is filed, so without one this fails
        // before anything is changed or written.
        if (m == nullptr || !m->commitment || !m->commitment->generation)
            return fail(Error::state("a checkpoint with no generation to stage"));
        const std::uint32_t generation = *m->commitment->generation;
        auto record_bytes = staged->checkpoint->staged().to_bytes();
        if (!record_bytes) return fail(Error::malformed("couldn't encode"));
        std::vector<crypto::Bytes> packages;
        for (const auto& package : staged->checkpoint->packages()) {
            auto bytes = history::write_cbor(package);
            if (!bytes) return fail(Error::malformed("couldn't encode"));
            packages.push_back(std::move(*bytes));
        }
        // Copies go here, because the record and packages are moved into the ledger's material
        // below. The barrier stays empty until the seal brings it.
        public_.next = Form{*record_bytes, packages, std::nullopt};
        committed.reset();
        std::vector<ledger::Write> writes;
        // State and material go out as one batch. The Save takes a copy of the state, which is
        // then moved on to change_op.
        writes.emplace_back(ledger::Save{staged->state});
        writes.emplace_back(ledger::File{
            generation, activate::Material{staged->checkpoint->share().clone(),
                                           std::move(*record_bytes), std::move(packages)}});
        return change_op(std::move(writes), std::move(staged->state));
    }
    if (auto* sealed = std::get_if<changes::work::Sealed>(&item)) {
        const auto* m = sealed->state.membership();
        if (m == nullptr || !m->commitment || !m->commitment->generation)
            return fail(Error::state("a seal with no checkpoint"));
        // The barrier is added to the forms held in memory, where they exist, as well as to the
        // ledger, so that both show the same seal.
        if (committed) committed->barrier = sealed->barrier;
        if (public_.next) public_.next->barrier = sealed->barrier;
        std::vector<ledger::Write> writes;
        writes.emplace_back(ledger::Barrier{*m->commitment->generation, sealed->barrier});
        writes.emplace_back(ledger::Save{sealed->state});
        return change_op(std::move(writes), std::move(sealed->state));
    }
    if (auto* save = std::get_if<changes::work::SaveState>(&item)) {
        std::vector<ledger::Write> writes;
        writes.emplace_back(ledger::Save{save->state});
        return change_op(std::move(writes), std::move(save->state));
    }
    auto& certified = std::get<changes::work::Certified>(item);
    if (saved.membership() == nullptr) return fail(Error::state("not a member"));
    // Saved as evidence, believed only once it is checked.
    auto fenced = evidence::fence(member(), evidence::kStep, certified.history, {});
    if (!fenced) return fail(std::move(fenced.error()));
    return commit_member(std::move(*fenced), next::Verify{});
}

Result<void> Device::change_op(std::vector<ledger::Write> writes, saved::SavedState state) {
    // Only the direct successor of the saved state is taken. With revision 7 saved, 8 passes, but
    // a state built on 6 also calls itself 7 and is refused; otherwise it would overwrite what was
    // saved since.
    if (state.revision != saved.revision + 1)
        return fail(Error::state("a change's save from an older state"));
    // Read before the state is moved into the call below.
    const std::uint64_t version = state.revision;
    return run_writes(std::move(writes), std::move(state), next::ChangeSaved{version});
}

// Keeps a limited list of finished changes, with the oldest dropped first. An id already in it
// keeps its place and is not moved to the end.
void Device::ended(const Hash& id) {
    if (std::ranges::find(ended_changes, id) != ended_changes.end()) return;
    if (ended_changes.size() >= changes::kMaxEnded) ended_changes.pop_front();
    ended_changes.push_back(id);
}

// Ends whatever change is here. An attempt also has its id recorded, its work cleared and its asks
// withdrawn; a reconciling change is simply dropped.
void Device::stop_change() {
    if (!change) return;
    // Moved out before the cleanup, so the calls below already find the device without a change,
    // while the attempt stays alive to be read.
    changes::Change taken = std::move(*change);
    change.reset();
    auto* attempt = changes::attempt_of(taken);
    if (attempt == nullptr) return;
    const Hash id = attempt->contributor->change_id();
    ended(id);
    attempt->work.clear();
    attempt->sent.clear();
    unpark(asks_for(id));
    if (std::holds_alternative<changes::Contributing>(taken)) {
        // A change whose seal this device signed may still finish without
        // it: only one that can't is offered again.
        const auto& c = member().commitment;
        // A commitment to another change, or none at all, means this one can't finish through this
        // device, so the failure is kept. If the commitment is to this change, it is kept only
        // before the sealed stage and with no seal out. With a seal out, an early stage alone
        // isn't enough.
        const bool ours = c && c->change == id;
        if (!ours || (c->stage < saved::Commitment::kSealed && !c->seal_out))
            change_failure = attempt->contributor->approval();
    }
    prune_inputs();
}

Result<void> Device::reconcile() {
    auto* reconciling = change ? std::get_if<changes::Reconciling>(&*change) : nullptr;
    if (reconciling == nullptr) return {};
    auto& reconciler = *reconciling->reconciler;
    // Rebased before the tick, because the states in the new steps must follow the latest saved
    // revision. change_op refuses a save built on an older one.
    if (auto rebased = reconciler.rebase(saved); !rebased) return rebased;
    auto steps = reconciler.tick(*identity, now_s(), crypto::os_random());
    if (!steps) return fail(std::move(steps.error()));
    reconciled(std::move(*steps));
    return {};
}

// Starts a reconciler from the committed checkpoint. A failure is not reported: the method returns
// and leaves the present change as it was.
void Device::reconcile_committed() {
    if (!committed || !committed->checkpoint) return;
    auto reconciler = reconcile::Reconciler::committed(identity->public_key(), saved, head, record,
                                                       committed->checkpoint, committed->barrier);
    if (!reconciler) return;
    auto steps = reconciler->start(*identity, now_s(), crypto::os_random());
    if (!steps) return;
    // Set only once the first steps exist, but before they are queued, because queue needs a
    // change to put them in.
    change = changes::Reconciling{
        {}, std::make_unique<reconcile::Reconciler>(std::move(*reconciler))};
    reconciled(std::move(*steps));
}

}  // namespace relvo_core::device::runtime
