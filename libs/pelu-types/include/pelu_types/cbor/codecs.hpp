// Codecs: how one kind of value is written and read. A codec is a small
// constant object with
//     void write(Writer&, const V&) const;
//     ReadResult<V> read(Reader&, std::type_identity<V>) const;
//     std::string expecting() const;   // how a refusal names what it wanted
// for each value type V it serves. cbor::write / cbor::read pick the default
// codec of a type (default_codec_t) unless one is named.
//
// Records declare their fields once and get their writer and reader from
// that (see record() below):
//
//     struct RankEntry {
//         ByteArray<33> auth_key{};
//         ShareRank rank{};
//         static constexpr auto cbor_record() {
//             return cbor::record("RankEntry",
//                                 cbor::field("auth_key", &RankEntry::auth_key,
//                                 cbor::byte_array_33), cbor::field("rank", &RankEntry::rank))
//                 .skip_unknown_keys();
//         }
//     };
//
// A type with a hand-written form instead declares
//     static void cbor_write(cbor::Writer&, const T&);
//     static cbor::ReadResult<T> cbor_read(cbor::Reader&);
//     static constexpr std::string_view cbor_expecting = "struct TRepr";
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_types/cbor/io.hpp"

namespace pelu_types::cbor {

template <class V>
using as = std::type_identity<V>;

template <class C, class V>
concept CodecFor = requires(const C& c, Writer& w, Reader& r, const V& v) {
    c.write(w, v);
    { c.read(r, as<V>{}) } -> std::same_as<ReadResult<V>>;
    { c.expecting() } -> std::convertible_to<std::string>;
};

template <class V>
struct default_codec;  // specialised below for each kind of value
template <class V>
using default_codec_t = typename default_codec<V>::type;

template <class V, class C = default_codec_t<V>>
requires CodecFor<C, V>
void write(Writer& w, const V& value, const C& codec = C{}) {
    codec.write(w, value);
}
template <class V, class C = default_codec_t<V>>
requires CodecFor<C, V> ReadResult<V> read(Reader& r, const C& codec = C{}) {
    return codec.read(r, as<V>{});
}

// ---- scalars ---------------------------------------------------------------

// Unsigned integers of the value's width. "u8", "u16", ... name them.
struct UintCodec {
    template <std::unsigned_integral V>
    void write(Writer& w, const V& v) const {
        w.put_uint(v);
    }
    template <std::unsigned_integral V>
    ReadResult<V> read(Reader& r, as<V>) const {
        auto v = r.read_uint(std::numeric_limits<V>::max(), width_name<V>());
        if (!v) return std::unexpected(std::move(v.error()));
        return static_cast<V>(*v);
    }
    // A byte string standing for a list of integers (see ListCodec): each byte is
    // one element, and a byte always fits.
    template <std::unsigned_integral V>
    static V from_byte(std::uint8_t b) {
        return static_cast<V>(b);
    }
    std::string expecting() const { return "an unsigned integer"; }
    template <std::unsigned_integral V>
    static constexpr std::string_view width_name() {
        if constexpr (sizeof(V) == 1)
            return "u8";
        else if constexpr (sizeof(V) == 2)
            return "u16";
        else if constexpr (sizeof(V) == 4)
            return "u32";
        else
            return "u64";
    }
};

struct BoolCodec {
    void write(Writer& w, const bool& v) const { w.put_bool(v); }
    ReadResult<bool> read(Reader& r, as<bool>) const { return r.read_bool(expecting()); }
    std::string expecting() const { return "a boolean"; }
};

struct TextCodec {
    void write(Writer& w, const std::string& v) const { w.put_text(v); }
    ReadResult<std::string> read(Reader& r, as<std::string>) const {
        return r.read_text(expecting());
    }
    std::string expecting() const { return "a string"; }
};

// Fixed-length byte values as byte strings of exactly N bytes.
template <std::size_t N>
struct ByteArrayCodec {
    void write(Writer& w, const crypto::ByteArray<N>& v) const { w.put_bytes(v); }
    void write(Writer& w, const crypto::SecretArray<N>& v) const { w.put_bytes(v.view()); }
    ReadResult<crypto::ByteArray<N>> read(Reader& r, as<crypto::ByteArray<N>>) const {
        crypto::ByteArray<N> out{};
        if (auto ok = r.read_fixed_bytes(out, expecting()); !ok) return std::unexpected(ok.error());
        return out;
    }
    ReadResult<crypto::SecretArray<N>> read(Reader& r, as<crypto::SecretArray<N>>) const {
        crypto::SecretArray<N> out;
        if (auto ok = r.read_fixed_bytes(out.span(), expecting()); !ok)
            return std::unexpected(ok.error());
        return out;
    }
    std::string expecting() const { return std::to_string(N) + " bytes"; }
};

// Variable-length byte values as arrays of one integer per byte; a
// byte string is also read.
struct ByteListCodec {
    void write(Writer& w, const Bytes& v) const { w.put_byte_list(v); }
    void write(Writer& w, const crypto::SecretBytes& v) const { w.put_byte_list(v.view()); }
    ReadResult<Bytes> read(Reader& r, as<Bytes>) const {
        Bytes out;
        if (auto ok = r.read_byte_list(out, expecting()); !ok) return std::unexpected(ok.error());
        return out;
    }
    ReadResult<crypto::SecretBytes> read(Reader& r, as<crypto::SecretBytes>) const {
        crypto::SecretBytes out;
        if (auto ok = r.read_byte_list(out.storage(), expecting()); !ok)
            return std::unexpected(ok.error());
        return out;
    }
    std::string expecting() const { return "a byte list"; }
};

// A fixed-length value written as a byte list rather than a byte string
// (some stored forms carry 32-byte values that way). Reads a byte list and then
// insists on exactly N bytes.
template <std::size_t N>
struct FixedByteListCodec {
    void write(Writer& w, const crypto::ByteArray<N>& v) const { w.put_byte_list(v); }
    void write(Writer& w, const crypto::SecretArray<N>& v) const { w.put_byte_list(v.view()); }
    ReadResult<crypto::ByteArray<N>> read(Reader& r, as<crypto::ByteArray<N>>) const {
        crypto::WipingVector tmp;
        if (auto ok = r.read_byte_list(tmp, expecting()); !ok) return std::unexpected(ok.error());
        if (tmp.size() != N) return read_fail(text::invalid_length(tmp.size(), expecting()));
        crypto::ByteArray<N> out{};
        for (std::size_t i = 0; i < N; ++i) out[i] = tmp[i];
        return out;
    }
    ReadResult<crypto::SecretArray<N>> read(Reader& r, as<crypto::SecretArray<N>>) const {
        crypto::WipingVector tmp;
        if (auto ok = r.read_byte_list(tmp, expecting()); !ok) return std::unexpected(ok.error());
        if (tmp.size() != N) return read_fail(text::invalid_length(tmp.size(), expecting()));
        crypto::SecretArray<N> out;
        for (std::size_t i = 0; i < N; ++i) out.data()[i] = tmp[i];
        return out;
    }
    std::string expecting() const { return "an array of length " + std::to_string(N); }
};

// Enums without data, as the text of their wire names. An enum E
// opts in by a function found next to it:
//     constexpr auto cbor_enum_variants(E) {
//         return std::array{cbor::EnumVariant{E::Preserved, "preserved"}, ...};
//     }
template <class E>
struct EnumVariant {
    E value;
    std::string_view wire_name;
};
template <class E>
concept CborEnum = std::is_enum_v<E> && requires {
    cbor_enum_variants(E{});
};

// The wire name of an enum value that opted in; "" for a value outside it.
template <CborEnum E>
constexpr std::string_view enum_wire_name(E value) {
    for (const auto& v : cbor_enum_variants(E{}))
        if (v.value == value) return v.wire_name;
    return {};
}

struct EnumCodec {
    template <CborEnum E>
    void write(Writer& w, const E& v) const {
        w.put_text(enum_wire_name(v));
    }
    template <CborEnum E>
    ReadResult<E> read(Reader& r, as<E>) const {
        auto head = r.peek_head();
        if (!head) return std::unexpected(std::move(head.error()));
        if (head->major != Major::Text) return r.refuse_next(expecting());
        auto name = r.read_text(expecting());
        if (!name) return std::unexpected(std::move(name.error()));
        constexpr auto variants = cbor_enum_variants(E{});
        std::array<std::string_view, variants.size()> names{};
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (variants[i].wire_name == *name) return variants[i].value;
            names[i] = variants[i].wire_name;
        }
        return read_fail(text::unknown_variant(*name, names));
    }
    std::string expecting() const { return "enum"; }
};

