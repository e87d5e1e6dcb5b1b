// Joining a new device to a group that exists: the frames both sides speak
// over the setup channel, the recipient statement of a new agent host, and
// the member's side of the exchange (Host).
//
// The member sends a hello with a fresh nonce; the new device answers with
// its channel key, then, sealed, its device key with a proof that it holds
// it, its recovery descriptor, a commitment to a fresh nonce of its own, and
// its name. The member builds the change's setup and the admission and sends
// the admission with a second fresh nonce of its own; only then does the new
// device reveal its nonce. Both devices show the same eight emoji, taken over
// the admission and the two nonces. Once its person confirmed, the new device
// sends its consent binding (an agent host also its recipient statement);
// once the member's person confirmed, the member sends the setup with the
// binding in it. The ceremony nonce is the change's id from then on: the
// admission's ceremony, what the binding is signed over, and what the
// contributors check it under.
//
// Why the two nonces: the setup channel is unauthenticated until the people
// compare the emoji, so a relay may sit in the middle and end each side's
// channel itself. Without them it could read the member's admission and hand
// the new device a made-up one whose free fields it searched until the emoji
// matched. Now the new device is bound to its nonce before the member's
// nonce and admission exist, and the member's nonce and admission are fixed
// before the new device's nonce is known: whichever side a party in the
// middle plays, what the emoji cover is out of its hands once it learns the
// other side's part, and the two screens match only by a 2^-48 chance.
//
// Frames (lengths u32 big-endian; keys compressed P-256 points):
//   hello          01 01, channel key (33), nonce (32), device key (33)
//   channel key    01 01, channel key (33)
//   enrollee key   01 02, device key (33), kind (1), recovery descriptor
//                  (bytes, cap 16,384), auth proof (bytes, cap 80),
//                  commitment (32)                                   sealed
//   name           63, name (bytes, cap 256)                         sealed
//   admission      01 03, member's nonce (32), the admission
//                  transcript                                        sealed
//   reveal         01 06, new device's nonce (32)                    sealed
//   binding        01 04, consent binding (bytes, cap 80)            sealed
//   recipient      60, a signed item (at most 65,536 bytes)          sealed
//   setup          01 05, the setup's digest encoding                sealed
//   already in a group   64 01
//
// commitment  = SHA-256("relvo.v1.join-commit" ‖ new device's nonce)
// emoji input = "relvo.v1.join-emoji" ‖ SHA-256(admission transcript) ‖
//               member's nonce ‖ new device's nonce (115 bytes); the emoji
//               are its fingerprint, as every emoji check's: the first six
//               bytes of SHA-256("pelu/fp/v1" ‖ input) cut into eight 6-bit
//               indices.
//
// Sans-I/O: the caller moves the frames and reads no clock for us.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_admission/enrollee.hpp"
#include "pelu_admission/reconfigure_setup.hpp"
#include "pelu_channel/ecdh.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "relvo_core/channel/channel.hpp"
#include "relvo_core/device/codes/codes.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/names/names.hpp"
#include "relvo_core/signed/signed.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace relvo_core::delivery {
struct Bundle;
}

