// What the share-construction fuzzer checks, shared with the pelu-sessions
// test that replays its corpus. The first byte picks the reader: 0 a
// split-partial commitment point, 1 a forward-share package whose recovery
// pieces are taken out for a compact recovery payload. Each returns a
// description of the broken property, or nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "pelu_sessions/sessions/reconfigure_group/child_share.hpp"
#include "pelu_sessions/sessions/reconfigure_group/ve_capsule_clean.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/types/forward_share.hpp"

namespace brevant_fuzz::share_construction {

namespace rg = pelu_sessions::sessions::reconfigure_group;

// An accepted commitment has exactly one encoding: the compressed one read.
inline std::optional<std::string> check_commitment_point(crypto::ByteView bytes) {
    auto point = rg::read_split_partial_commitment_point("a_point", bytes);
    if (!point) return std::nullopt;
    const auto again = point->to_compressed();
    if (!again || !std::equal(again->begin(), again->end(), bytes.begin(), bytes.end()))
        return "an accepted commitment is not the compressed encoding of its point";
    return std::nullopt;
}

// A package's pieces are its fragments in helper order, indexed 0, 1, ...,
// each with the fragment's 65-byte hint.
inline std::optional<std::string> check_package_pieces(crypto::ByteView bytes) {
    using pelu_types::types::certified_state::ForwardSharePackage;
    auto package = pelu_types::cbor::cbor_from_slice_with_max<ForwardSharePackage>(
        bytes, "forward-share package", 1 << 20);
    if (!package) return std::nullopt;
    auto pieces = rg::ve_capsule_clean::package_recovery_pieces(*package);
    if (!pieces) return std::nullopt;
    const auto& fragments = package->helper_fragments();
    if (pieces->size() != fragments.size()) return "a package gave a piece count of its own";
    for (std::size_t i = 0; i < pieces->size(); ++i) {
        const auto& hint = fragments[i].recovery_hint();
        if ((*pieces)[i].index != i) return "piece indexes are not 0, 1, ... in order";
        if (!std::equal(hint.begin(), hint.end(), (*pieces)[i].hint.begin(),
                        (*pieces)[i].hint.end()))
            return "a piece does not carry its fragment's hint";
    }
    return std::nullopt;
}

inline std::optional<std::string> check_share_construction(const std::uint8_t* data,
                                                           std::size_t size) {
    if (size == 0) return std::nullopt;
    const crypto::ByteView rest(data + 1, size - 1);
    switch (data[0] % 2) {
        case 0:
            return check_commitment_point(rest);
        default:
            return check_package_pieces(rest);
    }
}

}  // namespace brevant_fuzz::share_construction