// ---- lists -----------------------------------------------------------------

// Elements reserved up front when reading a list; longer lists simply grow.
inline constexpr std::uint64_t kMaxListReservation = 64;

// A list is an array of definite or indefinite length; a byte
// string in its place is a list of one-byte elements (an empty one is the
// empty list; otherwise its first byte is refused unless the elements are
// integers). `max` bounds the count while reading: the element past it is
// refused with "invalid length {count}, expected {expecting}".
template <class Elem>
struct ListCodec {
    Elem elem{};
    std::optional<std::size_t> max{};
    std::string_view list_expecting{};  // empty: "a sequence"

    template <class V>
    requires CodecFor<Elem, V>
    void write(Writer& w, const std::vector<V>& list) const {
        w.put_array_head(list.size());
        for (const auto& v : list) elem.write(w, v);
    }

    template <class V>
    requires CodecFor<Elem, V> ReadResult<std::vector<V>> read(Reader& r, as<std::vector<V>>)
    const {
        auto head = r.peek_head();
        if (!head) return std::unexpected(std::move(head.error()));
        std::vector<V> out;
        if (head->major == Major::Bytes) {
            // The bytes may be the secrets themselves (a list of seeds or
            // shares given as one byte string), so the copy wipes itself.
            crypto::WipingVector raw;
            if (auto ok = r.read_byte_string(raw); !ok) return std::unexpected(ok.error());
            if (raw.empty()) return out;
            if constexpr (requires { Elem::template from_byte<V>(std::uint8_t{}); }) {
                if (max && raw.size() > *max)
                    return read_fail(text::invalid_length(*max + 1, expecting()));
                for (auto b : raw) out.push_back(Elem::template from_byte<V>(b));
                return out;
            } else {
                Head byte{Major::Unsigned, 0, raw[0], false};
                return read_fail(text::invalid_type(Reader::describe(byte), elem.expecting()));
            }
        }
        if (head->major != Major::Array) return r.refuse_next(expecting());
        auto c = r.enter_array(expecting());
        if (!c) return std::unexpected(std::move(c.error()));
        // Each element takes at least one byte, so the input bounds the count;
        // the reservation is also kept small so that a hostile head cannot make
        // a short payload reserve many times its size (the vector grows past it).
        if (auto n = c->remaining())
            out.reserve(static_cast<std::size_t>(
                std::min<std::uint64_t>({*n, r.remaining(), kMaxListReservation})));
        for (;;) {
            auto more = c->next(r);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            if (max && out.size() == *max)
                return read_fail(text::invalid_length(*max + 1, expecting()));
            auto v = elem.read(r, as<V>{});
            if (!v) return std::unexpected(std::move(v.error()));
            out.push_back(std::move(*v));
        }
        return out;
    }
    std::string expecting() const {
        return list_expecting.empty() ? std::string("a sequence") : std::string(list_expecting);
    }
};

