// What the relvo-core fuzzer checks, shared with the test that replays its
// corpus, so a crash input found by the fuzzer fails the normal test run too.
// The first byte picks the reader; the rest is its input. Each check returns
// a description of the broken property, or nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>

#include "crypto/bytes.hpp"
#include "pelu_types/cbor/io.hpp"
#include "relvo_core/names/names.hpp"
#include "relvo_core/signed/signed.hpp"
#include "relvo_core/wire/wire.hpp"

namespace brevant_fuzz {

inline constexpr std::size_t kSignedBodyCap = 64;

// A signed item that reads writes back to the same bytes.
inline std::optional<std::string> check_signed_item(crypto::ByteView in) {
    auto item = relvo_core::signed_::SignedItem::from_bytes(in, kSignedBodyCap);
    if (!item) return std::nullopt;
    if (item->body.size() > kSignedBodyCap || item->signature.size() > 80)
        return "signed item: a field over its cap was read";
    const auto out = item->to_bytes();
    if (!std::equal(out.begin(), out.end(), in.begin(), in.end()))
        return "signed item: read then written differs";
    return std::nullopt;
}

// A book that reads (the whole input) writes back to the same bytes: the
// reader accepts only the writer's form.
inline std::optional<std::string> check_book(crypto::ByteView in) {
    relvo_core::wire::Reader r(in);
    auto book = relvo_core::names::Book::read(r);
    if (!book) return std::nullopt;
    relvo_core::wire::Writer w;
    book->write(w);
    const auto consumed = in.first(in.size() - r.remaining());
    if (!std::ranges::equal(w.view(), consumed)) return "book: read then written differs";
    return std::nullopt;
}

// A list that reads writes back; texts are UTF-8 within their caps.
inline std::optional<std::string> check_list(crypto::ByteView in) {
    relvo_core::wire::Reader r(in);
    auto list = r.list(8, 32);
    if (!list) return std::nullopt;
    for (const auto& t : *list) {
        if (t.size() > 32 || !pelu_types::cbor::text::valid_utf8(crypto::view(t)))
            return "list: an item breaks its cap or isn't UTF-8";
    }
    relvo_core::wire::Writer w;
    w.list(*list);
    if (!std::ranges::equal(w.view(), in.first(in.size() - r.remaining())))
        return "list: read then written differs";
    return std::nullopt;
}

// clean() gives a clean name whatever it is given, and a clean name is a
// fixed point.
inline std::optional<std::string> check_clean(crypto::ByteView in) {
    using relvo_core::names::DeviceKind;
    for (auto kind : {DeviceKind::Approver, DeviceKind::AgentHost}) {
        const std::string name = relvo_core::names::clean(in, kind);
        if (name.empty() || name.size() > 64) return "clean: a name of the wrong size";
        if (!pelu_types::cbor::text::valid_utf8(crypto::view(name)))
            return "clean: a name that isn't UTF-8";
        if (relvo_core::names::clean(crypto::view(name), DeviceKind::Approver) != name)
            return "clean: a clean name isn't kept";
    }
    return std::nullopt;
}

inline std::optional<std::string> check_relvo_core(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return std::nullopt;
    const crypto::ByteView in(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            return check_signed_item(in);
        case 1:
            return check_book(in);
        case 2:
            return check_list(in);
        default:
            return check_clean(in);
    }
}

}  // namespace brevant_fuzz
