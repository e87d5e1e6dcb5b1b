// Pairing two new devices: an agent host (the Mac's helper, which carries a
// capsule key) and an approver (the person's phone) make a new group of two.
// One device shows a pair code and waits in the relay setup room (the host
// side, channel role 1); the other scans it (the joiner side, role 0). Which
// one is the agent host is independent of that: each states its role in its
// introduction, and the two must differ.
//
// The handshake runs up to the admitted founding transcript, ten frames:
//
//   1 J  J's channel key, 33 bytes in the clear
//   2 H  H's channel key, 33 bytes in the clear
//   3 J  sealed: J's introduction
//   4 H  sealed: u32 length ‖ H's introduction ‖ u32 length ‖ context (tag 1)
//   5 J  sealed: J's entropy commitment (tag 2)
//   6 H  sealed: the commit set (tag 3)
//   7 J  sealed: J's reveal (tag 4)
//   8 H  sealed: the reveal set (tag 5); both sides show the eight emoji
//   9 J  sealed: J's consent (tag 6), once J's person approved
//  10 H  sealed: the setup commit (tag 7), once H's person confirmed and
//        J's consent is in
//
// Introduction: role (1 agent host, 2 approver) ‖ member key (33) ‖ capsule
// key (33, agent host only) ‖ u32 length ‖ recovery descriptor (≤ 16,384).
//
// Every step is a pure function of a state and one frame (or the person's
// decision), returning the next state and at most one frame; each consumes
// its state, so one wrong frame ends the pairing with the channel and its
// keys wiped. The founding that follows runs over the same channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_admission/error.hpp"
#include "pelu_admission/exchange.hpp"
#include "pelu_channel/ecdh.hpp"
#include "relvo_core/channel/channel.hpp"
#include "relvo_core/device/codes/codes.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/pairing/founding.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::pairing {

namespace exchange = pelu_admission::exchange;

// The most a length-prefixed part of the proposal frame may take.
inline constexpr std::size_t kMaxProposalPart = 65'536;

// The text a pairing passes on for each failure of the founding exchange,
// indexed by the failure (pelu_admission::AdmissionFault).
std::span<const StaticText> admission_texts() noexcept;
// The library's error as the pairing reports it (Pairing): a failure of the
// founding exchange by its text, read from which failure it is; anything else
// (a text without a failure too) "a pairing message is malformed".
Error admission_error(const pelu_admission::AdmissionError& error);

// Writes an introduction (the table above).
crypto::Bytes introduce(const Intro& intro);

// Reads the other device's introduction at the reader, in order: the role
// (Pairing "unknown role"; "both devices took the same role" when it is
// this device's); the member key (its error); for an agent host the capsule
// key (the capsule's error); the descriptor (Malformed "field too long" over
// 16,384 bytes, before any of it is read; "truncated"); the key is not this
// device's own ("the other device sent back our own key"); the descriptor is
// valid for that key ("a recovery descriptor is invalid"). The caller checks
// that nothing trails.
Result<Intro> read_intro(wire::Reader& reader, const Intro& own);

// The plaintext of frame 4 as the joiner reads it: the host's introduction
// and the context message. Malformed "field too long" for a part over
// 65,536 bytes, "trailing bytes" after the context or inside the
// introduction's part; the context's library error; read_intro's errors.
struct Proposal {
    Intro host;
    exchange::AdmissionMessage context;
};
Result<Proposal> read_proposal(crypto::ByteView plaintext, const Intro& own);

// The message written and sealed as one frame.
Result<crypto::Bytes> send_admission(channel::Channel& channel,
                                     const exchange::AdmissionMessage& message);

// A step's next state and the frame to send.
template <class State>
struct Next {
    State state;
    crypto::Bytes frame;
};

// ---- joiner ----

class JoinerHello;
class JoinerCommitted;
class JoinerRevealed;
class JoinerFreeze;
class JoinerApproved;
struct Steps;

