// One FROST signing attempt between a fixed set of member devices. The
// attempt wraps one SigningSession, carries its protocol messages between the
// signers in self-contained signing round frames, has this device's member
// key sign every message it sends, and checks at round two that every signer
// saw the same round one. It reads no clock and sends nothing: its users move
// the frames, keep the deadlines and decide what a failure means.
//
// Signing round frame (big-endian):
//   messages   u32 length (at most 65,536), the canonical CBOR array of the
//              sender's messages of this round, each with its tag set
//   seen       u32 length (at most 65,536), the canonical CBOR array of the
//              round-one messages the sender received from the other
//              signers: empty (one byte) in a round-one frame, non-empty in
//              every later one
// Nothing may follow.
//
// Calling order: create, then outgoing, and send the round-one frame to the
// other signers. For each frame that arrives: take; then, while ready:
// process, then outgoing, and send each frame it gives. When outgoing gives
// no frame, the group signature is in signature(). After a failed process
// the attempt has finished: read blamed() and drop it. A failed outgoing
// before the session completes leaves the attempt as it was.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_sessions/sessions/signing.hpp"
#include "pelu_types/message.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "quorix_core/signature.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/member/member.hpp"

namespace relvo_core::attempt {

using pelu_types::message::ProtocolMessage;

// The largest CBOR field of a frame.
inline constexpr std::size_t kMaxRoundSize = 65'536;
// The protocol byte under which signing messages are authenticated.
inline constexpr std::uint8_t kProtocol = 2;

// A signing round frame as read: both lists, nothing checked beyond the form.
struct Frame {
    std::vector<ProtocolMessage> messages;
    std::vector<ProtocolMessage> seen;

    // Malformed, in order: per field "truncated" (short), "field too long"
    // (over 65,536), "couldn't read a signing round" (not a CBOR array of
    // messages, or bytes after it); "trailing bytes" after field 2.
    static Result<Frame> read(crypto::ByteView bytes);
    // Both lists in their canonical CBOR; Malformed "couldn't encode a
    // signing round" when a message won't encode.
    Result<crypto::Bytes> to_bytes() const;
};

class Attempt {
public:
    // Opens the session on the intent for the signers (this device
    // included, exactly the share's threshold, no repeats, all in the
    // share); its round-one messages are ready at once. The nonces are drawn
    // from rng. Any refusal of the session: State "signing the approval
    // failed".
    static Result<Attempt> create(const pelu_types::types::keyshare::KeyShare& share,
                                  const pelu_sessions::sessions::signing::SigningIntent& intent,
                                  std::vector<member::KeyBytes> signers,
                                  const member::KeyBytes& own_key,
                                  crypto::RandomSource& rng = crypto::os_random());

    // The next frame for the other signers, or nothing once the session has
    // completed (signature() then holds the group signature). State "the
    // attempt already finished"; State "signing the approval failed"
    // (generating, or finalising: the attempt then has finished); State "the
    // group signature is malformed" (finished too); the identity's signing
    // error unchanged; Malformed "couldn't encode a signing round", "couldn't
    // read a signing round".
    Result<std::optional<crypto::Bytes>> outgoing(const member::Identity& identity);

    // Stores the frame of the signer `from` (as the caller authenticated it)
    // for its round. In order: State "a signing round from outside the set";
    // Frame::read's errors; Malformed "an empty signing round"; State "a
    // signing round from or for someone else" (a message of another sender,
    // another round or for another device, or a round outside this round
    // and the next); Malformed "a signing round without round one as its
    // sender saw it"; Replayed for a second frame of the same round and
    // sender. A refused frame changes nothing.
    Result<void> take(const member::KeyBytes& from, crypto::ByteView frame);

    // The session runs and every other signer's frame of this round is in.
    bool ready() const;

    // Feeds this round's frames to the session; call only when ready. At
    // round two it first checks every signer's view of round one against
    // what this device received. State "the attempt already finished",
    // "a signing round is missing"; State "a member's round one differs
    // between signers" and "signing the approval failed" finish the attempt
    // with blamed() set; Malformed "couldn't encode a signing round",
    // "couldn't read a signing round", "couldn't encode a signing message".
    Result<void> process();

    // The round of a frame's first message, read without an attempt: field 1
    // only, no trailing check. Frame::read's errors for field 1; Malformed
    // "an empty signing round".
    static Result<std::uint8_t> round_of(crypto::ByteView frame);

    // The group signature, once outgoing has finalised the session.
    const std::optional<quorix_core::signature::Signature>& signature() const noexcept {
        return signature_;
    }
    // The signers without this device, in the order they were given.
    const std::vector<member::KeyBytes>& others() const noexcept { return others_; }
    // Whom a failed process holds responsible; empty otherwise.
    const std::vector<member::KeyBytes>& blamed() const noexcept { return blamed_; }
    // 1 at creation, one more after each successful process (255 at most).
    std::uint8_t round() const noexcept { return round_; }
    // Whether the session still runs (it hasn't failed or been finalised).
    bool running() const noexcept { return session_.has_value(); }
    // The other signers, in order, whose frame of this round hasn't arrived.
    std::vector<member::KeyBytes> silent() const;

    Attempt(Attempt&&) noexcept = default;
    Attempt& operator=(Attempt&&) noexcept = default;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt() = default;  // the session wipes its nonces and share

private:
    using Session = pelu_sessions::sessions::signing::SigningSession;

    Attempt(Session session, std::vector<member::KeyBytes> others, const member::KeyBytes& own_key);

    // The round-one check of process: the culprits, in the order found.
    Result<std::vector<member::KeyBytes>> round_one_culprits() const;
    // The session is dropped, and with it the nonces and the share.
    void finish(std::vector<member::KeyBytes> blamed);

    std::optional<quorix_core::signature::Signature> signature_;
    std::optional<Session> session_;
    std::vector<member::KeyBytes> others_;
    std::vector<member::KeyBytes> blamed_;
    // Taken frames not yet processed, by (round, sender).
    std::map<std::pair<std::uint8_t, member::KeyBytes>, std::vector<ProtocolMessage>> rounds_;
    // The id of the session at creation: round one's messages are signed
    // under it, so the signers' views of round one are checked under it.
    crypto::ByteArray<32> session_id_{};
    // Each signer's round-one messages as this device received them (its
    // own as it sent them), in their CBOR encoding.
    std::map<member::KeyBytes, crypto::Bytes> first_rounds_;
    // The round one each other signer says it received.
    std::map<member::KeyBytes, std::vector<ProtocolMessage>> views_;
    member::KeyBytes own_key_{};
    std::uint8_t round_ = 1;
    // Messages the session handed out whose frame couldn't be made (the
    // identity refused to sign, say): the session has moved on, so a retry
    // of outgoing makes its frame from these.
    std::optional<std::vector<ProtocolMessage>> unsent_;
};

}  // namespace relvo_core::attempt
