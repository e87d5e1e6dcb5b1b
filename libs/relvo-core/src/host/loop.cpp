/*
 * Drives one device as a state machine: an event goes into input(), and the effects for the host
 * to carry out come back. handle() routes the event to the held runtime or settles one of the
 * loop's own requests, carry_out() turns the runtime's outputs into effects and view changes, and
 * show_waiting() installs a setup whose keys have arrived. Replies are matched by a stamp, the
 * loop id plus a transport number, which hold() raises whenever it installs a runtime, so answers
 * meant for the previous one fall away. View and context are published under their own mutexes.
 */
#include "relvo_core/host/loop.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "relvo_core/host/panel_messages.hpp"

namespace relvo_core::host {

namespace runtime = device::runtime;
namespace ledger = device::ledger;

namespace {
// Wraps an error as a failed result, so that the loop's own refusals and those of the runtime both
// go through refused().
Result<void> refusal(Error error) {
    return std::unexpected(std::move(error));
}
}  // namespace

void close(ContextSlot& slot) {
    std::lock_guard lock(slot.mutex);
    // Closing is final: publish_context checks this flag under the same lock and won't put a
    // context back afterwards.
    slot.closed = true;
    auto context = std::move(slot.context);
    slot.context.reset();
    // The authority is closed while the slot is still locked, so whoever gets the lock next finds
    // no context and a closed authority.
    if (context && context->authority) context->authority->close();
}

bool settled(ContextSlot& slot) {
    std::lock_guard lock(slot.mutex);
    return slot.settled;
}

Loop Loop::with(std::shared_ptr<Network> network, Clock clock, device::runtime::Config config,
                crypto::RandomSource& random) {
    Loop loop;
    loop.network_ = std::move(network);
    loop.clock_ = std::move(clock);
    loop.config_ = std::move(config);
    // The random id sets this loop's stamps apart from those of another loop, whose transport
    // numbers may be the same.
    random.fill(loop.loop_id_);
    loop.view_ = std::make_shared<SharedView>();
    loop.context_ = std::make_shared<ContextSlot>();
    return loop;
}

// Each state of life_, Stopped included, carries a runtime, so this works even after the loop has
// stopped. The reference is only good until life_ is assigned again.
Runtime& Loop::held() noexcept {
    return std::visit([](auto& state) -> Runtime& { return state.runtime; }, life_);
}

const Runtime& Loop::held() const noexcept {
    return std::visit([](const auto& state) -> const Runtime& { return state.runtime; }, life_);
}

runtime::Device* Loop::device() noexcept {
    return held().device();
}

const runtime::Device* Loop::device() const noexcept {
    return held().device();
}

device::setup::Setup* Loop::setup() noexcept {
    return held().setup();
}

const device::setup::Setup* Loop::setup() const noexcept {
    return held().setup();
}

std::optional<std::uint64_t> Loop::next_tick() const {
    if (const auto* d = device()) return d->next_tick();
    if (const auto* s = setup()) return s->next_tick();
    return std::nullopt;
}

// Moves the pending effects out and leaves the list empty, so each effect reaches the host once.
std::vector<Effect> Loop::take_effects() {
    return std::exchange(effects_, {});
}

std::vector<Effect> Loop::input(Event event) {
    // Events after a stop are dropped, but effects still pending are handed over.
    if (stopped()) return take_effects();
    handle(std::move(event));
    // Asked again because handling the event may have stopped the loop. carry_out goes first,
    // since it may begin a load, and show_waiting must see that load to refuse a setup.
    if (!stopped()) {
        carry_out();
        show_waiting();
    }
    return take_effects();
}

void Loop::suspend_held() {
    if (auto* d = device()) d->suspend();
    if (auto* s = setup()) s->suspend();
}

Result<void> Loop::resume_held() {
    return held().resume();
}

void Loop::request_keys(std::uint8_t kind, std::optional<device::codes::Code> code,
                        std::string name) {
    // Only one start may be under way, be it keys on request, keys that wait to be used, or a load
    // that may put something else in place.
    if (key_request_ || waiting_setup_ || load_) {
        refused(refusal(Error::state("a setup is starting")));
        return;
    }
    const InFlight request{stamp(), ++request_count_};
    // Copies the code before the effect below moves it. The request number comes back with the new
    // keys and is what matches them to this entry.
    key_request_ = KeyRequest{kind, code, request};
    effects_.emplace_back(effect::Newcomer{request.stamp, request.number, std::move(code),
                                           std::move(name)});
}

// A code goes to the runtime if it holds anything at all. With nothing held, a setup needs keys of
// its own first, so the code is kept with the key request until they arrive.
void Loop::scan(const event::Scan& scan) {
    auto code = device::codes::Code::parse(scan.code);
    if (!code) {
        refused(refusal(std::move(code.error())));
        // An unreadable code also ends a replacement the member had begun, so it isn't left
        // waiting for a scan.
        if (auto* d = device()) d->end_replace();
        return;
    }
    if (held().kind() != device::held::Kind::Nothing) {
        auto outcome = held().scan(*code, std::nullopt, next_transport(), clock_);
        if (!outcome) {
            refused(refusal(std::move(outcome.error())));
            return;
        }
        // A scan that started something shows through the stage instead, so only other outcomes
        // are recorded.
        if (*outcome != device::held::kScanStarted) scan_outcome_ = *outcome;
        return;
    }
    // A device that holds nothing can't act on this kind of code, so no keys are requested for it.
    if (code->kind == device::codes::CodeKind::Deliver) {
        scan_outcome_ = device::held::kScanDeliverAlone;
        return;
    }
    request_keys(static_cast<std::uint8_t>(code->kind), *code, scan.name);
}

void Loop::handle(Event event) {
    const Stamp current = stamp();
    // This pointer and the reference below go stale when hold() or stop() assigns life_. An arm
    // that may load, fail or stop must not use them afterwards.
    auto* held = device();
    auto& runtime = this->held();
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::Connected>) {
                // A connection nobody takes is released as it goes out of
                // scope.
                if (e.stamp == current) runtime.connected(e.join, std::move(e.connection));
            } else if constexpr (std::is_same_v<E, event::Disconnected>) {
                if (e.stamp == current && held != nullptr) held->disconnected(e.join);
            } else if constexpr (std::is_same_v<E, event::Frame>) {
                if (held != nullptr) held->frame(std::move(e.bytes));
            } else if constexpr (std::is_same_v<E, event::Sideband>) {
                if (e.stamp == current) runtime.sideband(e.query, std::move(e.answer));
            } else if constexpr (std::is_same_v<E, event::SetupConnected>) {
                if (e.stamp == current) runtime.setup_connected(e.channel, std::move(e.connection));
            } else if constexpr (std::is_same_v<E, event::SetupClosed>) {
                if (e.stamp == current) runtime.setup_closed(e.channel);
            } else if constexpr (std::is_same_v<E, event::SetupFrame>) {
                if (e.stamp == current) runtime.setup_frame(e.channel, std::move(e.bytes));
            } else if constexpr (std::is_same_v<E, event::Scan>) {
                scan(e);
            } else if constexpr (std::is_same_v<E, event::NewPushId>) {
                if (held != nullptr) refused(held->set_push_id(std::move(e.push_id)));
            } else if constexpr (std::is_same_v<E, event::Pushed>) {
                if (e.stamp == current && held != nullptr) held->pushed(e.call, e.ok);
            } else if constexpr (std::is_same_v<E, event::EndReplace>) {
                if (held != nullptr) held->end_replace();
            } else if constexpr (std::is_same_v<E, event::TryAgain>) {
                if (held != nullptr) held->try_again();
                if (auto* s = setup()) s->try_again();
            } else if constexpr (std::is_same_v<E, event::Add>) {
                if (held == nullptr)
                    refused(refusal(Error::state("not in a group")));
                else
                    refused(held->add(std::nullopt));
            } else if constexpr (std::is_same_v<E, event::Pair>) {
                // A member may pair, so only a running setup stands in the way. Kind 3 makes
                // show_waiting build a setup that shows a code instead of one that answers a scan.
                if (setup() != nullptr)
                    refused(refusal(Error::state("a setup is running")));
                else
                    request_keys(3, std::nullopt, std::move(e.name));
            } else if constexpr (std::is_same_v<E, event::Choose>) {
                if (held == nullptr) {
                    refused(refusal(Error::state("no device is being added")));
                    return;
                }
                std::vector<member::KeyBytes> keys;
                for (const auto& bytes : e.keys) {
                    // A key of another length stands as all zeros, which is
                    // no member's key: the device refuses it in its turn.
                    member::KeyBytes key{};
                    if (bytes.size() == member::kKeySize)
                        std::copy(bytes.begin(), bytes.end(), key.begin());
                    keys.push_back(key);
                }
                refused(held->choose(keys));
            } else if constexpr (std::is_same_v<E, event::Cancel>) {
                // Clears both steps that come before a setup exists. Keys that still arrive later
                // find no request and are ignored.
                key_request_.reset();
                waiting_setup_.reset();
                if (held != nullptr) held->cancel_setup();
                if (auto* s = setup()) s->cancel();
            } else if constexpr (std::is_same_v<E, event::ShowAgain>) {
                if (auto* s = setup())
                    refused(s->show_again());
                else
                    refused(refusal(Error::state("nothing to show a code for")));
            } else if constexpr (std::is_same_v<E, event::Rename>) {
                if (held == nullptr)
                    refused(refusal(Error::state("not in a group")));
                else
                    refused(held->rename(
                        e.key, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(e.name.data()),
                                                e.name.size())));
            } else if constexpr (std::is_same_v<E, event::Replace>) {
                if (held == nullptr)
                    refused(refusal(Error::state("not in a group")));
                else
                    refused(held->replace_and_add(e.key));
            } else if constexpr (std::is_same_v<E, event::Approve>) {
                approve(std::move(e));
            } else if constexpr (std::is_same_v<E, event::Confirm>) {
                confirm(std::move(e));
            } else if constexpr (std::is_same_v<E, event::Decline>) {
                decline(e.reference);
            } else if constexpr (std::is_same_v<E, event::Close>) {
                problem_.reset();
                scan_outcome_ = kNoScanOutcome;
                // The stages that end a setup (added, paired, joined,
                // ended) are gone once the panel closed them.
                if (stage_) {
                    // The indexes follow the order of the stage variant's alternatives, so
                    // reordering those changes which stages are cleared here.
                    const auto index = stage_->index();
                    if (index == 7 || index == 9 || index == 10 || index == 11) stage_.reset();
                }
            } else if constexpr (std::is_same_v<E, event::Written>) {
                // Only the one outstanding write counts: stamp and operation id must both match,
                // which drops reports about a runtime that has been replaced.
                if (!write_ || write_->first != e.stamp || write_->second != e.operation) return;
                write_.reset();
                if (auto done = runtime.done(e.operation); !done) fail(std::move(done.error()));
            } else if constexpr (std::is_same_v<E, event::WriteFailed>) {
                if (!write_ || write_->first != e.stamp || write_->second != e.operation) return;
                write_.reset();
                // A setup learns it and ends on its own; a member can't go
                // on without its write.
                if (auto* s = setup()) {
                    // Let the setup record the failure first; the stage read below tells whether
                    // it ended because of it.
                    s->failed(e.operation);
                    // A setup taken up from the store that ends on it would
                    // be taken up from the same store and try the same
                    // write again, for ever: the loop stops, as for a member.
                    const auto stage = s->stage();
                    const auto* ended = std::get_if<device::setup::stage::Ended>(&stage);
                    if (taken_up_ && ended != nullptr &&
                        std::holds_alternative<device::setup::end::Failed>(ended->end))
                        fail(Error::state("a write didn't land"));
                } else {
                    fail(Error::state("a write didn't land"));
                }
            } else if constexpr (std::is_same_v<E, event::Secret>) {
                // read() removes the ask as it finds it, so a second answer under the same number
                // has no effect.
                auto ask = read(e.stamp, e.number);
                if (!ask) return;  // the secret wipes itself
                // An error of the runtime's own is its business: the ask is
                // gone either way.
                (void)runtime.secret(ask->id, std::move(e.secret));
            } else if constexpr (std::is_same_v<E, event::SecretDeclined>) {
                if (e.stamp != current) return;
                // The declined ask is either still in flight or set aside in open_asks_ until the
                // secrets are armed. Both carry the request number, so they are searched in turn
                // for the runtime's own id.
                std::optional<std::uint64_t> id;
                if (auto ask = read(e.stamp, e.number)) id = ask->id;
                for (auto it = open_asks_.begin(); !id && it != open_asks_.end(); ++it)
                    if (it->second.number == e.number) id = it->first;
                if (!id) return;
                open_asks_.erase(*id);
                runtime.declined(*id);
            } else if constexpr (std::is_same_v<E, event::SecretAbsent>) {
                auto ask = read(e.stamp, e.number);
                if (!ask) return;
                // A secret the store doesn't have at all won't turn up by waiting, so this ends
                // the loop; one that is merely locked is set aside below.
                if (e.not_held) {
                    fail(Error::state("the store doesn't hold a secret it names"));
                    return;
                }
                // It waits for the secrets to be armed, while the runtime
                // still wants it.
                if (runtime.open_ask(ask->id)) open_asks_.insert_or_assign(ask->id, Open{*ask, e.number});
            } else if constexpr (std::is_same_v<E, event::SecretOpen>) {
                // Sends out a single waiting ask again, where Armed below sends all of them.
                if (e.stamp != current) return;
                for (auto it = open_asks_.begin(); it != open_asks_.end(); ++it) {
                    if (it->second.number != e.number) continue;
                    // The ask is copied out before the erase destroys its entry. give() assigns it
                    // a fresh number, so the old one is dead from here on.
                    auto ask = it->second.ask;
                    open_asks_.erase(it);
                    give(std::move(ask));
                    return;
                }
            } else if constexpr (std::is_same_v<E, event::Armed>) {
                // Takes the whole list at once and asks for each secret anew under a fresh number.
                auto open = std::exchange(open_asks_, {});
                for (auto& [id, entry] : open) give(std::move(entry.ask));
            } else if constexpr (std::is_same_v<E, event::Disarmed>) {
                // The runtime is suspended before the wipe is issued, so it isn't working with
                // secrets the host is about to clear. It resumes here only if the host hasn't
                // suspended the loop itself; otherwise the Resume event does that.
                suspend_held();
                effects_.emplace_back(effect::Wipe{});
                if (!suspended_)
                    if (auto resumed = resume_held(); !resumed) fail(std::move(resumed.error()));
            } else if constexpr (std::is_same_v<E, event::Loaded>) {
                // Accepts only the load in progress; a reply to any other is dropped.
                if (!load_ || load_->stamp != e.stamp || load_->number != e.number) return;
                load_.reset();
                // From here publish_context marks the context slot as settled, which tells a
                // reader that an empty context is a real answer and not one still to come.
                load_taken_ = true;
                loaded(std::move(e.stored));
            } else if constexpr (std::is_same_v<E, event::LoadFailed>) {
                if (!load_ || load_->stamp != e.stamp || load_->number != e.number) return;
                load_.reset();
                unreadable(std::move(e.error));
            } else if constexpr (std::is_same_v<E, event::NewKeys>) {
                if (!key_request_ || key_request_->request != InFlight{e.stamp, e.number}) return;
                // show_waiting uses these keys later in this same input() call, once the outputs
                // have been dealt with.
                waiting_setup_ =
                    WaitingSetup{std::move(e.own), key_request_->kind, key_request_->code};
                key_request_.reset();
            } else if constexpr (std::is_same_v<E, event::NewKeysFailed>) {
                if (!key_request_ || key_request_->request != InFlight{e.stamp, e.number}) return;
                key_request_.reset();
                refused(refusal(std::move(e.error)));
            } else if constexpr (std::is_same_v<E, event::Replaced>) {
                if (!replacement_ || replacement_->first != e.stamp ||
                    replacement_->second != e.operation)
                    return;
                replacement_.reset();
                // Closes what begin_replace() opened on the old member's gate when the replacement
                // was issued. The gate learns the outcome before the setup does.
                if (const auto* handover = std::get_if<life::Handover>(&life_))
                    handover->old_gate->end_replace(e.outcome);
                if (auto* s = setup()) s->replaced(e.operation, e.outcome);
            } else if constexpr (std::is_same_v<E, event::ApprovalKey>) {
                approval_key_ = std::move(e.key);
            } else if constexpr (std::is_same_v<E, event::Suspend>) {
                // Kept as a flag as well, so that a runtime installed while suspended starts out
                // suspended too.
                suspended_ = true;
                suspend_held();
            } else if constexpr (std::is_same_v<E, event::Resume>) {
                suspended_ = false;
                if (auto resumed = resume_held(); !resumed) fail(std::move(resumed.error()));
            } else if constexpr (std::is_same_v<E, event::Stop>) {
                stop();
            } else {
                // Unsigned confirms are ignored, for this loop always keeps
                // an approval log.
            }
        },
        event);
}

