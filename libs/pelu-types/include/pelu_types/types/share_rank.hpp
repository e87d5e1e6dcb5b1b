// The rank of a share: one unsigned byte, written as a CBOR unsigned integer.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "pelu_types/cbor/codecs.hpp"

namespace pelu_types::types::share_rank {

struct ShareRank {
    std::uint8_t value = 0;

    constexpr ShareRank() = default;
    constexpr explicit ShareRank(std::uint8_t v) : value(v) {}

    // The number in decimal.
    std::string to_string() const { return std::to_string(value); }
    // "ShareRank(3)".
    std::string debug_string() const { return "ShareRank(" + to_string() + ")"; }

    friend constexpr auto operator<=>(const ShareRank&, const ShareRank&) = default;

    static void cbor_write(cbor::Writer& w, const ShareRank& r) { w.put_uint(r.value); }
    static cbor::ReadResult<ShareRank> cbor_read(cbor::Reader& r) {
        auto v = cbor::read<std::uint8_t>(r);
        if (!v) return std::unexpected(std::move(v.error()));
        return ShareRank(*v);
    }
    static constexpr std::string_view cbor_expecting = "u8";
};

}  // namespace pelu_types::types::share_rank
