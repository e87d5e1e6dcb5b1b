/*
 * Runs setup as a state machine: flow_ holds the one current state, and set_flow replaces it,
 * tells the observers and does the work that entering or leaving a page needs. A started attempt
 * goes from begin through installed, open, connect and exchange to apply, and a pairing is then
 * carried on by follow from what the panel reports. Slow work runs on the loop's background with
 * copies of what it needs, and its callbacks hold the model weakly. An attempt is known by its
 * shared pointer, not its contents: installed, connect and apply compare it with the current state
 * to drop late results.
 */
#include "brevant_app/setup/setup_model.hpp"

#include <chrono>

namespace brevant_app::setup {

namespace {

using Flow = SetupFlow;
using Outcome = SetupFlow::Outcome;
using PageKind = SetupModel::Page::Kind;

// Both kinds count as one stretch for the account list: moving between them neither restarts the
// polling nor clears what was found.
bool account_page(PageKind kind) { return kind == PageKind::account || kind == PageKind::addingAccount; }

SetupModel::Page page_of(const SetupFlow& flow) {
    using P = SetupModel::Page;
    return std::visit(
        [](const auto& state) -> P {
            using S = std::decay_t<decltype(state)>;
            if constexpr (std::is_same_v<S, Flow::Installing>) return {PageKind::installing, {}};
            if constexpr (std::is_same_v<S, Flow::Background>) return {PageKind::background, {}};
            if constexpr (std::is_same_v<S, Flow::Opening> || std::is_same_v<S, Flow::Connecting>)
                return {PageKind::connecting, {}};
            if constexpr (std::is_same_v<S, Flow::Account>) return {PageKind::account, {}};
            if constexpr (std::is_same_v<S, Flow::AddingAccount>) return {PageKind::addingAccount, {}};
            if constexpr (std::is_same_v<S, Flow::Failed>) return {PageKind::failure, state.failure};
            if constexpr (std::is_same_v<S, Flow::Welcome>) return {PageKind::welcome, {}};
            if constexpr (std::is_same_v<S, Flow::NeedsOP>) return {PageKind::needsOP, {}};
            if constexpr (std::is_same_v<S, Flow::Pairing>) return {PageKind::pairing, {}};
            if constexpr (std::is_same_v<S, Flow::Done>) return {PageKind::done, {}};
            // ApprovalsOn ends up here, and so would any state added to the flow without a branch
            // of its own above.
            return {PageKind::approvalsOn, {}};
        },
        flow.value);
}

// The states setup may start again from, and that follow a pairing.
bool at_rest(const SetupFlow& flow) {
    return std::holds_alternative<Flow::Welcome>(flow.value) || std::holds_alternative<Flow::NeedsOP>(flow.value) ||
           std::holds_alternative<Flow::Done>(flow.value) || std::holds_alternative<Flow::ApprovalsOn>(flow.value) ||
           std::holds_alternative<Flow::Failed>(flow.value);
}

}  // namespace

// Resuming has to happen after construction, because connect takes weak_from_this, which is empty
// until a shared_ptr owns the model. A resumed failure goes straight to its page; a resumed token
// skips both the install and the handover in open and goes straight to connect.
std::shared_ptr<SetupModel> SetupModel::create(SetupServices services, std::shared_ptr<panel::PanelModel> panel,
                                               std::optional<Resume> resumed) {
    std::shared_ptr<SetupModel> model(new SetupModel(std::move(services), std::move(panel)));
    if (resumed && resumed->failed)
        model->fail(std::move(resumed->failed->failure), resumed->failed->step);
    else if (resumed)
        model->connect(std::make_shared<const SetupAttempt>(SetupAttempt{resumed->key_only}),
                       std::move(resumed->token));
    return model;
}

// The status is read through the member, as the parameter has been moved from by then, so
// services_ must stay declared before status_. This first read blocks the caller; refresh_status
// does the later ones in the background.
SetupModel::SetupModel(SetupServices services, std::shared_ptr<panel::PanelModel> panel)
    : services_(std::move(services)), panel_(std::move(panel)), status_(services_.status()) {}

// Ids count up and aren't reused, so an id that notify collected can't come to mean a newer
// observer.
std::uint64_t SetupModel::observe(std::function<void()> observer) {
    const auto id = ++next_observer_;
    observers_.emplace(id, std::move(observer));
    return id;
}

void SetupModel::unobserve(std::uint64_t id) { observers_.erase(id); }

// Works from a list of ids, not from the map, so that observers may add or remove others while it
// runs. If 1, 2 and 3 are registered and 1 removes 2, then 2 is skipped and 3 still runs; one
// added meanwhile waits for the next round.
void SetupModel::notify() {
    std::vector<std::uint64_t> ids;
    ids.reserve(observers_.size());
    for (const auto& [id, _] : observers_) ids.push_back(id);
    for (const auto id : ids) {
        const auto it = observers_.find(id);
        if (it == observers_.end()) continue;
        // A copy: the observer may unobserve itself.
        const auto observer = it->second;
        observer();
    }
}

SetupModel::Page SetupModel::page() const { return page_of(flow_); }

// Observers hear of every change of state, but the steps after the comparison run only when the
// page changed. Opening to Connecting, for example, notifies and then returns, since both show the
// connecting page.
void SetupModel::set_flow(decltype(SetupFlow::value) next) {
    const auto before = page();
    flow_.value = std::move(next);
    const auto after = page();
    notify();
    if (before == after) return;

    // Only coming from outside the account pages starts a poll. Account to AddingAccount, or back
    // after a refusal, keeps the running one, and a second would double the reads.
    if (account_page(after.kind) && !account_page(before.kind))
        if (const auto attempt = flow_.attempt()) poll_accounts(attempt);
    // The accounts found are kept only while an account page shows. Observers were already told of
    // the new page, so they're told again when there was a list to drop.
    if (!account_page(after.kind) && account_page(before.kind) && !op_accounts_.empty()) {
        op_accounts_.clear();
        notify();
    }
    if (std::holds_alternative<Flow::Done>(flow_.value)) services_.login_items.register_app();
    // Setup has stopped on these pages, and what it did may have changed the helper's status since
    // it was last read.
    if (after.kind == PageKind::welcome || after.kind == PageKind::failure || after.kind == PageKind::approvalsOn ||
        after.kind == PageKind::done)
        refresh_status();
}

void SetupModel::fail(SetupFailure failure, int step) { set_flow(Flow::Failed{std::move(failure), step}); }

// Ignored while an attempt is under way. The flow must be Installing with the new attempt before
// the work starts, because installed accepts a result only in that state. Each call makes its own
// SetupAttempt, so two attempts with the same key_only still differ.
void SetupModel::begin(bool key_only) {
    if (!at_rest(flow_)) return;
    const auto attempt = std::make_shared<const SetupAttempt>(SetupAttempt{key_only});
    set_flow(Flow::Installing{attempt});
    services_.loop.background([install = services_.install] { return install(); },
                              [weak = weak_from_this(), attempt](InstallResult result) {
                                  if (const auto self = weak.lock()) self->installed(attempt, std::move(result));
                              });
}

// A result counts only while its own attempt is still installing; after a cancel, or a cancel and
// a new begin, it's dropped. Each branch below replaces the state that installing points into, so
// that pointer must not be used past the check.
void SetupModel::installed(const Attempt& attempt, InstallResult result) {
    const auto* installing = std::get_if<Flow::Installing>(&flow_.value);
    if (installing == nullptr || installing->attempt != attempt) return;
    auto outcome = setup::installed(std::move(result), services_.login_items, services_.now());
    std::visit(
        [&](auto& o) {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, Flow::Installed::WaitingForBackground>) {
                // Read before the token is moved into the flow, where it stays until the wait is
                // over.
                const auto minted = o.token.minted;
                set_flow(Flow::Background{attempt, std::move(o.token)});
                std::weak_ptr<SetupModel> weak = weak_from_this();
                // Turns false once the model is gone or this attempt's Background state has been
                // replaced, by a cancel for instance.
                const auto still_waiting = [weak, attempt] {
                    const auto self = weak.lock();
                    if (!self) return false;
                    const auto* b = std::get_if<Flow::Background>(&self->flow_.value);
                    return b != nullptr && b->attempt == attempt;
                };
                wait_for_background({services_.loop, services_.login_items, services_.now, services_.socket_present,
                                     still_waiting},
                                    minted, [weak, attempt](std::optional<Flow::Failed> failed) {
                                        const auto self = weak.lock();
                                        if (!self) return;
                                        if (failed) return self->fail(failed->failure, failed->step);
                                        auto* b = std::get_if<Flow::Background>(&self->flow_.value);
                                        if (b == nullptr || b->attempt != attempt) return;
                                        // Taken out first, since open replaces the state that b
                                        // points into.
                                        auto token = std::move(b->token.bytes);
                                        self->open(attempt, std::move(token));
                                    });
            } else if constexpr (std::is_same_v<O, Flow::Installed::Failed>) {
                fail(std::move(o.failure), Flow::installStep);
            } else if constexpr (std::is_same_v<O, Flow::Installed::Token>) {
                open(attempt, std::move(o.token.bytes));
            } else if constexpr (std::is_same_v<O, Flow::Installed::Cancelled>) {
                set_flow(Flow::Welcome{});
            } else {
                set_flow(Flow::NeedsOP{});
            }
        },
        outcome.value);
}

