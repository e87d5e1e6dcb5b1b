#include "relvo_core/wire/wire.hpp"

#include <algorithm>
#include <limits>

#include "pelu_types/cbor/io.hpp"
#include "relvo_core/fatal.hpp"

namespace relvo_core::wire {

namespace {
constexpr std::uint64_t kU32Limit = std::numeric_limits<std::uint32_t>::max();
}  // namespace

Writer& Writer::u8(std::uint8_t v) {
    out_.u8(v);
    return *this;
}

Writer& Writer::u32(std::uint32_t v) {
    out_.u32_be(v);
    return *this;
}

Writer& Writer::u64(std::uint64_t v) {
    out_.u64_be(v);
    return *this;
}

Writer& Writer::fixed(crypto::ByteView b) {
    out_.bytes(b);
    return *this;
}

Writer& Writer::bytes(crypto::ByteView b) {
    // Checked before a byte is touched: a length that doesn't fit its u32
    // prefix would frame the field wrongly, and every caller's caps keep
    // far below it.
    if (b.size() > kU32Limit) fatal("field under 4 GiB");
    out_.u32_be(static_cast<std::uint32_t>(b.size()));
    out_.bytes(b);
    return *this;
}

void Writer::count(std::size_t n) {
    if (n > kU32Limit) fatal("list under 4 G items");
    out_.u32_be(static_cast<std::uint32_t>(n));
}

Result<std::uint8_t> Reader::u8() {
    auto v = in_.u8();
    if (!v) return fail(truncated());
    return *v;
}

Result<std::uint32_t> Reader::u32() {
    auto v = in_.u32_be();
    if (!v) return fail(truncated());
    return *v;
}

Result<std::uint64_t> Reader::u64() {
    auto v = in_.u64_be();
    if (!v) return fail(truncated());
    return *v;
}

Result<crypto::ByteView> Reader::take(std::size_t n) {
    auto v = in_.take(n);
    if (!v) return fail(truncated());
    return *v;
}

Result<std::size_t> Reader::length(std::size_t max) {
    // The cap is compared before what is left, so an over-long field is
    // "field too long" even when the input ends early.
    auto n = in_.u32_be();
    if (!n) return fail(truncated());
    if (*n > max) return fail(Error::malformed("field too long"));
    if (*n > in_.remaining()) return fail(truncated());
    return static_cast<std::size_t>(*n);
}

Result<crypto::Bytes> Reader::bytes(std::size_t max) {
    auto n = length(max);
    if (!n) return fail(std::move(n.error()));
    const crypto::ByteView b = *in_.take(*n);
    return crypto::Bytes(b.begin(), b.end());
}

Result<std::string> Reader::text(std::size_t max) {
    auto n = length(max);
    if (!n) return fail(std::move(n.error()));
    const crypto::ByteView b = *in_.take(*n);
    if (!pelu_types::cbor::text::valid_utf8(b)) return fail(Error::malformed("text is not UTF-8"));
    return std::string(b.begin(), b.end());
}

Result<std::vector<std::string>> Reader::list(std::size_t max_count, std::size_t max_item) {
    auto k = in_.u32_be();
    if (!k) return fail(truncated());
    if (*k > max_count) return fail(Error::malformed("list too long"));
    std::vector<std::string> items;
    // Each item takes at least its four length bytes, so what is left bounds
    // the count without trusting it.
    items.reserve(std::min<std::size_t>(*k, in_.remaining() / 4));
    for (std::uint32_t i = 0; i < *k; ++i) {
        auto item = text(max_item);
        if (!item) return fail(std::move(item.error()));
        items.push_back(std::move(*item));
    }
    return items;
}

Result<void> Reader::finish() const {
    if (!in_.at_end()) return fail(Error::malformed("trailing bytes"));
    return {};
}

}  // namespace relvo_core::wire
