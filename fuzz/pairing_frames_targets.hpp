// What the fuzzer of the pairing readers checks, shared with the test that
// replays its corpus. The first byte picks the reader; the rest is the
// plaintext of a setup-channel frame.
//
// - An introduction read by an agent host or by an approver, and the
//   proposal a joiner reads, write back to exactly the bytes read.
// - A sealed-password frame that reads writes back to itself.
// - A ready frame that reads is the label and its 1 to 80 bytes.
// - A failed frame that reads is the label and one byte; a reason this
//   device knows writes back to itself, any other reads as Other.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "relvo_core/pairing/handshake.hpp"
#include "relvo_core/pairing/paired.hpp"
#include "relvo_core/wire/wire.hpp"

namespace brevant_fuzz::pairing_frames {

// The reading device's own member key: the P-256 point of a small scalar.
inline relvo_core::member::KeyBytes own_key(std::uint8_t v) {
    crypto::ByteArray<32> s{};
    s[31] = v;
    return crypto::p256::PrivateKey::from_bytes(s)->public_key().compressed();
}

// An agent host reads an approver's introduction, and the other way round.
inline relvo_core::pairing::Intro reader(bool agent_host) {
    using relvo_core::pairing::Intro;
    return agent_host ? Intro::agent_host(own_key(7), crypto::ByteArray<33>{}, {})
                      : Intro::approver(own_key(8), {});
}

}  // namespace brevant_fuzz::pairing_frames

namespace brevant_fuzz {

inline std::optional<std::string> check_intro(crypto::ByteView in, bool agent_host) {
    const auto own = pairing_frames::reader(agent_host);
    relvo_core::wire::Reader r(in);
    auto intro = relvo_core::pairing::read_intro(r, own);
    if (!intro) return std::nullopt;
    if (intro->role() == own.role()) return "intro: took this device's own role";
    if (intro->member_key() == own.member_key()) return "intro: took this device's own key";
    const auto written = relvo_core::pairing::introduce(*intro);
    if (!std::ranges::equal(written, in.first(r.position())))
        return "intro: read then written differs";
    return std::nullopt;
}

inline std::optional<std::string> check_proposal(crypto::ByteView in) {
    auto proposal = relvo_core::pairing::read_proposal(in, pairing_frames::reader(false));
    if (!proposal) return std::nullopt;
    auto context = proposal->context.to_bytes();
    if (!context) return "proposal: the context doesn't write";
    relvo_core::wire::Writer w;
    w.bytes(relvo_core::pairing::introduce(proposal->host)).bytes(*context);
    if (!std::ranges::equal(w.view(), in)) return "proposal: read then written differs";
    return std::nullopt;
}

inline std::optional<std::string> check_sealed(crypto::ByteView in) {
    auto frame = relvo_core::pairing::read_sealed(in);
    if (!frame) return std::nullopt;
    if (frame->signature.size() > relvo_core::pairing::kMaxSealSignature)
        return "sealed: a signature over its cap";
    if (!std::ranges::equal(relvo_core::pairing::write_sealed(frame->sealed, frame->signature), in))
        return "sealed: read then written differs";
    return std::nullopt;
}

inline std::optional<std::string> check_ready(crypto::ByteView in) {
    auto payload = relvo_core::pairing::read_ready(in);
    if (!payload) return std::nullopt;
    const auto label = crypto::view(relvo_core::pairing::kReadyLabel);
    if (payload->empty() || payload->size() > relvo_core::pairing::kMaxSealSignature)
        return "ready: a payload outside 1 to 80 bytes";
    crypto::Bytes back(label.begin(), label.end());
    crypto::append(back, *payload);
    if (!std::ranges::equal(back, in)) return "ready: read then written differs";
    return std::nullopt;
}

inline std::optional<std::string> check_failed(crypto::ByteView in) {
    using relvo_core::pairing::Why;
    auto why = relvo_core::pairing::read_failed(in);
    if (!why) return std::nullopt;
    const auto label = crypto::view(relvo_core::pairing::kFailedLabel);
    if (in.size() != label.size() + 1 || !std::ranges::equal(in.first(label.size()), label))
        return "failed: read what isn't the label and one byte";
    const auto byte = in.back();
    const bool known = byte <= static_cast<std::uint8_t>(Why::Unsaved);
    if (!known && *why != Why::Other) return "failed: an unknown reason read as a known one";
    if (known && !std::ranges::equal(relvo_core::pairing::write_failed(*why), in))
        return "failed: read then written differs";
    return std::nullopt;
}

inline std::optional<std::string> check_pairing_frames(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return std::nullopt;
    const crypto::ByteView in(data + 1, size - 1);
    switch (data[0] % 6) {
        case 0:
            return check_intro(in, true);
        case 1:
            return check_intro(in, false);
        case 2:
            return check_proposal(in);
        case 3:
            return check_sealed(in);
        case 4:
            return check_ready(in);
        default:
            return check_failed(in);
    }
}

}  // namespace brevant_fuzz
