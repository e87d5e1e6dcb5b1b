// What the fuzzer of the core's delivery and catch-up readers checks, shared
// with the test that replays its corpus. The first byte picks the reader:
// even a delivery bundle, odd a catch-up request frame; the rest is its
// input. Every record that reads keeps its caps and writes back to exactly
// the bytes it was read from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "relvo_core/catchup/catchup.hpp"
#include "relvo_core/delivery/delivery.hpp"

namespace brevant_fuzz {

inline std::optional<std::string> check_bundle(crypto::ByteView in) {
    auto bundle = relvo_core::delivery::Bundle::from_bytes(in);
    if (!bundle) return std::nullopt;
    const auto& packages = bundle->packages;
    if (packages.size() > relvo_core::delivery::kMaxPackages) return "bundle: too many packages";
    for (std::size_t k = 1; k < packages.size(); ++k)
        if (!(packages[k - 1].target_identity_id().bytes() <
              packages[k].target_identity_id().bytes()))
            return "bundle: packages read out of order";
    auto out = bundle->to_bytes();
    if (!out || !std::ranges::equal(*out, in)) return "bundle: read then written differs";
    return std::nullopt;
}

inline std::optional<std::string> check_sync(crypto::ByteView in) {
    auto sync = relvo_core::catchup::Sync::read(in);
    if (!sync) return std::nullopt;
    if (sync->path.empty() || sync->path.size() > relvo_core::catchup::kMaxPath)
        return "sync: a path of the wrong length";
    if (in.size() > relvo_core::catchup::kMaxFrameSize) return "sync: a frame over its cap read";
    if (!std::ranges::equal(sync->frame(), in)) return "sync: read then written differs";
    auto asked = relvo_core::catchup::Asked::from_context(sync->context());
    if (!asked || asked->path != sync->path || asked->nonce != sync->nonce ||
        asked->digest != sync->digest())
        return "sync: its saved context doesn't read back";
    return std::nullopt;
}

inline std::optional<std::string> check_relvo_delivery(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return std::nullopt;
    const crypto::ByteView in(data + 1, size - 1);
    return data[0] % 2 == 0 ? check_bundle(in) : check_sync(in);
}

}  // namespace brevant_fuzz
