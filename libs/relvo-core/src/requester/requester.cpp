/*
 * Runs one read request from the asking device's side: it gathers approvals, signs with a
 * threshold of members and collects the pieces that open the sealed password. create() makes the
 * first frame; receive() and tick() then drive the request and return frames for the caller to
 * send. Approvals feed maybe_start(), which puts one attempt at a time in live_; round() and
 * piece() fill it, and finish() moves it to done_, from which open() works. outcome_ leaves Open
 * once and doesn't return, while excluded_ and tried_ carry what went wrong into the next attempt.
 */
#include "relvo_core/requester/requester.hpp"

#include <algorithm>
#include <iterator>

#include "pelu_envelope/p256_encryption.hpp"
#include "pelu_sessions/sessions/signing.hpp"
#include "relvo_core/password/opening.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::requester {

namespace {

using protocol::MessageKind;
using KeySet = std::set<member::KeyBytes>;

// A request may have been made at most this far ahead of our clock.
constexpr std::uint64_t kClockSkew = 30;

Error not_a_recipient() noexcept {
    return Error::state("this device isn't a recipient");
}

// The first (k)-subset of `usable`, walked as index combinations in
// lexicographic order, whose set of keys no earlier attempt tried.
std::optional<std::vector<member::KeyBytes>> first_untried(
    const std::vector<member::KeyBytes>& usable, std::size_t k, const std::vector<KeySet>& tried) {
    const std::size_t n = usable.size();
    if (k > n) return std::nullopt;
    std::vector<std::size_t> index(k);
    for (std::size_t i = 0; i < k; ++i) index[i] = i;
    // With four usable keys and k of 2 the order is 01, 02, 03, 12, 13, 23. At 03 the last index
    // is at its limit of 3, so the first grows to 1 and the last restarts at 2. At 23 neither can
    // grow and the search ends. With k of 0 the one empty choice is returned, unless it was tried
    // before.
    while (true) {
        std::vector<member::KeyBytes> chosen;
        for (auto i : index) chosen.push_back(usable[i]);
        // Compared as sets, so a different order of approvals doesn't make a tried group look new.
        const KeySet keys(chosen.begin(), chosen.end());
        if (std::ranges::find(tried, keys) == tried.end()) return chosen;
        // The rightmost index that can still grow grows; those after it
        // follow it.
        std::size_t i = k;
        while (i > 0 && index[i - 1] == n - k + (i - 1)) --i;
        if (i == 0) return std::nullopt;
        ++index[i - 1];
        for (std::size_t j = i; j < k; ++j) index[j] = index[j - 1] + 1;
    }
}

// The FROST identifiers of the members: State "bad member key" for a key
// that has none.
Result<SignerSet> identifiers_of(std::span<const member::KeyBytes> keys) {
    SignerSet out;
    for (const auto& key : keys) {
        auto id = head::identifier(key);
        if (!id) return fail(std::move(id.error()));
        out.insert(*id);
    }
    return out;
}

// The associated data of a piece: the request digest and the attempt id.
crypto::ByteArray<64> piece_context(const crypto::ByteArray<32>& digest, const AttemptId& attempt) {
    // Bytes 0 to 31 hold the digest and 32 to 63 the attempt id. piece() passes this to the
    // decryption, so a piece encrypted for another request or attempt doesn't decrypt.
    crypto::ByteArray<64> out{};
    std::ranges::copy(digest, out.begin());
    std::ranges::copy(attempt, out.begin() + 32);
    return out;
}

}  // namespace

// The layout shared by signing rounds and pieces, read back by AttemptPayload::read. The attempt
// id in front lets round() and piece() drop bytes that belong to an attempt that has ended.
crypto::Bytes piece_payload(const AttemptId& attempt, crypto::ByteView bytes) {
    wire::Writer writer(36 + bytes.size());
    writer.fixed(attempt).bytes(bytes);
    return std::move(writer).take();
}