// Releases a held ask once the person's signature over its message checks out. With a bad
// signature or no approval key, the ask stays held and only the problem is shown, so approval can
// be tried again.
void Loop::approve(event::Approve approve) {
    const auto it = std::find_if(held_asks_.begin(), held_asks_.end(), [&](const auto& entry) {
        return entry.second.reference == approve.reference;
    });
    if (it == held_asks_.end()) return;
    if (!approval_key_ || !signed_by(*approval_key_, it->second.message, approve.signature)) {
        problem_ = kApprovalProblem;
        return;
    }
    // Copied before the erase, which destroys the entry it comes from.
    auto ask = it->second.ask;
    held_asks_.erase(it);
    give(std::move(ask));
}

// Works as approve() does, for the emoji a setup shows. A reference from an earlier emoji stage no
// longer matches and is ignored without a problem text.
void Loop::confirm(event::Confirm confirm) {
    if (!confirm_ || confirm_->reference != confirm.reference) return;
    if (!approval_key_ || !signed_by(*approval_key_, confirm_->message, confirm.signature)) {
        problem_ = kApprovalProblem;
        return;
    }
    confirm_.reset();
    refused(held().confirm());
}

// Refusing needs no signature, unlike approving. The id is saved before the erase so that the
// runtime can be told.
void Loop::decline(const AskReference& reference) {
    const auto it = std::find_if(held_asks_.begin(), held_asks_.end(), [&](const auto& entry) {
        return entry.second.reference == reference;
    });
    if (it == held_asks_.end()) return;
    const std::uint64_t id = it->first;
    held_asks_.erase(it);
    held().declined(id);
}

