/*
 * Runs the approving device's side of a request, from the question put to a person to this
 * device's part in the signing and, for a request with an opening, its piece of the password.
 * Frames enter through receive and handle, which passes them on by kind; approve and decline bring
 * the person's answer. An approved digest moves from pending_ to approvals_, its answer frame is
 * kept in answers_ for resending, and closed_ shuts a digest off until it expires. The caller
 * supplies the time and the current head. Outgoing frames come with a digest, and those in Send
 * events also with a deadline and a tag for permits to judge.
 */
#include "relvo_core/approver/approver.hpp"

#include <algorithm>
#include <iterator>

#include "pelu_envelope/p256_encryption.hpp"
#include "pelu_sessions/sessions/signing.hpp"
#include "relvo_core/password/opening.hpp"
#include "relvo_core/requester/requester.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::approver {

namespace {

using protocol::MessageKind;

// A request may have been made at most this far ahead of our clock, and
// lives at most this long.
constexpr std::uint64_t kClockSkew = 30;
constexpr std::uint64_t kLifetime = 60;

// Ties the frame to the current head's state id and to the digest. The receiving side sees that
// digest as the message's tail, which the handlers below compare with the payload or use for
// lookup.
Result<crypto::Bytes> seal(MessageKind kind, const Digest& digest,
                           std::span<const member::KeyBytes> readers, crypto::ByteView payload,
                           const HeadView& head, const member::Identity& identity,
                           crypto::RandomSource& rng) {
    return protocol::seal_within(
        protocol::make_context(kind, head.public_().state_id(), digest), readers, payload,
        identity, kFrameCap, rng);
}

std::vector<member::KeyBytes> others_of(const protocol::Start& start,
                                        const member::KeyBytes& own) {
    std::vector<member::KeyBytes> out;
    for (const auto& key : start.signers)
        if (key != own) out.push_back(key);
    return out;
}

}  // namespace

// All zero, so byte 0 differs from the 1 that attempt_tag writes. permits tells the two kinds of
// tag apart by that byte.
AttemptTag answer_tag() noexcept {
    return AttemptTag{};
}

// Byte 0 marks an attempt and the id follows from byte 1. permits relies on this layout.
AttemptTag attempt_tag(const AttemptId& attempt) noexcept {
    AttemptTag tag{};
    tag[0] = 1;
    std::ranges::copy(attempt, tag.begin() + 1);
    return tag;
}

Result<void> check_fresh(const request::Request& r, std::uint64_t now) {
    // The first comparison must stay ahead of the subtraction, which would wrap on unsigned values
    // if expires were below made. With made 100 and expires 160, the request is fresh for now from
    // 70 to 159: at 69 it lies too far ahead, and at 160 it has expired. A request with no
    // lifetime at all is refused.
    const bool fresh = r.expires >= r.made && now < r.expires && r.made <= now + kClockSkew &&
                       r.expires != r.made && r.expires - r.made <= kLifetime;
    if (!fresh) return fail(Error::expired());
    return {};
}

// Adds two conditions to the request's own times: a running attempt must be before its deadline,
// and the head must not have changed. The current head has to match both the one the request names
// and the one held since approval, so a head change stops the signing of earlier approvals.
Result<void> check_fresh(const Approval& approval, const HeadView& head, std::uint64_t now) {
    if (auto ok = check_fresh(approval.request.request, now); !ok) return ok;
    if (approval.active && now >= approval.deadline) return fail(Error::expired());
    if (approval.request.request.head != head.public_().state_id() ||
        !(approval.head.public_() == head.public_()))
        return fail(Error::stale_state());
    return {};
}

// Errors are dropped, so a bad frame looks to the caller like one that needs no reaction. What
// handle changed before the error stays changed, such as the entries tick removed.
Events Approver::receive(crypto::ByteView frame, const HeadView& head,
                         const head::GroupRecord& record, const member::Identity& identity,
                         std::uint64_t now, crypto::RandomSource& rng) {
    auto events = handle(frame, head, record, identity, now, rng);
    if (!events) return {};
    return std::move(*events);
}