Result<AttemptPayload> AttemptPayload::read(crypto::ByteView payload) {
    wire::Reader reader(payload);
    auto attempt = reader.fixed<32>();
    if (!attempt) return fail(std::move(attempt.error()));
    auto bytes = reader.bytes(kMaxPayloadBytes);
    if (!bytes) return fail(std::move(bytes.error()));
    // Bytes left over after the payload are an error, not ignored.
    if (auto end = reader.finish(); !end) return fail(std::move(end.error()));
    return AttemptPayload{*attempt, std::move(*bytes)};
}

// The digest is computed from the member request_, because the parameter has been moved from by
// then. Members are initialised in the order the class declares them, so request_ must stay
// declared before digest_.
Requester::Requester(protocol::SignedRequest request, std::vector<member::KeyBytes> readers,
                     crypto::Bytes request_frame, crypto::p256::PrivateKey piece_secret,
                     const member::KeyBytes& own_key)
    : request_(std::move(request)),
      readers_(std::move(readers)),
      request_frame_(std::move(request_frame)),
      digest_(request_.request.digest()),
      piece_secret_(std::move(piece_secret)),
      own_key_(own_key) {}

// Checks that the identity, the head and the record belong together, then builds, signs and seals
// the request for the other members. The caller has to send the returned frame; nothing is sent
// here.
Result<std::pair<Requester, crypto::Bytes>> Requester::create(
    const HeadContext& context, const action::Action& action, const request::Caller& caller,
    const member::Identity& identity, std::uint64_t now, crypto::RandomSource& rng) {
    const auto& public_head = context.head.public_();
    const auto own_key = identity.public_key();
    if (own_key != context.head.member_key())
        return fail(Error::state("this identity isn't this head's member"));
    const auto recipient = context.record.for_recipient(own_key);
    if (!recipient) return fail(not_a_recipient());
    if (auto ok = context.record.proof().verify_at(public_head.state()); !ok)
        return fail(std::move(ok.error()));

    // The one-time key the approvers encrypt their pieces to.
    auto piece_secret = crypto::p256::PrivateKey::generate(rng);

    request::Request made;
    made.id = rng.array<32>();
    made.made = now;
    made.expires = now + kLifetime;
    made.read = action.read;
    made.caller = caller;
    made.requester = own_key;
    made.head = public_head.state_id();
    // Ties the request to one sealed password and one piece key. open() compares this digest with
    // the record it is given, so a record that was replaced in the meantime is refused.
    made.opening =
        request::Opening{recipient->sealed->digest(), piece_secret.public_key().compressed()};
    const auto encoded = made.encode();
    if (encoded.size() > protocol::kMaxRequestSize)
        return fail(Error::malformed("request too long"));
    // The agent-side parser takes some reads that the record's decoder
    // refuses (a text over its cap, too many fields, bytes that aren't
    // UTF-8). Every approver would drop such a request unanswered and the
    // agent would learn only that it expired: refuse it here, in the words
    // an approver would use.
    wire::Reader again(encoded);
    if (auto decoded = request::Request::decode(again); !decoded)
        return fail(std::move(decoded.error()));

    auto signed_request = protocol::SignedRequest::sign(std::move(made), identity);
    if (!signed_request) return fail(std::move(signed_request.error()));

    std::vector<member::KeyBytes> readers;
    // These members get the request and, later, its close. The device's own key stays out, since
    // maybe_start() adds it to the signers itself.
    for (const auto& key : public_head.members())
        if (key != own_key) readers.push_back(key);
    const auto digest = signed_request->request.digest();
    auto frame = protocol::seal_within(
        protocol::make_context(MessageKind::Request, public_head.state_id(), digest), readers,
        signed_request->to_bytes(), identity, kFrameCap, rng);
    if (!frame) return fail(std::move(frame.error()));

    // The frame is copied here and moved out only on the next statement, so the order matters. The
    // kept copy answers a Hello that comes later.
    Requester requester(std::move(*signed_request), std::move(readers), *frame,
                        std::move(piece_secret), own_key);
    return std::pair{std::move(requester), std::move(*frame)};
}

