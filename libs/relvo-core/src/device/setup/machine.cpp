// The setup machine itself: its constructors, the connection and its
// frames, pacing, failure, cancel, suspend and resume, and the stage it
// shows.
#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include "relvo_core/device/setup/setup.hpp"

namespace relvo_core::device::setup {

namespace {

namespace is = at;
namespace sg = stage;
namespace ends = end;

Error neither() noexcept {
    return Error::pairing("the first message is neither pairing nor joining");
}

Error stopped() noexcept {
    return Error::pairing("the other device stopped answering");
}

Error unsaved() noexcept {
    return Error::state("this device couldn't save its setup");
}

// When a wait of `seconds` from `since` (ms) ends, saturating.
std::uint64_t quiet_until(std::uint64_t since, std::uint64_t seconds) noexcept {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t ms = seconds * 1000;
    return since > max - ms ? max : since + ms;
}

std::uint64_t pace(std::size_t bytes) noexcept {
    return (static_cast<std::uint64_t>(bytes) * 1000 + kPaceBytesPerSecond - 1) /
           kPaceBytesPerSecond;
}

}  // namespace

Reason Reason::of(const Error& error) {
    return Reason(error.shown());
}

at::Over Setup::stepping() {
    return is::Over{true, sg::Ended{ends::Failed{Reason::of(
                              Error::state("a setup step didn't finish"))}}};
}

Setup::Setup(Own own, std::shared_ptr<runtime::Transport> transport, Clock clock,
             crypto::RandomSource& rng)
    : own_(std::move(own)), transport_(std::move(transport)), clock_(std::move(clock)), rng_(&rng) {}

Result<Setup> Setup::made(Own own, std::shared_ptr<runtime::Transport> transport, Clock clock,
                          crypto::RandomSource& rng) {
    auto made = Made::create(*own.identity, own.agent_host, rng);
    if (!made) return fail(std::move(made.error()));
    Setup setup(std::move(own), std::move(transport), std::move(clock), rng);
    if (made->capsule) {
        auto key = ve_capsule::capsule::PrivateKey::from_secret(made->capsule->view());
        if (!key) return fail(Error::capsule(std::move(key.error())));
        setup.capsule_ = key->public_key();
    }
    setup.descriptor_ = made->descriptor;
    setup.made_ = std::move(*made);
    return setup;
}

Result<Setup> Setup::show(Own own, std::shared_ptr<runtime::Transport> transport, Clock clock,
                          bool member, crypto::RandomSource& rng) {
    auto made = Setup::made(std::move(own), std::move(transport), std::move(clock), rng);
    if (!made) return made;
    Setup setup = std::move(*made);
    setup.member_ = member;
    codes::Code code{codes::CodeKind::Pair, {}};
    rng.fill(code.room);
    setup.code_ = code;
    setup.connect(code.room);
    setup.publish();
    return setup;
}

Result<Setup> Setup::scan(Own own, std::shared_ptr<runtime::Transport> transport, Clock clock,
                          const codes::Code& code, crypto::RandomSource& rng) {
    if (code.kind == codes::CodeKind::Deliver)
        return fail(Error::state("a deliver code is a member's to scan"));
    auto made = Setup::made(std::move(own), std::move(transport), std::move(clock), rng);
    if (!made) return made;
    Setup setup = std::move(*made);
    if (code.kind == codes::CodeKind::Join) {
        // The member's hello comes first; nothing is sent before it.
        setup.at_ = is::Join{std::nullopt,
                             std::make_unique<join::Joiner>(
                                 join::Joiner::create(setup.join_intro(), rng)),
                             false};
        setup.connect(code.room);
        if (auto reserved = setup.reserve(); !reserved) return fail(std::move(reserved.error()));
        setup.publish();
        return setup;
    }
    auto joiner = pairing::Joiner::create(rng);
    setup.outbox_.push_back(std::move(joiner.frame));
    setup.at_ = is::Pair{pair::JoinerKey{std::move(joiner.state)}, false};
    setup.connect(code.room);
    if (auto reserved = setup.reserve(); !reserved) return fail(std::move(reserved.error()));
    setup.publish();
    return setup;
}

std::vector<runtime::Output> Setup::take() {
    return std::exchange(outputs_, {});
}

// ---- the connection ----

Error Setup::lost_touch() noexcept {
    return Error::pairing("the connection to the other device was lost");
}

void Setup::drop_connection() {
    connection_.reset();
}

void Setup::leave() {
    drop_connection();
    channel_ = draw();
}

void Setup::connect(const crypto::ByteArray<16>& room) {
    drop_connection();
    next_send_ = 0;
    channel_ = draw();
    if (auto asked = transport_->setup(channel_, room); !asked) {
        end_failed(std::move(asked.error()));
        publish();
    }
}

void Setup::setup_connected(std::uint64_t channel,
                            std::shared_ptr<runtime::Connection> connection) {
    if (channel != channel_ || std::holds_alternative<is::Over>(at_)) return;
    connection_ = std::move(connection);
    flush();
    publish();
}

void Setup::frame(std::uint64_t channel, crypto::Bytes bytes) {
    if (channel != channel_) return;
    if (ready_left_ && after_ready_ && std::holds_alternative<is::Over>(at_)) {
        told(bytes);
        flush();
        publish();
        return;
    }
    if (std::holds_alternative<is::Wait>(at_) || std::holds_alternative<is::Over>(at_)) return;
    heard_ = now_ms();
    if (bytes.size() > kMaxFrame) {
        channel_failed();
    } else if (ledger_.outstanding() || replacing_) {
        if (held_.size() < kMaxHeld) {
            held_.push_back(std::move(bytes));
        } else {
            channel_failed();
        }
    } else if (auto taken = receive(bytes); !taken) {
        fail_with(std::move(taken.error()));
    }
    flush();
    publish();
}

Result<void> Setup::receive(crypto::ByteView frame) {
    if (std::holds_alternative<is::Fresh>(at_)) return first(frame);
    if (auto* pairing = std::get_if<is::Pair>(&at_)) {
        auto working = std::move(*pairing);
        // A step that fails leaves the setup failed; fail_setup() then decides
        // whether it ends or waits.
        at_ = stepping();
        lost_ = working.lost;
        return receive_pair(std::move(working.state), frame);
    }
    if (std::holds_alternative<is::Join>(at_)) return receive_join(frame);
    return {};
}

Result<void> Setup::first(crypto::ByteView frame) {
    if (frame.size() == 33 && (frame[0] == 0x02 || frame[0] == 0x03)) return become_host(frame);
    if (frame.size() >= 2 && frame[0] == 0x01 && frame[1] == 0x01) {
        if (!member_) return start_join(frame);
        // A member can't be added to another group: it says so and stops.
        outbox_.push_back({0x64, 0x01});
        flush();
        wipe_keys();
        over(sg::Ended{ends::Refused{Refusal::AlreadyInGroup}}, true);
        return {};
    }
    return fail(neither());
}

void Setup::take_held() {
    while (!held_.empty() && !ledger_.outstanding() && !replacing_) {
        if (std::holds_alternative<is::Wait>(at_) || std::holds_alternative<is::Over>(at_)) {
            held_.clear();
            return;
        }
        auto frame = std::move(held_.front());
        held_.pop_front();
        if (auto taken = receive(frame); !taken) {
            fail_with(std::move(taken.error()));
            return;
        }
    }
}

void Setup::flush() {
    if (parking_.held()) return;
    if (connection_) {
        const std::uint64_t now = now_ms();
        while (!outbox_.empty() && now >= next_send_) {
            next_send_ = now + pace(outbox_.front().size());
            if (auto sent = connection_->send(outbox_.front()); !sent) {
                channel_failed();
                return;
            }
            outbox_.pop_front();
        }
        if (outbox_.empty() && std::exchange(ready_queued_, false)) {
            // The ready left. Only the approver's leaving the channel, once
            // its save landed, says that it arrived: until then Paired
            // waits, and a ready held back is undone here at the quiet
            // time's end.
            ready_left_ = true;
            heard_ = now;
        }
    }
    if (auto* over = std::get_if<is::Over>(&at_);
        over && !over->shown && outbox_.empty() && !ready_left_) {
        over->shown = true;
        publish();
    }
}

// ---- losing the connection, failing, ending ----

bool Setup::can_resume() const {
    return bound();
}

void Setup::over(Stage stage, bool shown) {
    at_ = is::Over{shown, std::move(stage)};
}

void Setup::set_lost() {
    if (auto* pairing = std::get_if<is::Pair>(&at_)) pairing->lost = true;
    if (auto* join = std::get_if<is::Join>(&at_)) join->lost = true;
}

void Setup::disconnected(std::uint64_t channel) {
    if (channel != channel_) return;
    drop_connection();
    outbox_.clear();
    if (!std::holds_alternative<is::Over>(at_)) {
        held_.clear();
        if (!ledger_.outstanding() && !replacing_ && !parking_.holds()) {
            connection_lost();
        } else {
            set_lost();
        }
    } else {
        // After the ready left, the approver leaving without a failed
        // frame first is how the agent host learns that it has its group:
        // Paired shows.
        ready_left_ = false;
        after_ready_.reset();
        outbox_dropped();
    }
    flush();
    publish();
}

void Setup::told(crypto::ByteView frame) {
    // Nothing heard here keeps the wait after the ready going: only the
    // approver's failed frame, which ends the setup.
    // Only the approver's own failed frame counts; anything else leaves its
    // leaving to decide.
    auto plaintext = after_ready_->open(frame);
    if (!plaintext) return;
    auto why = pairing::read_failed(plaintext->view());
    if (!why) return;
    // It didn't keep the group: the one saved here is undone, and the
    // approver's reason shown.
    ready_left_ = false;
    after_ready_.reset();
    leave();
    undo_failed(pairing::failed_error(*why));
}

void Setup::channel_failed() {
    outbox_.clear();
    held_.clear();
    drop_connection();
    channel_ = draw();
    if (std::holds_alternative<is::Over>(at_)) {
        outbox_dropped();
        return;
    }
    if (!ledger_.outstanding() && !replacing_ && !parking_.holds()) {
        connection_lost();
    } else {
        set_lost();
    }
}

void Setup::outbox_dropped() {
    if (!std::exchange(ready_queued_, false)) return;
    // Paired shows only once the ready left, and only the ready lets the
    // approver save: one dropped with the outbox never reaches it, so the
    // group saved here would have one member only. Undo it, as when the
    // connection was already gone when the save landed.
    undo_failed(lost_touch());
    publish();
}

void Setup::connection_lost() {
    if (!can_resume()) {
        fail_with(lost_touch());
        return;
    }
    outbox_.clear();
    held_.clear();
    wait_for_delivery();
}

void Setup::wait_for_delivery() {
    std::uint64_t since = now_s();
    if (const auto* join = std::get_if<is::Join>(&at_); join && join->since) {
        since = *join->since;
    } else if (const auto* wait = std::get_if<is::Wait>(&at_);
               wait && wait->kind == WaitKind::Delivery) {
        since = wait->since;
    }
    at_ = is::Wait{WaitKind::Delivery, since};
    publish();
}

void Setup::withdraw_asks() {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, ask] : ledger_.asks()) ids.push_back(id);
    for (const auto id : ids) {
        (void)ledger_.take(id);
        outputs_.push_back(runtime::output::Withdraw{id});
    }
}

