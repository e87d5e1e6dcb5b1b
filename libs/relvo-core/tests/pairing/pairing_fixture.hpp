// Two devices pairing in one process: a small pipe hands each frame to the
// other side's next step, and each device's member secret signs what it is
// asked to, as the setup machine has it signed. Every draw comes from a seed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "crypto/random.hpp"
#include "devices.hpp"
#include "relvo_core/pairing/handshake.hpp"
#include "relvo_core/password/sealed.hpp"
#include "test_util.hpp"

namespace relvo_core::test::pairing {

using namespace relvo_core::pairing;

struct PairingDevice {
    Device device;
    std::optional<ve_capsule::capsule::PrivateKey> capsule;  // an agent host's
    Intro intro;
    crypto::DeterministicRandom rng;

    const member::MemberSecret& member() const { return device.member; }
    crypto::Bytes sign(crypto::ByteView message) const { return must(device.member.sign(message)); }
};

PairingDevice agent_host(std::uint64_t seed);

PairingDevice approver(std::uint64_t seed);

// Both sides after frame 8, showing their emoji.
struct Frozen {
    HostFreeze host;
    JoinerFreeze joiner;
};

Frozen freeze(PairingDevice& host, PairingDevice& joiner);

// Both sides with the founding under way: the host's setup commit is out and
// the joiner has read it.
struct Both {
    Admitted host;
    Admitted joiner;
};

Both admit(Frozen frozen, PairingDevice& host, PairingDevice& joiner);

// One side of the founding: its state, its next step, and its frames in
// flight to it.
struct Party {
    explicit Party(PairingDevice* d) : device(d) {}
    PairingDevice* device = nullptr;
    std::optional<Founding> founding;
    std::optional<Paired> paired;
    std::deque<crypto::Bytes> inbox;
};

struct FoundingRun {
    std::size_t largest_batch = 0;  // the largest founding batch, as plaintext
    std::size_t frames = 0;
};

// The member key signs while the founder asks; the frame it ends with goes
// to the other party.
void advance(Party& self, Party& other, FoundingStep step, FoundingRun& run);

// Runs the founding to both Paired.
FoundingRun found(Both both, Party& host, Party& joiner);

}  // namespace relvo_core::test::pairing