// The count isn't reset when a runtime is replaced, so a reference doesn't recur within this loop
// and an old signature can't fit a new question.
AskReference Loop::next_reference() {
    return AskReference{stamp(), ++ask_count_};
}

// Sends an ask to the host under a new number and remembers it under that number. The map gets a
// copy first, since the effect then takes the ask itself.
void Loop::give(ledger::Ask ask) {
    const std::uint64_t number = ++request_count_;
    asks_in_flight_.insert_or_assign(number, ask);
    effects_.emplace_back(effect::Ask{stamp(), number, std::move(ask)});
}

// Takes an ask out of flight by its number. A stale stamp, an unknown number, or an ask already
// answered or withdrawn gives nothing, and callers then drop the reply.
std::optional<ledger::Ask> Loop::read(const Stamp& stamp, std::uint64_t number) {
    if (stamp != this->stamp()) return std::nullopt;
    const auto it = asks_in_flight_.find(number);
    if (it == asks_in_flight_.end()) return std::nullopt;
    auto ask = std::move(it->second);
    asks_in_flight_.erase(it);
    return ask;
}

// The message covers both the reference and the subject, so a signature approves this one question
// only. An ask held again under the same id gets a new reference and replaces the old entry.
void Loop::hold_for_person(const ledger::Ask& ask) {
    const auto reference = next_reference();
    held_asks_.insert_or_assign(
        ask.id, PersonAsk{ask, reference, approval_message(reference, ask.subject)});
}

