// What the fuzzer of the join readers checks, shared with the test that
// replays its corpus. The first byte picks the reader; the rest is its input.
//
// - A hello that a fresh new device takes is 100 bytes, and written back from
//   its fields it is the same bytes; the device then answers with its channel
//   key and two sealed frames. A refused hello spends the device.
// - A first frame that the member takes is 01 01 and a 33-byte point.
// - A recipient statement that reads under the fixed change names a capsule
//   key whose statement is the same payload byte for byte.
// - A delivery request that a deliverer takes, over a channel made with it,
//   is 0x61, the key, the proof and the challenge with nothing after, and the
//   request names that key and challenge; taken or refused, the deliverer is
//   spent.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "relvo_core/join/deliver.hpp"
#include "relvo_core/join/join.hpp"
#include "relvo_core/join/joiner.hpp"

namespace brevant_fuzz::join_readers {

inline crypto::ByteArray<32> small(std::uint8_t v) {
    crypto::ByteArray<32> s{};
    s[31] = v;
    return s;
}

// The fixed new device (secret 7) and the change its statements name.
inline const relvo_core::member::MemberSecret& device() {
    static const auto secret = *relvo_core::member::MemberSecret::from_bytes(small(7));
    return secret;
}

inline relvo_core::join::RecipientOf context() {
    relvo_core::join::RecipientOf c;
    c.parent_state_id.fill(0xa1);
    c.ceremony.fill(0xa2);
    c.setup_digest.fill(0xa3);
    c.device_key = device().public_();
    return c;
}

}  // namespace brevant_fuzz::join_readers

namespace brevant_fuzz {

inline std::optional<std::string> check_join_hello(crypto::ByteView in) {
    namespace join = relvo_core::join;
    crypto::DeterministicRandom rng(1);
    auto joiner = join::Joiner::create(join::Intro{.device_key = join_readers::device().public_(),
                                                   .kind = relvo_core::names::DeviceKind::Approver,
                                                   .recovery = {},
                                                   .name = "fuzz",
                                                   .capsule_key = std::nullopt},
                                       rng);
    auto step = joiner.receive(in, 0, join_readers::device(), rng);
    if (!step) {
        if (joiner.state() != 10) return "hello: refused without spending";
        return std::nullopt;
    }
    if (in.size() != join::kHelloSize) return "hello: took a hello of another size";
    join::Hello hello;
    std::copy(in.begin() + 2, in.begin() + 35, hello.channel_key.begin());
    std::copy(in.begin() + 35, in.begin() + 67, hello.nonce.begin());
    std::copy(in.begin() + 67, in.end(), hello.device_key.begin());
    if (!std::ranges::equal(hello.to_bytes(), in)) return "hello: written back differs";
    const auto* send = std::get_if<join::Send>(&*step);
    if (!send || send->frames.size() != 3 || joiner.state() != 1)
        return "hello: taken without its three answers";
    return std::nullopt;
}

inline std::optional<std::string> check_join_first(crypto::ByteView in) {
    crypto::DeterministicRandom rng(2);
    auto host = relvo_core::join::Host::create(join_readers::device().public_(), rng);
    const bool taken = host.receive(in).has_value();
    const bool key = in.size() == relvo_core::join::kChannelKeyFrameSize && in[0] == 1 &&
                     in[1] == 1 && crypto::p256::PublicKey::from_sec1(in.subspan(2)).has_value();
    if (taken != key) return "first frame: taken unless a channel key, or refused one";
    if (host.at() != (taken ? 1u : 5u)) return "first frame: in the wrong state after it";
    return std::nullopt;
}

inline std::optional<std::string> check_recipient(crypto::ByteView in) {
    auto item =
        relvo_core::signed_::SignedItem::from_bytes(in, relvo_core::join::kMaxRecipientItemSize);
    if (!item) return std::nullopt;
    if (!std::ranges::equal(item->to_bytes(), in)) return "recipient: item written back differs";
    const auto context = join_readers::context();
    auto key = context.read(*item);
    if (!key) return std::nullopt;
    if (context.payload(*key) != item->body) return "recipient: another payload read";
    return std::nullopt;
}

inline std::optional<std::string> check_delivery_request(crypto::ByteView in) {
    namespace join = relvo_core::join;
    namespace channel = relvo_core::channel;
    if (in.size() > channel::kMaxPlaintext) return std::nullopt;
    crypto::DeterministicRandom rng(4);
    auto deliverer = join::Deliverer::create(
        relvo_core::device::codes::Code{relvo_core::device::codes::CodeKind::Deliver, {}},
        join_readers::device().public_(), rng);
    if (!deliverer) return "request: no deliverer";
    auto keys = pelu_channel::ecdh::EphemeralKeyPair::generate(rng);
    const auto own = keys.public_key_bytes();
    auto peer = channel::channel_key(crypto::ByteView(deliverer->hello()).subspan(2, 33));
    if (!peer) return "request: the deliverer's hello has no channel key";
    auto made = channel::Channel::create(std::move(keys), *peer, channel::Role::Joining);
    if (!made) return "request: no channel";
    if (!deliverer->receive(join::join_message(join::JoinFrameKind::Hello, own)))
        return "request: channel key refused";
    auto sealed = made->seal(in);
    if (!sealed) return std::nullopt;
    auto request = deliverer->receive(*sealed);
    if (deliverer->state() != 2) return "request: deliverer not spent";
    if (!request) return std::nullopt;
    if (!*request) return "request: taken without a request";
    const auto& r = **request;
    if (in.size() < 1 + 33 + 4 + 32) return "request: too short a request taken";
    const std::size_t n = (std::size_t{in[34]} << 24) | (std::size_t{in[35]} << 16) |
                          (std::size_t{in[36]} << 8) | in[37];
    if (in[0] != join::kDeliveryRequestTag || n > join::kMaxProofSize || in.size() != 38 + n + 32 ||
        !std::ranges::equal(in.subspan(1, 33), r.device_key) ||
        !std::ranges::equal(in.subspan(38 + n), r.challenge))
        return "request: taken but not what it says";
    return std::nullopt;
}

inline std::optional<std::string> check_join(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return std::nullopt;
    const crypto::ByteView in(data + 1, size - 1);
    switch (data[0] % 4) {
        case 3:
            return check_delivery_request(in);
        case 0:
            return check_join_hello(in);
        case 1:
            return check_join_first(in);
        default:
            return check_recipient(in);
    }
}

}  // namespace brevant_fuzz