void SetupModel::open(const Attempt& attempt, crypto::SecretArray<32> token) {
    // A copy without the app's group can reach neither its key folder nor
    // the panel: the installed copy takes the attempt over from here.
    if (!services_.is_installed_app()) {
        // Whatever hand_over returns is shown as a failure; this copy never goes on to connect.
        auto failed = services_.handover.hand_over(attempt->key_only, token);
        return fail(std::move(failed.failure), failed.step);
    }
    connect(attempt, std::move(token));
}

// Opening is set before the work starts, because the callback looks for it with this same attempt.
// The token moves into the work's closure, so the model keeps none.
void SetupModel::connect(const Attempt& attempt, crypto::SecretArray<32> token) {
    set_flow(Flow::Opening{attempt});
    services_.loop.background(
        [connect = services_.connect, token = std::move(token)]() {
            // The session goes behind a shared pointer because the flow, the running exchange and
            // its callback all hold it.
            auto session = connect(token.view());
            return session ? std::expected<SetupLink, helper::HelperSocket::Failure>(
                                 std::make_shared<helper::SetupSession>(std::move(*session)))
                           : std::unexpected(session.error());
        },
        [weak = weak_from_this(), attempt](std::expected<SetupLink, helper::HelperSocket::Failure> link) {
            const auto self = weak.lock();
            const auto* opening = self ? std::get_if<Flow::Opening>(&self->flow_.value) : nullptr;
            // The flow moved on while the connection was being made. No state holds this link yet,
            // so it has to be closed here.
            if (opening == nullptr || opening->attempt != attempt) {
                if (link) close_link(*link);
                return;
            }
            if (!link) return self->fail(SetupFailure::of(SetupFailure::Kind::other, link.error().to_string()), Flow::accountStep);
            // From here the flow holds the link, which lets cancel find it and close it.
            self->set_flow(Flow::Connecting{attempt, *link});
            self->exchange(attempt, *link, [key_only = attempt->key_only, key = self->services_.approval_key](
                                               helper::SetupSession& session) { return first_exchange(session, key_only, key); });
        });
}

