#include "relvo_core/host/loop.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "relvo_core/host/panel_messages.hpp"

namespace relvo_core::host {

namespace runtime = device::runtime;
namespace ledger = device::ledger;

namespace {
Result<void> refusal(Error error) {
    return std::unexpected(std::move(error));
}
}  // namespace

void close(ContextSlot& slot) {
    std::lock_guard lock(slot.mutex);
    slot.closed = true;
    auto context = std::move(slot.context);
    slot.context.reset();
    if (context && context->authority) context->authority->close();
}

Loop Loop::with(std::shared_ptr<Network> network, Clock clock, device::runtime::Config config,
                crypto::RandomSource& random) {
    Loop loop;
    loop.network_ = std::move(network);
    loop.clock_ = std::move(clock);
    loop.config_ = std::move(config);
    random.fill(loop.loop_id_);
    loop.view_ = std::make_shared<SharedView>();
    loop.context_ = std::make_shared<ContextSlot>();
    return loop;
}

Runtime& Loop::runtime() noexcept {
    return std::visit([](auto& state) -> Runtime& { return state.runtime; }, life_);
}

runtime::Device* Loop::device() noexcept {
    return runtime().get();
}

const runtime::Device* Loop::device() const noexcept {
    return std::visit([](const auto& state) { return state.runtime.get(); }, life_);
}

std::optional<std::uint64_t> Loop::next_tick() const {
    if (const auto* held = device()) return held->next_tick();
    return std::nullopt;
}

std::vector<Effect> Loop::take_effects() {
    return std::exchange(effects_, {});
}

std::vector<Effect> Loop::input(Event event) {
    if (stopped()) return take_effects();
    handle(std::move(event));
    if (!stopped()) {
        carry_out();
        show_waiting();
    }
    return take_effects();
}

void Loop::handle(Event event) {
    const Stamp current = stamp();
    auto* held = device();
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::Connected>) {
                // A connection nobody takes is released as it goes out of
                // scope.
                if (e.stamp == current && held != nullptr)
                    held->connected(e.join, std::move(e.connection));
            } else if constexpr (std::is_same_v<E, event::Disconnected>) {
                if (e.stamp == current && held != nullptr) held->disconnected(e.join);
            } else if constexpr (std::is_same_v<E, event::Frame>) {
                if (held != nullptr) held->frame(std::move(e.bytes));
            } else if constexpr (std::is_same_v<E, event::Sideband>) {
                if (e.stamp == current && held != nullptr)
                    held->sideband(e.query, std::move(e.answer));
            } else if constexpr (std::is_same_v<E, event::NewPushId>) {
                if (held != nullptr) refused(held->set_push_id(std::move(e.push_id)));
            } else if constexpr (std::is_same_v<E, event::Pushed>) {
                if (e.stamp == current && held != nullptr) held->pushed(e.call, e.ok);
            } else if constexpr (std::is_same_v<E, event::TryAgain>) {
                if (held != nullptr) held->try_again();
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
                    const auto index = stage_->index();
                    if (index == 7 || index == 9 || index == 10 || index == 11) stage_.reset();
                }
            } else if constexpr (std::is_same_v<E, event::Written>) {
                if (!write_ || write_->first != e.stamp || write_->second != e.operation) return;
                write_.reset();
                if (held == nullptr) return;
                if (auto done = held->done(e.operation); !done) fail(std::move(done.error()));
            } else if constexpr (std::is_same_v<E, event::WriteFailed>) {
                if (!write_ || write_->first != e.stamp || write_->second != e.operation) return;
                write_.reset();
                fail(Error::state("a write didn't land"));
            } else if constexpr (std::is_same_v<E, event::Secret>) {
                auto ask = read(e.stamp, e.number);
                if (!ask || held == nullptr) return;  // the secret wipes itself
                // An error of the device's own is its business: the ask is
                // gone either way.
                (void)held->secret(ask->id, std::move(e.secret));
            } else if constexpr (std::is_same_v<E, event::SecretDeclined>) {
                if (e.stamp != current) return;
                std::optional<std::uint64_t> id;
                if (auto ask = read(e.stamp, e.number)) id = ask->id;
                for (auto it = open_asks_.begin(); !id && it != open_asks_.end(); ++it)
                    if (it->second.number == e.number) id = it->first;
                if (!id) return;
                open_asks_.erase(*id);
                if (held != nullptr) held->declined(*id);
            } else if constexpr (std::is_same_v<E, event::SecretAbsent>) {
                auto ask = read(e.stamp, e.number);
                if (!ask) return;
                if (e.not_held) {
                    fail(Error::state("the store doesn't hold a secret it names"));
                    return;
                }
                // It waits for the secrets to be armed, while the device
                // still wants it.
                if (held != nullptr && held->ledger.asks().contains(ask->id))
                    open_asks_.insert_or_assign(ask->id, Open{*ask, e.number});
            } else if constexpr (std::is_same_v<E, event::SecretOpen>) {
                if (e.stamp != current) return;
                for (auto it = open_asks_.begin(); it != open_asks_.end(); ++it) {
                    if (it->second.number != e.number) continue;
                    auto ask = it->second.ask;
                    open_asks_.erase(it);
                    give(std::move(ask));
                    return;
                }
            } else if constexpr (std::is_same_v<E, event::Armed>) {
                auto open = std::exchange(open_asks_, {});
                for (auto& [id, entry] : open) give(std::move(entry.ask));
            } else if constexpr (std::is_same_v<E, event::Disarmed>) {
                if (held != nullptr) held->suspend();
                effects_.emplace_back(effect::Wipe{});
                if (held != nullptr && !suspended_)
                    if (auto resumed = held->resume(); !resumed) fail(std::move(resumed.error()));
            } else if constexpr (std::is_same_v<E, event::Loaded>) {
                if (!load_ || load_->stamp != e.stamp || load_->number != e.number) return;
                load_.reset();
                loaded(std::move(e.stored));
            } else if constexpr (std::is_same_v<E, event::LoadFailed>) {
                if (!load_ || load_->stamp != e.stamp || load_->number != e.number) return;
                load_.reset();
                unreadable(std::move(e.error));
            } else if constexpr (std::is_same_v<E, event::Replaced>) {
                if (!replacement_ || replacement_->first != e.stamp ||
                    replacement_->second != e.operation)
                    return;
                replacement_.reset();
                if (const auto* handover = std::get_if<life::Handover>(&life_))
                    handover->old_gate->end_replace(e.outcome);
            } else if constexpr (std::is_same_v<E, event::ApprovalKey>) {
                approval_key_ = std::move(e.key);
            } else if constexpr (std::is_same_v<E, event::Suspend>) {
                suspended_ = true;
                if (held != nullptr) held->suspend();
            } else if constexpr (std::is_same_v<E, event::Resume>) {
                suspended_ = false;
                if (held != nullptr)
                    if (auto resumed = held->resume(); !resumed) fail(std::move(resumed.error()));
            } else if constexpr (std::is_same_v<E, event::Stop>) {
                stop();
            } else {
                // Setup channels, scanned codes, the panel's setup and
                // membership commands and new devices' keys belong to work a
                // member loop doesn't run yet; unsigned confirms are ignored,
                // for this loop always keeps an approval log.
            }
        },
        event);
}

