/*
 * Queues outgoing frames, each under a pass that says how long, for what purpose and with which
 * ticket it may leave. push cuts a large frame into pieces and keeps the transfer, so that answer
 * can queue pieces again when a receiver asks for them. next hands out one frame at a time at a
 * limited rate, and release checks the pass again under the authority's lock just before sending.
 * A frame with an empty body stands for an attestation, whose bytes are made only at release.
 */
#include "relvo_core/device/outbox/outbox.hpp"

#include <algorithm>
#include <utility>

namespace relvo_core::device::outbox {
namespace {

bool all_zero(crypto::ByteView b) noexcept {
    return std::ranges::all_of(b, [](std::uint8_t x) { return x == 0; });
}

// Whether what produced the frame still stands behind it.
bool still_backed(const Purpose& purpose, const Backing& backing, std::uint64_t now) {
    if (const auto* move = std::get_if<MoveAttempt>(&purpose)) return backing.holds(*move, now);
    if (const auto* change = std::get_if<ChangeOf>(&purpose)) {
        // With no change under way the id is empty, and the frame is refused just as one of a
        // different change is.
        const auto id = backing.change_id();
        return id && *id == change->id;
    }
    if (const auto* approval = std::get_if<ApprovalOf>(&purpose))
        return backing.permits(approval->digest, approval->attempt_tag, now);
    return true;
}

}  // namespace

Result<void> Outbox::push(crypto::Bytes frame, const pieces::Route& route, const Pass& pass,
                          const member::Identity& identity, std::uint64_t now_ms,
                          crypto::RandomSource& rng) {
    // A frame of exactly the limit goes whole and its route is not used; one byte more and it is
    // split.
    if (frame.size() <= (small_pieces ? kSmallSplitAbove : kSplitAbove)) {
        queue.push_back(Queued{std::move(frame), pass});
        return {};
    }
    auto sending = pieces::Sending::create(small_pieces, route, frame, rng.array<16>(), now_ms / 1000,
                                           identity);
    if (!sending) return fail(std::move(sending.error()));
    for (const auto& f : sending->frames()) queue.push_back(Queued{f, pass});
    kept.push_back(Kept{std::move(*sending), pass});
    return {};
}

// The queue is cleaned first, because the queued pieces are found by comparing them with the
// frames of the kept transfers. A frame that went into the queue whole has no kept transfer, so it
// stays.
void Outbox::drop_kept_to(const member::KeyBytes& recipient, std::uint8_t kind) {
    for (const auto& k : kept) {
        if (k.sending.route().recipient != recipient || k.sending.route().kind != kind) continue;
        const auto& frames = k.sending.frames();
        std::erase_if(queue, [&](const Queued& q) {
            return std::ranges::find(frames, q.body) != frames.end();
        });
    }
    std::erase_if(kept, [&](const Kept& k) {
        return k.sending.route().recipient == recipient && k.sending.route().kind == kind;
    });
}

void Outbox::drop_expired_kept(std::uint64_t now_s) {
    std::erase_if(kept, [&](const Kept& k) { return k.pass.until <= now_s; });
}

// Only expired frames at the front are removed here. One further back goes when it reaches the
// front.
std::optional<Queued> Outbox::next(std::uint64_t now_ms) {
    const std::uint64_t now_s = now_ms / 1000;
    drop_expired_kept(now_s);
    while (!queue.empty() && queue.front().pass.until <= now_s) queue.pop_front();
    if (now_ms < next_send || queue.empty()) return std::nullopt;
    Queued out = std::move(queue.front());
    queue.pop_front();
    const std::uint64_t weight = out.body.empty() ? kAttestationWeight : out.body.size();
    // Rounded up, so the rate is never exceeded: at 3000 bytes a second, 1000 bytes would take 334
    // ms, not 333. Counting from now_ms means that idle time earns no burst.
    next_send = now_ms + (weight * 1000 + kBytesPerSecond - 1) / kBytesPerSecond;
    return out;
}

void Outbox::answer(const pieces::PieceRequest& request, const member::KeyBytes& asker,
                    const head::PublicHead& head, std::uint64_t now_ms) {
    drop_expired_kept(now_ms / 1000);
    for (auto& k : kept) {
        if (k.sending.transfer_id() != request.transfer_id) continue;
        const auto& recipient = k.sending.route().recipient;
        // An all-zero recipient marks a transfer for the whole group, open to members of the given
        // head. Any other transfer is only for the recipient it names.
        const bool may_have = recipient == asker || (all_zero(recipient) && head.is_member(asker));
        if (!may_have) continue;
        // Pieces sent again keep the first pass, so asking for them doesn't extend their life.
        for (auto& f : k.sending.answer(asker, request)) queue.push_back(Queued{std::move(f), k.pass});
    }
}

// Discarded means the frame may no longer leave; an error means that the connection failed to send
// it.
Result<Released> release(authority::Authority& authority, const Queued& frame, Backing& backing,
                         runtime::Connection& connection) {
    // Held from the check to the end of the send: the gate can't change
    // between the two.
    auto held = authority.lock();
    const bool attestation_ticket = frame.pass.ticket.kind() == authority::Kind::Attestation;
    if (!frame.body.empty()) {
        // Body and ticket must agree: a frame with bytes can't leave on an attestation ticket, and
        // an empty one can't leave on any other.
        if (attestation_ticket || !held->allows(frame.pass.ticket)) return Released::Discarded;
        const std::uint64_t now = backing.now();
        if (now >= frame.pass.until) return Released::Discarded;
        if (!still_backed(frame.pass.purpose, backing, now)) return Released::Discarded;
        if (auto sent = connection.send(frame.body); !sent) return fail(std::move(sent.error()));
        return Released::Sent;
    }
    if (!attestation_ticket || !held->allows(frame.pass.ticket) || !held->attestation)
        return Released::Discarded;
    auto made = backing.attestation_frame(*held->attestation);
    if (!made || !*made) return Released::Discarded;
    // The time is read after the frame is made, so the time spent making it counts against the
    // pass.
    if (backing.now() >= frame.pass.until) return Released::Discarded;
    if (auto sent = connection.send(**made); !sent) return fail(std::move(sent.error()));
    return Released::Sent;
}

}  // namespace relvo_core::device::outbox