// Runs one conversation with the helper in the background and hands its outcome to apply. Both
// closures hold the link, so the session outlives the model if need be; the callback then closes
// it, as no apply will.
void SetupModel::exchange(const Attempt& attempt, const SetupLink& link,
                          std::function<SetupFlow::Outcome(helper::SetupSession&)> work) {
    services_.loop.background([link, work = std::move(work)] { return work(*link); },
                              [weak = weak_from_this(), attempt, link](Outcome outcome) {
                                  if (const auto self = weak.lock())
                                      self->apply(attempt, link, std::move(outcome));
                                  else
                                      close_link(link);
                              });
}

// Takes an outcome only if the flow is still waiting for it, on the same attempt and the same
// link; otherwise it just closes the link. The account outcomes keep the link open for add_account
// to use, while the others end with it closed.
void SetupModel::apply(const Attempt& attempt, const SetupLink& link, Outcome outcome) {
    const bool connecting = std::holds_alternative<Flow::Connecting>(flow_.value);
    const bool adding = std::holds_alternative<Flow::AddingAccount>(flow_.value);
    if (!(connecting || adding) || flow_.attempt() != attempt || flow_.link() != link) {
        close_link(link);
        return;
    }
    // Copied now, because the set_flow calls below destroy the AddingAccount it lives in.
    const auto pair_after = adding ? std::get<Flow::AddingAccount>(flow_.value).pair_after : 0;
    std::visit(
        [&](auto& o) {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, Outcome::Account>) {
                set_flow(Flow::Account{attempt, link, false});
            } else if constexpr (std::is_same_v<O, Outcome::AccountRefused>) {
                set_flow(Flow::Account{attempt, link, true});
            } else if constexpr (std::is_same_v<O, Outcome::Pairing>) {
                set_flow(Flow::Pairing{});
                close_link(link);
                // After an added account the helper restarts: only a later
                // connection may carry the pair request.
                const auto floor = connecting ? panel_->connection_number() - 1 : pair_after;
                // The floor is the last connection that may not carry the request. If the current
                // connection is 5, a first exchange gives 4, so 5 itself may ask; an account added
                // while 5 was the newest gives 5, so 6 is the first that may.
                panel_->set_pairing({helper::PanelConnection::PairRequest::Asking{floor, std::nullopt}});
                panel_->pair_if_needed();
            } else if constexpr (std::is_same_v<O, Outcome::ApprovalsOn>) {
                set_flow(Flow::ApprovalsOn{});
                close_link(link);
            } else {
                // Read while the flow is still connecting or adding, so that the failure is shown
                // at the step where it happened.
                const int step = flow_.step();
                fail(std::move(o.failure), step);
                close_link(link);
            }
        },
        outcome.value);
}

