/*
 * Serves a request on a local connection: it identifies the peer, reads and parses the arguments,
 * then asks the person at the Mac and the other devices side by side. The answering thread runs
 * the loop, a worker sends it reports, and the shared outcome tells the worker when the matter is
 * settled. Opening the password, handing it on and writing the value each pass the gate under the
 * ticket taken at the start. A refusal comes back as text; a value carries the lock that keeps
 * requests one at a time, so the next one waits until it is written.
 */
#include "relvo_mac/helper/helper.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "relvo_core/saved/saved.hpp"
#include "relvo_mac/caller/uid.hpp"
#include "relvo_mac/helper/connection.hpp"
#include "relvo_mac/helper/coordinator.hpp"
#include "relvo_mac/helper/refusals.hpp"
#include "relvo_mac/ipc/agent.hpp"
#include "relvo_mac/state/state.hpp"
#include "relvo_mac/threads/start.hpp"
#include "relvo_mac/trace/trace.hpp"

namespace relvo_mac::helper {

namespace core = relvo_core;
using core::requester::Requester;

// ---- the answering thread's state ----------------------------------------

std::optional<Report> Coordinator::next() {
    // Without a channel, or once its end was told, a call only sleeps for a turn. That keeps the
    // loop's pace while the person at the Mac may still answer.
    if (!reports || closed_told) {
        if (!reports && !closed_told) {
            // Makes the failure come up once; otherwise the loop would get the same report every
            // turn.
            closed_told = true;
            return report::Failed{group_failure.value_or(std::string(kNobodyInTime))};
        }
        std::this_thread::sleep_for(timing.turn);
        return std::nullopt;
    }
    auto got = reports->next(timing.turn);
    if (auto* r = std::get_if<Report>(&got)) return std::move(*r);
    // The worker ended and its queue is empty. This is turned into a failure, with the earlier
    // reason if one was kept.
    if (std::holds_alternative<ReportReceiver::Closed>(got)) {
        closed_told = true;
        return report::Failed{group_failure.value_or(std::string(kNobodyInTime))};
    }
    return std::nullopt;
}

// Tells whether the request must end for a reason outside the answers themselves. The outcome is
// set before the text is returned: a missing asker makes the worker withdraw the request, while an
// expired one just ends its loop.
std::optional<std::string> Coordinator::over() {
    if (lines.failed()) {
        settle(Settled::asker_gone);
        return std::string(kStoppedReading);
    }
    if (hung_up(connection)) {
        settle(Settled::asker_gone);
        return std::string(kStoppedWaiting);
    }
    if (timing.unix_now() >= expiry) {
        settle(Settled::expired_or_failed);
        return std::string(kNobodyInTime);
    }
    return std::nullopt;
}

void Coordinator::settle(Settled settled) {
    {
        std::lock_guard lock(outcome->mutex);
        outcome->settled = settled;
    }
    // Runs after the mutex is released. A value from the Mac was already taken out of the read, so
    // that case has nothing left to void.
    if (settled != Settled::at_the_mac) local.reset();  // voids the read at the Mac
}

void Coordinator::progress(const core::requester::Counted& counts, std::optional<AckSender> ack) {
    std::string line = progress_line(counts);
    // A line equal to the last one is dropped, but not when an acknowledgement comes with it: the
    // worker waits for that before it asks the devices.
    if (!ack && last_line == line) return;
    last_line = line;
    lines.queue(std::move(line), std::move(ack));
}

// While the read at the Mac is open, the reason is only kept and the request goes on; no text
// means keep waiting. Otherwise the text is the final answer. If the devices can't be reached, for
// example, the person at the Mac can still approve.
std::optional<std::string> Coordinator::group_failed(std::string text) {
    if (local) {
        group_failure = std::move(text);
        return std::nullopt;
    }
    settle(Settled::expired_or_failed);
    return text;
}

// ---- the gate ------------------------------------------------------------

onepassword::OpResult<void> Grant::hand_off(const hardening::LockedSecret& password, const Action& action) {
    // A refusal by the gate becomes the refused error; the action's own result passes through
    // unchanged.
    auto released = gated_.gate->release(gated_.ticket, [&] { return action(password); });
    if (!released) return onepassword::fail(onepassword::OpError::refused());
    return std::move(*released);
}

std::expected<Unlocked, std::string> unlock(Requester& requester, const Asking& asking, const Gated& gated,
                                            std::uint64_t now) {
    // The locked buffer comes first, so a lack of lockable memory ends this before anything is
    // decrypted.
    auto buffer = hardening::LockedSecret::create(kPasswordBuffer);
    if (!buffer) return std::unexpected("couldn't lock memory: " + io::Error::os(buffer.error()).to_string());
    auto opened = gated.gate->release(gated.ticket, [&] {
        return requester.open(asking.context(), asking.device_key, now, buffer->buffer());
    });
    // The buffer zeroes itself on the way out of every failure.
    if (!opened) {
        // Tells a group that moved on apart from an approval that failed its checks, since the
        // asker gets a different text for each.
        if (opened.error().kind() == core::Error::Kind::StaleState) return std::unexpected(std::string(kGroupChanged));
        return std::unexpected("the approval didn't check out: " + opened.error().debug_string());
    }
    // Opening gives the number of bytes it wrote; only that part of the larger buffer counts as
    // the password.
    buffer->set_len(*opened);
    return Unlocked{std::move(*buffer), asking.action.read};
}

// ---- one request ---------------------------------------------------------

namespace {

core::request::Caller shown(const caller::Caller& who) {
    core::request::Caller out;
    out.program = who.chain.front().path;
    // The chain must not be empty: its first entry is the asking program itself, and the loop
    // below takes the ancestors from index 1.
    out.folder = who.chain.front().folder.value_or("unknown");
    // An ancestor whose path names nothing is shown as that, with why.
    for (std::size_t i = 1; i < who.chain.size(); ++i)
        out.chain.push_back(who.chain[i].unverified ? "unverified: " + *who.chain[i].unverified : who.chain[i].path);
    return out;
}

// Chooses the refusal when there is no committed context to ask under: a stored full state reads
// as updating, a setup form as pairing, anything else as not set up.
std::string phase_text(const state::Stored& stored) {
    if (std::holds_alternative<state::State>(stored.form())) return std::string(kUpdating);
    if (std::holds_alternative<state::SetupForm>(stored.form())) return std::string(kPairing);
    return std::string(kNotSetUp);
}

}  // namespace

// Collects what the worker needs, copied out so that it holds no lock while it waits for devices.
// The stored state and the armed store are locked one after the other, not together. Whatever no
// longer fits the given context ends with the text for a changed group; a ready result owns all
// its parts.
std::variant<std::string, std::unique_ptr<Asking>> Helper::prepare(const core::host::Context& context,
                                                                   const core::authority::Ticket& ticket,
                                                                   core::request::Caller caller,
                                                                   const core::action::Action& action) {
    const std::string changed(kGroupChanged);
    // 1-2: the stored member, at the context's head and room, and what the
    // worker needs of it.
    std::optional<core::saved::Membership> membership;
    core::activate::Material material;
    crypto::SecretArray<32> member_secret;
    crypto::SecretArray<32> relay_secret;
    {
        const auto stored = state::lock(*saved_);
        const auto* member = std::get_if<state::State>(&stored->form());
        if (member == nullptr) return changed;
        const auto* lifecycle = std::get_if<core::saved::Member>(&member->saved().lifecycle);
        // The context was copied before this lock was taken, so the store may have moved on since.
        // The active head, the room and the endorsement must all still match, or the request would
        // mix two states of the group.
        if (lifecycle == nullptr || lifecycle->membership.active != context.active) return changed;
        const auto& room = member->room();
        if (room.output_key() != context.live_room.output_key || room.public_key() != context.live_room.room_key ||
            member->credentials().endorsement() != context.live_room.endorsement)
            return changed;
        const auto at = member->material().find(context.generation);
        if (at == member->material().end()) return changed;
        membership = lifecycle->membership;
        material.head_record = at->second.record;
        material.packages = at->second.packages;
        // Cloned, because the stored member keeps its own copy and the lock ends with this block.
        member_secret = member->keys().member_secret.clone();
        relay_secret = member->keys().relay_secret.clone();
    }
    // 3-4: the share and the device secret, copied out of the armed store.
    std::optional<hardening::LockedSecret> share;
    std::optional<hardening::LockedSecret> device;
    std::uint64_t epoch = 0;
    std::shared_ptr<const int> hold;
    {
        const auto armed = armed::lock(*armed_);
        auto got_share = armed->get(envelope::Kind::Share, context.generation);
        // The device secret sits at generation 0 whatever the context's generation is; only the
        // share follows it.
        auto got_device = armed->get(envelope::Kind::Device, 0);
        if (!got_share || !got_device) return std::string(kNotLocked);
        share = std::move(*got_share);
        device = std::move(*got_device);
        // Read under the same lock as the secrets, so comparing it again on approval shows whether
        // the store changed in between.
        epoch = armed->epoch;
        hold = armed->hold;
    }
    // Both lookups worked but a slot was empty, which gets another text than the failed lookup
    // above.
    if (!share || !device) return std::string(kNeedsTouchId);

    // 5-7: the keys, and the active head checked with this device at it.
    auto device_key = ve_capsule::capsule::PrivateKey::from_secret(device->as_bytes());
    auto credentials = core::room::RelayCredentials::from_parts(std::move(relay_secret), context.live_room.endorsement);
    auto room = state::live_room(*membership);
    auto identity = core::member::MemberSecret::from_bytes(member_secret.view());
    if (!device_key || !credentials || !room || !identity) return changed;
    material.share = crypto::SecretBytes(share->as_bytes());
    core::CapsuleChecks checks;
    auto loaded = [&] {
        std::lock_guard lock(known_->mutex);
        if (known_->checks) {
            // Moved out rather than copied: until an approval puts checks back, a further request
            // starts with fresh ones.
            checks = std::move(*known_->checks);
            known_->checks.reset();
        }
        return membership->check_active(material, true, known_->head);
    }();
    // The head just loaded must be the one the ticket was taken for; otherwise the gate would
    // vouch for another state than the one the request is made with.
    if (!loaded || !loaded->head || loaded->public_head.state_id() != ticket.state) return changed;

    return std::make_unique<Asking>(Asking{
        .identity = std::move(*identity),
        .caller = std::move(caller),
        .action = action,
        .loaded = std::move(*loaded),
        .room = std::move(*room),
        .credentials = std::move(*credentials),
        .device_key = std::move(*device_key),
        .share = std::move(*share),
        .device = std::move(*device),
        .armed = armed_,
        .hold = std::move(hold),
        .epoch = epoch,
        .checks = std::move(checks),
    });
}

// Gives either the text of a refusal or the value with what is needed to write it. The steps run
// from cheap to costly: the peer's uid, its request, its description, and only then the lock, the
// offer at the Mac and the worker.
std::variant<std::string, Helper::Value> Helper::answer(int connection,
                                                        const io::Result<caller::Accepted>& accepted,
                                                        std::optional<std::string>* program) {
    // 1-3: who asks, and what.
    trace::mark("helper: answering");
    const auto uid = caller::uid(connection);
    if (!uid) return unidentified_caller(uid.error());
    // Comes before the first read, so a process of another user can't make the helper wait for or
    // parse its input.
    if (*uid != owner_) return std::string(kOnlyOwner);
    if (!accepted) return unidentified_caller(accepted.error());
    // Set as soon as it is known, so the caller has the program's path even when a later step
    // refuses.
    if (program) *program = accepted->program.path;
    std::vector<std::string> args;
    {
        // Covers the reading alone. It is disarmed at the end of this block, or its limit would
        // also cut off the wait for an approval.
        auto watchdog = local_deadline(connection, timing_.agent_limit);
        if (!watchdog) return "couldn't guard the request: " + watchdog.error().to_string();
        auto read = ipc::read_request(connection);
        if (!read) return "bad request: " + read.error().to_string();
        args = std::move(*read);
    }
    trace::mark("helper: request read");
    // The program that asks is the one the connecting process ran from the
    // accept until now.
    auto who = caller::peer(*accepted, &lookups_);
    if (!who) return unidentified_caller(who.error());
    auto caller = shown(*who);
    trace::mark("helper: caller described");
    auto action = core::action::parse(args);
    if (!action) return action.error().to_string();

    // From here on one request at a time, until its answer is written.
    std::unique_lock answering(*answering_);

    // 6-8: the committed head the request is made under.
    std::optional<core::host::Context> context;
    {
        // Takes a copy, so the mutex isn't held for the whole request; a change of the group after
        // this shows up at the gate.
        std::lock_guard lock(context_->mutex);
        context = context_->context;
    }
    if (!context) return phase_text(*state::lock(*saved_));
    const Gated gated{context->authority, context->authority->ticket(context->active, core::authority::Rule::current())};
    // The limit for this thread's loop. The worker goes by the expiry inside the request it makes
    // a little later.
    const std::uint64_t expiry = timing_.unix_now() + core::requester::kLifetime;

    // 9: the person at the Mac sees it at once, also when the group path
    // can't start.
    std::optional<local::LocalRead> local_read = [&]() -> std::optional<local::LocalRead> {
        if (!local_) return std::nullopt;
        auto [path, op_args] = op_.local(action->read);
        // Uses the caller's program and folder, so it has to run before the caller is moved into
        // the preparation below.
        return local_->offer(local::Details{caller.program, caller.folder, action->read}, path.string(),
                             std::move(op_args), expiry);
    }();

    // 10-13.
    auto outcome = std::make_shared<Outcome>();
    auto [sender, receiver] = reports();
    std::optional<ReportReceiver> receiving;
    std::optional<std::string> path_failed;
    trace::mark("helper: ticket taken, read offered at the Mac");
    auto prepared = prepare(*context, gated.ticket, std::move(caller), *action);
    trace::mark("helper: group path prepared");
    if (auto* asking = std::get_if<std::unique_ptr<Asking>>(&prepared)) {
        receiving.emplace(std::move(receiver));
        // A worker that can't start takes its end of the channel with it,
        // and the group path fails with the reason; the person at the Mac
        // may still answer.
        auto started = threads::start(
            [path = std::make_shared<GroupPath>(std::move(sender), std::move(*asking), gated,
                                                outcome, transport_, timing_)] { path->run(); });
        // Kept instead of returned, because the loop first has to see whether the read at the Mac
        // is still open.
        if (!started) path_failed = threads::not_started("ask your devices", started.error());
    } else {
        path_failed = std::move(std::get<std::string>(prepared));
        // No worker: its channel closes here, with nothing in it.
        { auto gone = std::move(sender); }
        receiving.emplace(std::move(receiver));
    }
    auto lines = Lines::start(connection, timing_.agent_limit);
    // The receiving end goes with this return, so the worker's first report can't be delivered and
    // it stops before asking the devices.
    if (!lines) return std::move(lines.error());
    Coordinator c(std::move(*receiving), std::move(*lines), connection, outcome, std::move(local_read), expiry,
                  timing_);

    // 14: the coordinating loop.
    std::variant<std::string, Value> answer;
    auto decided = [&]() -> bool {
        if (path_failed) {
            auto text = std::move(*path_failed);
            path_failed.reset();
            if (auto final_text = c.group_failed(std::move(text))) {
                answer = std::move(*final_text);
                return true;
            }
        }
        // A round waits up to a turn for a report, checks whether the request is over, handles the
        // report, then looks at the Mac's answer.
        while (true) {
            auto report = c.next();
            // Checked before the report is used, so an approval that comes in after the asker has
            // gone is dropped unopened.
            if (auto text = c.over()) {
                answer = std::move(*text);
                return true;
            }
            if (report) {
                if (auto* p = std::get_if<report::ProgressAck>(&*report)) {
                    c.progress(p->counts, std::move(p->ack));
                } else if (auto* p = std::get_if<report::Progress>(&*report)) {
                    c.progress(p->counts, std::nullopt);
                } else if (auto* w = std::get_if<std::unique_ptr<Won>>(&*report)) {
                    trace::mark("helper: approval reported to the answering thread");
                    Won& won = **w;
                    std::optional<std::expected<Unlocked, std::string>> opened;
                    {
                        // Held over the comparison and the opening, so the epoch can't change
                        // between the two.
                        const auto armed = armed::lock(*armed_);
                        if (armed->epoch == won.asking->epoch) {
                            {
                                std::lock_guard lock(outcome->mutex);
                                // Sets the outcome alone; the local read is dropped further down,
                                // after the armed store is unlocked.
                                outcome->settled = Settled::group_approved;
                            }
                            opened = unlock(won.requester, *won.asking, gated, timing_.unix_now());
                            std::lock_guard lock(known_->mutex);
                            // Kept whether or not the password opened, for the next request to
                            // start from.
                            known_->checks = won.requester.take_checks();
                        }
                    }
                    // Empty means the epoch differed, so nothing was opened. An error inside it,
                    // handled below, means the opening itself failed.
                    if (!opened) {
                        c.settle(Settled::expired_or_failed);
                        answer = std::string(kNeedsTouchId);
                        return true;
                    }
                    c.local.reset();  // the group settled it
                    if (!*opened) {
                        answer = std::move(opened->error());
                        return true;
                    }
                    trace::mark("helper: password opened");
                    // Carries the ticket along, so that the password is handed on through the gate
                    // as well.
                    Grant grant(gated);
                    auto value = op_.read((*opened)->password, (*opened)->read, grant);
                    trace::mark("helper: op done");
                    if (!value) {
                        answer = value.error().to_string();
                    } else {
                        // The request lock moves into the value and is held beyond this function,
                        // until the value has been written.
                        answer = Value{std::move(*value), gated, std::move(answering)};
                    }
                    return true;
                } else if (auto* r = std::get_if<report::Refused>(&*report)) {
                    // Also voids the read at the Mac: one settled refusal from the devices ends
                    // both ways.
                    c.settle(Settled::group_declined);
                    answer = std::move(r->text);
                    return true;
                } else if (auto* f = std::get_if<report::Failed>(&*report)) {
                    // No text means the person at the Mac can still answer, and the loop goes on.
                    if (auto text = c.group_failed(std::move(f->text))) {
                        answer = std::move(*text);
                        return true;
                    }
                }
            }
            if (c.local) {
                if (c.local->claim_decline(connection, *outcome, expiry, c.lines)) {
                    answer = std::string("Declined at your Mac.");
                    return true;
                }
                if (auto handed = c.local->take()) {
                    if (auto* v = std::get_if<local::Value>(&*handed)) {
                        // Asked again, because the asker may have left or the time run out since
                        // the check at the top of the round.
                        if (auto text = c.over()) {
                            answer = std::move(*text);  // the value goes, zeroed
                            return true;
                        }
                        c.settle(Settled::at_the_mac);
                        answer = Value{std::move(v->bytes), gated, std::move(answering)};
                        return true;
                    }
                    c.local.reset();  // handed back without a value
                    // With the group path failed earlier and the read handed back, nobody is left
                    // who could answer. Without such a failure the devices still can, and the loop
                    // goes on.
                    if (c.group_failure) {
                        c.settle(Settled::expired_or_failed);
                        answer = std::move(*c.group_failure);
                        return true;
                    }
                }
            }
        }
    };
    decided();

    // 15: a line that didn't reach the asking program ends it whatever the
    // loop came to.
    if (!c.lines.finish()) {
        // An answer that already holds a value is destroyed with this return, and nothing of it is
        // sent.
        c.settle(Settled::asker_gone);
        return std::string(kStoppedReading);
    }
    return answer;
}

// Writes the reply in pieces, each released by the gate, so a change of the group stops what
// hasn't been sent yet. The value is owned here, and the request lock in it lasts until this
// returns. No text means the whole frame was written.
std::optional<std::string> Helper::write_value(int connection, Value value) {
    std::optional<std::string> refusal;
    std::size_t sent = 0;
    {
        auto watchdog = local_deadline(connection, timing_.agent_limit);
        if (!watchdog) {
            refusal = "couldn't guard the reply";
        } else if (auto frame = ipc::value_frame(value.value.as_bytes()); !frame) {
            refusal = "couldn't send the value: " + frame.error().to_string();
        } else {
            // Made non-blocking so that a send to a full socket returns at once instead of
            // blocking inside the gate; the waiting happens outside it.
            const int flags = ::fcntl(connection, F_GETFL);
            if (flags < 0 || ::fcntl(connection, F_SETFL, flags | O_NONBLOCK) < 0) {
                refusal = "couldn't send the value: " + io::Error::os(errno).to_string();
            } else {
                // One deadline for the whole reply, so a slow reader doesn't get a new limit with
                // each piece.
                const auto deadline = deadline::Clock::now() + timing_.agent_limit;
                const auto bytes = frame->as_bytes();
                while (sent < bytes.size()) {
                    auto wrote = value.gated.gate->release(value.gated.ticket, [&]() -> io::Result<std::size_t> {
                        while (true) {
                            const ssize_t n =
                                ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                            if (n >= 0) return static_cast<std::size_t>(n);
                            if (errno == EINTR) continue;
                            // A full socket is passed out as 0 bytes, which the code after the
                            // gate tells apart from an error.
                            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
                            return io::fail_errno();
                        }
                    });
                    // Three results to tell apart: the gate refused, the send failed, or a count
                    // came back.
                    if (!wrote) {
                        refusal = std::string(kGroupChanged);
                        break;
                    }
                    if (!*wrote) {
                        refusal = "couldn't send the value: " + wrote->error().to_string();
                        break;
                    }
                    if (**wrote == 0) {
                        // If the socket takes nothing at the first try, earlier output is still
                        // unread, and the asker counts as no longer reading. Later on, a full
                        // socket is only waited for.
                        if (sent == 0) {
                            refusal = std::string(kStoppedReading);
                            break;
                        }
                        if (auto ready = writable(connection, deadline); !ready) {
                            refusal = "couldn't send the value: " + ready.error().to_string();
                            break;
                        }
                        continue;
                    }
                    // If 600 of 1000 bytes were taken, the next round sends the remaining 400 from
                    // offset 600, again through the gate.
                    sent += **wrote;
                }
                (void)::fcntl(connection, F_SETFL, flags);
                trace::mark("helper: value written");
            }
        }
    }  // the reply is zeroed and the watchdog disarmed here
    // Once a byte of the value's frame is out, a refusal would land in the middle of it and be
    // read as part of the value. An asker that stopped reading gets none either.
    if (refusal && sent == 0 && *refusal != kStoppedReading) {
        // Refusing closes the descriptor it is given, and this one belongs to the caller.
        // Duplicates share the file status flags, which is why the old flags are put back before
        // this point.
        auto dup = io::duplicate(connection);
        if (dup) refuse(std::move(*dup), *refusal, timing_.agent_limit);
    }
    return refusal;
}

// Owns the connection for the whole request. The text returned is the refusal, sent or not, and an
// empty result means that the value was written.
std::optional<std::string> Helper::serve(io::OwnedFd connection, io::Result<caller::Accepted> accepted,
                                         std::optional<std::string>* program) {
    auto answered = answer(connection.get(), accepted, program);
    if (auto* text = std::get_if<std::string>(&answered)) {
        // Moves the connection into the refusal, which closes it. For an asker that stopped
        // reading nothing is written, and it closes on return.
        if (*text != kStoppedReading) return refused(std::move(connection), std::move(*text), timing_.agent_limit);
        return std::move(*text);
    }
    return write_value(connection.get(), std::move(std::get<Value>(answered)));
}

}  // namespace relvo_mac::helper