void Setup::fail_setup(const Reason& why, pairing::Why told) {
    tell_failed(told);
    outbox_.clear();
    held_.clear();
    drop_connection();
    channel_ = draw();
    if (!can_resume()) {
        withdraw_asks();
        end_failed(why);
        publish();
        return;
    }
    wait_for_delivery();
}

void Setup::fail_with(Error error) {
    const auto why = Reason::of(error);
    const auto told = pairing::why_of(error);
    failure_.emplace(std::move(error));
    fail_setup(why, told);
}

void Setup::end_failed(Reason why) {
    wipe_keys();
    over(sg::Ended{ends::Failed{std::move(why)}}, true);
}

void Setup::end_failed(Error why) {
    auto reason = Reason::of(why);
    failure_.emplace(std::move(why));
    end_failed(std::move(reason));
}

void Setup::undo_failed(Error why) {
    auto reason = Reason::of(why);
    failure_.emplace(std::move(why));
    if (auto undone = undo(ends::Failed{reason}); !undone) end_failed(std::move(reason));
}

pairing::Paired* Setup::approver_after_ready() {
    auto* pairing = std::get_if<is::Pair>(&at_);
    if (pairing == nullptr) return nullptr;
    if (auto* sealing = std::get_if<pair::Sealing>(&pairing->state))
        return &sealing->sealing.paired;
    if (auto* saving = std::get_if<pair::Saving>(&pairing->state); saving && !saving->saving.ready)
        return &saving->saving.paired;
    return nullptr;
}