void Loop::decline_now(std::uint64_t id) {
    held().declined(id);
}

// Decides who answers an ask: the person, through held_asks_; the host, through give(); or nobody,
// when it is declined on the spot. An unknown purpose is declined, so a new one does nothing until
// it is given a case here.
void Loop::take_ask(const ledger::Ask& ask) {
    switch (ask.purpose) {
        case ledger::Ask::ChangeApproval:
            hold_for_person(ask);
            return;
        case ledger::Ask::ItemReadApproval: {
            // A member releases its share for another member's read only on
            // the person's signed approval, and only for a request it
            // shows; at most ten such questions a minute.
            const auto* held = device();
            if (held == nullptr || !held->requests.contains(ask.subject)) {
                decline_now(ask.id);
                return;
            }
            // The clock counts in milliseconds and the log in whole seconds.
            const std::uint64_t now = clock_() / 1000;
            // Entries are in time order, so only the front needs testing. One logged at second 100
            // counts through second 159 and is dropped at 160, where 100 + 60 <= 160.
            while (!approval_log_.empty() && approval_log_.front().first + 60 <= now)
                approval_log_.pop_front();
            // An ask the device makes again under a new id (after the
            // secrets were disarmed) is the same question, not a new one.
            const bool again =
                std::any_of(approval_log_.begin(), approval_log_.end(),
                            [&](const auto& entry) { return entry.second == ask.subject; });
            // Only a new subject is logged and counted against the limit. A repeated one goes
            // straight to the person even when the log is full.
            if (!again) {
                if (approval_log_.size() >= kRequestAsksPerMinute) {
                    decline_now(ask.id);
                    return;
                }
                approval_log_.emplace_back(now, ask.subject);
            }
            hold_for_person(ask);
            return;
        }
        case ledger::Ask::ChangePassword:
            // Only a device that seals the group password for the agent
            // host it pairs with gives it out.
            if (seals_group_password_)
                give(ask);
            else
                decline_now(ask.id);
            return;
        // These need no word from the person, so they go to the host at once.
        case ledger::Ask::RoomMove:
        case ledger::Ask::UpdateFromPackage:
        case ledger::Ask::Checkpoint:
        case 6:
            give(ask);
            return;
        default:
            // Anything unknown.
            decline_now(ask.id);
            return;
    }
}