class Joiner {
public:
    // A fresh ephemeral key pair; frame 1 is its public key, in the clear.
    static Next<Joiner> create(crypto::RandomSource& rng);

    // Frame 2, the host's channel key (Pairing "a channel key must be 33
    // bytes", "a channel key isn't a P-256 point"): makes the channel and
    // sends this device's introduction (frame 3).
    Result<Next<JoinerHello>> hello(crypto::ByteView frame, Intro own) &&;

    Joiner(Joiner&&) noexcept = default;
    Joiner& operator=(Joiner&&) noexcept = default;

private:
    explicit Joiner(pelu_channel::ecdh::EphemeralKeyPair key) : key_(std::move(key)) {}
    pelu_channel::ecdh::EphemeralKeyPair key_;
};

class JoinerHello {
public:
    // Frame 4: the host's introduction and its proposal, checked against
    // what this device accepts (the construction with packages, a flat
    // group of two needing both, this device's slot as sent, the host's
    // keys as received); a nonce is drawn and its commitment sent (frame 5).
    Result<Next<JoinerCommitted>> commit(crypto::ByteView frame, crypto::RandomSource& rng) &&;

private:
    friend struct Steps;
    JoinerHello(Side side, const channel::ChannelKey& host_channel)
        : side_(std::move(side)), host_channel_(host_channel) {}
    Side side_;
    channel::ChannelKey host_channel_{};
};

class JoinerCommitted {
public:
    // Frame 6, the commit set: this device's reveal (frame 7).
    Result<Next<JoinerRevealed>> reveal(crypto::ByteView frame) &&;

private:
    friend struct Steps;
    JoinerCommitted(Side side, Intro host, exchange::ParticipantCommitted exchange)
        : side_(std::move(side)), host_(std::move(host)), exchange_(std::move(exchange)) {}
    Side side_;
    Intro host_;
    exchange::ParticipantCommitted exchange_;
};

class JoinerRevealed {
public:
    // Frame 8, the reveal set: the final transcript, which must be two
    // devices with two to approve (Pairing "the proposed group isn't two
    // devices, two to approve"). No frame.
    Result<JoinerFreeze> freeze(crypto::ByteView frame) &&;

private:
    friend struct Steps;
    JoinerRevealed(Side side, Intro host, exchange::ParticipantRevealed exchange)
        : side_(std::move(side)), host_(std::move(host)), exchange_(std::move(exchange)) {}
    Side side_;
    Intro host_;
    exchange::ParticipantRevealed exchange_;
};

class JoinerFreeze {
public:
    // The eight emoji of the final transcript.
    device::codes::EmojiCode emoji() const;
    // What this device's member key signs when its person says the emoji
    // match.
    Result<crypto::Bytes> consent_signing_message() const;
    // That signature: checked, and sent as the consent (frame 9).
    Result<Next<JoinerApproved>> approve(crypto::Bytes signature) &&;

    const exchange::FoundingSetupTranscript& transcript() const noexcept {
        return exchange_.transcript();
    }

private:
    friend struct Steps;
    JoinerFreeze(Side side, Intro host, exchange::ParticipantFrozen exchange)
        : side_(std::move(side)), host_(std::move(host)), exchange_(std::move(exchange)) {}
    Side side_;
    Intro host_;
    exchange::ParticipantFrozen exchange_;
};

class JoinerApproved {
public:
    // Frame 10, the host's setup commit over the transcript this device
    // consented to: the founding starts (no frame of the handshake's own).
    Result<Admitted> admit(crypto::ByteView frame, crypto::RandomSource& rng) &&;

private:
    friend struct Steps;
    JoinerApproved(Side side, Intro host, exchange::ParticipantConsented exchange)
        : side_(std::move(side)), host_(std::move(host)), exchange_(std::move(exchange)) {}
    Side side_;
    Intro host_;
    exchange::ParticipantConsented exchange_;
};