void Setup::tell_failed(pairing::Why why) {
    if (auto* paired = approver_after_ready()) tell_failed(*paired, why);
}

void Setup::tell_failed(pairing::Paired& paired, pairing::Why why) {
    // The approver leaves the channel after a save as after a failure; past
    // the ready, the agent host shows Paired on that leaving unless this
    // came first. It is the last frame, sent now: whatever the outbox held
    // goes with the connection.
    if (!connection_) return;
    if (auto frame = paired.send_failed(why)) (void)connection_->send(*frame);
}

void Setup::end() {
    over(sg::Ended{ends::Cancelled{}}, true);
    wipe_keys();
    publish();
}

void Setup::failed(std::uint64_t id) {
    if (ledger_.outstanding() != id) return;
    (void)ledger_.done(id);
    failure_.emplace(unsaved());
    fail_setup(Reason::of(*failure_), pairing::Why::Unsaved);
    flush();
    publish();
}

bool Setup::committed_pairing() const {
    const auto* pairing = std::get_if<is::Pair>(&at_);
    return pairing != nullptr && (std::holds_alternative<pair::Sealing>(pairing->state) ||
                                  std::holds_alternative<pair::Saving>(pairing->state));
}

void Setup::cancel() {
    if (std::holds_alternative<is::Over>(at_) || parking_.holds()) return;
    // Past the sealed password the pairing finishes (or fails with its
    // connection): a cancel is only noted. A refused replacement still ends
    // it Cancelled.
    if (committed_pairing()) {
        if (auto* saving = std::get_if<pair::Saving>(&std::get<is::Pair>(at_).state))
            saving->saving.cancel_asked = true;
        return;
    }
    outbox_.clear();
    held_.clear();
    drop_connection();
    channel_ = draw();
    withdraw_asks();
    if (!ledger_.outstanding()) {
        if (auto undone = undo(); !undone) {
            end_failed(std::move(undone.error()));
            publish();
        }
    } else {
        at_ = is::Wait{WaitKind::Cancelling, now_s()};
    }
    flush();
    publish();
}