// Turns one runtime output into an effect, a change to what the panel shows, or bookkeeping for a
// later reply.
void Loop::take_output(runtime::Output output) {
    std::visit(
        [&](auto& o) {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, runtime::output::Ask>) {
                take_ask(o.ask);
            } else if constexpr (std::is_same_v<O, runtime::output::Run>) {
                // Remembered so that only the report on this very operation counts as its result.
                write_ = std::pair{stamp(), o.operation.id};
                effects_.emplace_back(
                    effect::Write{stamp(), o.operation.id, std::move(o.operation.writes)});
            } else if constexpr (std::is_same_v<O, runtime::output::Withdraw>) {
                // An ask may be held for the person, in flight, or waiting for the secrets. The
                // host has a number for the last two only, so only those produce a ForgetAsk.
                held_asks_.erase(o.id);
                for (auto it = asks_in_flight_.begin(); it != asks_in_flight_.end();) {
                    if (it->second.id != o.id) {
                        ++it;
                        continue;
                    }
                    effects_.emplace_back(effect::ForgetAsk{stamp(), it->first});
                    // Erasing invalidates the current iterator, so the loop goes on from the one
                    // returned.
                    it = asks_in_flight_.erase(it);
                }
                if (const auto it = open_asks_.find(o.id); it != open_asks_.end()) {
                    effects_.emplace_back(effect::ForgetAsk{stamp(), it->second.number});
                    open_asks_.erase(it);
                }
            } else if constexpr (std::is_same_v<O, runtime::output::Screen>) {
                // An empty output leaves the last screen in place, whereas an empty progress
                // further down clears it.
                if (o.screen) screen_ = std::move(*o.screen);
            } else if constexpr (std::is_same_v<O, runtime::output::Stage>) {
                if (!o.stage) return;
                stage_ = std::move(*o.stage);
                // Each emoji stage gets a fresh reference, and any other stage drops the
                // confirmation, so a signature can't confirm a comparison that is no longer on
                // show.
                if (const auto* emoji = std::get_if<device::setup::stage::Emoji>(&*stage_)) {
                    const auto reference = next_reference();
                    confirm_ = Confirmation{
                        reference, approval_message(reference, emoji_digest(emoji->emoji))};
                } else {
                    confirm_.reset();
                }
            } else if constexpr (std::is_same_v<O, runtime::output::Progress>) {
                if (o.progress)
                    progress_ = std::move(*o.progress);
                else
                    progress_.reset();
            } else if constexpr (std::is_same_v<O, runtime::output::Replacement>) {
                // Only a setup replaces the stored state, and only over the
                // gate of the member it replaces.
                const auto* handover = std::get_if<life::Handover>(&life_);
                // The old gate must agree to be replaced. Without a handover, or if it declines,
                // the stored state stays as it is.
                if (handover != nullptr && handover->old_gate->begin_replace()) {
                    replacement_ = std::pair{stamp(), o.operation.id};
                    effects_.emplace_back(effect::ReplaceState{stamp(), o.operation.id,
                                                               std::move(o.operation.writes)});
                } else if (auto* s = setup()) {
                    // Nothing is replaced: the writes go, and the setup hears
                    // at once that the host refused.
                    s->replaced(o.operation.id, kReplaceRefused);
                }
            }
        },
        output);
}