// With made at 100 and a skew of 30, a clock at 70 is within the skew and one at 69 is not. A
// clock equal to expires is already too late. A changed head is refused as well, since the request
// names the state it was made under.
Result<void> Requester::fresh_at(const HeadContext& context, std::uint64_t now) const {
    const auto& r = request_.request;
    const bool fresh = r.expires >= r.made && now < r.expires && r.made <= now + kClockSkew &&
                       r.expires != r.made && r.expires - r.made <= kLifetime;
    if (!fresh) return fail(Error::expired());
    if (context.head.public_().state_id() != r.head) return fail(Error::stale_state());
    return {};
}

Result<crypto::Bytes> Requester::seal(MessageKind kind, std::span<const member::KeyBytes> readers,
                                      crypto::ByteView payload, const HeadContext& context,
                                      const member::Identity& identity,
                                      crypto::RandomSource& rng) const {
    // The digest goes into the context of each frame sealed here, which ties the frame to this
    // request.
    return protocol::seal_within(
        protocol::make_context(kind, context.head.public_().state_id(), digest_), readers, payload,
        identity, kFrameCap, rng);
}

// Other signers of the attempt, without this device: they get the round messages and owe a piece
// each.
std::vector<member::KeyBytes> Requester::others_of(const Live& live) const {
    std::vector<member::KeyBytes> out;
    for (const auto& key : live.start.signers)
        if (key != own_key_) out.push_back(key);
    return out;
}

// Moves the request along with the clock: it ends an expired request, ends an attempt at its
// deadline, then tries to start another. receive() calls it first, so a message is handled against
// state that is up to date. On a request that has ended it returns no frames, not an error.
Result<Frames> Requester::tick(const HeadContext& context, const member::Identity& identity,
                               std::uint64_t now, crypto::RandomSource& rng) {
    if (outcome_.kind != Outcome::Kind::Open) return Frames{};
    if (now >= request_.request.expires) {
        // An expired request ends without a close: nobody can act on it.
        outcome_.kind = Outcome::Kind::Expired;
        live_.reset();
        return Frames{};
    }
    if (live_ && now >= live_->deadline) {
        Live ended = std::move(*live_);
        // Moving the value out leaves the optional engaged, and maybe_start() does nothing while
        // live_ holds a value, so the reset is needed.
        live_.reset();
        // Whoever kept the attempt waiting is barred from the next ones.
        if (ended.attempt.running()) {
            for (const auto& key : ended.attempt.silent()) excluded_.insert(key);
        } else if (ended.attempt.signature()) {
            // Signing is done but pieces are missing, so the signers who sent none are the ones
            // barred.
            for (const auto& key : others_of(ended))
                if (!ended.pieces.contains(key)) excluded_.insert(key);
        }
    }
    return maybe_start(context, identity, now, rng);
}