void Setup::suspend() {
    if (parking_.held()) return;
    parking_.hold();
    if (std::holds_alternative<is::Over>(at_)) return;
    // Past the sealed password the keys and the connection stay: the ready
    // may still come, its save lands and is parked, and resume finishes.
    if (committed_pairing()) {
        publish();
        return;
    }
    wipe_keys();
    if (!can_resume()) {
        cancel();
        return;
    }
    withdraw_asks();
    channel_failed();
    publish();
}

void Setup::resume() {
    if (!parking_.held()) return;
    if (auto parked = parking_.resume()) {
        if (auto finished = finish(std::move(*parked)); !finished) fail_with(std::move(finished.error()));
        flush();
        publish();
        return;
    }
    // The secret that unlocks a saved delivery wasn't asked while away.
    if (std::holds_alternative<is::Wait>(at_) && checking() && !ledger_.outstanding() &&
        ledger_.asks().empty())
        ask_recovery();
    flush();
    publish();
}

// ---- what the panel shows ----

Stage Setup::stage() const {
    const bool lost = [&] {
        if (const auto* pairing = std::get_if<is::Pair>(&at_)) return pairing->lost;
        if (const auto* join = std::get_if<is::Join>(&at_)) return join->lost;
        return false;
    }();
    const bool flowing = std::holds_alternative<is::Fresh>(at_) ||
                         std::holds_alternative<is::Pair>(at_) ||
                         std::holds_alternative<is::Join>(at_);
    // An approver leaves the channel once its save landed; its finish may
    // still be parked.
    const bool saving = [&] {
        const auto* pairing = std::get_if<is::Pair>(&at_);
        return pairing != nullptr && std::holds_alternative<pair::Saving>(pairing->state);
    }();
    if (flowing) {
        if (!connection_ && !lost && !saving) return sg::Connecting{};
        if (code_) return sg::Showing{*code_};
        if (const auto* pairing = std::get_if<is::Pair>(&at_)) {
            if (const auto* frozen = std::get_if<pair::HostFrozen>(&pairing->state))
                return sg::Emoji{frozen->emoji};
            if (const auto* frozen = std::get_if<pair::JoinerFrozen>(&pairing->state))
                return sg::Emoji{frozen->emoji};
        }
    }
    if (auto joining = join_stage()) return std::move(*joining);
    if (flowing) return sg::Working{};
    const auto& over = std::get<is::Over>(at_);
    if (over.shown) return over.stage;
    return sg::Working{};
}