template <class Elem>
constexpr ListCodec<Elem> list_of(Elem elem, std::optional<std::size_t> max = std::nullopt,
                                  std::string_view expecting = {}) {
    return ListCodec<Elem>{elem, max, expecting};
}

// ---- optional values -------------------------------------------------------

// A value that may be absent: written as null when absent, read as absent
// from null or undefined. Inside a record, an optional member with a
// plain codec is simpler: the key is then left out when absent.
template <class Inner>
struct OptionalCodec {
    Inner inner{};
    template <class V>
    requires CodecFor<Inner, V>
    void write(Writer& w, const std::optional<V>& v) const {
        if (v)
            inner.write(w, *v);
        else
            w.put_null();
    }
    template <class V>
    requires CodecFor<Inner, V> ReadResult<std::optional<V>> read(Reader& r, as<std::optional<V>>)
    const {
        auto absent = r.take_null_or_undefined();
        if (!absent) return std::unexpected(std::move(absent.error()));
        if (*absent) return std::optional<V>{};
        auto v = inner.read(r, as<V>{});
        if (!v) return std::unexpected(std::move(v.error()));
        return std::optional<V>(std::move(*v));
    }
    std::string expecting() const { return inner.expecting(); }
};

template <class Inner>
constexpr OptionalCodec<Inner> optional_of(Inner inner) {
    return OptionalCodec<Inner>{inner};
}

