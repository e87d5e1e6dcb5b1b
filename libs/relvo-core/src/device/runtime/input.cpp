// What reaches a member device from its room: frames, taken at once or held
// while the device is busy, classified by their first byte, and group
// messages dispatched by their kind.
#include <algorithm>
#include <cstddef>
#include <utility>

#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::device::runtime {

namespace {

inline constexpr std::size_t kFrameCap = 262'144;
inline constexpr std::size_t kPiecesCap = 4'194'304;
inline constexpr std::size_t kHeldInputs = 128;
inline constexpr std::uint8_t kSyncTag = 0x53;  // "S"
// How long an answer to another member's catch-up may wait to leave.
inline constexpr std::uint64_t kAnswerLife = 600;

bool takes_unchecked(protocol::MessageKind kind) noexcept {
    using K = protocol::MessageKind;
    return kind == K::Reconcile || kind == K::Notice || kind == K::CatchUpAnswer ||
           kind == K::ForkProof;
}

}  // namespace

std::vector<member::KeyBytes> participant_keys(
    const pelu_types::types::certified_state::ChildPublicState& state) {
    std::vector<member::KeyBytes> out;
    for (const auto& p : state.participants()) out.push_back(p.auth_key());
    return out;
}

std::vector<std::uint16_t> missing_pieces(const pieces::Open& transfer) {
    std::vector<std::uint16_t> out;
    const std::size_t count = std::min<std::size_t>(transfer.slots.size(), 65'536);
    for (std::size_t i = 0; i < count; ++i)
        if (!transfer.slots[i]) out.push_back(static_cast<std::uint16_t>(i));
    return out;
}

void Device::frame(crypto::Bytes frame) {
    if (frame.size() > kFrameCap) return;
    if (!writing() && running()) {
        take_frame(frame);
        tick();
        return;
    }
    if (inputs.size() < kHeldInputs) inputs.emplace_back(input::Frame{std::move(frame)});
}

void Device::take_frame(crypto::ByteView frame) {
    const std::uint64_t now = now_s();
    expire(now);
    if (share && now >= share_until) drop_share();
    retire_moves();
    close_share_asks();
    if (frame.empty()) return;
    // Nothing goes back to the sender of a frame that fails.
    switch (frame[0]) {
        case pieces::kPieceTag:
            (void)take_piece(frame, now);
            return;
        case pieces::kRequestTag: {
            auto request = pieces::read_request(frame);
            if (request) outbox.answer(request->request, request->signer, head, now_ms());
            return;
        }
        case kSyncTag:
            (void)take_sync(frame, now);
            return;
        default:
            (void)envelope(frame, false);
    }
}

Result<void> Device::take_piece(crypto::ByteView frame, std::uint64_t now) {
    // The piece frame names its sender and transfer before anything else.
    wire::Reader reader(frame.subspan(1));
    auto sender = reader.fixed<33>();
    if (!sender) return fail(std::move(sender.error()));
    auto transfer_id = reader.fixed<16>();
    if (!transfer_id) return fail(std::move(transfer_id.error()));

    // A running change's long messages are taken by its id.
    pieces::MemberCheck check(head, identity->public_key(), change_id(), syncer, now,
                              answer_marks, fenced_answers);
    auto received = transfers.receive(frame, check);
    if (!received) return fail(std::move(received.error()));

    if (check.accepted) {
        const auto& accepted = *check.accepted;
        if (accepted.change_length && change) {
            if (auto* attempt = changes::attempt_of(*change))
                attempt->contributor->allow_transfer(*accepted.change_length);
        }
        const bool marked = std::ranges::any_of(transfer_marks, [&](const TransferMark& m) {
            return m.sender == accepted.sender && m.transfer_id == accepted.transfer_id;
        });
        if (!marked && transfers.arriving(accepted.sender, accepted.transfer_id)) {
            std::uint8_t kind = 0;
            for (const auto& open : transfers.open())
                if (open.sender == accepted.sender &&
                    open.manifest.transfer_id == accepted.transfer_id)
                    kind = open.manifest.route.kind;
            transfer_marks.push_back(
                {accepted.sender, accepted.transfer_id, now, accepted.deadline, kind, false});
        }
    }
    if (!*received) return {};

    const auto& whole = **received;
    const auto same = [&](const TransferMark& m) {
        return m.sender == *sender && m.transfer_id == whole.manifest.transfer_id;
    };
    // Until when the transfer was taken, from its first mark.
    std::optional<std::uint64_t> taken_until;
    if (const auto it = std::ranges::find_if(transfer_marks, same); it != transfer_marks.end())
        taken_until = it->deadline;
    std::erase_if(transfer_marks, same);
    auto message = protocol::Unchecked::read(whole.message);
    if (!message) return fail(std::move(message.error()));
    const auto& route = whole.manifest.route;
    const bool to_all = std::ranges::all_of(route.recipient, [](auto b) { return b == 0; });
    const auto& readers = message->readers();
    if (message->context() != route.context || message->sender() != *sender ||
        (to_all && std::ranges::find(readers, identity->public_key()) == readers.end()))
        return fail(Error::state("a transfer that isn't what its manifest said"));
    const bool answer = message->kind() == protocol::MessageKind::CatchUpAnswer;
    if (answer) {
        // The answer is taken once: the same answer in another transfer is
        // refused for as long as this one could have been accepted.
        if (!taken_until) {
            const auto until = syncer.answered_until(route.context, now);
            taken_until = std::min(until.value_or(now), whole.manifest.sent + kAnswerLife);
        }
        pieces::AnswerKey key{};
        std::ranges::copy(*sender, key.begin());
        std::ranges::copy(route.context, key.begin() + sender->size());
        answer_marks[key] = *taken_until;
        answer_mark.reset();
        answer_flags = {false, true};
    }
    auto opened = envelope(whole.message, true);
    if (answer && !opened && answer_flags.second) {
        ++answer_tries;
        answer_flags = {true, false};
    }
    return opened;
}

Result<void> Device::take_sync(crypto::ByteView frame, std::uint64_t now) {
    auto sync = catchup::Sync::read(frame);
    if (!sync) return fail(std::move(sync.error()));
    if (head.is_member(sync->item.signer)) last_heard[sync->item.signer] = now;
    const catchup::Delivers delivers{head, record_bytes, public_.packages};
    auto answer = answerer.answer(*sync, member(), delivers, *identity, now, crypto::os_random());
    if (!answer) return fail(std::move(answer.error()));
    if (!*answer) return {};
    // Split under the answer's own context (the request's last head and
    // nonce), which is what the asker matches its outstanding requests by,
    // and to the asker alone.
    auto route = route_of(**answer);
    route.recipient = sync->item.signer;
    // One long answer per member at a time: a newer one replaces what is
    // left of the last, so syncs sent again (or replayed) can't pile
    // answers of up to 4 MiB into the queue.
    outbox.drop_kept_to(route.recipient, route.kind);
    const outbox::Pass pass{outbox::AnyPurpose{},
                            authority->ticket(head.state_id(), authority::Rule::unforked()),
                            now + kAnswerLife};
    return outbox.push(std::move(**answer), route, pass, *identity, now_ms(), crypto::os_random());
}

Result<void> Device::envelope(crypto::ByteView message, bool in_pieces) {
    const std::size_t cap = in_pieces ? kPiecesCap : kFrameCap;
    const std::uint64_t now = now_s();
    const head::PublicHead* heads[] = {&head};
    auto checked = protocol::Checked::read_within(message, heads, cap);
    protocol::MessageKind kind{};
    if (checked) {
        kind = checked->kind();
        last_heard[checked->sender()] = now;
    } else {
        auto unchecked = protocol::Unchecked::read(message);
        if (!unchecked) return fail(std::move(unchecked.error()));
        if (!takes_unchecked(unchecked->kind())) return fail(std::move(checked.error()));
        kind = unchecked->kind();
    }

    using K = protocol::MessageKind;
    switch (kind) {
        case K::Request:
        case K::Start:
        case K::SigningRound:
        case K::Close:
            if (!takes_requests()) return {};
            return approver_outcomes(
                approver.receive(message, own_view(), record, *identity, now, crypto::os_random()));
        case K::Notice:
            return take_notice(message, checked.has_value());
        case K::CatchUpAnswer:
            return take_answer(message);
        case K::ForkProof:
            return take_fork(message);
        case K::MoveSeal:
            return take_round(message);
        case K::MoveDone:
            return take_moved(*checked);
        case K::Change:
            // Checked above under the cap of the way it came.
            return take_change(*checked);
        case K::Reconcile:
            return take_reconcile(message);
        default:
            // Answers, pieces and hellos are the requester's; the group's
            // other kinds have no taker on this device yet.
            return {};
    }
}

Result<void> Device::approver_outcomes(approver::Events events) {
    Result<void> result;
    for (auto& event : events) {
        if (auto* send = std::get_if<approver::Send>(&event)) {
            result = send_for(send->digest, std::move(send->frame), send->tag, send->deadline);
        } else if (const auto* asked = std::get_if<approver::Asked>(&event)) {
            const auto digest = asked->request.digest();
            if (requests.contains(digest) || requests.size() >= requests::kMaxRows) continue;
            requests::Row row{asked->request.caller,
                              action::Action{asked->request.read},
                              asked->request.made,
                              asked->request.expires,
                              requests::status::Undecided{},
                              authority->ticket(head.state_id(), authority::Rule::current())};
            requests.emplace(digest, std::move(row));
            ledger::Ask ask;
            ask.about = head.state_id();
            ask.subject = digest;
            ask.generation = member().active_generation;
            ask.purpose = ledger::Ask::ItemReadApproval;
            ask.kind = ledger::Ask::KeyShare;
            outputs.emplace_back(output::Ask{ledger.ask(ask, then::RequestShare{})});
        } else {
            const auto& outcome = std::get<approver::Closed>(event).outcome;
            const auto ids = asks_for(outcome.request);
            unpark(ids);
            if (const auto it = requests.find(outcome.request); it != requests.end()) {
                const bool own = std::ranges::find(outcome.members, identity->public_key()) !=
                                 outcome.members.end();
                it->second.status = requests::status::Ended{
                    outcome.members, static_cast<std::uint8_t>(outcome.kind), own};
            }
        }
        if (!result) break;
    }
    prune_inputs();
    return result;
}

}  // namespace relvo_core::device::runtime