Result<Events> Approver::handle(crypto::ByteView frame, const HeadView& head,
                                const head::GroupRecord& record, const member::Identity& identity,
                                std::uint64_t now, crypto::RandomSource& rng) {
    // Runs first, so the handlers find no expired entries in the maps.
    tick(now);
    const head::PublicHead* heads[] = {&head.public_()};
    auto message = protocol::Checked::read_within(frame, heads, kFrameCap);
    if (!message) return fail(std::move(message.error()));
    const auto& readers = message->envelope().readers();
    // A frame for other readers is ordinary traffic and gives no events, not an error. The test
    // comes before open, which is for frames addressed to this device.
    if (std::ranges::find(readers, head.member_key()) == readers.end()) return Events{};
    // hello seals an empty payload, so there is nothing to open.
    if (message->kind() == MessageKind::Hello) return Events{};
    auto payload = message->open(identity);  // wiped when it goes
    if (!payload) return fail(std::move(payload.error()));
    const crypto::ByteView bytes(payload->data(), payload->size());
    switch (message->kind()) {
        case MessageKind::Request:
            return on_request(*message, bytes, head, now);
        case MessageKind::Start:
            return on_start(*message, bytes, head, identity, now, rng);
        case MessageKind::SigningRound:
            return on_round(*message, bytes, head, record, identity, now, rng);
        case MessageKind::Close:
            return on_close(*message, bytes, head, now);
        default:
            return Events{};
    }
}

// Takes a request as far as pending_ and asks the person through an Asked event. Nothing is signed
// or sent for a new request until approve or decline is called.
Result<Events> Approver::on_request(const protocol::Checked& message, crypto::ByteView payload,
                                    const HeadView& head, std::uint64_t now) {
    auto read = protocol::SignedRequest::from_bytes(payload);
    if (!read) return fail(std::move(read.error()));
    if (auto ok = read->verify(head.public_()); !ok) return fail(std::move(ok.error()));
    if (auto ok = check_fresh(read->request, now); !ok) return fail(std::move(ok.error()));
    const auto digest = read->request.digest();
    // The signed request names its own requester and has its own digest. Both must agree with the
    // envelope, or one member could send another's request as if it were theirs.
    if (message.sender() != read->request.requester || message.tail() != digest)
        return fail(Error::state("a request that doesn't match its envelope"));
    // A close can arrive before the request it concerns, since on_close doesn't need a pending
    // entry. Such a request is then never shown.
    if (closed_.contains(digest)) return Events{};
    if (auto kept = answers_.find(digest); kept != answers_.end()) {
        // Answered already: the requester missed the answer, so it goes
        // again rather than asking the person twice.
        return Events{Send{kept->second.second, digest, kept->second.first, answer_tag()}};
    }
    // A repeat of a request already pending passes even when the list is full, because it takes no
    // new place. It replaces the entry and raises Asked again.
    if (pending_.size() >= kMaxPending && !pending_.contains(digest)) return fail(Error::busy());
    // Copied before the move below, as both the event and pending_ need the request.
    request::Request asked = read->request;
    pending_.insert_or_assign(digest, std::move(*read));
    return Events{Asked{std::move(asked)}};
}

// Signs the answer, seals it for the requester alone and keeps the frame until the request
// expires. The frame is stored last, so a failed signing or sealing leaves nothing in answers_ to
// resend.
Result<crypto::Bytes> Approver::answer_frame(bool approve, const protocol::SignedRequest& request,
                                             const HeadView& head,
                                             const member::Identity& identity,
                                             crypto::RandomSource& rng) {
    const auto digest = request.request.digest();
    auto answer = protocol::Answer::sign(approve, digest, head.public_().state_id(), identity);
    if (!answer) return fail(std::move(answer.error()));
    const member::KeyBytes requester[] = {request.request.requester};
    auto frame = seal(approve ? MessageKind::Approval : MessageKind::Decline, digest, requester,
                      answer->to_bytes(), head, identity, rng);
    if (!frame) return fail(std::move(frame.error()));
    answers_.insert_or_assign(digest, std::pair{request.request.expires, *frame});
    return std::move(*frame);
}