// Passes on one batch of a setup's outputs, and acts on stages that end the setup. Returns false
// once there was nothing to take, which ends the caller's rounds.
bool Loop::take_setup_outputs(device::setup::Setup& setup) {
    auto outputs = setup.take();
    for (auto& output : outputs) {
        if (auto* ask = std::get_if<runtime::output::Ask>(&output)) {
            // A setup's ask passes only while it runs and still wants it.
            if (suspended_ || !setup.ask(ask->ask.id)) continue;
        }
        if (auto* stage = std::get_if<runtime::output::Stage>(&output);
            stage != nullptr && stage->stage) {
            // Paired, joined or ended: what was saved is loaded again.
            const auto index = stage->stage->index();
            // Only noted here: carry_out begins the load after the outputs are drained, so the
            // setup's last ones aren't lost. The indexes again follow the variant's order.
            if (index == 9 || index == 10 || index == 11) reload_ = true;
            if (const auto* ended = std::get_if<device::setup::stage::Ended>(&*stage->stage))
                setup_ended(ended->end);
            // A device that paired or joined is loaded with the relay key
            // it was set up with, not the one the loop started with.
            if ((index == 9 || index == 10) && setup_relay_key_) config_.relay_key = *setup_relay_key_;
        }
        // Has to come last, because it moves away the stage that the lines above read.
        take_output(std::move(output));
    }
    return !outputs.empty();
}

void Loop::carry_out() {
    if (auto* held = device()) {
        // Declining an ask at once makes the device publish again: take
        // its outputs until it has none, so nothing waits for the next turn.
        for (int round = 0; round < 8; ++round) {
            auto outputs = held->take();
            if (outputs.empty()) break;
            for (auto& output : outputs) take_output(std::move(output));
        }
    } else if (auto* s = setup()) {
        // A refused replacement makes the setup publish again.
        for (int round = 0; round < 8; ++round)
            if (!take_setup_outputs(*s)) break;
    }
    // While another load runs the flag stays set, and a later turn begins the reload.
    if (reload_ && !load_ && !stopped()) {
        reload_ = false;
        begin_load();
    }
    // Taken out and cleared, so the error sets the problem text once and doesn't return after the
    // panel closes it.
    if (auto* held = device(); held != nullptr && held->setup_error) {
        auto error = std::move(*held->setup_error);
        held->setup_error.reset();
        refused(refusal(std::move(error)));
    }
    if (!stopped()) {
        // The cast relies on Shown and the runtime's kinds having the same numeric values, so the
        // two must change together.
        shown_ = static_cast<Shown>(held().kind());
        show_view();
    }
    publish_context();
}

// Offers a context only for a running member that takes requests, has a membership and has a live
// room. In all other cases an empty one is stored, which withdraws what was published before.
void Loop::publish_context() {
    std::optional<Context> context;
    if (const auto* held = device(); held != nullptr && !stopped() && held->takes_requests() &&
                                     held->saved.membership() != nullptr) {
        if (auto live = held->live_room())
            context = Context{held->authority, held->head.state_id(), *live,
                              held->member().active_generation};
    }
    std::lock_guard lock(context_->mutex);
    if (context_->closed) return;
    context_->context = std::move(context);
    // Once a load was taken, what is published stands for a loaded state.
    if (load_taken_) context_->settled = true;
}

