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

inline const cs::ChildPublicState& head() {
    return fx::group().heads[kHead].state();
}

inline std::vector<member::KeyBytes> head_members() {
    std::vector<member::KeyBytes> out;
    for (auto m : fx::group().heads[kHead].members) out.push_back(fx::group().key(m));
    return out;
}

// A threshold of the head's members, the member first.
inline std::vector<member::KeyBytes> signers() {
    return {fx::group().key(0), fx::group().key(1)};
}

template <class T>
T must_capsule(ve_capsule::error::Result<T> r) {
    if (!r) throw std::runtime_error("set-up failed: " + r.error().to_string());
    return std::move(*r);
}

inline ve_capsule::capsule::PublicKey capsule_key(std::uint8_t fill = 0x11) {
    crypto::Bytes secret(32, fill);
    return must_capsule(ve_capsule::capsule::PrivateKey::from_secret(secret)).public_key();
}

inline join::Intro intro_of(const Device& device, names::DeviceKind kind,
                            std::string name = "Kitchen iPad", bool with_capsule_key = true) {
    join::Intro intro{.device_key = device.member.public_(),
                      .kind = kind,
                      .recovery = device.descriptor,
                      .name = std::move(name),
                      .capsule_key = std::nullopt};
    if (kind == names::DeviceKind::AgentHost && with_capsule_key) intro.capsule_key = capsule_key();
    return intro;
}

template <class T>
const T& as(const join::Step& step) {
    if (!std::holds_alternative<T>(step)) throw std::runtime_error("another step");
    return std::get<T>(step);
}

inline std::vector<crypto::Bytes> frames(const join::Step& step) {
    return as<join::Send>(step).frames;
}

// The new device's side with its saves reported as written.
struct NewDevice {
    crypto::DeterministicRandom rng{99};
    Device device;
    join::Joiner joiner;
    std::vector<saved::SavedState> saves;

    NewDevice(std::uint64_t seed, names::DeviceKind kind, std::string name = "Kitchen iPad",
              bool with_capsule_key = true)
        : device(make_device(seed)),
          joiner(join::Joiner::create(intro_of(device, kind, std::move(name), with_capsule_key),
                                      rng)) {}

    Result<join::Step> receive(crypto::ByteView frame) {
        return joiner.receive(frame, kNow, device.member, rng);
    }
    // Reports the outstanding save written and returns the next step.
    Result<join::Step> written() {
        return joiner.saved(joiner.saved_state()->revision, device.member);
    }
    // Keeps a Save's state and reports it written, as long as saves come.
    join::Step run(join::Step step) {
        while (std::holds_alternative<join::Save>(step)) {
            saves.push_back(std::get<join::Save>(step).state);
            step = must(written());
        }
        return step;
    }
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
                  const member::KeyBytes& member = fx::group().key(kMember))
        : host(join::Host::create(member, rng)), device(seed, kind) {}

    // Hello, the three answers, the proposal, the admission taken in and
    // the new device's nonce revealed.
    void propose() {
        const auto answers = frames(must(device.receive(host.hello())));
        for (const auto& f : answers) must_ok(host.receive(f));
        proposal = must(host.propose(*from, kept, chosen));
        for (const auto& f : frames(must(device.receive(proposal.frame)))) must_ok(host.receive(f));
    }

    // The whole join: the new device's binding (and statement) in, both
    // people confirmed, the setup taken by the new device.
    join::Admitted admit() {
        propose();
        const auto sent = frames(device.run(must(device.joiner.confirm(kNow))));
        for (const auto& f : sent) must_ok(host.receive(f));
        host.confirm();
        auto handover = must(host.admitted());
        if (!handover) throw std::runtime_error("set-up failed: not admitted");
        device.run(must(device.receive(handover->frame)));
        return std::move(handover->admitted);
    }

    static void must_ok(const Result<void>& r) {
        if (!r) throw std::runtime_error("set-up failed: " + r.error().debug_string());
    }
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

    crypto::Bytes hello() const {
        return join::Hello{.nonce = nonce, .channel_key = channel_key, .device_key = device_key}
            .to_bytes();
    }
    // Takes the new device's channel-key frame.
    void connect(crypto::ByteView frame) {
        peer_channel_key = must(channel::channel_key(frame.subspan(2)));
        channel.emplace(must(
            channel::Channel::create(std::move(*keys), peer_channel_key, channel::Role::Host)));
        keys.reset();
    }
    crypto::Bytes seal(crypto::ByteView plain) { return must(channel->seal(plain)); }
    crypto::Bytes open(crypto::ByteView frame) {
        const auto plain = must(channel->open(frame));
        return crypto::Bytes(plain.view().begin(), plain.view().end());
    }

    // The setup of the change that adds `joining`, keeping `kept`.
    static setup::ReconfigureSetup setup_for(const member::KeyBytes& joining,
                                             crypto::ByteView descriptor,
                                             std::vector<member::KeyBytes> kept = head_members()) {
        return must(setup::build(head(), setup::Change{.staying = std::move(kept),
                                                       .contributors = signers(),
                                                       .joining = joining,
                                                       .recovery = crypto::Bytes(
                                                           descriptor.begin(), descriptor.end())}));
    }
    // The admission frame of that setup, naming `host_channel` as this end.
    crypto::Bytes admission(const setup::ReconfigureSetup& setup,
                            std::optional<channel::ChannelKey> host_channel = std::nullopt) {
        const auto group_key = must(head::group_key(head()));
        return admission_frame(must_admission(
            join::EnrolleeAdmission::for_setup(host_channel.value_or(channel_key), peer_channel_key,
                                               setup, group_key, head().group_epoch(), nonce)));
    }
    // The admission frame of any admission, with this end's nonce.
    crypto::Bytes admission_frame(const join::EnrolleeAdmission& admission) {
        crypto::Bytes body(member_nonce.begin(), member_nonce.end());
        const auto encoded = must_admission(admission.encode());
        body.insert(body.end(), encoded.begin(), encoded.end());
        return seal(join::join_message(join::JoinFrameKind::Admission, body));
    }
    crypto::Bytes setup_frame(setup::ReconfigureSetup setup, crypto::ByteView binding) {
        setup.enrollee_binding_signature = crypto::Bytes(binding.begin(), binding.end());
        return seal(
            join::join_message(join::JoinFrameKind::Setup,
                               must_admission(setup.digest_encoding(head().group_epoch()))));
    }

    template <class T>
    static T must_admission(pelu_admission::Result<T> r) {
        if (!r) throw std::runtime_error("set-up failed: " + r.error().to_string());
        return std::move(*r);
    }
};

}  // namespace relvo_core::test::join_fixture
