// The progress a member device shows for its long operations: the names of
// its members, a change's steps from its counts, and, on every refresh, the
// device it adds or the change it contributes to, its catching up with a
// newer head and its part in moving the group.
#include <algorithm>
#include <utility>

#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/moves/moves.hpp"
#include "relvo_core/names/names.hpp"

namespace relvo_core::device::runtime {

namespace p = device::progress;

namespace {

// The kind of transfer mark that catching_up follows; marks of other kinds are passed over.
inline constexpr std::uint8_t kAnswerKind = 13;

crypto::Bytes bytes_of(crypto::ByteView view) {
    return crypto::Bytes(view.begin(), view.end());
}

}  // namespace

namespace progress {

// The order is fixed, because callers address steps by index: approvals at 0, new keys at 1,
// sealing at 2 and checking at 3. A target adds sending at 4, and without one the list ends at
// checking.
std::vector<p::StepName> steps(std::optional<std::string> target) {
    std::vector<p::StepName> out{p::step::Approvals{}, p::step::NewKeys{}, p::step::Sealing{},
                                 p::step::Checking{}};
    if (target) out.emplace_back(p::step::Sending{std::move(*target)});
    return out;
}

}  // namespace progress

// A member with no entry in the book still gets a name, the default one chosen by what the current
// head's record says of its key.
std::string Device::name_of(const member::KeyBytes& key) const {
    const auto& names = member().book.names();
    if (const auto it = names.find(key); it != names.end()) return it->second;
    return std::string(names::default_name(record.kind(key) ? names::DeviceKind::AgentHost
                                                            : names::DeviceKind::Approver));
}

// Turns a contributor's counts into a progress value, always as attempt 1, and names the members
// still waited for.
p::Progress Device::change_progress(p::Work work, std::optional<std::string> target,
                                    const change::Progress& counts) const {
    // A phase above 3 stays on the checking step, so phase 5 gives stage 3. The sending step, at
    // index 4, is set only by contributing.
    const std::size_t stage = std::min<std::size_t>(counts.phase, 3);
    auto out = p::Progress::at(std::move(work), 1,
                               ::relvo_core::device::runtime::progress::steps(std::move(target)),
                               stage);
    if (counts.counts) {
        using Unit = p::Count::Unit;
        // Steps already passed are filled in as complete, since the counts cover just the current
        // one. In phase 3 with 1 of 3 done, approvals and sealing show 3 of 3 and checking shows 1
        // of 3.
        const auto needed = p::saturated(counts.of);
        const auto done = p::saturated(counts.done);
        if (out.now > 0) out.count(0, {needed, needed, Unit::Approvals});
        if (out.now > 2) out.count(2, {needed, needed, Unit::Devices});
        if (out.now > 3) out.count(3, {needed, needed, Unit::Devices});
        out.count(out.now, {done, needed, out.now == 0 ? Unit::Approvals : Unit::Devices});
    }
    std::vector<std::string> waiting;
    for (const auto& key : counts.waiting) waiting.push_back(name_of(key));
    return std::move(out).waiting_for(std::move(waiting));
}

// Works out how far the device is in reaching a newest head that isn't its active one. It is
// opening if the material is at hand, receiving if an answer is arriving, and otherwise asking.
// The try count, the mark and the flags carry over between calls, so each call compares the
// present with what the previous one saw.
std::optional<p::Progress> Device::catching_up() {
    const auto& m = member();
    // With nothing to catch up on, or on a fork, the counters return to their start, so the next
    // newer head begins at try 1.
    if (m.fork || m.newest == m.active) {
        answer_tries = 1;
        answer_mark.reset();
        answer_flags = {false, false};
        return std::nullopt;
    }
    const std::vector<p::StepName> names{p::step::AskingGroup{}, p::step::Receiving{},
                                         p::step::Opening{}};
    const auto work = [](std::optional<crypto::ByteView> id) {
        return p::Work{p::Work::Kind::CatchingUp, id ? bytes_of(*id) : crypto::Bytes{}};
    };
    const auto opening = [&] { return p::Progress::at(work(std::nullopt), answer_tries, names, 2); };

    // Any one of these signs is enough: a check under way, the newest state in the bundle,
    // material readied by the activation or saved as pending, or this device's own commitment,
    // sealed and with its generation, for that head.
    bool opens = m.checking.has_value();
    if (bundle) {
        if (const auto* state = bundle->newest()) {
            const auto id = history::state_id(*state);
            opens = opens || (id && *id == m.newest);
        }
    }
    if (const auto* ready = activation.ready(); ready && ready->head == m.newest) opens = true;
    if (m.pending && m.pending->ready && m.pending->head == m.newest) opens = true;
    if (m.commitment && m.commitment->child == m.newest && m.commitment->generation &&
        m.commitment->stage >= saved::Commitment::kSealed)
        opens = true;
    if (opens) return opening();

    // During a write the step still reads as opening. Once no write is outstanding and none of the
    // signs above held, the try is counted as spent, and the first flag makes the next asking step
    // show as a retry.
    if (answer_flags.second) {
        if (writing()) return opening();
        ++answer_tries;
        answer_flags = {true, false};
    }

    // With several answers arriving, the one that started first is followed, so the display
    // doesn't jump between them.
    const TransferMark* earliest = nullptr;
    for (const auto& mark : transfer_marks)
        if (mark.kind == kAnswerKind && (earliest == nullptr || mark.start < earliest->start))
            earliest = &mark;
    if (earliest != nullptr) {
        if (const auto arriving = transfers.arriving(earliest->sender, earliest->transfer_id)) {
            // Another transfer than the one last seen counts as a new try, while the same one
            // keeps its number: A then A stays at try 1, and A then B moves to try 2.
            if (answer_mark && *answer_mark != earliest->transfer_id) ++answer_tries;
            answer_mark = earliest->transfer_id;
            answer_flags = {false, false};
            const auto id = work(crypto::ByteView(earliest->transfer_id));
            // Until the first part is in, the step remains asking, though the work already carries
            // the transfer's id.
            if (arriving->received == 0) return p::Progress::at(id, answer_tries, names, 0);
            auto out = p::Progress::at(id, answer_tries, names, 1);
            out.count(1, {p::saturated(arriving->received), arriving->count, p::Count::Unit::Parts});
            return out;
        }
    }
    // The transfer seen last time is gone and nothing is opening, so that try failed. If A
    // vanishes during try 1, this call shows try 2 as a retry. Later calls find no mark and stay
    // at 2.
    if (answer_mark) {
        ++answer_tries;
        answer_flags.first = true;
    }
    answer_mark.reset();
    auto out = p::Progress::at(work(std::nullopt), answer_tries, names, 0);
    if (answer_flags.first) return std::move(out).retrying();
    return out;
}

// Shows the group's move to the active head's room, and nothing on a fork, while a newer head is
// awaited or once the live room is that of the active head.
std::optional<p::Progress> Device::moving(const std::set<member::KeyBytes>& not_updated) const {
    const auto& m = member();
    if (m.fork || m.newest != m.active || m.live_room == m.active) return std::nullopt;
    const std::vector<p::StepName> names{p::step::DevicesUpdated{}, p::step::SigningMove{},
                                         p::step::ConfirmingMove{}};
    // Attempts that ran out count only for the current head; those noted for another head are
    // ignored.
    const std::uint32_t ran_out =
        move_attempts && move_attempts->first == head.state_id() ? move_attempts->second : 0;
    // Shown counting from 1, so two attempts that ran out give attempt 3. At the largest value it
    // stays put, as adding one would wrap to 0.
    const std::uint32_t attempt = ran_out == UINT32_MAX ? ran_out : ran_out + 1;
    const p::Work work{p::Work::Kind::Moving, bytes_of(head.state_id())};
    // A usable move goes straight to confirming, even if some members have not updated.
    if (moves::usable(m, head.package())) return p::Progress::at(work, attempt, names, 2);

    const auto total = p::saturated(head.members().size());
    std::vector<std::string> waiting;
    for (const auto& key : head.members())
        if (not_updated.contains(key)) waiting.push_back(name_of(key));
    // With 5 members and 2 of them waiting, this is 3 of 5.
    const auto updated = p::saturated(head.members().size() - waiting.size());
    if (waiting.empty()) {
        auto out = p::Progress::at(work, attempt, names, 1);
        out.count(0, {updated, total, p::Count::Unit::Devices});
        if (ran_out > 0) return std::move(out).retrying();
        return out;
    }
    auto out = p::Progress::at(work, attempt, names, 0);
    out.count(0, {updated, total, p::Count::Unit::Devices});
    return std::move(out).waiting_for(std::move(waiting));
}

// An add hosted by this device takes precedence over a change it merely contributes to. For the
// add, the checks run from the furthest stage back: delivery, the contributor's counts, a change
// that has landed, and finally the first step.
std::optional<p::Progress> Device::contributing() const {
    const auto* attempt = change ? changes::attempt_of(*change) : nullptr;
    if (const auto hosted = adding.hosting()) {
        using Unit = p::Count::Unit;
        const p::Work work{p::Work::Kind::Adding, bytes_of(hosted->id)};
        const auto names = ::relvo_core::device::runtime::progress::steps(hosted->name);
        // Every approval in and every contributor done: the material goes
        // to the new device.
        const auto sending = [&] {
            const auto n = p::saturated(hosted->contributors);
            auto out = p::Progress::at(work, 1, names, names.size() - 1);
            out.count(0, {n, n, Unit::Approvals});
            out.count(2, {n, n, Unit::Devices});
            out.count(3, {n, n, Unit::Devices});
            return out;
        };
        if (hosted->sent) {
            auto out = sending();
            // A delivery in one frame shows no count.
            if (const auto [sent, all] = *hosted->sent; all > 1)
                out.count(out.now, {p::saturated(sent), p::saturated(all), Unit::Parts});
            return out;
        }
        if (attempt != nullptr) {
            const auto counts = attempt->contributor->counted();
            // Counts are used only if they belong to the hosted change, as the attempt may be for
            // another one.
            if (counts.change == hosted->id) return change_progress(work, hosted->name, counts);
        }
        const auto* reconciling = change ? std::get_if<changes::Reconciling>(&*change) : nullptr;
        const bool reconciles_it = reconciling != nullptr && reconciling->reconciler &&
                                   reconciling->reconciler->change_id() == hosted->id;
        // With no matching attempt left, an add that was begun is past its contributors once the
        // new device is in the head or a reconciler has taken the change over.
        if (hosted->begun &&
            ((hosted->device && head.is_member(*hosted->device)) || reconciles_it))
            return sending();
        return p::Progress::at(work, 1, names, 0);
    }
    // Narrower than the attempt above: a change in its Approving state shows no progress.
    const auto* running = change ? std::get_if<changes::Contributing>(&*change) : nullptr;
    if (running == nullptr) return std::nullopt;
    const auto counts = running->attempt.contributor->counted();
    return change_progress(p::Work{p::Work::Kind::Contributing, bytes_of(counts.change)},
                           std::nullopt, counts);
}

// Shows one operation at a time and queues an output only when it differs from the last; an empty
// pointer clears the display. catching_up is called only when contributing has nothing to show, so
// its try count stands still in the meantime.
void Device::publish_progress(const std::set<member::KeyBytes>& not_updated) {
    // A device this one adds, or a change it contributes to, comes first.
    auto shown = contributing();
    if (!shown) shown = catching_up();
    if (!shown) shown = moving(not_updated);
    if (shown == progress) return;
    outputs.emplace_back(output::Progress{
        shown ? std::make_unique<p::Progress>(*shown) : std::unique_ptr<p::Progress>{}});
    progress = std::move(shown);
}

}  // namespace relvo_core::device::runtime