// Takes over the head, because on_start and piece_frame need its key material later. The move
// happens only once the answer frame exists, so on an earlier failure the caller's head is
// untouched.
Result<crypto::Bytes> Approver::approve(const Digest& digest, head::Head&& head,
                                        const head::GroupRecord& record,
                                        const member::Identity& identity, std::uint64_t now,
                                        crypto::RandomSource& rng) {
    tick(now);
    // The first answer stands. Asking again returns the same frame, even if that answer was a
    // decline.
    if (auto kept = answers_.find(digest); kept != answers_.end()) return kept->second.second;
    const auto found = pending_.find(digest);
    if (found == pending_.end()) return fail(Error::expired());
    // Refers into pending_, so the entry may be erased only after the request has been copied into
    // the approval below.
    const auto& request = found->second;
    if (auto ok = request.verify(head.public_()); !ok) return fail(std::move(ok.error()));
    if (auto ok = check_fresh(request.request, now); !ok) return fail(std::move(ok.error()));
    if (identity.public_key() != head.member_key())
        return fail(Error::state("this share isn't this identity's"));
    // The sealed password the record holds for this requester must be the one the request names.
    // This is settled before answered_ is written, so a mismatch doesn't use up the one answer.
    if (const auto& opening = request.request.opening) {
        const auto recipient = record.for_recipient(request.request.requester);
        if (!recipient || recipient->sealed->digest() != opening->sealed)
            return fail(Error::wrong_sealed());
    }
    // Taken before the frame is made: a request is answered at most once,
    // even when sealing the answer fails.
    if (auto ok = answered_.insert(request.request, now); !ok) return fail(std::move(ok.error()));
    auto frame = answer_frame(true, request, head, identity, rng);
    if (!frame) return fail(std::move(frame.error()));
    Approval approval{std::nullopt, std::nullopt, 0, request, std::move(head), {}};
    pending_.erase(found);
    approvals_.insert_or_assign(digest, std::move(approval));
    return frame;
}

// Needs no freshness check, since tick has just dropped requests that expired, and needs no share,
// since a decline is signed with the identity alone.
Result<crypto::Bytes> Approver::decline(const Digest& digest, const HeadView& head,
                                        const member::Identity& identity, std::uint64_t now,
                                        crypto::RandomSource& rng) {
    tick(now);
    if (auto kept = answers_.find(digest); kept != answers_.end()) return kept->second.second;
    const auto found = pending_.find(digest);
    if (found == pending_.end()) return fail(Error::expired());
    // Moved out because the erase below destroys the entry. From there on the request is no longer
    // pending, even if a later step fails.
    const protocol::SignedRequest request = std::move(found->second);
    pending_.erase(found);
    if (auto ok = answered_.insert(request.request, now); !ok) return fail(std::move(ok.error()));
    return answer_frame(false, request, head, identity, rng);
}

// Joins a signing attempt for an approved request and returns this device's first round message.
// The steps that can fail come before the approval is changed, so a refused start leaves a running
// attempt as it was.
Result<Events> Approver::on_start(const protocol::Checked& message, crypto::ByteView payload,
                                  const HeadView& head, const member::Identity& identity,
                                  std::uint64_t now, crypto::RandomSource& rng) {
    wire::Reader reader(payload);
    auto start = protocol::Start::read(reader);
    if (!start) return fail(std::move(start.error()));
    if (auto end = reader.finish(); !end) return fail(std::move(end.error()));
    const auto found = approvals_.find(start->request);
    if (found == approvals_.end())
        return fail(Error::state("a start for a request this device didn't approve"));
    Approval& approval = found->second;
    const auto& request = approval.request.request;
    if (auto ok = start->verify(head.public_(), request); !ok) return fail(std::move(ok.error()));
    const auto& own = head.member_key();
    // Only the requester may start attempts, and only with this device among the signers.
    if (message.sender() != request.requester ||
        std::ranges::find(start->signers, own) == start->signers.end())
        return fail(Error::state("a start from someone else, or without this device"));
    const auto start_digest = start->digest();
    // A repeated start is ignored, which keeps the running attempt from being reset. The same id
    // with other content is an error, as one id must stand for one set of signers and terms.
    if (auto seen = approval.starts.find(start->attempt); seen != approval.starts.end()) {
        if (seen->second == start_digest) return Events{};
        return fail(Error::state("a different start under one attempt id"));
    }
    // Entries in starts stay as long as the approval does, so the limit counts the attempts
    // accepted over its whole life, not those running.
    if (approval.starts.size() >= kMaxStarts) return fail(Error::state("too many attempts"));
    if (auto ok = check_fresh(approval, head, now); !ok) return fail(std::move(ok.error()));

    // An attempt can't outlive its request: with expires at 160 and now at 155, the deadline is
    // 160 at the latest, whatever kAttemptTime allows.
    const auto deadline = std::min(request.expires, now + kAttemptTime);
    const auto& share = approval.head.key_share();
    // The intent is built from the request kept at approval, not from one sent along with the
    // start, so what gets signed is what the person saw.
    auto intent = pelu_sessions::sessions::signing::SigningIntent::approval(
        share, protocol::intent_fields(request, *start), head.public_().state_id(), now);
    if (!intent) return fail(Error::expired());
    auto attempt = attempt::Attempt::create(share, *intent, start->signers, own, rng);
    if (!attempt) return fail(std::move(attempt.error()));
    auto first = attempt->outgoing(identity);
    if (!first) return fail(std::move(first.error()));
    if (!*first) return fail(Error::state("a signing session finished before it started"));
    const auto others = others_of(*start, own);
    auto frame = seal(MessageKind::SigningRound, start->request, others,
                      requester::piece_payload(start->attempt, **first), head, identity, rng);
    if (!frame) return fail(std::move(frame.error()));

    // Accepted: the new attempt replaces any earlier one.
    const auto id = start->attempt;
    // Recorded only on success, so a start that failed above can be sent again under the same id.
    approval.starts.emplace(id, start_digest);
    approval.active.emplace(Active{std::move(*attempt), std::move(*start)});
    approval.deadline = deadline;
    // From here permits no longer lets the earlier attempt's piece go out.
    approval.piece_sent.reset();
    return Events{Send{std::move(*frame), found->first, deadline, attempt_tag(id)}};
}