// Works from any state. Install and exchange results that come in later no longer match the flow,
// so installed and apply drop them.
void SetupModel::cancel() {
    if (const auto link = flow_.link()) close_link(link);
    // Must be asked before the flow turns to Welcome: only a pairing has a request to withdraw and
    // a panel to tell.
    if (std::holds_alternative<Flow::Pairing>(flow_.value)) {
        panel_->set_pairing({helper::PanelConnection::PairRequest::Idle{}});
        send_panel(helper::PanelConnection::Kind::cancel);
    }
    set_flow(Flow::Welcome{});
}

// Does nothing unless the account page is waiting for input. The secret key and password go on to
// send_account by reference, so no copy of them is made here.
void SetupModel::add_account(std::string_view address, std::string_view email, std::string& secret_key,
                             std::string& password) {
    const auto* account = std::get_if<Flow::Account>(&flow_.value);
    if (account == nullptr) return;
    // Copies, because set_flow destroys the Account state that account points into.
    const auto attempt = account->attempt;
    const auto link = account->link;
    // The helper restarts once the account is added: only a connection
    // made after this may carry the pair request. The newest connection,
    // not the last one the panel model heard from: its first view may not
    // have come yet, or it may still be being made.
    set_flow(Flow::AddingAccount{attempt, link, panel_->connection().newest()});
    const auto sent = send_account(*link, address, email, secret_key, password);
    if (!sent) {
        // Observers ran inside set_flow and may have cancelled already; a failure must not replace
        // the state they chose.
        if (std::holds_alternative<Flow::AddingAccount>(flow_.value))
            fail(SetupFailure::of(SetupFailure::Kind::other, sent.error().to_string()), Flow::accountStep);
        close_link(link);
        return;
    }
    exchange(attempt, link, [key = services_.approval_key](helper::SetupSession& session) {
        return account_exchange(session, key);
    });
}