// ---- tuples (small fixed arrays) -------------------------------------------

// A small array of fixed arity written as a definite array, each element by
// its default codec (for hashes over a pair of values).
struct TupleCodec {
    template <class... Ts>
    void write(Writer& w, const std::tuple<Ts...>& t) const {
        w.put_array_head(sizeof...(Ts));
        std::apply([&](const auto&... v) { (cbor::write(w, v), ...); }, t);
    }
    template <class... Ts>
    ReadResult<std::tuple<Ts...>> read(Reader& r, as<std::tuple<Ts...>>) const;
    std::string expecting() const { return "a tuple"; }
};

// ---- records ---------------------------------------------------------------

enum class Presence {
    Required,          // missing key: "missing field `{}`"
    Optional,          // std::optional member; absent: key left out
    OptionalNull,      // std::optional member; absent: written as null
    DefaultIfMissing,  // missing key: the member keeps its default value
};

template <class Record, class Member, class Codec>
struct Field {
    std::string_view name;
    Member member;  // pointer to data member (or, for write-only records, to a getter)
    Codec codec;
    Presence presence;

    // An optional member written as null when absent, rather than left out.
    constexpr Field null_when_absent() const {
        Field f = *this;
        f.presence = Presence::OptionalNull;
        return f;
    }
    // A missing key leaves the member's default value in place.
    constexpr Field default_if_missing() const {
        Field f = *this;
        f.presence = Presence::DefaultIfMissing;
        return f;
    }
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
    using value_type = T;
};
template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
    using record = C;
    using value = std::remove_cvref_t<T>;
};
template <class C, class R>
struct member_traits<R (C::*)() const> {
    using record = C;
    using value = std::remove_cvref_t<R>;
};
template <class C, class R>
struct member_traits<R (C::*)() const noexcept> : member_traits<R (C::*)() const> {};
}  // namespace detail

// Field(name, &Record::member[, codec]): the codec defaults to the member's
// type; a std::optional member is optional (left out when absent).
template <class Member, class Codec>
constexpr auto field(std::string_view name, Member member, Codec codec) {
    using Traits = detail::member_traits<Member>;
    using V = typename Traits::value;
    Presence p = detail::is_optional<V>::value ? Presence::Optional : Presence::Required;
    return Field<typename Traits::record, Member, Codec>{name, member, codec, p};
}
template <class Member>
constexpr auto field(std::string_view name, Member member) {
    using V = typename detail::member_traits<Member>::value;
    if constexpr (detail::is_optional<V>::value)
        return field(name, member, default_codec_t<typename detail::is_optional<V>::value_type>{});
    else
        return field(name, member, default_codec_t<V>{});
}

enum class UnknownKeys { Refuse, Skip };

