// The new device's side of a join (Joiner): it answers a member's hello,
// proves its device key, sends its recovery descriptor and name, checks the
// admission, and then, as its person confirms and as its saved state is
// written, sends its consent binding (an agent host also its recipient
// statement) and takes the change's setup. The same type serves a device
// that confirmed a join earlier and waits for its group state: a deliverer
// greets it with a hello whose nonce is all zero, and it asks for the state
// again over a fresh challenge.
//
// Every durable step goes through the host: the Joiner hands out the next
// saved state and goes on only when the host reports that write by the
// state's revision. Frames made while a write is outstanding are held and
// sent after it.
//
// States: 0 waiting for a hello, 1 waiting for the admission, 2 nonce
// revealed, waiting for the person to confirm, 3 enrolment being saved, 4 binding being saved, 5
// waiting for the setup, 6 setup being saved, 7 redelivery challenge being
// saved, 8 waiting for the delivery, 9 delivery being saved, 10 finished or
// spent. A step takes the state out first and leaves 10 behind on any
// error, so one refused frame ends the join.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_channel/ecdh.hpp"
#include "relvo_core/channel/channel.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/join/join.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/names/names.hpp"
#include "relvo_core/pieces/pieces.hpp"
#include "relvo_core/saved/saved.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace relvo_core::join {

// What the new device brings to its group.
struct Intro {
    member::KeyBytes device_key{};
    names::DeviceKind kind = names::DeviceKind::Approver;
    crypto::Bytes recovery;
    std::string name;
    // The key the group seals its password to; an agent host needs one.
    std::optional<ve_capsule::capsule::PublicKey> capsule_key;
};

// A saved state for the host to write.
struct Save {
    saved::SavedState state;
};
// Frames to send, in order.
struct Send {
    std::vector<crypto::Bytes> frames;
};
struct Nothing {};
using Step = std::variant<Save, Send, Nothing>;

class Joiner {
public:
    // A fresh device: a new ephemeral key pair, no saved state.
    static Joiner create(Intro intro, crypto::RandomSource& rng = crypto::os_random());
    // A device that confirmed its join and waits for its group state. State
    // "not a joining device", "a redelivery before the binding".
    static Result<Joiner> redeliver(Intro intro, saved::SavedState saved,
                                    crypto::RandomSource& rng = crypto::os_random());

    // The next frame from the other device. The hello again is ignored in
    // every state; any frame while a write is outstanding is Pairing "a
    // message before a save finished" and changes nothing. `rng` draws this
    // device's nonce for the emoji and a redelivery's challenge.
    Result<Step> receive(crypto::ByteView frame, std::uint64_t now,
                         const member::Identity& identity,
                         crypto::RandomSource& rng = crypto::os_random());
    // The person confirmed the eight emoji: Save of the joining state.
    Result<Step> confirm(std::uint64_t now);
    // The host wrote the saved state of that revision. Another revision than
    // the one outstanding is Pairing "a save this attempt didn't ask for" and
    // changes nothing.
    Result<Step> saved(std::uint64_t sequence, const member::Identity& identity);

    // 0 to 10, as above.
    int state() const noexcept { return state_; }
    // The admission read from the member, once it arrived.
    const std::optional<EnrolleeAdmission>& admission() const noexcept { return admission_; }
    // The eight emoji to show, once the admission arrived and this device
    // revealed its nonce.
    const std::optional<device::codes::EmojiCode>& emoji() const noexcept { return emoji_; }
    // The saved state as last handed out.
    const std::optional<saved::SavedState>& saved_state() const noexcept { return saved_; }
    // A waiting device's Joiner, made for a deliverer.
    bool redelivering() const noexcept { return redelivery_; }
    // The delivery's open piece transfer, while one is arriving.
    const pieces::Transfers& transfers() const noexcept { return transfers_; }
    // Drops the open transfers sent more than 120 s before `now` (seconds).
    void expire(std::uint64_t now) { transfers_.expire(now); }

    Joiner(Joiner&&) noexcept = default;
    Joiner& operator=(Joiner&&) noexcept = default;

private:
    Joiner(Intro intro, pelu_channel::ecdh::EphemeralKeyPair keys)
        : intro_(std::move(intro)), keys_(std::move(keys)) {}

    Step save(saved::SavedState state);
    Result<int> step(int at, crypto::ByteView frame, std::uint64_t now,
                     const member::Identity& identity, crypto::RandomSource& rng, Step& out);
    Result<int> after_save(int at, const member::Identity& identity, Step& out);
    Result<const saved::Joining*> joining() const;
    Result<crypto::Bytes> seal(crypto::ByteView plaintext);

    Intro intro_;
    std::optional<channel::Channel> channel_;
    bool pending_ = false;
    std::uint64_t pending_sequence_ = 0;
    int state_ = 0;
    std::optional<pelu_channel::ecdh::EphemeralKeyPair> keys_;
    std::optional<saved::SavedState> saved_;
    std::optional<EnrolleeAdmission> admission_;
    std::optional<device::codes::EmojiCode> emoji_;
    // This device's part of the emoji: committed to in the enrollee-key
    // frame, revealed once the member's admission and nonce are in.
    Nonce own_nonce_{};
    crypto::Bytes hello_;
    std::vector<crypto::Bytes> held_;
    bool has_hello_ = false;
    Nonce nonce_{};
    channel::ChannelKey peer_channel_key_{};
    member::KeyBytes peer_device_key_{};
    channel::ChannelKey own_channel_key_{};
    bool redelivery_ = false;
    // A delivery too long for one frame arrives in 40,960-byte pieces.
    pieces::Transfers transfers_{true};
};

}  // namespace relvo_core::join
