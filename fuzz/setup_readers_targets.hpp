// What the fuzzer of the setup readers checks (pairing links, setup-channel
// frames, ceremony batches), shared with the test that replays its corpus.
// The first byte picks the reader; the rest is its input.
//
// - A link that parses is exactly the link of the code it gives.
// - A frame opens, on a fresh channel of two fixed ends, only as that
//   channel's first frame, else with one of the two refusals and nothing
//   changed; whatever the bytes, sealed as a message they open on the other
//   end to themselves.
// - A batch that reads holds only the expected senders' messages for this
//   device, and reads again, written back, to the same messages.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "pelu_types/cbor.hpp"
#include "relvo_core/channel/channel.hpp"
#include "relvo_core/device/codes/codes.hpp"
#include "relvo_core/session/session.hpp"

namespace brevant_fuzz::setup_readers {

// The fixed ends' ephemeral secrets (the seed frames are sealed under them)
// and the fixed members of the batches: this device 5, the expected senders
// 3 and 4.
inline crypto::ByteArray<32> scalar(std::uint8_t v) {
    crypto::ByteArray<32> s{};
    s.fill(v);
    return s;
}
inline crypto::ByteArray<32> small(std::uint8_t v) {
    crypto::ByteArray<32> s{};
    s[31] = v;
    return s;
}
inline relvo_core::member::KeyBytes member_key(std::uint8_t v) {
    return crypto::p256::PrivateKey::from_bytes(small(v))->public_key().compressed();
}

struct Ends {
    relvo_core::channel::Channel host;
    relvo_core::channel::Channel joining;
};

inline Ends ends() {
    auto pair = [](std::uint8_t v) {
        auto rng = crypto::DeterministicRandom::scripted(scalar(v));
        return pelu_channel::ecdh::EphemeralKeyPair::generate(rng);
    };
    auto host = pair(0x11);
    auto joining = pair(0x22);
    const auto host_key = host.public_key_bytes();
    const auto joining_key = joining.public_key_bytes();
    using relvo_core::channel::Channel;
    using relvo_core::channel::Role;
    return Ends{*Channel::create(std::move(host), joining_key, Role::Host),
                *Channel::create(std::move(joining), host_key, Role::Joining)};
}

}  // namespace brevant_fuzz::setup_readers

namespace brevant_fuzz {

inline std::optional<std::string> check_link(crypto::ByteView in) {
    const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
    auto code = relvo_core::device::codes::Code::parse(text);
    if (!code) return std::nullopt;
    if (code->link() != text) return "link: parsed then written differs";
    return std::nullopt;
}

inline std::optional<std::string> check_frame(crypto::ByteView in) {
    auto [host, joining] = setup_readers::ends();
    auto opened = joining.open(in);
    if (opened) {
        if (joining.opened() != 1) return "frame: opened without counting";
        if (in.size() != opened->size() + relvo_core::channel::kFrameOverhead)
            return "frame: opened a frame of another size";
    } else {
        const auto text = opened.error().text().value_or("");
        if (joining.opened() != 0) return "frame: a refusal counted";
        if (text != "a setup message was changed or out of order" && text != "message too long")
            return "frame: refused with another error";
    }
    // The bytes as a message: sealed by the host, opened by the joining side
    // after whatever it opened above.
    auto sealed = host.seal(in);
    if (in.size() > relvo_core::channel::kMaxPlaintext) {
        if (sealed) return "frame: sealed a message over its cap";
        return std::nullopt;
    }
    if (!sealed) return "frame: couldn't seal";
    if (opened) {
        // The fresh host seals at counter 0 again, which the joining side
        // has passed: a replay.
        if (joining.open(*sealed)) return "frame: a second frame with counter 0 opened";
        return std::nullopt;
    }
    auto back = joining.open(*sealed);
    if (!back || !std::ranges::equal(back->view(), in)) return "frame: sealed then opened differs";
    return std::nullopt;
}

inline std::optional<std::string> check_batch(crypto::ByteView in) {
    const auto me = setup_readers::member_key(5);
    const std::vector<relvo_core::member::KeyBytes> expected{setup_readers::member_key(3),
                                                             setup_readers::member_key(4)};
    auto kept = relvo_core::session::read(in, expected, me);
    if (!kept) return std::nullopt;
    if (in.size() > relvo_core::session::kMaxBatch) return "batch: read over its cap";
    for (const auto& m : *kept) {
        if (std::ranges::find(expected, m.sender) == expected.end())
            return "batch: kept a message from someone else";
        if (m.recipient && *m.recipient != me) return "batch: kept a message for another device";
    }
    auto written = pelu_types::cbor::cbor_to_vec(*kept);
    if (!written) return "batch: kept messages don't write";
    auto again = relvo_core::session::read(*written, expected, me);
    if (!again || *again != *kept) return "batch: written then read differs";
    return std::nullopt;
}

inline std::optional<std::string> check_setup_readers(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return std::nullopt;
    const crypto::ByteView in(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            return check_link(in);
        case 1:
            return check_frame(in);
        default:
            return check_batch(in);
    }
}

}  // namespace brevant_fuzz
