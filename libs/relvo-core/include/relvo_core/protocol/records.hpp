// The signed records of an item read, carried inside group messages: the
// requester's signed request (kind 1), the approvers' answers (kinds 2 and
// 3), the start of each signing attempt (kind 4) and the close that ends
// the request (kind 7). Each is signed by one member key over a typed
// message of its own label; the approved close also carries the group's
// threshold signature over the approval intent. Every record is checked
// against the certified head the request was made under. Hellos (kind 8)
// carry only their send time, checked for freshness here.
//
// Byte forms (integers big-endian; "sig" is a u32 length of at most 80,
// then the member's low-S DER signature):
//   signed request  u32 length (at most 65,536) and the request's bytes;
//                   sig under "relvo.v1.request" over those bytes
//   start           u32 length (at most 625) and the payload: request
//                   digest (32), head (32), attempt (32), count n (u8, at
//                   most 16), n member keys (33 each, strictly ascending);
//                   sig under "relvo.v1.start" over the payload
//   answer          verdict (u8: 1 approve, 0 decline), signer (33),
//                   request digest (32), head (32); sig under
//                   "relvo.v1.approval" or "relvo.v1.decline" over the
//                   digest and the head
//   close           1 approved: signed request, start, u8 count (at most
//                   16) of answers, u32 length (at most 64) and the 64-byte
//                   BIP-340 group signature; 2 declined: signed request,
//                   u8 count (at most 16) of answers; 3 withdrawn: the
//                   signed request. Nothing may follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_sessions/sessions/signing.hpp"
#include "quorix_core/signature.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/request/request.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::protocol {

inline constexpr std::string_view kRequestLabel = "relvo.v1.request";
inline constexpr std::string_view kStartLabel = "relvo.v1.start";
inline constexpr std::string_view kApprovalLabel = "relvo.v1.approval";
inline constexpr std::string_view kDeclineLabel = "relvo.v1.decline";
inline constexpr std::string_view kIntentDomain = "relvo.v1.approval-intent";

inline constexpr std::size_t kMaxRequestSize = 65'536;
inline constexpr std::size_t kMaxSigners = 16;
inline constexpr std::size_t kStartFixedSize = 97;
inline constexpr std::size_t kMaxStartPayload = kStartFixedSize + kMaxSigners * member::kKeySize;
inline constexpr std::size_t kMaxCloseAnswers = 16;
inline constexpr std::size_t kGroupSignatureSize = 64;
// A hello whose send time is further than this from now, either way, is
// not fresh.
inline constexpr std::uint64_t kHelloWindow = 60;

using Digest = crypto::ByteArray<32>;

// The requester's request with its signature.
struct SignedRequest {
    request::Request request;
    crypto::Bytes signature;

    // State "only the requester signs its request" unless the identity's
    // key is the request's requester; a signing failure passes through.
    static Result<SignedRequest> sign(request::Request request, const member::Identity& identity);

    // Against the head it claims, in order: the request's head is the
    // head's state id (StaleState); its requester is a member (State "the
    // requester isn't a member"); it carries its sealed digest and piece
    // key (Malformed "the opening doesn't match the action"); the signature
    // verifies (member::verify_signature's errors).
    Result<void> verify(const head::PublicHead& head) const;

    // Malformed: "field too long" (request over 65,536 bytes or signature
    // over 80), "truncated", the request's own errors, "trailing bytes"
    // for bytes the request leaves inside its field. Bytes after the
    // signature are left to the enclosing record.
    static Result<SignedRequest> read(wire::Reader& reader);
    // As read, and nothing may follow ("trailing bytes").
    static Result<SignedRequest> from_bytes(crypto::ByteView bytes);
    void write(wire::Writer& writer) const;
    crypto::Bytes to_bytes() const;

    bool operator==(const SignedRequest&) const = default;
};

// The start of one signing attempt.
struct Start {
    Digest request{};
    history::HeadId head{};
    Digest attempt{};
    std::vector<member::KeyBytes> signers;  // as read; sign() sorts them
    crypto::Bytes signature;

    // The signers sorted ascending with repeats dropped, the payload signed
    // under "relvo.v1.start". More than 16 distinct signers is Malformed
    // "too many signers" (no reader would take the start); a signing
    // failure passes through.
    static Result<Start> sign(const Digest& request, const history::HeadId& head,
                              const Digest& attempt, std::vector<member::KeyBytes> signers,
                              const member::Identity& identity);

    // Against the head and the request: the digest, the head, a signer
    // count equal to the threshold, strictly ascending signers, the
    // requester among them, every signer a member (each State "a start for
    // something else, or with the wrong set"); then the requester's
    // signature (member::verify_signature's errors).
    Result<void> verify(const head::PublicHead& head, const request::Request& request) const;