// Moves the flow along with the panel's pairing. A pairing view that appears while setup is at
// rest brings up the pairing page, even though begin wasn't called; during an attempt's earlier
// steps the stage is ignored.
void SetupModel::follow(const std::optional<view::Stage>& stage) {
    const bool pairing_view = panel_->view() && panel_->view()->is_pairing();
    if (at_rest(flow_)) {
        if (!pairing_view) return;
        set_flow(Flow::Pairing{});
    }
    if (!std::holds_alternative<Flow::Pairing>(flow_.value) || !stage) return;

    bool ended = true;
    if (std::holds_alternative<view::stage::Paired>(*stage) || std::holds_alternative<view::stage::Joined>(*stage)) {
        set_flow(Flow::Done{});
    } else if (const auto* end = std::get_if<view::stage::Ended>(&*stage)) {
        if (const auto* refused = std::get_if<view::end::Refused>(&end->end))
            fail(SetupFailure::pairing_refused(refused->refusal), Flow::pairingStep);
        else if (const auto* failed = std::get_if<view::end::Failed>(&end->end))
            // Why it failed comes with the end (and as the helper's notice
            // beside the stage); the failure page shows it as its details.
            fail(SetupFailure::of(SetupFailure::Kind::pairingFailed, failed->reason.value_or(failed_because())),
                 Flow::pairingStep);
        else
            set_flow(Flow::Welcome{});
    } else {
        // Any other stage is a pairing still in progress, so the request and the panel are left as
        // they are.
        ended = false;
    }
    if (!ended) return;
    // The pairing is over, however it ended: without this the request would still stand as asking.
    panel_->set_pairing({helper::PanelConnection::PairRequest::Idle{}});
    panel_->clear_problem();
    send_panel(helper::PanelConnection::Kind::close);
}

// Empty when there is no view or no notice, so the failure page may have no details to show.
std::string SetupModel::failed_because() const {
    const auto& view = panel_->view();
    if (!view || !view->notice) return {};
    return *view->notice;
}

// Withdraws the request and tells the panel as cancel does, but ends on the failure page, so the
// user sees why.
void SetupModel::emoji_differ() {
    if (!std::holds_alternative<Flow::Pairing>(flow_.value)) return;
    fail(SetupFailure::of(SetupFailure::Kind::emojiMismatch), Flow::pairingStep);
    panel_->set_pairing({helper::PanelConnection::PairRequest::Idle{}});
    send_panel(helper::PanelConnection::Kind::cancel);
}

void SetupModel::confirm_emoji() {
    if (page().kind != PageKind::pairing || !panel_->view() || !panel_->view()->confirm) return;
    // Copied, because the view may be replaced before the signature arrives, and the signature
    // must go back with the very message that was signed.
    const auto confirm = *panel_->view()->confirm;
    std::weak_ptr<panel::PanelModel> weak = panel_;
    panel_->sign_and_send(confirm.message, kConfirmReason, [weak, confirm](crypto::Bytes signature) {
        if (const auto panel = weak.lock()) panel->confirm(confirm, signature);
    });
}

// Belongs to no attempt, so the result is taken in whatever state it finds. Observers hear of it
// only when the status differs.
void SetupModel::refresh_status() {
    services_.loop.background([status = services_.status] { return status(); },
                              [weak = weak_from_this()](helper::HelperStatus status) {
                                  const auto self = weak.lock();
                                  if (!self || self->status_ == status) return;
                                  self->status_ = status;
                                  self->notify();
                              });
}

// One round of a loop that renews itself: read the accounts in the background, store them if they
// changed, then set a timer for the next round. The timer starts after the result, so rounds never
// overlap; a read of half a second makes them start 2.5 seconds apart.
void SetupModel::poll_accounts(const Attempt& attempt) {
    std::weak_ptr<SetupModel> weak = weak_from_this();
    // Asked before each read and again when its result comes, so the loop ends by itself once the
    // account pages are left or another attempt takes over.
    const auto showing = [weak, attempt] {
        const auto self = weak.lock();
        return self && self->carries(attempt) && account_page(self->page().kind);
    };
    if (!showing()) return;
    services_.loop.background([accounts = services_.accounts] { return accounts(); },
                              [weak, attempt, showing](std::vector<OPAccount> accounts) {
                                  if (!showing()) return;
                                  const auto self = weak.lock();
                                  if (self->op_accounts_ != accounts) {
                                      self->op_accounts_ = std::move(accounts);
                                      self->notify();
                                  }
                                  self->services_.loop.after(std::chrono::seconds(2), [weak, attempt] {
                                      if (const auto s = weak.lock()) s->poll_accounts(attempt);
                                  });
                              });
}

void SetupModel::send_panel(helper::PanelConnection::Kind kind) { panel_->connection().send(kind, {}); }

}  // namespace brevant_app::setup