namespace relvo_core::join {

using pelu_admission::enrollee::EnrolleeAdmission;
using pelu_admission::reconfigure_setup::ReconfigureSetup;
using Nonce = crypto::ByteArray<32>;

// The second byte of a frame that starts 0x01.
enum class JoinFrameKind : std::uint8_t {
    Hello = 1,  // the hello, or the new device's channel key
    EnrolleeKey = 2,
    Admission = 3,
    Binding = 4,
    Setup = 5,
    Reveal = 6,
};

inline constexpr std::uint8_t kJoinTag = 0x01;
inline constexpr std::uint8_t kRecipientTag = 0x60;
inline constexpr std::uint8_t kDeliveryRequestTag = 0x61;
inline constexpr std::uint8_t kDeliveryTag = 0x62;
inline constexpr std::uint8_t kNameTag = 0x63;
// What a device that is already a member answers a hello with.
inline constexpr std::array<std::uint8_t, 2> kAlreadyInGroup{0x64, 0x01};

inline constexpr std::size_t kHelloSize = 100;
inline constexpr std::size_t kChannelKeyFrameSize = 35;
inline constexpr std::size_t kMaxDescriptorSize = 16'384;
inline constexpr std::size_t kMaxProofSize = 80;
inline constexpr std::size_t kMaxBindingSize = 80;
inline constexpr std::size_t kMaxNameSize = 256;
inline constexpr std::size_t kMaxRecipientItemSize = 65'536;
inline constexpr std::size_t kRevealFrameSize = 34;

// The emoji both devices show: the admission and the two nonces. Pairing
// "the other device's admission doesn't hold" if the admission doesn't
// encode.
inline constexpr std::string_view kCommitLabel = "relvo.v1.join-commit";
inline constexpr std::string_view kEmojiLabel = "relvo.v1.join-emoji";
crypto::ByteArray<32> commitment(const Nonce& joiner_nonce);
Result<crypto::Bytes> emoji_input(const EnrolleeAdmission& admission, const Nonce& member_nonce,
                                  const Nonce& joiner_nonce);
Result<device::codes::EmojiCode> emoji(const EnrolleeAdmission& admission,
                                       const Nonce& member_nonce, const Nonce& joiner_nonce);

// 0x01, the kind, the body.
crypto::Bytes join_message(JoinFrameKind kind, crypto::ByteView body);

// The device kind's byte in the enrollee-key frame: 1 approver, 2 agent
// host; Malformed "an unknown device kind" for any other.
Result<names::DeviceKind> device_kind(std::uint8_t byte);

struct Hello {
    // 32 zero bytes in a deliverer's hello.
    Nonce nonce{};
    channel::ChannelKey channel_key{};
    member::KeyBytes device_key{};

    // 01 01, the channel key, the nonce, the device key: the wire order
    // differs from the fields'.
    crypto::Bytes to_bytes() const;
};

// The new device as the member learns it.
struct Newcomer {
    member::KeyBytes device_key{};
    names::DeviceKind kind = names::DeviceKind::Approver;
    crypto::Bytes recovery;
    // Cleaned for its kind; empty until the name frame arrived.
    std::string name;
};

// A new agent host's statement that it receives the group's sealed password
// in this change, under the key of its capsule. It names the change by the
// admission's parent, ceremony and setup digest and the device's key, and
// travels as a signed item under "relvo.v1.recipient". The payload:
//   parent state id (32) ‖ ceremony (32) ‖ setup digest (32) ‖ device key
//   (33) ‖ 00 00 00 21 ‖ the capsule key's canonical bytes (33)
struct RecipientOf {
    crypto::ByteArray<32> parent_state_id{};
    crypto::ByteArray<32> ceremony{};
    crypto::ByteArray<32> setup_digest{};
    member::KeyBytes device_key{};

    static constexpr std::string_view kLabel = "relvo.v1.recipient";
    static constexpr std::size_t kPayloadSize = 166;

    // The statement's context for the change an admission names.
    static RecipientOf of(const EnrolleeAdmission& admission);

    crypto::Bytes payload(const ve_capsule::capsule::PublicKey& capsule_key) const;
    // The capsule key of a statement made for this change by its device, in
    // this order: Pairing "a recipient statement from someone else"; the
    // signature's error; Malformed "truncated", "field too long", "trailing
    // bytes"; the key's Capsule error; Pairing "a recipient statement for
    // another change" unless the payload is the one payload() makes.
    Result<ve_capsule::capsule::PublicKey> read(const signed_::SignedItem& item) const;

    bool operator==(const RecipientOf&) const = default;
};

// What the member holds once it proposed the change.
struct Proposed {
    Newcomer newcomer;
    // As built, without the binding.
    ReconfigureSetup setup;
    EnrolleeAdmission admission;
    // Set by the runtime when the member's person confirmed the emoji.
    bool confirmed = false;
    std::optional<crypto::Bytes> binding;
    std::optional<signed_::SignedItem> recipient;
    std::optional<ve_capsule::capsule::PublicKey> capsule_key;
    // Once the new device revealed its nonce and it matched its commitment.
    std::optional<device::codes::EmojiCode> emoji;
};

// What the member keeps after sending the setup: the change the group now
// runs, and the channel it later delivers the group state through.
struct Admitted {
    channel::Channel channel;
    Newcomer newcomer;
    // With the new device's binding in it, as sent.
    ReconfigureSetup setup;
    EnrolleeAdmission admission;
    // The change's id.
    Nonce nonce{};
    // An agent host's recipient statement and the capsule key it names; none
    // for an approver. The change carries the statement to its contributors.
    std::optional<signed_::SignedItem> recipient;
    std::optional<ve_capsule::capsule::PublicKey> capsule_key;

