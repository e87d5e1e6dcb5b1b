// Handing the group's state to a device that joined, over the setup channel
// of its join.
//
// The member that ran the join delivers through its Admitted record once the
// change that adds the device is certified. A device that confirmed a join
// but never got its state shows a deliver code instead: a member that scans
// it greets the device with a Deliverer's hello (its nonce all zero), the
// device answers with its channel key and a signed delivery request over a
// fresh challenge, and the Request that comes out of that delivers.
//
// Either way the bundle is sealed to the device alone as a delivery message
// whose context names the newest head and a 32-byte value the device
// expects (the join's nonce, or the device's challenge), and the Courier
// sends it: whole when it fits one piece, else as a piece transfer.
//
// Frames (sealed with the setup channel):
//   delivery           62, the delivery message (at most 40,960 bytes)
//   piece transfer     the transfer's manifest and piece frames, in order
//   delivery request   61, device key (33), auth proof (bytes, cap 80),
//                      challenge (32)                 device to deliverer
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_channel/ecdh.hpp"
#include "relvo_core/channel/channel.hpp"
#include "relvo_core/delivery/delivery.hpp"
#include "relvo_core/device/codes/codes.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/join/join.hpp"
#include "relvo_core/member/member.hpp"

namespace relvo_core::join {

// The largest delivery message that goes in one frame; a longer one goes in
// pieces of this size.
inline constexpr std::size_t kWholeDeliveryMax = 40'960;

// Sends a delivery message; holds nothing between calls.
struct Courier {
    // The sealed frames to send, in order: one 0x62 frame for a message of at
    // most 40,960 bytes, else the frames of a piece transfer to `recipient`
    // under a fresh transfer id drawn from `rng`. The errors of reading the
    // message's frame, of starting the transfer and of the channel are
    // returned as they are; the first sealing error ends the send.
    static Result<std::vector<crypto::Bytes>> send(channel::Channel& channel,
                                                   crypto::ByteView message,
                                                   const member::KeyBytes& recipient,
                                                   std::uint64_t now,
                                                   const member::Identity& identity,
                                                   crypto::RandomSource& rng = crypto::os_random());
};

// A delivery a waiting device asked for, ready once the runtime holds the
// bundle for it.
struct Request {
    channel::Channel channel;
    crypto::ByteArray<32> challenge{};
    member::KeyBytes device_key{};

    // The bundle sealed to the device under its challenge and sent through
    // the request's channel. A device not in the bundle's newest head fails
    // in the sealing and nothing is sent.
    Result<std::vector<crypto::Bytes>> deliver(const delivery::Bundle& bundle, std::uint64_t now,
                                               const member::Identity& identity,
                                               crypto::RandomSource& rng = crypto::os_random());
};

// A member's side of a redelivery: 0 hello sent, 1 channel made, 2 spent.
// Each step takes the state out first and leaves it spent on any error.
class Deliverer {
public:
    // From a scanned deliver code (State "a deliver code, to deliver" for a
    // code of another kind): a fresh ephemeral key pair; send hello().
    static Result<Deliverer> create(const device::codes::Code& code,
                                    const member::KeyBytes& device_key,
                                    crypto::RandomSource& rng = crypto::os_random());

    // The next frame of the setup room: nothing yet, or the checked request.
    Result<std::optional<Request>> receive(crypto::ByteView frame);

    const crypto::Bytes& hello() const noexcept { return hello_; }
    // 0 to 2, as above.
    int state() const noexcept { return state_; }

    Deliverer(Deliverer&&) noexcept = default;
    Deliverer& operator=(Deliverer&&) noexcept = default;

private:
    Deliverer(pelu_channel::ecdh::EphemeralKeyPair keys, const member::KeyBytes& device_key,
              crypto::Bytes hello)
        : keys_(std::move(keys)), device_key_(device_key), hello_(std::move(hello)) {}

    Result<std::optional<Request>> step(int at, crypto::ByteView frame);

    std::optional<channel::Channel> channel_;
    std::optional<pelu_channel::ecdh::EphemeralKeyPair> keys_;
    int state_ = 0;
    member::KeyBytes device_key_{};
    crypto::Bytes hello_;
};

}  // namespace relvo_core::join
