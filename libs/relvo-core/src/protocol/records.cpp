/*
 * Signs, verifies and encodes the records by which a request is opened, started, answered and
 * closed, and decides whether a hello frame deserves a reply. The records build on each other: a
 * start and an answer both name the request's digest and the head, and a close carries the request
 * with whatever start, answers or group signature its form needs. Reading checks shape and sizes,
 * while the verify methods check meaning against a public head, so bytes that came from outside
 * need both, in that order. The write methods must keep the field order of their readers, because
 * the signed bytes are encoded again from the fields when a signature is checked.
 */
#include "relvo_core/protocol/records.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <utility>

#include "relvo_core/request/tagged.hpp"

namespace relvo_core::protocol {

namespace {

using pelu_sessions::sessions::signing::ApprovalFields;

// These values go on the wire as an answer's first byte and also steer Answer::read, which refuses
// every other value.
constexpr std::uint8_t kApprove = 1;
constexpr std::uint8_t kDecline = 0;
// The three close forms must stay contiguous: Close::from_bytes accepts a form byte by testing the
// range from kCloseApproved to kCloseWithdrawn.
constexpr std::uint8_t kCloseApproved = 1;
constexpr std::uint8_t kCloseDeclined = 2;
constexpr std::uint8_t kCloseWithdrawn = 3;

Result<crypto::Bytes> sign_as(const member::Identity& identity, std::string_view label,
                              crypto::ByteView payload) {
    // The label is bound into the signed bytes, so verify_as must be given the same label and
    // payload or the signature won't check.
    return identity.sign(member::typed_message(label, payload));
}

Result<void> verify_as(const member::KeyBytes& key, std::string_view label,
                       crypto::ByteView payload, crypto::ByteView signature) {
    return member::verify_signature(key, member::typed_message(label, payload), signature);
}

// What an answer signs: the request's digest, then the head.
crypto::ByteArray<64> answer_message(const Digest& request, const history::HeadId& head) {
    // Both parts are 32 bytes long, so the head starts at offset 32 and no length or separator is
    // needed to tell them apart.
    crypto::ByteArray<64> out{};
    std::ranges::copy(request, out.begin());
    std::ranges::copy(head, out.begin() + 32);
    return out;
}

std::string_view answer_label(bool approve) {
    // The signed message is the same for a yes and a no; the label alone carries the verdict.
    // Flipping an answer's approve flag therefore makes its verify check the signature under the
    // other label.
    return approve ? kApprovalLabel : kDeclineLabel;
}

bool member_of(const head::PublicHead& head, const member::KeyBytes& key) {
    return head.is_member(key);
}

Result<std::vector<Answer>> read_answers(wire::Reader& r, StaticText too_many) {
    // The count is one byte and is held against the cap before anything is reserved or read. The
    // text for an overlong list comes from the caller, so the error says whether approvals or
    // declines were too many. A count of zero gives an empty list, and the verify step decides
    // whether that is enough.
    auto count = r.u8();
    if (!count) return fail(std::move(count.error()));
    if (*count > kMaxCloseAnswers) return fail(Error::malformed(too_many));
    std::vector<Answer> out;
    out.reserve(*count);
    for (std::uint8_t i = 0; i < *count; ++i) {
        auto answer = Answer::read(r);
        if (!answer) return fail(std::move(answer.error()));
        out.push_back(std::move(*answer));
    }
    return out;
}

void write_answers(wire::Writer& w, const std::vector<Answer>& answers) {
    // Closes are made by this device from at most the head's members; a
    // longer list is a bug, not an input.
    w.u8(static_cast<std::uint8_t>(answers.size()));
    for (const auto& a : answers) a.write(w);
}

}  // namespace

// ---------------------------------------------------------------------------
// Signed request

Result<SignedRequest> SignedRequest::sign(request::Request request,
                                          const member::Identity& identity) {
    // SignedRequest::verify checks the signature under request.requester, so a signature by
    // another identity would yield a record that no verifier accepts.
    if (identity.public_key() != request.requester)
        return fail(Error::state("only the requester signs its request"));
    // The encoding is taken before the request is moved into the result below.
    auto signature = sign_as(identity, kRequestLabel, request.encode());
    if (!signature) return fail(std::move(signature.error()));
    return SignedRequest{std::move(request), std::move(*signature)};
}

Result<void> SignedRequest::verify(const head::PublicHead& head) const {
    // A request for another head gets its own error, stale_state, so a caller can tell an outdated
    // view from a bad request. This is tested first, since membership is only meaningful against
    // the head the request was made for.
    if (request.head != head.state_id()) return fail(Error::stale_state());
    if (!member_of(head, request.requester))
        return fail(Error::state("the requester isn't a member"));
    if (!request.opening) return fail(Error::malformed("the opening doesn't match the action"));
    // The signature covers a fresh encoding of the decoded fields, not the bytes as received, so
    // decode and encode have to agree exactly.
    return verify_as(request.requester, kRequestLabel, request.encode(), signature);
}

Result<SignedRequest> SignedRequest::read(wire::Reader& r) {
    // The request travels as a length-prefixed blob with its own reader, and its signature follows
    // outside it. The outer reader is left just after the signature, which lets Close::from_bytes
    // go on reading the parts behind it.
    auto bytes = r.bytes(kMaxRequestSize);
    if (!bytes) return fail(std::move(bytes.error()));
    wire::Reader inner(*bytes);
    auto request = request::Request::decode(inner);
    if (!request) return fail(std::move(request.error()));
    // Leftover bytes inside the blob are refused; they would vanish on encoding and so escape the
    // signature.
    if (auto end = inner.finish(); !end) return fail(std::move(end.error()));
    auto signature = r.bytes(kMaxSignatureSize);
    if (!signature) return fail(std::move(signature.error()));
    return SignedRequest{std::move(*request), std::move(*signature)};
}

Result<SignedRequest> SignedRequest::from_bytes(crypto::ByteView bytes) {
    wire::Reader r(bytes);
    auto out = read(r);
    if (!out) return out;
    // Here the record has to be the whole input, unlike in read, where more fields may follow.
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    return out;
}

void SignedRequest::write(wire::Writer& w) const {
    w.bytes(request.encode()).bytes(signature);
}

crypto::Bytes SignedRequest::to_bytes() const {
    wire::Writer w;
    write(w);
    return std::move(w).take();
}

// ---------------------------------------------------------------------------
// Start

Result<Start> Start::sign(const Digest& request, const history::HeadId& head, const Digest& attempt,
                          std::vector<member::KeyBytes> signers, const member::Identity& identity) {
    // Sorting comes first because unique drops only neighbouring repeats: the keys C, A, C become
    // A, C, C and then A, C. Start::verify demands this strictly ascending order.
    std::ranges::sort(signers);
    const auto repeats = std::ranges::unique(signers);
    signers.erase(repeats.begin(), repeats.end());
    // The cap is applied after repeats are gone, and before payload() squeezes the count into one
    // byte.
    if (signers.size() > kMaxSigners) return fail(Error::malformed("too many signers"));
    // The record is built with an empty signature so that payload() can encode the final, sorted
    // fields; the signature isn't part of the payload.
    Start start{request, head, attempt, std::move(signers), {}};
    auto signature = sign_as(identity, kStartLabel, start.payload());
    if (!signature) return fail(std::move(signature.error()));
    start.signature = std::move(*signature);
    return start;
}

Result<void> Start::verify(const head::PublicHead& h, const request::Request& req) const {
    const auto wrong = [] {
        return fail(Error::state("a start for something else, or with the wrong set"));
    };
    // The digest and head tie this start to one request at one state. The caller still has to
    // verify the request itself, as Close::verify does before it comes here.
    if (request != req.digest()) return wrong();
    if (head != h.state_id()) return wrong();
    // The set must match the threshold exactly: with a threshold of 3, four willing signers are
    // refused just as two are.
    if (signers.size() != h.threshold()) return wrong();
    // Finds a neighbouring pair whose left key is greater than or equal to the right one, so both
    // a wrong order (C, A) and a repeat (A, A) fail. The binary search below relies on this order,
    // and the exact count above would mean little if a key could appear twice.
    if (std::ranges::adjacent_find(signers, std::ranges::greater_equal{}) != signers.end())
        return wrong();
    if (!std::ranges::binary_search(signers, req.requester)) return wrong();
    if (!std::ranges::all_of(signers, [&](const auto& k) { return member_of(h, k); }))
        return wrong();
    // A start has no signer field of its own: it is checked under the requester's key, so nobody
    // else can choose the signing set.
    return verify_as(req.requester, kStartLabel, payload(), signature);
}

Result<Start> Start::read(wire::Reader& r) {
    // The signed part is one capped blob read through its own reader, and the signature follows it
    // in the outer reader. Whether the keys are ascending, distinct or members isn't looked at
    // here; that is left to verify.
    auto payload = r.bytes(kMaxStartPayload);
    if (!payload) return fail(std::move(payload.error()));
    wire::Reader p(*payload);
    Start out;
    auto request = p.fixed<32>();
    if (!request) return fail(std::move(request.error()));
    auto head = p.fixed<32>();
    if (!head) return fail(std::move(head.error()));
    auto attempt = p.fixed<32>();
    if (!attempt) return fail(std::move(attempt.error()));
    auto count = p.u8();
    if (!count) return fail(std::move(count.error()));
    // The count comes before the payload's length is held against it: with
    // 17 signers the payload could never fit its cap.
    if (*count > kMaxSigners) return fail(Error::malformed("too many signers"));
    out.request = *request;
    out.head = *head;
    out.attempt = *attempt;
    out.signers.reserve(*count);
    for (std::uint8_t i = 0; i < *count; ++i) {
        auto key = p.fixed<member::kKeySize>();
        if (!key) return fail(std::move(key.error()));
        out.signers.push_back(*key);
    }
    // The blob must end with the last key counted, so a count smaller than the keys present is an
    // error, not a silent cut.
    if (auto end = p.finish(); !end) return fail(std::move(end.error()));
    auto signature = r.bytes(kMaxSignatureSize);
    if (!signature) return fail(std::move(signature.error()));
    out.signature = std::move(*signature);
    return out;
}

crypto::Bytes Start::payload() const {
    wire::Writer w(kStartFixedSize + signers.size() * member::kKeySize);
    // Signers are encoded in the order they are stored, so reordering them changes both the
    // signature's message and the digest.
    w.fixed(request).fixed(head).fixed(attempt).u8(static_cast<std::uint8_t>(signers.size()));
    for (const auto& k : signers) w.fixed(k);
    return std::move(w).take();
}

void Start::write(wire::Writer& w) const {
    w.bytes(payload()).bytes(signature);
}

crypto::Bytes Start::to_bytes() const {
    wire::Writer w;
    write(w);
    return std::move(w).take();
}

Digest Start::digest() const {
    // The digest covers the payload without the signature: two valid signatures over the same
    // start give the same digest. intent_fields puts it into what the group signs.
    return request::tagged(kStartLabel, payload());
}

// ---------------------------------------------------------------------------
// Answer

Result<Answer> Answer::sign(bool approve, const Digest& request, const history::HeadId& head,
                            const member::Identity& identity) {
    // The verdict enters through the label only. The key recorded in the answer comes from the
    // identity that signed, so the two can't disagree.
    auto signature = sign_as(identity, answer_label(approve), answer_message(request, head));
    if (!signature) return fail(std::move(signature.error()));
    return Answer{approve, identity.public_key(), request, head, std::move(*signature)};
}

Result<void> Answer::verify(const head::PublicHead& h, const request::Request& req) const {
    // The requester is refused as a signer because its consent is already in the signed request.
    // Close::verify counts on this when it adds the requester to the approvers itself.
    if (head != h.state_id() || request != req.digest() || !member_of(h, signer) ||
        signer == req.requester)
        return fail(Error::state("an answer from someone else, or for something else"));
    return verify_as(signer, answer_label(approve), answer_message(request, head), signature);
}

Result<Answer> Answer::read(wire::Reader& r) {
    auto verdict = r.u8();
    if (!verdict) return fail(std::move(verdict.error()));
    // Only 0 and 1 are taken, so that a verdict has a single encoding and no other value passes
    // for a decline.
    if (*verdict != kApprove && *verdict != kDecline) return fail(Error::malformed("bad answer"));
    auto signer = r.fixed<member::kKeySize>();
    if (!signer) return fail(std::move(signer.error()));
    auto request = r.fixed<32>();
    if (!request) return fail(std::move(request.error()));
    auto head = r.fixed<32>();
    if (!head) return fail(std::move(head.error()));
    auto signature = r.bytes(kMaxSignatureSize);
    if (!signature) return fail(std::move(signature.error()));
    return Answer{*verdict == kApprove, *signer, *request, *head, std::move(*signature)};
}

void Answer::write(wire::Writer& w) const {
    // The order is verdict, signer, request, head, signature, the same as in read. The signer and
    // the verdict byte aren't in the signed message, but verify uses one as the key and the other
    // to pick the label.
    w.u8(approve ? kApprove : kDecline).fixed(signer).fixed(request).fixed(head).bytes(signature);
}

crypto::Bytes Answer::to_bytes() const {
    wire::Writer w;
    write(w);
    return std::move(w).take();
}

// ---------------------------------------------------------------------------
// Close

Result<Close> Close::from_bytes(crypto::ByteView bytes) {
    wire::Reader r(bytes);
    auto form = r.u8();
    if (!form) return fail(std::move(form.error()));
    // The form is judged before the rest is parsed, as it decides which fields follow the request.
    if (*form < kCloseApproved || *form > kCloseWithdrawn)
        return fail(Error::malformed("unknown close"));
    auto request = SignedRequest::read(r);
    if (!request) return fail(std::move(request.error()));

    // Each form starts with the signed request, so the close begins as a withdrawal holding it.
    // For the other two forms the request is moved out again once their own fields have been read.
    Close out{Withdrawn{std::move(*request)}};
    if (*form == kCloseApproved) {
        auto start = Start::read(r);
        if (!start) return fail(std::move(start.error()));
        auto approvals = read_answers(r, "too many approvals");
        if (!approvals) return fail(std::move(approvals.error()));
        auto raw = r.bytes(kGroupSignatureSize);
        if (!raw) return fail(std::move(raw.error()));
        auto signature = quorix_core::signature::Signature::deserialize(*raw);
        if (!signature) return fail(Error::malformed("bad group signature"));
        // The new value is complete before it is assigned, so the request is taken from the old
        // Withdrawn alternative while that still exists.
        out.form = Approved{std::move(std::get<Withdrawn>(out.form).request), std::move(*start),
                            std::move(*approvals), *signature};
    } else if (*form == kCloseDeclined) {
        auto declines = read_answers(r, "too many declines");
        if (!declines) return fail(std::move(declines.error()));
        out.form = Declined{std::move(std::get<Withdrawn>(out.form).request), std::move(*declines)};
    }
    // A withdrawal has nothing after its request, and this end check enforces that as well as the
    // end of the longer forms.
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    return out;
}

Result<crypto::Bytes> Close::to_bytes() const {
    wire::Writer w;
    if (const auto* a = std::get_if<Approved>(&form)) {
        // Serializing the group signature can fail, so it is done before the first byte is
        // written. The other two forms have no step here that can fail.
        auto signature = a->group_signature.serialize();
        if (!signature) return fail(Error::malformed("bad group signature"));
        w.u8(kCloseApproved);
        a->request.write(w);
        a->start.write(w);
        write_answers(w, a->approvals);
        w.bytes(*signature);
    } else if (const auto* d = std::get_if<Declined>(&form)) {
        w.u8(kCloseDeclined);
        d->request.write(w);
        write_answers(w, d->declines);
    } else {
        w.u8(kCloseWithdrawn);
        std::get<Withdrawn>(form).request.write(w);
    }
    return std::move(w).take();
}

Result<Outcome> Close::verify(const head::PublicHead& head) const {
    if (const auto* a = std::get_if<Approved>(&form)) {
        // The request is verified first because the start and the approvals are compared with its
        // digest; the group signature comes last, over fields that have all been checked by then.
        const auto& req = a->request.request;
        if (auto ok = a->request.verify(head); !ok) return fail(std::move(ok.error()));
        if (auto ok = a->start.verify(head, req); !ok) return fail(std::move(ok.error()));
        // The set rejects a second answer by the same signer and also keeps the keys ascending,
        // which is the order the start's list has.
        std::set<member::KeyBytes> seen;
        for (const auto& answer : a->approvals) {
            if (auto ok = answer.verify(head, req); !ok) return fail(std::move(ok.error()));
            if (!answer.approve || !seen.insert(answer.signer).second)
                return fail(Error::state("a close's approvals repeat or decline"));
        }
        // The requester can't be among the approvers (Answer::verify refuses
        // it), so the set with the requester added is exactly the start's
        // ascending, distinct signers or it isn't.
        seen.insert(req.requester);
        // For example, with signers A, B, C and requester B, approvals by A and C give the set A,
        // C, and adding B makes it equal. A missing approval or one from a member outside the
        // signing set fails.
        if (!std::ranges::equal(seen, a->start.signers))
            return fail(Error::state("a close's approvals aren't exactly its signing set"));
        auto signature = a->group_signature.serialize();
        if (!signature) return fail(Error::malformed("bad group signature"));
        auto key = head::x_only(head.package());
        if (!key) return fail(std::move(key.error()));
        // The signed fields are rebuilt from the request and the start and not read from the
        // close, so a group signature made for another attempt or signing set doesn't hold here.
        if (!pelu_sessions::sessions::signing::verify_approval_signature(
                *key, intent_fields(req, a->start), *signature))
            return fail(Error::state("the group signature doesn't hold"));
        return Outcome{Outcome::Kind::Approved, req.digest(), a->start.signers};
    }
    if (const auto* d = std::get_if<Declined>(&form)) {
        const auto& req = d->request.request;
        if (auto ok = d->request.verify(head); !ok) return fail(std::move(ok.error()));
        std::set<member::KeyBytes> seen;
        for (const auto& answer : d->declines) {
            if (auto ok = answer.verify(head, req); !ok) return fail(std::move(ok.error()));
            if (answer.approve || !seen.insert(answer.signer).second)
                return fail(Error::state("a close's declines repeat or approve"));
        }
        // Declines end a request once the members who haven't declined are too few to reach the
        // threshold. With 5 members and a threshold of 3, two declines leave 3 and the request
        // could still pass; a third leaves 2 and ends it. The requester's own key can't be among
        // the declines, and each decliner counts once.
        if (head.members().size() - seen.size() >= head.threshold())
            return fail(Error::state("too few declines to end a request"));
        return Outcome{Outcome::Kind::Declined, req.digest(), {seen.begin(), seen.end()}};
    }
    const auto& w = std::get<Withdrawn>(form);
    if (auto ok = w.request.verify(head); !ok) return fail(std::move(ok.error()));
    // A withdrawal needs no more than the requester's signature on the request, and its outcome
    // lists no signers.
    return Outcome{Outcome::Kind::Withdrawn, w.request.request.digest(), {}};
}

// ---------------------------------------------------------------------------
// Approval intent

ApprovalFields intent_fields(const request::Request& request, const Start& start) {
    // These fields are what the group signature is checked against, so changing any of them
    // changes which closes verify. The head is taken from the request; Start::verify has already
    // tied the start to the same one. The start's digest brings the signing set under the
    // signature too.
    ApprovalFields f;
    const auto domain = crypto::view(kIntentDomain);
    f.app_domain.assign(domain.begin(), domain.end());
    f.request_digest = request.digest();
    f.head = request.head;
    f.expires_at = request.expires;
    f.attempt_id = start.attempt;
    f.start_digest = start.digest();
    return f;
}

// ---------------------------------------------------------------------------
// Hellos

bool Hellos::fresh(const Checked& message, std::uint64_t now) {
    if (message.kind() != MessageKind::Hello) return false;
    const auto& tail = message.tail();
    // A hello's 32-byte tail is 24 zero bytes followed by the sending time as a big-endian 64-bit
    // number. Final bytes 01 02 after zeros mean 1 * 256 + 2 = 258.
    if (!std::all_of(tail.begin(), tail.begin() + 24, [](auto b) { return b == 0; })) return false;
    std::uint64_t sent = 0;
    for (std::size_t i = 24; i < 32; ++i) sent = (sent << 8) | tail[i];
    // The smaller time is subtracted from the larger because the values are unsigned and a plain
    // difference could wrap. A hello from slightly ahead is treated like one from slightly behind.
    if ((sent > now ? sent - now : now - sent) > kHelloWindow) return false;
    const auto held = last_.find(message.sender());
    // Times from one sender must strictly rise: after 258 is accepted, another 258 is refused and
    // 259 passes. A refused hello leaves the record as it was.
    if (held != last_.end() && held->second >= sent) return false;
    last_[message.sender()] = sent;
    return true;
}

bool Hellos::answer(crypto::ByteView frame, const head::PublicHead& head,
                    const member::KeyBytes& self, std::uint64_t now) {
    // A closed request's link still hears every frame of the room, and
    // nearly none of them is a hello to this device: those are turned away
    // on their plain fields, before any signature work is spent on them.
    // Whatever passes is read and checked in full below.
    {
        auto outer = Outer::parse(frame, kSmallFrameCap);
        if (!outer) return false;
        auto decoded = decode(outer->envelope);
        if (!decoded || decoded->kind != MessageKind::Hello) return false;
        const auto& readers = decoded->envelope.readers();
        if (std::ranges::find(readers, self) == readers.end()) return false;
    }
    const head::PublicHead* heads[] = {&head};
    auto message = Checked::read_within(frame, heads, kSmallFrameCap);
    if (!message) return false;
    const auto& readers = message->envelope().readers();
    if (std::ranges::find(readers, self) == readers.end()) return false;
    // The freshness test comes last because it records the sender's time. Run on an unchecked
    // frame, it could make later genuine hellos from that sender look old.
    return fresh(*message, now);
}

}  // namespace relvo_core::protocol