// Feeds one signing message to the running attempt and returns the frames that follow from it:
// further round messages and, once the group signature exists, the password piece.
Result<Events> Approver::on_round(const protocol::Checked& message, crypto::ByteView payload,
                                  const HeadView& head, const head::GroupRecord& record,
                                  const member::Identity& identity, std::uint64_t now,
                                  crypto::RandomSource& rng) {
    auto read = requester::AttemptPayload::read(payload);
    if (!read) return fail(std::move(read.error()));
    const auto found = approvals_.find(message.tail());
    if (found == approvals_.end())
        return fail(Error::state("a round for a request this device didn't approve"));
    // Refers to the key inside approvals_. It stays valid because neither this method nor
    // piece_frame adds or removes approvals.
    const Digest& digest = found->first;
    Approval& approval = found->second;
    // Messages of a finished or replaced attempt may still be on their way, so they are ignored
    // without an error.
    if (!approval.active || approval.active->start.attempt != read->attempt) return Events{};
    if (now >= approval.deadline) {
        approval.active.reset();
        return Events{};
    }
    // Refers into approval.active, so it must not be used once active is reset, whether here or in
    // piece_frame.
    auto& attempt = approval.active->attempt;
    if (auto ok = attempt.take(message.sender(), read->bytes); !ok)
        return fail(std::move(ok.error()));

    const auto tag = attempt_tag(read->attempt);
    const auto others = others_of(approval.active->start, head.member_key());
    Events events;
    // One message can complete more than one round, so this runs for as long as the attempt is
    // ready. Each pass adds one frame for the other signers, and the pass that yields the
    // signature adds none.
    while (attempt.running() && attempt.ready()) {
        if (auto processed = attempt.process(); !processed) {
            // A failed round ends the attempt; the requester starts the next.
            approval.active.reset();
            return events;
        }
        // Checked again on each pass, before anything is made for sending: the approval must still
        // be in time and the head unchanged.
        if (auto ok = check_fresh(approval, head, now); !ok) return fail(std::move(ok.error()));
        auto next = attempt.outgoing(identity);
        if (!next) return fail(std::move(next.error()));
        if (!*next) break;  // the group signature is made
        auto frame = seal(MessageKind::SigningRound, digest, others,
                          requester::piece_payload(read->attempt, **next), head, identity, rng);
        if (!frame) return fail(std::move(frame.error()));
        events.emplace_back(std::in_place_type<Send>,
                            Send{std::move(*frame), digest, approval.deadline, tag});
    }
    if (approval.active && attempt.signature()) {
        auto piece = piece_frame(approval, head, record, identity, now, rng);
        if (!piece) return fail(std::move(piece.error()));
        // Empty for a request without an opening, where the signature is all that was asked for.
        if (*piece) 
            events.emplace_back(std::in_place_type<Send>,
                                Send{std::move((*piece)->first), digest, (*piece)->second, tag});
    }
    return events;
}