namespace detail {
// A record's fields, each at its index. A plain aggregate rather than a
// std::tuple: every record header builds one, and a tuple's constrained
// constructors cost each file that includes the header far more to compile.
template <std::size_t I, class F>
struct FieldSlot {
    F field;
};
template <class Indices, class... Fs>
struct FieldList;
template <std::size_t... I, class... Fs>
struct FieldList<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {
    static constexpr std::size_t size = sizeof...(Fs);
};
template <std::size_t I, class F>
constexpr const F& field_at(const FieldSlot<I, F>& slot) {
    return slot.field;
}
}  // namespace detail

template <class Record, class... Fields>
struct RecordLayout {
    std::string_view name;  // the wire name: "struct {name}" in refusals
    UnknownKeys unknown_keys;
    detail::FieldList<std::index_sequence_for<Fields...>, Fields...> fields;

    constexpr RecordLayout skip_unknown_keys() const {
        RecordLayout s = *this;
        s.unknown_keys = UnknownKeys::Skip;
        return s;
    }
};

template <class F0, class... Fs>
constexpr auto record(std::string_view name, F0 first, Fs... rest) {
    using Record = typename detail::member_traits<decltype(first.member)>::record;
    static_assert(1 + sizeof...(Fs) <= 64, "a record has at most 64 fields");
    return RecordLayout<Record, F0, Fs...>{name, UnknownKeys::Refuse, {{first}, {rest}...}};
}

template <class T>
concept CborRecord = requires {
    T::cbor_record();
};
template <class T>
concept CborCustom = requires(Writer& w, Reader& r, const T& v) {
    T::cbor_write(w, v);
    { T::cbor_read(r) } -> std::same_as<ReadResult<T>>;
    { T::cbor_expecting } -> std::convertible_to<std::string_view>;
};

// The generated writer and reader of a record declared with cbor_record().
struct RecordCodec {
    template <CborRecord T>
    void write(Writer& w, const T& v) const;
    template <CborRecord T>
    ReadResult<T> read(Reader& r, as<T>) const;
    template <CborRecord T>
    static std::string expecting_of() {
        return "struct " + std::string(T::cbor_record().name);
    }
    // Filled in per type by default_codec; a RecordCodec on its own names no record.
    std::string expecting() const { return "map"; }
};

template <CborRecord T>
struct RecordCodecOf : RecordCodec {
    std::string expecting() const { return expecting_of<T>(); }
};

template <CborCustom T>
struct CustomCodec {
    void write(Writer& w, const T& v) const { T::cbor_write(w, v); }
    ReadResult<T> read(Reader& r, as<T>) const { return T::cbor_read(r); }
    std::string expecting() const { return std::string(T::cbor_expecting); }
};

// ---- default codecs ----------------------------------------------------------

template <std::unsigned_integral V>
requires(!std::same_as<V, bool>) struct default_codec<V> {
    using type = UintCodec;
};
template <>
struct default_codec<bool> {
    using type = BoolCodec;
};
template <>
struct default_codec<std::string> {
    using type = TextCodec;
};
template <std::size_t N>
struct default_codec<crypto::ByteArray<N>> {
    using type = ByteArrayCodec<N>;
};
template <std::size_t N>
struct default_codec<crypto::SecretArray<N>> {
    using type = ByteArrayCodec<N>;
};
template <>
struct default_codec<Bytes> {
    using type = ByteListCodec;
};
template <>
struct default_codec<crypto::SecretBytes> {
    using type = ByteListCodec;
};
template <class T>
requires(!std::same_as<T, std::uint8_t>) struct default_codec<std::vector<T>> {
    using type = ListCodec<default_codec_t<T>>;
};
template <class T>
struct default_codec<std::optional<T>> {
    using type = OptionalCodec<default_codec_t<T>>;
};
template <class... Ts>
struct default_codec<std::tuple<Ts...>> {
    using type = TupleCodec;
};
template <CborEnum E>
struct default_codec<E> {
    using type = EnumCodec;
};
template <CborRecord T>
struct default_codec<T> {
    using type = RecordCodecOf<T>;
};
template <CborCustom T>
struct default_codec<T> {
    using type = CustomCodec<T>;
};

}  // namespace pelu_types::cbor

#include "pelu_types/cbor/record_impl.hpp"
