// A join between device 0 of the fixture group at its head (head 2: devices
// 0 to 4, threshold 2) and a fresh device, run in one process: frames are
// handed from one side to the other, and each saved state the new device
// hands out is reported written by its revision, as the host's store would.
// A scripted member (Member) stands in for the Host where a test needs
// frames the Host would never send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto/random.hpp"
#include "devices.hpp"
#include "fixture_group.hpp"
#include "relvo_core/channel/channel.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/join/join.hpp"
#include "relvo_core/join/joiner.hpp"
#include "relvo_core/setup/evidence.hpp"
#include "test_util.hpp"

namespace relvo_core::test::join_fixture {

namespace fx = fixture;
namespace join = relvo_core::join;

constexpr std::uint64_t kNow = 1'800'000'000;
inline constexpr std::size_t kHead = 2;
inline constexpr std::size_t kMember = 0;

const cs::ChildPublicState& head();

std::vector<member::KeyBytes> head_members();

// A threshold of the head's members, the member first.
std::vector<member::KeyBytes> signers();

template <class T>
T must_capsule(ve_capsule::error::Result<T> r) {
    if (!r) throw std::runtime_error("set-up failed: " + r.error().to_string());
    return std::move(*r);
}

ve_capsule::capsule::PublicKey capsule_key(std::uint8_t fill = 0x11);

join::Intro intro_of(const Device& device, names::DeviceKind kind,
                     std::string name = "Kitchen iPad", bool with_capsule_key = true);

template <class T>
const T& as(const join::Step& step) {
    if (!std::holds_alternative<T>(step)) throw std::runtime_error("another step");
    return std::get<T>(step);
}

std::vector<crypto::Bytes> frames(const join::Step& step);

// The new device's side with its saves reported as written.
struct NewDevice {
    crypto::DeterministicRandom rng{99};
    Device device;
    join::Joiner joiner;
    std::vector<saved::SavedState> saves;

    NewDevice(std::uint64_t seed, names::DeviceKind kind, std::string name = "Kitchen iPad",
              bool with_capsule_key = true);

    Result<join::Step> receive(crypto::ByteView frame);
    // Reports the outstanding save written and returns the next step.
    Result<join::Step> written();
    // Keeps a Save's state and reports it written, as long as saves come.
    join::Step run(join::Step step);
};

// A member's side and a new device, up to the proposal.
struct Join {
    crypto::DeterministicRandom rng{7};
    join::Host host;
    NewDevice device;
    join::Proposal proposal;
    // The change proposed: from this head, keeping these, run by these.
    const cs::ChildPublicState* from = &head();
    std::vector<member::KeyBytes> kept = head_members();
    std::vector<member::KeyBytes> chosen = signers();

    explicit Join(names::DeviceKind kind, std::uint64_t seed = 500,
                  const member::KeyBytes& member = fx::group().key(kMember));

    // Hello, the three answers, the proposal, the admission taken in and
    // the new device's nonce revealed.
    void propose();

    // The whole join: the new device's binding (and statement) in, both
    // people confirmed, the setup taken by the new device.
    join::Admitted admit();

    static void must_ok(const Result<void>& r);
};

// A scripted member: its own ephemeral key and channel, so a test can send
// the new device any frame.
struct Member {
    crypto::DeterministicRandom rng{31};
    std::optional<pelu_channel::ecdh::EphemeralKeyPair> keys =
        pelu_channel::ecdh::EphemeralKeyPair::generate(rng);
    channel::ChannelKey channel_key = keys->public_key_bytes();
    join::Nonce nonce = rng.array<32>();
    // Sent with the admission.
    join::Nonce member_nonce = rng.array<32>();
    member::KeyBytes device_key = fx::group().key(kMember);
    std::optional<channel::Channel> channel;
    channel::ChannelKey peer_channel_key{};

    crypto::Bytes hello() const;
    // Takes the new device's channel-key frame.
    void connect(crypto::ByteView frame);
    crypto::Bytes seal(crypto::ByteView plain);
    crypto::Bytes open(crypto::ByteView frame);

    // The setup of the change that adds `joining`, keeping `kept`.
    static setup::ReconfigureSetup setup_for(const member::KeyBytes& joining,
                                             crypto::ByteView descriptor,
                                             std::vector<member::KeyBytes> kept = head_members());
    // The admission frame of that setup, naming `host_channel` as this end.
    crypto::Bytes admission(const setup::ReconfigureSetup& setup,
                            std::optional<channel::ChannelKey> host_channel = std::nullopt);
    // The admission frame of any admission, with this end's nonce.
    crypto::Bytes admission_frame(const join::EnrolleeAdmission& admission);
    crypto::Bytes setup_frame(setup::ReconfigureSetup setup, crypto::ByteView binding);

    template <class T>
    static T must_admission(pelu_admission::Result<T> r) {
        if (!r) throw std::runtime_error("set-up failed: " + r.error().to_string());
        return std::move(*r);
    }
};

}  // namespace relvo_core::test::join_fixture
