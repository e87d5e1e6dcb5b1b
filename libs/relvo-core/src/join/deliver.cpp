/*
 * Sends a delivery bundle over a sealed setup channel, and runs the member's side of a redelivery
 * to a waiting device. Admitted and Request both seal their bundle through deliver_to and leave
 * the framing to Courier. A Deliverer gets to a Request in two frames: the device's hello makes
 * the channel, then a sealed request proves which key the device holds. The Request takes the
 * channel with it.
 */
#include "relvo_core/join/deliver.hpp"

#include <utility>

#include "join/frames.hpp"
#include "pelu_admission/enrollee.hpp"
#include "relvo_core/pieces/pieces.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::join {

using internal::out_of_order;

namespace {

constexpr int kDelivererSpent = 2;

}  // namespace

Result<std::vector<crypto::Bytes>> Courier::send(
    channel::Channel& channel, crypto::ByteView message, const member::KeyBytes& recipient,
    std::uint64_t now, const member::Identity& identity, crypto::RandomSource& rng) {
    std::vector<crypto::Bytes> out;
    // A message of exactly kWholeDeliveryMax still goes whole, as one frame of tag and message.
    // Anything longer is split into pieces, which are sealed without kDeliveryTag in front.
    if (message.size() <= kWholeDeliveryMax) {
        crypto::Bytes plain;
        plain.reserve(1 + message.size());
        plain.push_back(kDeliveryTag);
        plain.insert(plain.end(), message.begin(), message.end());
        auto frame = channel.seal(plain);
        if (!frame) return fail(std::move(frame.error()));
        out.push_back(std::move(*frame));
        return out;
    }

    // Read just for its context, which the route of the pieces has to carry.
    auto read = protocol::Unchecked::read(message);
    if (!read) return fail(std::move(read.error()));
    const pieces::Route route{.kind = static_cast<std::uint8_t>(protocol::MessageKind::Delivery),
                              .context = read->context(),
                              .detail = {},
                              .recipient = recipient};
    const auto transfer_id = rng.array<16>();
    auto sending = pieces::Sending::create(true, route, message, transfer_id, now, identity);
    if (!sending) return fail(std::move(sending.error()));
    out.reserve(sending->frames().size());
    // One sealed frame per piece, in order. If one fails to seal, the frames made so far are
    // dropped with the error and the caller gets none.
    for (const auto& piece : sending->frames()) {
        auto frame = channel.seal(piece);
        if (!frame) return fail(std::move(frame.error()));
        out.push_back(std::move(*frame));
    }
    return out;
}

namespace {

Result<std::vector<crypto::Bytes>> deliver_to(channel::Channel& channel,
                                              const delivery::Bundle& bundle,
                                              const crypto::ByteArray<32>& tag,
                                              const member::KeyBytes& device_key, std::uint64_t now,
                                              const member::Identity& identity,
                                              crypto::RandomSource& rng) {
    // The device key serves twice, as the key the bundle is sealed for and, in Courier::send, as
    // the recipient on the route. The tag ties the bundle to one exchange and differs by caller.
    auto message = delivery::seal(bundle, tag, device_key, identity, rng);
    if (!message) return fail(std::move(message.error()));
    return Courier::send(channel, *message, device_key, now, identity, rng);
}

}  // namespace

Result<std::vector<crypto::Bytes>> Admitted::deliver(const delivery::Bundle& bundle,
                                                     std::uint64_t now,
                                                     const member::Identity& identity,
                                                     crypto::RandomSource& rng) {
    // The tag is the nonce from the host's hello, the same one the new device's auth proof was
    // checked against.
    return deliver_to(channel, bundle, nonce, newcomer.device_key, now, identity, rng);
}

Result<std::vector<crypto::Bytes>> Request::deliver(const delivery::Bundle& bundle,
                                                    std::uint64_t now,
                                                    const member::Identity& identity,
                                                    crypto::RandomSource& rng) {
    // A redelivery's hello has a zero nonce, so the tag is the challenge that came with the
    // device's request.
    return deliver_to(channel, bundle, challenge, device_key, now, identity, rng);
}

Result<Deliverer> Deliverer::create(const device::codes::Code& code,
                                    const member::KeyBytes& device_key, crypto::RandomSource& rng) {
    // Refused before a key pair is generated, so a code of another kind never leads to a hello.
    if (code.kind != device::codes::CodeKind::Deliver)
        return fail(Error::state("a deliver code, to deliver"));
    auto keys = pelu_channel::ecdh::EphemeralKeyPair::generate(rng);
    // A zero nonce tells the waiting device this is a redelivery, not a join.
    const Hello hello{
        .nonce = {}, .channel_key = keys.public_key_bytes(), .device_key = device_key};
    return Deliverer(std::move(keys), device_key, hello.to_bytes());
}

Result<std::optional<Request>> Deliverer::receive(crypto::ByteView frame) {
    // The state counts as spent while the step runs, and only an accepted hello sets it to 1. The
    // good path is 0, 1, 2, and a frame that fails at either point leaves 2, where further frames
    // are out of order.
    return step(std::exchange(state_, kDelivererSpent), frame);
}

Result<std::optional<Request>> Deliverer::step(int at, crypto::ByteView frame) {
    if (at == 0) {
        // The size test comes first, as the two header bytes are indexed right after it and
        // skipped below.
        if (frame.size() < 2 || frame[0] != kJoinTag ||
            frame[1] != static_cast<std::uint8_t>(JoinFrameKind::Hello))
            return fail(out_of_order());
        auto key = channel::channel_key(frame.subspan(2));
        if (!key) return fail(std::move(key.error()));
        if (!keys_) return fail(out_of_order());
        auto made = channel::Channel::create(std::move(*keys_), *key, channel::Role::Host);
        // An optional that was moved from still holds a value. The reset makes the !keys_ check
        // above true to its word and keeps the pair to one channel.
        keys_.reset();
        if (!made) return fail(std::move(made.error()));
        channel_.emplace(std::move(*made));
        state_ = 1;
        // An empty optional means the hello was accepted and the request is still to come.
        return std::optional<Request>{};
    }
    if (at != 1) return fail(out_of_order());
    if (!channel_) return fail(Error::pairing("no setup channel"));
    auto plain = channel_->open(frame);
    if (!plain) return fail(std::move(plain.error()));
    const auto view = plain->view();
    if (view.empty() || view[0] != kDeliveryRequestTag) return fail(out_of_order());
    // One tag byte plus a 33-byte key needs 34, so a view of 33 can't even hold the key.
    if (view.size() <= 33) return fail(Error::malformed("truncated"));
    wire::Reader r(view.subspan(1));
    auto key = r.fixed<33>();
    if (!key) return fail(std::move(key.error()));
    auto proof = r.bytes(kMaxProofSize);
    if (!proof) return fail(std::move(proof.error()));
    auto challenge = r.fixed<32>();
    if (!challenge) return fail(std::move(challenge.error()));
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    // The proof covers the challenge from this frame, this member's own device key and the key the
    // sender claims, so one made towards another member's key fails.
    if (!pelu_admission::enrollee::verify_enrollee_auth_proof(*challenge, device_key_, *key,
                                                              *proof))
        return fail(Error::pairing("the joining device's auth proof doesn't hold"));
    auto channel = std::move(*channel_);
    // The channel now belongs to the Request, and this object can open no further frames.
    channel_.reset();
    return std::optional<Request>(
        Request{.channel = std::move(channel), .challenge = *challenge, .device_key = *key});
}

}  // namespace relvo_core::join