// Starts an attempt if none is live, attempts remain and enough approvers aren't barred; otherwise
// it returns no frames. attempts_ and live_ change only after both frames are sealed, so an error
// on the way uses up no attempt and leaves none half started.
Result<Frames> Requester::maybe_start(const HeadContext& context, const member::Identity& identity,
                                      std::uint64_t now, crypto::RandomSource& rng) {
    if (outcome_.kind != Outcome::Kind::Open || live_ || attempts_ >= kMaxAttempts) return Frames{};
    std::vector<member::KeyBytes> usable;
    for (const auto& a : approvals_)
        if (!excluded_.contains(a.signer)) usable.push_back(a.signer);
    const std::uint16_t threshold = context.head.public_().threshold();
    // The requester signs too, so a threshold of 3 needs 2 approvers. Zero is handled apart
    // because 0 - 1u would wrap around to a huge count.
    const std::size_t wanted = threshold == 0 ? 0 : threshold - 1u;
    if (usable.size() < wanted) return Frames{};
    auto chosen = first_untried(usable, wanted, tried_);
    if (!chosen) return Frames{};
    // Checked before anything is signed, so no start goes out for a request that is too old or was
    // made under another head.
    if (auto ok = fresh_at(context, now); !ok) return fail(std::move(ok.error()));

    const auto& head_id = context.head.public_().state_id();
    std::vector<member::KeyBytes> signers = std::move(*chosen);
    signers.push_back(own_key_);
    // A new id for each attempt, even with signers seen before: late messages of an earlier
    // attempt then don't match and are dropped.
    const AttemptId attempt_id = rng.array<32>();
    auto start = protocol::Start::sign(digest_, head_id, attempt_id, std::move(signers), identity);
    if (!start) return fail(std::move(start.error()));

    auto intent = pelu_sessions::sessions::signing::SigningIntent::approval(
        context.head.key_share(), protocol::intent_fields(request_.request, *start), head_id, now);
    if (!intent) return fail(Error::expired());
    auto attempt =
        attempt::Attempt::create(context.head.key_share(), *intent, start->signers, own_key_, rng);
    if (!attempt) return fail(std::move(attempt.error()));
    auto first = attempt->outgoing(identity);
    if (!first) return fail(std::move(first.error()));
    if (!*first) return fail(Error::state("a signing session finished before it started"));

    // The deadline is capped at the request's expiry, so an attempt begun late gets less than
    // kAttemptTime.
    Live live{std::move(*attempt),
              std::move(*start),
              std::min(request_.request.expires, now + kAttemptTime),
              {}};
    const auto others = others_of(live);
    auto start_frame =
        seal(MessageKind::Start, others, live.start.to_bytes(), context, identity, rng);
    if (!start_frame) return fail(std::move(start_frame.error()));
    auto round_frame = seal(MessageKind::SigningRound, others, piece_payload(attempt_id, **first),
                            context, identity, rng);
    if (!round_frame) return fail(std::move(round_frame.error()));

    ++attempts_;
    live_ = std::move(live);
    return Frames{std::move(*start_frame), std::move(*round_frame)};
}

// Runs tick(), then handles one frame. A frame that can't be read, isn't addressed to this device
// or concerns another request is dropped, but the frames tick() made are still returned. An error
// from a message handler is dropped too, while errors from tick() and finish() reach the caller.
Result<Frames> Requester::receive(crypto::ByteView frame, const HeadContext& context,
                                  const member::Identity& identity, std::uint64_t now,
                                  crypto::RandomSource& rng) {
    auto ticked = tick(context, identity, now, rng);
    if (!ticked) return fail(std::move(ticked.error()));
    Frames frames = std::move(*ticked);

    const head::PublicHead* heads[] = {&context.head.public_()};
    auto message = protocol::Checked::read_within(frame, heads, kFrameCap);
    if (!message) return frames;
    if (std::ranges::find(message->envelope().readers(), own_key_) ==
        message->envelope().readers().end())
        return frames;

    // Handled before the tests on the digest and the outcome, because a member who joins after the
    // end still has to be sent the close.
    if (message->kind() == MessageKind::Hello) {
        if (hellos_.fresh(*message, now)) {
            // A member that (re)joined the room learns of the request, or
            // of how it ended.
            if (outcome_.kind == Outcome::Kind::Open) frames.push_back(request_frame_);
            if (close_frame_) frames.push_back(*close_frame_);
        }
        return frames;
    }
    if (message->tail() != digest_ || outcome_.kind != Outcome::Kind::Open) return frames;
    auto payload = message->open(identity);
    if (!payload) return frames;
    const crypto::ByteView bytes(payload->data(), payload->size());

    Result<Frames> handled = Frames{};
    switch (message->kind()) {
        case MessageKind::Approval:
        case MessageKind::Decline:
            handled = answer(*message, bytes, context, identity, now, rng);
            break;
        case MessageKind::SigningRound:
            handled = round(*message, bytes, context, identity, now, rng);
            break;
        case MessageKind::Piece:
            handled = piece(*message, bytes, context, identity, now, rng);
            break;
        default:
            break;
    }
    // A bad, foreign or stale message never ends the request.
    if (handled) std::ranges::move(*handled, std::back_inserter(frames));

    // Run after each handled message, because the group signature and the last piece can come in
    // either order.
    auto finished = finish(context, identity, rng);
    if (!finished) return fail(std::move(finished.error()));
    std::ranges::move(*finished, std::back_inserter(frames));
    return frames;
}