void Loop::approve(event::Approve approve) {
    const auto it = std::find_if(held_asks_.begin(), held_asks_.end(), [&](const auto& entry) {
        return entry.second.reference == approve.reference;
    });
    if (it == held_asks_.end()) return;
    if (!approval_key_ || !signed_by(*approval_key_, it->second.message, approve.signature)) {
        problem_ = kApprovalProblem;
        return;
    }
    auto ask = it->second.ask;
    held_asks_.erase(it);
    give(std::move(ask));
}

void Loop::confirm(event::Confirm confirm) {
    if (!confirm_ || confirm_->reference != confirm.reference) return;
    if (!approval_key_ || !signed_by(*approval_key_, confirm_->message, confirm.signature)) {
        problem_ = kApprovalProblem;
        return;
    }
    confirm_.reset();
    // A member loop shows no emoji yet.
    refused(refusal(Error::state("no emoji are shown")));
}

void Loop::decline(const AskReference& reference) {
    const auto it = std::find_if(held_asks_.begin(), held_asks_.end(), [&](const auto& entry) {
        return entry.second.reference == reference;
    });
    if (it == held_asks_.end()) return;
    const std::uint64_t id = it->first;
    held_asks_.erase(it);
    if (auto* held = device()) held->declined(id);
}

AskReference Loop::next_reference() {
    return AskReference{stamp(), ++ask_count_};
}

void Loop::give(ledger::Ask ask) {
    const std::uint64_t number = ++request_count_;
    asks_in_flight_.insert_or_assign(number, ask);
    effects_.emplace_back(effect::Ask{stamp(), number, std::move(ask)});
}

std::optional<ledger::Ask> Loop::read(const Stamp& stamp, std::uint64_t number) {
    if (stamp != this->stamp()) return std::nullopt;
    const auto it = asks_in_flight_.find(number);
    if (it == asks_in_flight_.end()) return std::nullopt;
    auto ask = std::move(it->second);
    asks_in_flight_.erase(it);
    return ask;
}

void Loop::hold_for_person(const ledger::Ask& ask) {
    const auto reference = next_reference();
    held_asks_.insert_or_assign(
        ask.id, PersonAsk{ask, reference, approval_message(reference, ask.subject)});
}

void Loop::decline_now(std::uint64_t id) {
    if (auto* held = device()) held->declined(id);
}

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
            const std::uint64_t now = clock_() / 1000;
            while (!approval_log_.empty() && approval_log_.front().first + 60 <= now)
                approval_log_.pop_front();
            // An ask the device makes again under a new id (after the
            // secrets were disarmed) is the same question, not a new one.
            const bool again =
                std::any_of(approval_log_.begin(), approval_log_.end(),
                            [&](const auto& entry) { return entry.second == ask.subject; });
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
        case ledger::Ask::RoomMove:
        case ledger::Ask::UpdateFromPackage:
        case ledger::Ask::Checkpoint:
        case 6:
            give(ask);
            return;
        default:
            // The group password for a new agent host, and anything unknown.
            decline_now(ask.id);
            return;
    }
}

