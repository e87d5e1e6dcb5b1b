// What the fuzzer of the panel's readers checks (the ask reference the app
// sends back and the approval-key signature check), shared with the test
// that replays its corpus. The first byte picks the reader; the rest is its
// input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "relvo_core/host/panel_messages.hpp"

namespace brevant_fuzz {

// Read only at 33 bytes ending in 7, and written back as read.
inline std::optional<std::string> check_ask_reference(crypto::ByteView in) {
    auto read = relvo_core::host::AskReference::from_bytes(in);
    const bool fits = in.size() == 33 && in[32] == 7;
    if (read.has_value() != fits) return "ask reference: read exactly when 33 bytes end in 7";
    if (read && !std::ranges::equal(read->to_bytes(), in))
        return "ask reference: read then written differs";
    return std::nullopt;
}

// A key length byte, the key, a signature length byte, the signature, then
// the message. An accepted signature is strict DER: it writes back as it
// came.
inline std::optional<std::string> check_signed_by(crypto::ByteView in) {
    if (in.empty()) return std::nullopt;
    const std::size_t key_size = std::min<std::size_t>(in[0], in.size() - 1);
    const auto key = in.subspan(1, key_size);
    auto rest = in.subspan(1 + key_size);
    if (rest.empty()) return std::nullopt;
    const std::size_t sig_size = std::min<std::size_t>(rest[0], rest.size() - 1);
    const auto signature = rest.subspan(1, sig_size);
    const auto message = rest.subspan(1 + sig_size);
    if (!relvo_core::host::signed_by(key, message, signature)) return std::nullopt;
    const auto parsed = crypto::p256::parse_der(signature);
    if (!parsed || !std::ranges::equal(parsed->to_der(), signature))
        return "signed_by: accepted a signature that isn't strict DER";
    return std::nullopt;
}

inline std::optional<std::string> check_panel(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return std::nullopt;
    const crypto::ByteView in(data + 1, size - 1);
    return data[0] % 2 == 0 ? check_ask_reference(in) : check_signed_by(in);
}

}  // namespace brevant_fuzz