// Records one member's approval or decline. The answer counts only if it names the envelope's
// sender, agrees with the message kind and verifies against the head and the request.
Result<Frames> Requester::answer(const protocol::Checked& message, crypto::ByteView payload,
                                 const HeadContext& context, const member::Identity& identity,
                                 std::uint64_t now, crypto::RandomSource& rng) {
    wire::Reader reader(payload);
    auto read = protocol::Answer::read(reader);
    if (!read) return fail(std::move(read.error()));
    if (auto end = reader.finish(); !end) return fail(std::move(end.error()));
    protocol::Answer answer = std::move(*read);
    const bool approves = message.kind() == MessageKind::Approval;
    if (answer.signer != message.sender() || answer.approve != approves)
        return fail(Error::state("an answer that doesn't match its envelope"));
    const auto& public_head = context.head.public_();
    if (auto ok = answer.verify(public_head, request_.request); !ok)
        return fail(std::move(ok.error()));

    // Each member answers once: no change of mind.
    if (declines_.contains(answer.signer) ||
        std::ranges::find(approvals_, answer.signer, &protocol::Answer::signer) != approvals_.end())
        return Frames{};

    if (approves) {
        approvals_.push_back(std::move(answer));
        // If an attempt is live this starts nothing, but the approval is kept and a later attempt
        // can use it.
        return maybe_start(context, identity, now, rng);
    }
    declines_.emplace(answer.signer, std::move(answer));
    // With 5 members and a threshold of 3, two declines leave 3 and the request goes on; a third
    // leaves 2 and ends it. The requester is one of the members counted.
    if (public_head.members().size() - declines_.size() >= public_head.threshold()) return Frames{};
    // Too few members are left to approve: the request is over.
    live_.reset();
    outcome_.kind = Outcome::Kind::Declined;
    outcome_.decliners.clear();
    protocol::Close::Declined declined{request_, {}};
    for (const auto& [key, decline] : declines_) {
        outcome_.decliners.push_back(key);
        declined.declines.push_back(decline);
    }
    auto frame = send_close(protocol::Close{std::move(declined)}, context, identity, rng);
    if (!frame) return fail(std::move(frame.error()));
    return Frames{std::move(*frame)};
}

// Gives one signer's bytes to the attempt, then processes rounds for as long as one is ready,
// sealing this device's next message after each. Bytes for another attempt are ignored without an
// error.
Result<Frames> Requester::round(const protocol::Checked& message, crypto::ByteView payload,
                                const HeadContext& context, const member::Identity& identity,
                                std::uint64_t now, crypto::RandomSource& rng) {
    auto read = AttemptPayload::read(payload);
    if (!read) return fail(std::move(read.error()));
    if (!live_ || read->attempt != live_->start.attempt) return Frames{};
    // A reference into live_, so it dangles once live_ is reset. The failure path below therefore
    // reads the blamed keys and the signers first, and returns without using it again.
    auto& attempt = live_->attempt;
    if (auto ok = attempt.take(message.sender(), read->bytes); !ok)
        return fail(std::move(ok.error()));

    Frames frames;
    while (attempt.running() && attempt.ready()) {
        if (auto processed = attempt.process(); !processed) {
            for (const auto& key : attempt.blamed()) excluded_.insert(key);
            const auto others = others_of(*live_);
            // The group is recorded as well as the blamed keys: even if nobody is blamed, the next
            // attempt has to pick a different set.
            tried_.emplace_back(others.begin(), others.end());
            live_.reset();
            return maybe_start(context, identity, now, rng);
        }
        // While an attempt is live, tick() compares only times, so this test is what keeps the
        // next round from going out under a changed head.
        if (auto ok = fresh_at(context, now); !ok) return fail(std::move(ok.error()));
        auto next = attempt.outgoing(identity);
        if (!next) return fail(std::move(next.error()));
        if (!*next) break;  // the group signature is made
        auto frame = seal(MessageKind::SigningRound, others_of(*live_),
                          piece_payload(live_->start.attempt, **next), context, identity, rng);
        if (!frame) return fail(std::move(frame.error()));
        frames.push_back(std::move(*frame));
    }
    return frames;
}