void Setup::publish() {
    const auto limit = quiet_limit();
    Standing standing{at_.index(), 0, limit.has_value()};
    if (const auto* pairing = std::get_if<is::Pair>(&at_)) standing.pair = pairing->state.index();
    if (const auto* join = std::get_if<is::Join>(&at_))
        standing.pair = static_cast<std::size_t>(join->joiner->state());
    if (standing != standing_) {
        standing_ = standing;
        heard_ = now_ms();
    }
    auto now = stage();
    if (!published_ || *published_ != now) {
        published_ = now;
        outputs_.push_back(runtime::output::Stage{std::make_unique<Stage>(std::move(now))});
    }
    // A pairing shows no progress; a joining device shows how its delivery
    // comes.
    auto progress = join_progress();
    if (progress != progress_) {
        progress_ = progress;
        outputs_.push_back(runtime::output::Progress{
            progress ? std::make_unique<progress::Progress>(*progress) : nullptr});
    }
}

void Setup::tick() {
    // A transfer that stopped coming is dropped at its deadline; left open,
    // its deadline would stay in the past and the loop turn without waiting.
    if (auto* join = std::get_if<is::Join>(&at_)) join->joiner->expire(now_s());
    if (const auto limit = quiet_limit(); limit && now_ms() >= quiet_until(heard_, *limit))
        stopped_answering();
    flush();
    publish();
}