// ---- host ----

class HostCommitted;
class HostRevealed;
class HostFreeze;
class HostConfirmed;

class HostHello {
public:
    // Frame 3, the joiner's introduction (nothing may trail it): proposes
    // the group of the two devices and sends this device's introduction
    // with the context (frame 4).
    Result<Next<HostCommitted>> propose(crypto::ByteView frame, crypto::RandomSource& rng) &&;

private:
    friend struct Steps;
    friend struct Host;
    HostHello(Side side, const channel::ChannelKey& joiner_channel, crypto::Bytes own_bytes)
        : side_(std::move(side)), joiner_channel_(joiner_channel), own_bytes_(std::move(own_bytes)) {}
    Side side_;
    channel::ChannelKey joiner_channel_{};
    crypto::Bytes own_bytes_;
};

struct Host {
    // Frame 1, the joiner's channel key (Pairing "a channel key must be 33
    // bytes", "a channel key isn't a P-256 point"): makes the channel before
    // answering with this device's channel key in the clear (frame 2).
    static Result<Next<HostHello>> hello(pelu_channel::ecdh::EphemeralKeyPair own_key,
                                         crypto::ByteView frame, Intro own);
};

class HostCommitted {
public:
    // Frame 5, the joiner's commitment: the commit set (frame 6). Pairing
    // "a commitment is missing" if the exchange still waits.
    Result<Next<HostRevealed>> commit_set(crypto::ByteView frame) &&;

private:
    friend struct Steps;
    HostCommitted(Side side, Intro joiner, exchange::HostCommitting exchange)
        : side_(std::move(side)), joiner_(std::move(joiner)), exchange_(std::move(exchange)) {}
    Side side_;
    Intro joiner_;
    exchange::HostCommitting exchange_;
};

class HostRevealed {
public:
    // Frame 7, the joiner's reveal: the final transcript and the reveal set
    // (frame 8). Pairing "a reveal is missing" if the exchange still waits.
    Result<Next<HostFreeze>> freeze(crypto::ByteView frame) &&;

private:
    friend struct Steps;
    HostRevealed(Side side, Intro joiner, exchange::HostRevealing exchange)
        : side_(std::move(side)), joiner_(std::move(joiner)), exchange_(std::move(exchange)) {}
    Side side_;
    Intro joiner_;
    exchange::HostRevealing exchange_;
};

class HostFreeze {
public:
    device::codes::EmojiCode emoji() const;
    Result<crypto::Bytes> consent_signing_message() const;
    // This device's consent, once its person said the emoji match. It never
    // admits the group alone (Pairing "admitted without the other device"):
    // the host waits for the joiner's consent. No frame.
    Result<HostConfirmed> confirm(crypto::Bytes signature) &&;

    const exchange::FoundingSetupTranscript& transcript() const noexcept {
        return exchange_.transcript();
    }

private:
    friend struct Steps;
    HostFreeze(Side side, Intro joiner, exchange::HostFrozen exchange)
        : side_(std::move(side)), joiner_(std::move(joiner)), exchange_(std::move(exchange)) {}
    Side side_;
    Intro joiner_;
    exchange::HostFrozen exchange_;
};

class HostConfirmed {
public:
    // Frame 9, the joiner's consent: the setup commit (frame 10, in
    // Admitted::frame) and the founding starts. Pairing "a consent is
    // missing" if the exchange still waits.
    Result<Admitted> admit(crypto::ByteView frame, crypto::RandomSource& rng) &&;

private:
    friend struct Steps;
    HostConfirmed(Side side, Intro joiner, exchange::HostFrozen exchange)
        : side_(std::move(side)), joiner_(std::move(joiner)), exchange_(std::move(exchange)) {}
    Side side_;
    Intro joiner_;
    exchange::HostFrozen exchange_;
};

}  // namespace relvo_core::pairing