// Decrypts, parses and checks one signer's piece. One that doesn't decrypt or parse is an error
// that leaves the attempt live; if signing completes and no good piece follows, tick() bars the
// sender at the deadline.
Result<Frames> Requester::piece(const protocol::Checked& message, crypto::ByteView payload,
                                const HeadContext& context, const member::Identity& identity,
                                std::uint64_t now, crypto::RandomSource& rng) {
    auto read = AttemptPayload::read(payload);
    if (!read) return fail(std::move(read.error()));
    const auto& sender = message.sender();
    // A piece under the device's own key is ignored, because open() makes that one itself and
    // would otherwise have it twice.
    if (!live_ || !piece_secret_ || read->attempt != live_->start.attempt || sender == own_key_ ||
        std::ranges::find(live_->start.signers, sender) == live_->start.signers.end())
        return Frames{};

    const auto aad = piece_context(digest_, read->attempt);
    auto plain = pelu_envelope::p256_encryption::decrypt(read->bytes, *piece_secret_, aad);
    if (!plain) return fail(Error::piece());
    auto partial = ve_capsule::opening::Partial::from_canonical_bytes(plain->view());
    if (!partial) return fail(Error::capsule(std::move(partial.error())));

    const auto recipient = context.record.for_recipient(own_key_);
    if (!recipient) return fail(not_a_recipient());
    auto signers = identifiers_of(live_->start.signers);
    if (!signers) return fail(std::move(signers.error()));
    auto contributor = head::identifier(sender);
    if (!contributor) return fail(std::move(contributor.error()));
    auto device =
        ve_capsule::capsule::PublicKey::from_canonical_bytes(recipient->entry->capsule_key);
    if (!device) return fail(Error::capsule(std::move(device.error())));

    if (auto ok = check_piece(*recipient->sealed, context.head.public_().package(), *signers,
                              *contributor, *device, *partial, &checks_);
        !ok) {
        // The piece came from this signer but doesn't check out, and finish() needs one from each
        // other signer. The attempt can't complete, so it is dropped and the next one leaves the
        // sender out.
        excluded_.insert(sender);
        live_.reset();
        return maybe_start(context, identity, now, rng);
    }
    // Kept even while signing is still running. A second good piece from the same sender replaces
    // the first.
    live_->pieces.insert_or_assign(sender, std::move(*partial));
    return Frames{};
}

// Closes the request as approved once the group signature exists and, if the request has an
// opening, each other signer's piece is in. Until then it returns no frames and changes nothing.
Result<Frames> Requester::finish(const HeadContext& context, const member::Identity& identity,
                                 crypto::RandomSource& rng) {
    if (!live_ || !live_->attempt.signature()) return Frames{};
    if (request_.request.opening) {
        for (const auto& key : others_of(*live_))
            if (!live_->pieces.contains(key)) return Frames{};
    }
    protocol::Close::Approved approved{request_, live_->start, {}, *live_->attempt.signature()};
    // An approval from a member who isn't a signer of this attempt stays out of the close.
    for (const auto& a : approvals_)
        if (std::ranges::find(live_->start.signers, a.signer) != live_->start.signers.end())
            approved.approvals.push_back(a);
    const protocol::Close close{std::move(approved)};
    if (auto ok = close.verify(context.head.public_()); !ok) return fail(std::move(ok.error()));

    auto frame = send_close(close, context, identity, rng);
    if (!frame) return fail(std::move(frame.error()));
    // A moved-from optional is still engaged, so without the reset that follows counted() would go
    // on reporting a signing. This comes after the close is verified and sealed: a failure in
    // either leaves the attempt in live_.
    done_ = std::move(live_);
    live_.reset();
    outcome_.kind = Outcome::Kind::Approved;
    return Frames{std::move(*frame)};
}