std::optional<std::uint64_t> Setup::quiet_limit() const {
    // Waiting on its own host, the platform, the relay's answers or the
    // person's return is no silence of the other device.
    if (ledger_.outstanding() || replacing_ || !ledger_.asks().empty() || parking_.held())
        return std::nullopt;
    if (const auto* over = std::get_if<is::Over>(&at_)) {
        if (!over->shown && ready_left_) return kQuietAfterReady;
        return std::nullopt;
    }
    // A code shown waits for someone to scan it, not on a device.
    if (code_) return std::nullopt;
    if (const auto* join = std::get_if<is::Join>(&at_)) {
        if (join->lost) return std::nullopt;
        switch (join->joiner->state()) {
            // The member's person chooses; this device's person compares
            // the emoji; the member's person compares them too before the
            // change that admits this device runs.
            case 1:
            case 2:
            case 5:
                return kQuietWhilePersonActs;
            // The member's hello.
            case 0:
                return kQuietBetweenSteps;
            // The delivery, once the group's change that admits this device
            // is approved (by persons, on the contributors). An open
            // transfer is bounded by its own 120 s instead.
            case 8:
                if (!join->joiner->transfers().open().empty()) return std::nullopt;
                return kQuietWhileTheGroupChanges;
            // Its own writes, or finished.
            default:
                return std::nullopt;
        }
    }
    const auto* pairing = std::get_if<is::Pair>(&at_);
    if (pairing == nullptr || pairing->lost) return std::nullopt;
    return std::visit(
        [](const auto& state) -> std::optional<std::uint64_t> {
            using S = std::decay_t<decltype(state)>;
            // The emoji compared on either device, and the approver's person
            // giving the group password, take a person's time.
            if constexpr (std::is_same_v<S, pair::HostFrozen> ||
                          std::is_same_v<S, pair::HostConfirmed> ||
                          std::is_same_v<S, pair::JoinerFrozen> ||
                          std::is_same_v<S, pair::JoinerApproved> ||
                          std::is_same_v<S, pair::AwaitingSealed>)
                return kQuietWhilePersonActs;
            else if constexpr (std::is_same_v<S, pair::Sealing>)
                return kQuietForReady;
            // The relay's answers, the platform's password and the save are
            // waited for on this device's side.
            else if constexpr (std::is_same_v<S, pair::Room> ||
                               std::is_same_v<S, pair::AskingPassword> ||
                               std::is_same_v<S, pair::Saving>)
                return std::nullopt;
            else
                return kQuietBetweenSteps;
        },
        pairing->state);
}

void Setup::stopped_answering() {
    if (std::holds_alternative<is::Over>(at_)) {
        // The ready left but the approver never left the channel after it:
        // it may never have had the ready, and saves nothing without it.
        // The group saved here is undone, as for a ready that never left,
        // and the channel left.
        ready_left_ = false;
        after_ready_.reset();
        leave();
        undo_failed(stopped());
        return;
    }
    fail_with(stopped());
}

std::optional<std::uint64_t> Setup::next_tick() const {
    if (parking_.held()) return std::nullopt;
    std::optional<std::uint64_t> out;
    const auto earliest = [&](std::uint64_t at) { out = out ? std::min(*out, at) : at; };
    std::optional<std::uint64_t> since;
    if (const auto* wait = std::get_if<is::Wait>(&at_); wait && wait->kind == WaitKind::Delivery)
        since = wait->since;
    const auto* join = std::get_if<is::Join>(&at_);
    const bool receiving = join != nullptr && join->joiner->state() == 8;
    if (receiving && join->since) since = join->since;
    if (since) {
        const bool long_shown = published_ && *published_ == Stage(sg::Waiting{true});
        const auto now = stage();
        const bool waits = std::holds_alternative<sg::Working>(now) ||
                           std::holds_alternative<sg::Waiting>(now);
        if (!long_shown && waits) earliest(*since * 1000 + kLongWait * 1000);
    }
    if (receiving && !join->joiner->transfers().open().empty()) {
        // The oldest open transfer expires 120 s after it was sent.
        const auto& open = join->joiner->transfers().open();
        const auto first = std::ranges::min_element(open, {}, &pieces::Open::serial);
        const std::uint64_t sent = first->manifest.sent;
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t expires = sent > max - 120 ? max : sent + 120;
        const std::uint64_t ms = expires > (max - 1000) / 1000 ? max : expires * 1000 + 1000;
        earliest(ms);
    }
    if (const auto limit = quiet_limit()) earliest(quiet_until(heard_, *limit));
    if (connection_ && !outbox_.empty()) earliest(next_send_);
    return out;
}

}  // namespace relvo_core::device::setup