void Loop::take_output(runtime::Output output) {
    std::visit(
        [&](auto& o) {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, runtime::output::Ask>) {
                take_ask(o.ask);
            } else if constexpr (std::is_same_v<O, runtime::output::Run>) {
                write_ = std::pair{stamp(), o.operation.id};
                effects_.emplace_back(
                    effect::Write{stamp(), o.operation.id, std::move(o.operation.writes)});
            } else if constexpr (std::is_same_v<O, runtime::output::Withdraw>) {
                held_asks_.erase(o.id);
                for (auto it = asks_in_flight_.begin(); it != asks_in_flight_.end();) {
                    if (it->second.id != o.id) {
                        ++it;
                        continue;
                    }
                    effects_.emplace_back(effect::ForgetAsk{stamp(), it->first});
                    it = asks_in_flight_.erase(it);
                }
                if (const auto it = open_asks_.find(o.id); it != open_asks_.end()) {
                    effects_.emplace_back(effect::ForgetAsk{stamp(), it->second.number});
                    open_asks_.erase(it);
                }
            } else if constexpr (std::is_same_v<O, runtime::output::Screen>) {
                if (o.screen) screen_ = std::move(*o.screen);
            } else if constexpr (std::is_same_v<O, runtime::output::Stage>) {
                if (!o.stage) return;
                stage_ = std::move(*o.stage);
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
                if (handover != nullptr && handover->old_gate->begin_replace()) {
                    replacement_ = std::pair{stamp(), o.operation.id};
                    effects_.emplace_back(effect::ReplaceState{stamp(), o.operation.id,
                                                               std::move(o.operation.writes)});
                }
            }
        },
        output);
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
        if (held->setup_error) {
            auto error = std::move(*held->setup_error);
            held->setup_error.reset();
            refused(refusal(std::move(error)));
        }
    }
    if (!stopped()) {
        shown_ = device() != nullptr ? Shown::Device : Shown::Nothing;
        show_view();
    }
    publish_context();
}

void Loop::publish_context() {
    std::optional<Context> context;
    if (const auto* held = device(); held != nullptr && !stopped() && held->takes_requests() &&
                                     held->saved.membership() != nullptr) {
        if (auto live = held->live_room())
            context = Context{held->authority, held->head.state_id(), *live,
                              held->member().active_generation};
    }
    std::lock_guard lock(context_->mutex);
    if (!context_->closed) context_->context = std::move(context);
}

void Loop::show_waiting() {
    // Keys for a new device arrive only for setups, which a member loop
    // doesn't start yet.
}

void Loop::show_view() {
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
    view_->changed.notify_all();
}

void Loop::hold(Runtime held, std::shared_ptr<authority::Authority> old_gate) {
    if (suspended_ && held) held->suspend();
    held_asks_.clear();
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
    transport_ += 1;
    if (old_gate)
        life_ = life::Handover{std::move(held), std::move(old_gate)};
    else
        life_ = life::Bare{std::move(held)};
}

std::shared_ptr<Stamped> Loop::next_transport() {
    return std::make_shared<Stamped>(network_, Stamp{loop_id_, transport_ + 1});
}

void Loop::loaded(Stored stored) {
    if (auto& held = runtime()) {
        held->authority->close();
        held.reset();
    }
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
        built = std::make_unique<runtime::Device>(std::move(*made));
    }
    // An empty store, or a setup still in progress: nothing is held until
    // setups run here.
    hold(std::move(built));
}

void Loop::refused(const Result<void>& result) {
    if (result) return;
    const auto& error = result.error();
    switch (error.kind()) {
        case Error::Kind::Malformed:
        case Error::Kind::Pairing:
        case Error::Kind::State:
            problem_ = std::string(error.text().value_or(""));
            return;
        default:
            problem_ = error.debug_string();
            return;
    }
}

void Loop::fail(Error error) {
    if (stopped()) return;
    stop();
    effects_.emplace_back(effect::Fail{std::move(error)});
}

void Loop::unreadable(Error error) {
    shown_ = Shown::Unreadable;
    show_view();
    fail(std::move(error));
}

void Loop::stop() {
    if (auto* held = device()) held->authority->close();
    if (const auto* handover = std::get_if<life::Handover>(&life_)) handover->old_gate->close();
    close(*context_);
    if (!stopped()) life_ = life::Stopped{std::move(runtime())};
}

void Loop::begin_load() {
    if (stopped() || load_) return;
    load_ = InFlight{stamp(), ++request_count_};
    effects_.emplace_back(effect::Load{stamp(), load_->number});
}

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
        },
        effect);
}

}  // namespace relvo_core::host