    // Once the change is certified: the bundle sealed to the new device under
    // the change's id and sent through this channel (see Courier::send). A
    // bundle whose newest head doesn't hold the device fails in the sealing
    // and nothing is sent.
    Result<std::vector<crypto::Bytes>> deliver(const delivery::Bundle& bundle, std::uint64_t now,
                                               const member::Identity& identity,
                                               crypto::RandomSource& rng = crypto::os_random());
};

namespace host_at {
struct HelloSent {
    pelu_channel::ecdh::EphemeralKeyPair keys;
};
struct ChannelMade {};
struct KeyReceived {
    Newcomer newcomer;
};
struct Named {
    Newcomer newcomer;
};
struct Proposing {
    std::unique_ptr<Proposed> proposed;
};
struct Spent {};
}  // namespace host_at

// The member's progress, in this order: 0 hello sent, 1 channel made, 2 key
// received, 3 named, 4 proposed, 5 spent (after a refusal, and while a step
// runs).
using HostAt = std::variant<host_at::HelloSent, host_at::ChannelMade, host_at::KeyReceived,
                            host_at::Named, host_at::Proposing, host_at::Spent>;

// The admission frame to send. The emoji follow the new device's reveal.
struct Proposal {
    crypto::Bytes frame;
};

// The setup frame to send, and what the member keeps of the join.
struct Handover {
    crypto::Bytes frame;
    Admitted admitted;
};

// The member's side of a join. Every step takes the state out first and
// puts the next one back only on success: after one refused frame or failed
// proposal the Host is spent, every later frame is "a setup message out of
// order" and every proposal "nothing to propose yet".
class Host {
public:
    // A fresh nonce and ephemeral key pair; the hello to send is hello().
    static Host create(const member::KeyBytes& device_key,
                       crypto::RandomSource& rng = crypto::os_random());

    // The next frame from the new device.
    Result<void> receive(crypto::ByteView frame);
    // The change the member's person chose: the head's public state, the
    // members it keeps and the signers (a threshold of them, this device
    // first). Pairing "nothing to propose yet" unless the name is in.
    Result<Proposal> propose(const pelu_types::types::certified_state::ChildPublicState& head,
                             std::vector<member::KeyBytes> kept,
                             std::vector<member::KeyBytes> signers);
    // The eight emoji to show, once the new device revealed its nonce.
    const device::codes::EmojiCode* emoji() const noexcept;
    // The member's person confirmed the emoji; nothing before they are shown.
    void confirm() noexcept;
    // Once the person confirmed, the binding is in and, for an agent host,
    // its recipient statement: the setup frame and the admitted join, after
    // which the Host holds no channel. Nothing (and nothing changed) before.
    Result<std::optional<Handover>> admitted();

    const crypto::Bytes& hello() const noexcept { return hello_; }
    const Nonce& nonce() const noexcept { return nonce_; }
    // 0 to 5, as HostAt.
    std::size_t at() const noexcept { return state_.index(); }
    const Proposed* proposed() const noexcept;
    // The new device as far as it has answered: its key, kind and
    // recovery descriptor once the key arrived, its name once that did.
    const Newcomer* newcomer() const noexcept;

    Host(Host&&) noexcept = default;
    Host& operator=(Host&&) noexcept = default;

private:
    Host(HostAt state, const Nonce& nonce, const Nonce& member_nonce,
         const member::KeyBytes& device_key, const channel::ChannelKey& channel_key,
         crypto::Bytes hello)
        : state_(std::move(state)),
          nonce_(nonce),
          member_nonce_(member_nonce),
          device_key_(device_key),
          channel_key_(channel_key),
          hello_(std::move(hello)) {}

    Result<HostAt> step(HostAt at, crypto::ByteView frame);
    Result<crypto::SecretBytes> open(crypto::ByteView frame);

    std::optional<channel::Channel> channel_;
    HostAt state_;
    Nonce nonce_{};
    // Sent with the admission, after the new device's commitment arrived.
    Nonce member_nonce_{};
    // The new device's commitment to its nonce, from the enrollee-key frame.
    crypto::ByteArray<32> commitment_{};
    member::KeyBytes device_key_{};
    channel::ChannelKey channel_key_{};
    channel::ChannelKey peer_channel_key_{};
    crypto::Bytes hello_;
    // The channel left with the Admitted record.
    bool handed_over_ = false;
};

}  // namespace relvo_core::join