// Makes this device's piece of the sealed password, encrypted for the requester, with the time
// until which it may be sent. It returns an empty value when there is no opening or no group
// signature yet, so no piece leaves before the signing has succeeded.
Result<std::optional<std::pair<crypto::Bytes, std::uint64_t>>> Approver::piece_frame(
    Approval& approval, const HeadView& head, const head::GroupRecord& record,
    const member::Identity& identity, std::uint64_t now, crypto::RandomSource& rng) {
    using Out = std::optional<std::pair<crypto::Bytes, std::uint64_t>>;
    const auto& request = approval.request.request;
    if (!request.opening) return Out{};
    if (auto ok = check_fresh(approval, head, now); !ok) return fail(std::move(ok.error()));
    if (!approval.active || !approval.active->attempt.signature()) return Out{};
    const auto& start = approval.active->start;

    // The record is the one passed with this frame and may differ from the one approve saw. So the
    // recipient is looked up again, the record's proof is verified at the current head, and the
    // sealed password is compared once more with the one the request names.
    const auto recipient = record.for_recipient(request.requester);
    if (!recipient) return fail(Error::wrong_sealed());
    if (auto ok = record.proof().verify_at(head.public_().state()); !ok)
        return fail(std::move(ok.error()));
    const SealedPassword& sealed = *recipient->sealed;
    if (sealed.digest() != request.opening->sealed) return fail(Error::wrong_sealed());

    // Uses the signer list of this very attempt, turned into identifiers, so the piece is made for
    // the same set that signed.
    SignerSet signers;
    for (const auto& key : start.signers) {
        auto id = head::identifier(key);
        if (!id) return fail(std::move(id.error()));
        signers.insert(*id);
    }
    auto device =
        ve_capsule::capsule::PublicKey::from_canonical_bytes(recipient->entry->capsule_key);
    if (!device) return fail(Error::capsule(std::move(device.error())));
    auto piece = relvo_core::approve(sealed, approval.head.key_package(), head.public_().package(),
                                     signers, *device, sealed.key(), rng, &checks_);
    if (!piece) return fail(std::move(piece.error()));
    auto bytes = piece->to_canonical_bytes();
    if (!bytes) return fail(Error::piece());

    // The request digest fills bytes 0 to 31 and the attempt id starts at byte 32. Passed along
    // with the encryption, they tie the piece to one request and one attempt, so it can't be taken
    // for a piece of another.
    crypto::ByteArray<64> aad{};
    std::ranges::copy(request.digest(), aad.begin());
    std::ranges::copy(start.attempt, aad.begin() + 32);
    auto encrypted =
        pelu_envelope::p256_encryption::encrypt(request.opening->piece_key, *bytes, aad, rng);
    if (!encrypted) return fail(Error::piece());
    // The piece is already encrypted to the request's piece_key. The frame around it is sealed for
    // the requester alone, not for the other signers.
    const member::KeyBytes requester[] = {request.requester};
    auto frame = seal(MessageKind::Piece, request.digest(), requester,
                      requester::piece_payload(start.attempt, *encrypted), head, identity, rng);
    if (!frame) return fail(std::move(frame.error()));

    // start refers into active, so the attempt id must be copied before the reset. With active
    // gone, later rounds of this attempt are ignored and no second piece is made, while piece_sent
    // lets permits pass the frame until the deadline.
    approval.piece_sent = std::pair{start.attempt, approval.deadline};
    approval.active.reset();
    return Out{std::pair{std::move(*frame), approval.deadline}};
}

// Ends a request for good on the requester's word. It also works for a digest this device doesn't
// hold, so a close that overtakes its request still counts.
Result<Events> Approver::on_close(const protocol::Checked& message, crypto::ByteView payload,
                                  const HeadView& head, std::uint64_t now) {
    auto close = protocol::Close::from_bytes(payload);
    if (!close) return fail(std::move(close.error()));
    // Each form of a close carries the signed request, so the visit gives the same type for all of
    // them.
    const auto& request =
        std::visit([](const auto& form) -> const protocol::SignedRequest& { return form.request; },
                   close->form)
            .request;
    const auto digest = request.digest();
    if (request.requester != message.sender() || digest != message.tail())
        return fail(Error::state("a close from someone else, or for something else"));
    // An expired request needs no close, because freshness checks and tick already end it.
    if (now >= request.expires) return Events{};
    // A full list takes no more closes until tick has dropped expired ones.
    if (closed_.contains(digest) || closed_.size() >= kMaxClosed) return Events{};
    auto outcome = close->verify(head.public_());
    if (!outcome) return fail(std::move(outcome.error()));
    // Kept until the request would have expired, so a late copy of the request is ignored. The
    // answer may remain in answers_, as on_request and permits both look in closed_ first.
    closed_.emplace(digest, request.expires);
    pending_.erase(digest);
    approvals_.erase(digest);
    Events events;
    events.emplace_back(std::in_place_type<Closed>, std::move(*outcome));
    return events;
}