void Loop::show_waiting() {
    if (!waiting_setup_ || stopped()) return;
    auto waiting = std::move(*waiting_setup_);
    waiting_setup_.reset();
    // Worked out now and not when the keys were requested, because a setup or a load may have
    // begun since.
    const bool busy = setup() != nullptr || load_.has_value();
    // Copied before own is moved into the setup, and kept so that a device that pairs or joins can
    // be loaded with the same key.
    const auto relay_key = waiting.own.relay_key;
    Result<void> started;
    if (waiting.kind == 3) {
        if (busy) {
            refused(refusal(Error::state("a setup is running")));
            return;
        }
        auto* member = device();
        auto made = device::setup::Setup::show(std::move(waiting.own), next_transport(), clock_,
                                               member != nullptr);
        if (!made) {
            refused(refusal(std::move(made.error())));
        } else {
            // A member that pairs another device hands over to the setup:
            // its gate refuses everything from now on and stays beside the
            // setup, which may replace the member's saved state.
            std::shared_ptr<authority::Authority> old_gate;
            if (member != nullptr) {
                old_gate = member->authority;
                old_gate->unchecked();
            }
            // hold() makes the transport number used a few lines above the current one, so nothing
            // may install another runtime in between.
            hold(Runtime(std::make_unique<device::setup::Setup>(std::move(*made))),
                 std::move(old_gate));
            setup_relay_key_ = relay_key;
        }
    } else {
        // A scanned code can only start a setup where nothing is held, and the code must have been
        // kept with the key request.
        if (busy || held().kind() != device::held::Kind::Nothing || !waiting.code) {
            refused(refusal(Error::state("a setup is running")));
            return;
        }
        auto outcome = held().scan(*waiting.code, std::move(waiting.own), next_transport(), clock_);
        if (!outcome) {
            refused(refusal(std::move(outcome.error())));
        } else {
            // The setup was built under the next transport's stamp: holding
            // it makes that stamp the current one.
            auto built = std::move(held());
            hold(std::move(built));
            setup_relay_key_ = relay_key;
        }
    }
    // Runs a second time in this turn, so that the new setup's first outputs, or the refusal, go
    // out without waiting for another event.
    carry_out();
}

// Copies the loop's state into the shared view and wakes its waiters. If the compared fields are
// all equal it returns early, leaving count as it was.
void Loop::show_view() {
    // Gathered before the lock is taken, to keep the time under it short.
    std::vector<PersonAsk> asks;
    asks.reserve(held_asks_.size());
    for (const auto& [id, ask] : held_asks_) asks.push_back(ask);
    {
        std::lock_guard lock(view_->mutex);
        auto& view = view_->view;
        if (view.shown == shown_ && view.scan_outcome == scan_outcome_ && view.screen == screen_ &&
            view.stage == stage_ && view.problem == problem_ && view.confirm == confirm_ &&
            view.asks == asks)
            return;
        view.count += 1;
        view.shown = shown_;
        view.scan_outcome = scan_outcome_;
        view.screen = screen_;
        view.stage = stage_;
        view.problem = problem_;
        view.confirm = confirm_;
        view.asks = std::move(asks);
        view.progress = progress_;
    }
    // Called with the lock released, so a woken reader doesn't run straight into it.
    view_->changed.notify_all();
}

// Installs a runtime and drops what belonged to the one before: its asks, confirmation, screen,
// progress, write and replacement. The stage and problem text are left, so the panel can still
// show how a setup ended.
void Loop::hold(Runtime held, std::shared_ptr<authority::Authority> old_gate) {
    if (suspended_) {
        if (auto* d = held.device()) d->suspend();
        if (auto* s = held.setup()) s->suspend();
    }
    held_asks_.clear();
    // The host knows these asks by the old stamp, so the ForgetAsk effects must be made before
    // transport_ is raised below.
    for (const auto& [number, ask] : asks_in_flight_)
        effects_.emplace_back(effect::ForgetAsk{stamp(), number});
    for (const auto& [id, open] : open_asks_)
        effects_.emplace_back(effect::ForgetAsk{stamp(), open.number});
    asks_in_flight_.clear();
    open_asks_.clear();
    confirm_.reset();
    screen_.reset();
    progress_.reset();
    write_.reset();
    replacement_.reset();
    // Reset for every runtime; loaded() sets it again after this call for a setup taken up from
    // the store.
    taken_up_ = false;
    transport_ += 1;
    if (old_gate)
        life_ = life::Handover{std::move(held), std::move(old_gate)};
    else
        life_ = life::Bare{std::move(held)};
}

// Stamps the transport with the number hold() is about to make current. With transport_ at 4 the
// new runtime's events carry 5; once hold() raises the number to 5 they match, and late ones
// stamped 4 are dropped.
std::shared_ptr<Stamped> Loop::next_transport() {
    return std::make_shared<Stamped>(network_, Stamp{loop_id_, transport_ + 1});
}