    // Malformed, in order: "field too long" (payload over 625), "truncated"
    // (short input, or a payload under 97 bytes), "too many signers" (a
    // count over 16), "truncated" (a payload shorter than its count
    // needs), "trailing bytes" (longer), then the signature ("field too
    // long", "truncated"). The signers' order isn't checked here.
    static Result<Start> read(wire::Reader& reader);
    void write(wire::Writer& writer) const;
    crypto::Bytes to_bytes() const;
    // The signed payload.
    crypto::Bytes payload() const;
    // tagged("relvo.v1.start", payload()).
    Digest digest() const;

    bool operator==(const Start&) const = default;
};

// An approver's approve or decline.
struct Answer {
    bool approve = false;
    member::KeyBytes signer{};
    Digest request{};
    history::HeadId head{};
    crypto::Bytes signature;

    // Signs the request's digest and head under the verdict's label as the
    // identity; a signing failure passes through.
    static Result<Answer> sign(bool approve, const Digest& request, const history::HeadId& head,
                               const member::Identity& identity);

    // Against the head and the request: the head, the digest, a signer who
    // is a member and not the requester (each State "an answer from someone
    // else, or for something else"); then the signature under the
    // verdict's label (member::verify_signature's errors).
    Result<void> verify(const head::PublicHead& head, const request::Request& request) const;

    // Malformed: "truncated", "bad answer" (a verdict other than 0 or 1),
    // "field too long" (signature over 80). Bytes after the signature are
    // left to the enclosing record.
    static Result<Answer> read(wire::Reader& reader);
    void write(wire::Writer& writer) const;
    crypto::Bytes to_bytes() const;

    bool operator==(const Answer&) const = default;
};

// What a verified close says about its request.
struct Outcome {
    enum class Kind : std::uint8_t { Approved = 1, Declined = 2, Withdrawn = 3 };

    Kind kind{};
    Digest request{};
    // Approved: the start's signers. Declined: the decliners, ascending.
    // Withdrawn: none.
    std::vector<member::KeyBytes> members;

    bool operator==(const Outcome&) const = default;
};

// The requester's close of a request.
struct Close {
    struct Approved {
        SignedRequest request;
        Start start;
        std::vector<Answer> approvals;
        quorix_core::signature::Signature group_signature;

        bool operator==(const Approved&) const = default;
    };
    struct Declined {
        SignedRequest request;
        std::vector<Answer> declines;

        bool operator==(const Declined&) const = default;
    };
    struct Withdrawn {
        SignedRequest request;

        bool operator==(const Withdrawn&) const = default;
    };

    std::variant<Approved, Declined, Withdrawn> form;

    // Malformed: "truncated", "unknown close" (a first byte other than 1, 2
    // or 3), the records' own errors, "too many approvals" / "too many
    // declines" (a count over 16), "field too long" (a group signature
    // over 64 bytes), "bad group signature" (not a BIP-340 encoding),
    // "trailing bytes".
    static Result<Close> from_bytes(crypto::ByteView bytes);
    // Malformed "bad group signature" when the group signature doesn't
    // serialise (its R is the identity).
    Result<crypto::Bytes> to_bytes() const;

    // Against the head. Approved: the signed request, the start, each
    // answer (an approval from a signer not seen before, else State "a
    // close's approvals repeat or decline"), approvers and requester
    // exactly the start's signers (State "a close's approvals aren't
    // exactly its signing set"), then the group signature over the approval
    // intent under the head's group key (State "the group signature doesn't
    // hold"). Declined: the signed request, each answer (a decline from a
    // signer not seen before, else State "a close's declines repeat or
    // approve"), and so many declines that the threshold can't be reached
    // (State "too few declines to end a request"). Withdrawn: the signed
    // request.
    Result<Outcome> verify(const head::PublicHead& head) const;

    bool operator==(const Close&) const = default;
};

// The fields the group's FROST signature covers when a read is approved:
// the domain "relvo.v1.approval-intent", the request's digest, head and
// expiry, the start's attempt and digest.
pelu_sessions::sessions::signing::ApprovalFields intent_fields(const request::Request& request,
                                                               const Start& start);

// The newest hello accepted from each member.
class Hellos {
public:
    // A hello (kind 8) whose tail is 24 zero bytes and a send time within a
    // minute of now, later than any hello held from its sender: recorded,
    // and fresh. Anything else is not fresh and changes nothing.
    bool fresh(const Checked& message, std::uint64_t now);
    // The frame read against the head under 256 KiB, sealed to this
    // device's member key, and fresh as above. Any failure is not fresh.
    bool answer(crypto::ByteView frame, const head::PublicHead& head, const member::KeyBytes& self,
                std::uint64_t now);

private:
    std::map<member::KeyBytes, std::uint64_t> last_;
};

}  // namespace relvo_core::protocol