// Entries go as soon as now equals their expiry, the same boundary check_fresh uses. In an
// approval that is still alive only the attempt or sent piece whose time is up is cleared, so the
// requester can start another attempt.
void Approver::tick(std::uint64_t now) {
    std::erase_if(pending_, [&](const auto& e) { return e.second.request.expires <= now; });
    std::erase_if(approvals_, [&](const auto& e) { return e.second.request.request.expires <= now; });
    std::erase_if(answers_, [&](const auto& e) { return now >= e.second.first; });
    std::erase_if(closed_, [&](const auto& e) { return e.second <= now; });
    for (auto& [digest, approval] : approvals_) {
        if (approval.active && now >= approval.deadline) approval.active.reset();
        if (approval.piece_sent && now >= approval.piece_sent->second) approval.piece_sent.reset();
    }
}

// The earliest time at which tick would have something to drop, or nothing when the maps are
// empty. A request expiring at 160 with an attempt due at 130 gives 130.
std::optional<std::uint64_t> Approver::next_deadline() const {
    std::optional<std::uint64_t> out;
    const auto take = [&](std::uint64_t t) { out = out ? std::min(*out, t) : t; };
    for (const auto& [d, r] : pending_) take(r.request.expires);
    for (const auto& [d, a] : approvals_) {
        take(a.request.request.expires);
        if (a.active) take(a.deadline);
        if (a.piece_sent) take(a.piece_sent->second);
    }
    for (const auto& [d, kept] : answers_) take(kept.first);
    for (const auto& [d, expires] : closed_) take(expires);
    return out;
}

// Tells whether a frame made earlier may still be sent, by the digest and tag it was returned
// with. The answer can change while a frame waits, through a close, a deadline or a newer attempt.
bool Approver::permits(const Digest& digest, const AttemptTag& tag, std::uint64_t now) const {
    if (closed_.contains(digest)) return false;
    // An attempt's frame passes while that attempt runs or while its piece may still go. After a
    // newer start the old id matches neither, so frames left over from the old attempt are held
    // back.
    if (tag[0] == 1) {
        const auto found = approvals_.find(digest);
        if (found == approvals_.end()) return false;
        const Approval& a = found->second;
        if (now >= a.request.request.expires) return false;
        const auto matches = [&](const AttemptId& id) {
            return std::equal(id.begin(), id.end(), tag.begin() + 1);
        };
        if (a.active && matches(a.active->start.attempt) && now < a.deadline) return true;
        return a.piece_sent && matches(a.piece_sent->first) && now < a.piece_sent->second;
    }
    // Other tags stand for an answer, which may be sent as long as it is kept and its request
    // hasn't expired.
    const auto kept = answers_.find(digest);
    return kept != answers_.end() && now < kept->second.first;
}

// closed_ and answered_ keep their entries, so forgetting a request neither reopens a closed one
// nor allows a second answer.
void Approver::forget(const Digest& digest) {
    pending_.erase(digest);
    approvals_.erase(digest);
    answers_.erase(digest);
}

// Announces this device to the other members at the current head. The payload is empty, and the
// time travels in the tail, where other kinds carry a request digest.
Result<crypto::Bytes> Approver::hello(const HeadView& head, const member::Identity& identity,
                                      std::uint64_t now, crypto::RandomSource& rng) {
    crypto::ByteArray<32> tail{};
    // Writes now into the last 8 bytes with the highest byte first. For now = 258, tail[30] is 1,
    // tail[31] is 2 and the rest stays zero.
    for (int i = 0; i < 8; ++i) tail[31 - i] = static_cast<std::uint8_t>(now >> (8 * i));
    const auto own = identity.public_key();
    std::vector<member::KeyBytes> readers;
    for (const auto& key : head.public_().members())
        if (key != own) readers.push_back(key);
    return protocol::seal_within(
        protocol::make_context(MessageKind::Hello, head.public_().state_id(), tail), readers, {},
        identity, kFrameCap, rng);
}

}  // namespace relvo_core::approver