// Replaces the runtime by what the store holds: a member, a setup interrupted while joining, or
// nothing. State that can't be loaded ends the loop as unreadable and never counts as an empty
// store.
void Loop::loaded(Stored stored) {
    held().retire();
    // The relay key on file is the device's own from now on.
    if (stored.relay_key) config_.relay_key = *stored.relay_key;
    auto transport = next_transport();
    Runtime built;
    if (stored.member) {
        auto& member = *stored.member;
        auto made = runtime::Device::load(std::move(member.state), std::move(member.public_),
                                          std::move(member.identity), clock_, config_,
                                          std::move(transport));
        if (!made) {
            unreadable(std::move(made.error()));
            return;
        }
        built = Runtime(std::make_unique<runtime::Device>(std::move(*made)));
    } else if (stored.state && std::holds_alternative<saved::Joining>(stored.state->lifecycle)) {
        // A joining device takes up its setup where the restart left it:
        // it waits for its delivery, asks for the secret that unlocks the
        // one it was checking, or undoes a join whose setup wasn't saved.
        // Without its keys it can do none of these, and starting afresh
        // would leave its saved join behind unseen.
        if (!stored.setup) {
            unreadable(Error::state("a setup with no keys"));
            return;
        }
        const auto relay_key = stored.setup->own.relay_key;
        auto made = device::setup::Setup::load(std::move(stored.setup->own), std::move(transport),
                                               clock_, std::move(stored.setup->capsule),
                                               std::move(*stored.state));
        if (!made) {
            unreadable(std::move(made.error()));
            return;
        }
        built = Runtime(std::make_unique<device::setup::Setup>(std::move(*made)));
        hold(std::move(built));
        setup_relay_key_ = relay_key;
        // Must follow hold(), which clears it. WriteFailed reads it to tell a resumed setup from a
        // fresh one.
        taken_up_ = true;
        return;
    }
    // An empty store holds nothing; so does an unfinished pairing, which
    // never outlives a restart.
    hold(std::move(built));
}

// Shows a failure as the problem text. Success changes nothing, so an earlier problem stays until
// the panel closes it or another replaces it.
void Loop::refused(const Result<void>& result) {
    if (result) return;
    problem_ = result.error().shown();
}

void Loop::setup_ended(const device::setup::End& end) {
    // Why a setup failed shows as the problem text, and goes to the host's
    // log with how it ended.
    std::optional<std::string> reason;
    if (const auto* failed = std::get_if<device::setup::end::Failed>(&end)) {
        reason = failed->why.text();
        problem_ = reason;
    }
    // Sent for other endings too, in which case there is no reason.
    effects_.emplace_back(effect::SetupEnded{end, std::move(reason)});
}

// Only the first failure counts, since the loop is stopped from then on. The Fail effect still
// gets out, because input() returns pending effects even when stopped.
void Loop::fail(Error error) {
    if (stopped()) return;
    stop();
    effects_.emplace_back(effect::Fail{std::move(error)});
}

void Loop::unreadable(Error error) {
    // The view has to be updated before fail() stops the loop, for carry_out doesn't refresh it
    // after that.
    shown_ = Shown::Unreadable;
    show_view();
    fail(std::move(error));
}

// Shuts each way in before the state changes: the member's gate, the old gate of a handover, and
// the published context. The runtime is kept inside Stopped, so held() stays valid, and a repeated
// call doesn't wrap it again.
void Loop::stop() {
    if (auto* held = device()) held->authority->close();
    if (const auto* handover = std::get_if<life::Handover>(&life_)) handover->old_gate->close();
    close(*context_);
    if (!stopped()) life_ = life::Stopped{std::move(held())};
}

// Does nothing when a load is already out, so there is at most one whose reply can match.
void Loop::begin_load() {
    if (stopped() || load_) return;
    load_ = InFlight{stamp(), ++request_count_};
    effects_.emplace_back(effect::Load{stamp(), load_->number});
}

// Gives each effect its number for the host; an Ask brings its own kind along. A new effect type
// needs a branch here, or the lambda would end without returning a value.
std::uint8_t kind(const Effect& effect) noexcept {
    return std::visit(
        [](const auto& e) -> std::uint8_t {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, effect::Ask>) return e.ask.kind;
            if constexpr (std::is_same_v<E, effect::Write>) return 4;
            if constexpr (std::is_same_v<E, effect::ForgetAsk>) return 6;
            if constexpr (std::is_same_v<E, effect::ReplaceState>) return 7;
            if constexpr (std::is_same_v<E, effect::Load>) return 8;
            if constexpr (std::is_same_v<E, effect::Newcomer>) return 9;
            if constexpr (std::is_same_v<E, effect::Wipe>) return 10;
            if constexpr (std::is_same_v<E, effect::Fail>) return 11;
            if constexpr (std::is_same_v<E, effect::SetupEnded>) return 12;
        },
        effect);
}

}  // namespace relvo_core::host