// Seals the close for the readers of the request, not just the signers, and keeps a copy so that
// receive() can repeat it to a member who says Hello later.
Result<crypto::Bytes> Requester::send_close(const protocol::Close& close,
                                            const HeadContext& context,
                                            const member::Identity& identity,
                                            crypto::RandomSource& rng) {
    auto bytes = close.to_bytes();
    if (!bytes) return fail(std::move(bytes.error()));
    auto frame = seal(MessageKind::Close, readers_, *bytes, context, identity, rng);
    if (!frame) return fail(std::move(frame.error()));
    // Copied before the frame is moved out on the next line.
    close_frame_ = *frame;
    return std::move(*frame);
}

// A request that has already ended gives an empty optional, not an error. The close is sealed
// before any outcome is set, so if that fails the request stays open and can be withdrawn again.
Result<std::optional<crypto::Bytes>> Requester::withdraw(const HeadContext& context,
                                                         const member::Identity& identity,
                                                         crypto::RandomSource& rng) {
    if (outcome_.kind != Outcome::Kind::Open) return std::optional<crypto::Bytes>{};
    auto frame =
        send_close(protocol::Close{protocol::Close::Withdrawn{request_}}, context, identity, rng);
    if (!frame) return fail(std::move(frame.error()));
    live_.reset();
    outcome_.kind = Outcome::Kind::Withdrawn;
    return std::optional<crypto::Bytes>(std::move(*frame));
}

// Approvals of barred members don't count as approved, so the number can fall after a failed
// attempt. needed leaves out the requester's own signature, as maybe_start() does, and attempt
// reads 1 even before the first start.
Counted Requester::counted(const HeadContext& context) const {
    Counted c;
    for (const auto& a : approvals_)
        if (!excluded_.contains(a.signer)) ++c.approved;
    const auto threshold = context.head.public_().threshold();
    c.needed = threshold == 0 ? 0 : threshold - 1u;
    c.declined = declines_.size();
    c.attempt = std::max<std::uint64_t>(attempts_, 1);
    c.signing = live_.has_value();
    return c;
}

// Opens the sealed password into out once the request is approved. Freshness, the head and the
// record's proof are checked again, because the clock and the context may have moved on since the
// close.
Result<std::size_t> Requester::open(const HeadContext& context,
                                    const ve_capsule::capsule::PrivateKey& device_key,
                                    std::uint64_t now, std::span<std::uint8_t> out,
                                    crypto::RandomSource& rng) {
    const auto& opening = request_.request.opening;
    if (!done_ || outcome_.kind != Outcome::Kind::Approved || !opening)
        return fail(Error::state("nothing approved to open"));
    if (auto ok = fresh_at(context, now); !ok) return fail(std::move(ok.error()));
    const auto& public_head = context.head.public_();
    const auto recipient = context.record.for_recipient(own_key_);
    if (!recipient) return fail(not_a_recipient());
    if (auto ok = context.record.proof().verify_at(public_head.state()); !ok)
        return fail(std::move(ok.error()));
    const SealedPassword& sealed = *recipient->sealed;
    if (sealed.digest() != opening->sealed) return fail(Error::wrong_sealed());
    const auto device = device_key.public_key();
    // The private key must belong to the capsule key in the record; a different one is refused
    // before any piece is made.
    if (device.to_canonical_bytes() != recipient->entry->capsule_key)
        return fail(Error::state("this device key isn't the sealed password's recipient"));

    auto signers = identifiers_of(done_->start.signers);
    if (!signers) return fail(std::move(signers.error()));
    // The device's own piece is made only now and is never sent. With a threshold of 3 it joins
    // the two received from the other signers, which makes three.
    auto own = approve(sealed, context.head.key_package(), public_head.package(), *signers, device,
                       sealed.key(), rng, &checks_);
    if (!own) return fail(std::move(own.error()));
    std::vector<Piece> pieces;
    pieces.reserve(done_->pieces.size() + 1);
    pieces.push_back(std::move(*own));
    for (const auto& [key, piece] : done_->pieces) pieces.push_back(piece);
    return relvo_core::open(sealed, device_key, public_head.package(), pieces, out, &checks_);
}

}  // namespace relvo_core::requester
