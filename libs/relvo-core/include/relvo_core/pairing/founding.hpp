// The founding of a paired group over its setup channel: the founder's signed
// batches travel as sealed frames, one each way per round. When the group is
// founded it must be exactly the two paired devices, and its room's
// initialisation signature must hold; the pairing then moves on to sealing
// the group password.
#pragma once

#include <optional>
#include <span>
#include <variant>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/founding/founder.hpp"
#include "relvo_core/pairing/intro.hpp"
#include "relvo_core/pairing/paired.hpp"

namespace relvo_core::pairing {

// One sealed setup-channel frame to send.
struct Frame {
    crypto::Bytes bytes;
};
// What a founding step asks of the setup: strings for the member key to
// sign, or a frame to send.
using FoundingStep = std::variant<founding::Sign, Frame>;

class Founding;

// A handshake's end: the founding under way with its first step (strings to
// sign), and on the host's side the setup-commit frame to send first.
struct Admitted;

class Founding {
public:
    struct Going;

    // The founder of the admitted transcript for this side's member key; its
    // first step goes through step(). The founder's errors end the pairing.
    static Result<Admitted> start(Side side, Intro other,
                                  const founding::FoundingSetupTranscript& transcript,
                                  std::optional<crypto::Bytes> commit_frame,
                                  crypto::RandomSource& rng);

    // A sign step as it is; a send step sealed as one frame; Founded (which
    // only receive may give) Pairing "founding ended early".
    Result<FoundingStep> step(founding::Step step);

    // The member key's signatures of the strings last asked for, handed to
    // the founder, its step through step().
    Result<FoundingStep> signed_(std::span<const crypto::Bytes> signatures);

    // The other device's next batch: opened, given to the founder as the one
    // batch of the other device, and its step passed through step(); or,
    // once founded, the group checked: exactly this device's and the other
    // device's member keys (Pairing "the group isn't these two devices"), a
    // room-init signature present (Pairing "the room's init certificate is
    // missing") that verifies under the group's tweaked key over the room's
    // initialisation hash (the Frost error); then the paired state.
    using Received = std::variant<Going, Paired>;
    Result<Received> receive(crypto::ByteView frame, crypto::RandomSource& rng) &&;

    // The founded group checked as receive() checks it, and the paired
    // state made of it; the group is taken only when it passes.
    static Result<Paired> pair(Side side, Intro other, founding::Founded&& founded);

    const founding::Founder& founder() const noexcept { return founder_; }
    const Side& side() const noexcept { return side_; }
    const Intro& other() const noexcept { return other_; }

    Founding(Founding&&) noexcept = default;
    Founding& operator=(Founding&&) noexcept = default;

private:
    Founding(Side side, Intro other, founding::Founder founder)
        : side_(std::move(side)), other_(std::move(other)), founder_(std::move(founder)) {}

    Side side_;
    Intro other_;
    founding::Founder founder_;
};

struct Founding::Going {
    Founding founding;
    FoundingStep step;
};

struct Admitted {
    Founding founding;
    FoundingStep step;
    // The setup commit (frame 10), sent before the founding's first batch;
    // only the host has one.
    std::optional<crypto::Bytes> commit_frame;
};

}  // namespace relvo_core::pairing
