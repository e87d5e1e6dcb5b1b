// The library's CBOR layer: one entry point that writes a value, two that read
// one back (size-capped for bytes from other devices, canonical for bytes the
// device stored itself), and the field codecs that many records share.
//
// Every entry point is generic over the value: a record declared with
// cbor_record() (see cbor/codecs.hpp), a type with a hand-written
// cbor_write/cbor_read, a std::vector of either, a std::tuple, or any value
// with a default codec; a codec can also be named explicitly.
#pragma once

#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_types/cbor/codecs.hpp"
#include "pelu_types/cbor/io.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/share_rank.hpp"

namespace pelu_types::cbor {

// ---- shared field codecs -----------------------------------------------------

inline constexpr ByteArrayCodec<32> byte_array_32{};
inline constexpr ByteArrayCodec<33> byte_array_33{};
inline constexpr ByteArrayCodec<64> byte_array_64{};
// Variable-length bytes as an array of integers (a byte string is read too).
inline constexpr ByteListCodec byte_list{};
// Lists of fixed-length values, bounded while reading: the element past the
// bound is refused before it is read.
inline constexpr ListCodec<ByteArrayCodec<32>> vec_byte_array_32{{}, 64, "array of 32-byte arrays"};
inline constexpr ListCodec<ByteArrayCodec<33>> vec_byte_array_33{{}, 10, "array of 33-byte arrays"};

// One entry of a rank roster. Unknown keys are skipped; the roster keeps its
// entries in list order and the reader neither sorts nor checks them.
struct RankEntry {
    crypto::ByteArray<33> auth_key{};
    types::share_rank::ShareRank rank{};

    bool operator==(const RankEntry&) const = default;

    static constexpr auto cbor_record() {
        return record("RankEntry", field("auth_key", &RankEntry::auth_key, byte_array_33),
                      field("rank", &RankEntry::rank))
            .skip_unknown_keys();
    }
};

// An optional rank roster: null when absent, else an array of RankEntry maps.
// In a record, a std::optional<std::vector<RankEntry>> member with this codec
// leaves its key out when absent unless the field says null_when_absent().
inline constexpr OptionalCodec<ListCodec<RecordCodecOf<RankEntry>>> option_party_ranks{};

// ---- entry points ------------------------------------------------------------

namespace detail {
error::CryptoError writer_failure(std::string description);
error::CryptoError payload_too_large(std::size_t length, std::size_t cap);
error::CryptoError capped_read_failed(std::string_view label, const ReadError& e);
error::CryptoError capped_trailing_bytes(std::string_view label);
error::CryptoError canonical_read_failed(std::string_view name, const ReadError& e);
error::CryptoError canonical_trailing_bytes(std::string_view name);
error::CryptoError not_canonically_encoded(std::string_view field, std::string_view name);
error::CryptoError out_of_memory(error::SerializationDirection direction, std::string_view format);

template <class T, class C>
std::optional<error::CryptoError> encode_into(crypto::WipingVector& out, const T& value,
                                              const C& codec) {
    try {
        Writer w(out);
        codec.write(w, value);
        if (w.failure()) return writer_failure(*w.failure());
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return out_of_memory(error::SerializationDirection::Serialize, "cbor");
    }
}

// Reads one value from the start of `bytes`; `consumed` tells where it ended.
template <class T, class C>
ReadResult<T> decode_prefix(ByteView bytes, const C& codec, bool& at_end) {
    Reader r(bytes);
    auto v = codec.read(r, as<T>{});
    at_end = r.at_end();
    return v;
}
}  // namespace detail

// Writes a value by the writer conventions into a new byte string.
template <class T, class C = default_codec_t<T>>
requires CodecFor<C, T> error::Result<Bytes> cbor_to_vec(const T& value, const C& codec = C{}) {
    crypto::WipingVector buf;
    if (auto err = detail::encode_into(buf, value, codec)) return std::unexpected(std::move(*err));
    try {
        return Bytes(buf.begin(), buf.end());
    } catch (const std::bad_alloc&) {
        return std::unexpected(
            detail::out_of_memory(error::SerializationDirection::Serialize, "cbor"));
    }
}

// The same bytes in a buffer that wipes itself, for values that hold secrets.
template <class T, class C = default_codec_t<T>>
requires CodecFor<C, T> error::Result<crypto::SecretBytes> cbor_to_secret(const T& value,
                                                                          const C& codec = C{}) {
    crypto::SecretBytes out;
    if (auto err = detail::encode_into(out.storage(), value, codec))
        return std::unexpected(std::move(*err));
    return out;
}

// Reads one value from bytes that arrived from elsewhere, no longer than
// `cap`. Any encoding that the value's reader accepts is accepted; the label
// names what is read in messages ("a child roster").
template <class T, class C = default_codec_t<T>>
requires CodecFor<C, T> error::Result<T> cbor_from_slice_with_max(ByteView bytes,
                                                                  std::string_view label,
                                                                  std::size_t cap,
                                                                  const C& codec = C{}) {
    if (bytes.size() > cap) return std::unexpected(detail::payload_too_large(bytes.size(), cap));
    try {
        bool at_end = false;
        auto v = detail::decode_prefix<T>(bytes, codec, at_end);
        if (!v) return std::unexpected(detail::capped_read_failed(label, v.error()));
        if (!at_end) return std::unexpected(detail::capped_trailing_bytes(label));
        return std::move(*v);
    } catch (const std::bad_alloc&) {
        return std::unexpected(
            detail::out_of_memory(error::SerializationDirection::Deserialize, label));
    }
}

// Reads one value from bytes the device stored itself: they must be exactly
// the value's canonical encoding. The re-encoding made for the comparison is
// wiped, since stored payloads hold secrets.
template <class T, class C = default_codec_t<T>>
requires CodecFor<C, T> error::Result<T> cbor_from_slice_canonical(std::string_view field,
                                                                   std::string_view name,
                                                                   ByteView bytes,
                                                                   const C& codec = C{}) {
    try {
        bool at_end = false;
        auto v = detail::decode_prefix<T>(bytes, codec, at_end);
        if (!v) return std::unexpected(detail::canonical_read_failed(name, v.error()));
        if (!at_end) return std::unexpected(detail::canonical_trailing_bytes(name));
        crypto::WipingVector again;
        if (auto err = detail::encode_into(again, *v, codec))
            return std::unexpected(std::move(*err));
        if (again.size() != bytes.size() ||
            !crypto::ct_equal(ByteView(again.data(), again.size()), bytes))
            return std::unexpected(detail::not_canonically_encoded(field, name));
        return std::move(*v);
    } catch (const std::bad_alloc&) {
        return std::unexpected(
            detail::out_of_memory(error::SerializationDirection::Deserialize, "cbor"));
    }
}

}  // namespace pelu_types::cbor
