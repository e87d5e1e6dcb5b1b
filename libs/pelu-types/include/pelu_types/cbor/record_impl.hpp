// The generated record writer and reader (included by codecs.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "pelu_types/cbor/codecs.hpp"

namespace pelu_types::cbor {

namespace detail {

// Builds a record's map writer and reader from its declared fields, and reads tuples from arrays.
// Writing passes over the fields twice: field_written decides how many entries the map head
// announces, then write_field emits each key and value, so the two must agree. Reading matches
// each map key to a field index, hands the value to read_field, and checks for missing required
// fields once the map ends. One bit per field index carries what was seen from the loop to that
// check. The first failure ends a read and is returned as a ReadError.
template <class F>
using field_value_t = typename member_traits<decltype(F::member)>::value;

// The member's value in `v`: the data member itself, or what its getter returns.
template <class Member, class T>
constexpr decltype(auto) member_of(Member member, const T& v) {
    if constexpr (std::is_member_function_pointer_v<Member>)
        return (v.*member)();
    else
        return (v.*member);
}

// Whether the field's codec reads and writes the std::optional itself (as
// option_party_ranks does) rather than the value inside it.
template <class F>
constexpr bool codec_takes_optional() {
    using M = field_value_t<F>;
    if constexpr (is_optional<M>::value)
        return CodecFor<decltype(F::codec), M>;
    else
        return false;
}

// True exactly when write_field emits an entry. The map head goes out before the entries, so a
// disagreement would announce the wrong count: with three fields, one an empty Optional, the head
// must say 2.
template <class F, class T>
bool field_written(const F& f, const T& v) {
    using M = field_value_t<F>;
    if constexpr (is_optional<M>::value) {
        if (f.presence == Presence::OptionalNull) return true;
        return member_of(f.member, v).has_value();
    } else {
        return true;
    }
}

template <class F, class T>
void write_field(Writer& w, const F& f, const T& v) {
    using M = field_value_t<F>;
    // Binds to a data member by reference, so a list or secret is not copied; a getter's by-value
    // result lives here until the function ends.
    decltype(auto) value = member_of(f.member, v);
    if constexpr (is_optional<M>::value) {
        if (!value.has_value()) {
            if (f.presence == Presence::OptionalNull) {
                w.put_text(f.name);
                w.put_null();
            }
            // An absent value without OptionalNull leaves out the key too, even if the field is
            // marked Required.
            return;
        }
        w.put_text(f.name);
        if constexpr (codec_takes_optional<F>())
            f.codec.write(w, value);
        else
            f.codec.write(w, *value);
    } else {
        w.put_text(f.name);
        f.codec.write(w, value);
    }
}

// The value is read into a local and reaches the member only on success, so a failed codec leaves
// the member as it was.
template <class F, class T>
ReadResult<void> read_field(Reader& r, const F& f, T& out) {
    static_assert(std::is_member_object_pointer_v<decltype(F::member)>,
                  "a record that is read names its fields by data member");
    using M = field_value_t<F>;
    if constexpr (is_optional<M>::value) {
        // Null or undefined is an absent value, unless the field is required
        // (held in an optional only for want of an empty value): then the
        // value's own reader judges the null.
        if (f.presence != Presence::Required) {
            auto absent = r.take_null_or_undefined();
            if (!absent) return std::unexpected(std::move(absent.error()));
            // The reset matters when the member has a non-empty default: an explicit null
            // overrides it, while a missing key keeps it.
            if (*absent) {
                (out.*(f.member)).reset();
                return {};
            }
        }
        if constexpr (codec_takes_optional<F>()) {
            auto v = f.codec.read(r, as<M>{});
            if (!v) return std::unexpected(std::move(v.error()));
            out.*(f.member) = std::move(*v);
        } else {
            using V = typename is_optional<M>::value_type;
            auto v = f.codec.read(r, as<V>{});
            if (!v) return std::unexpected(std::move(v.error()));
            (out.*(f.member)).emplace(std::move(*v));
        }
    } else {
        // Null gets no special treatment here: DefaultIfMissing covers a missing key, not a null
        // value.
        auto v = f.codec.read(r, as<M>{});
        if (!v) return std::unexpected(std::move(v.error()));
        out.*(f.member) = std::move(*v);
    }
    return {};
}

// Keeps declaration order, so a position in this array is also the field's index and its bit in
// `seen`.
template <class Fields, std::size_t... I>
constexpr auto field_names(const Fields& fields, std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{field_at<I>(fields).name...};
}

// Key lookup stops at the first match, so a second field with the same name could never be filled.
template <std::size_t N>
constexpr bool names_unique(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
            if (names[i] == names[j]) return false;
    return true;
}

}  // namespace detail

template <CborRecord T>
void RecordCodec::write(Writer& w, const T& v) const {
    static constexpr auto layout = T::cbor_record();
    // The comma folds run left to right, so entries appear in declaration order; reordering a
    // record's fields changes its bytes.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        std::uint64_t count = 0;
        ((count += detail::field_written(detail::field_at<I>(layout.fields), v) ? 1 : 0), ...);
        w.put_map_head(count);
        (detail::write_field(w, detail::field_at<I>(layout.fields), v), ...);
    }
    (std::make_index_sequence<layout.fields.size>{});
}

template <CborRecord T>
ReadResult<T> RecordCodec::read(Reader& r, as<T>) const {
    static constexpr auto layout = T::cbor_record();
    constexpr std::size_t n = layout.fields.size;
    static constexpr auto names = detail::field_names(layout.fields, std::make_index_sequence<n>{});
    static_assert(detail::names_unique(names), "a record names each field once");

    auto map = r.enter_map();
    if (!map) return std::unexpected(std::move(map.error()));
    // Value-initialised, so members whose keys never arrive keep their declared defaults.
    T out{};
    // Bit i stands for field i; record() caps the fields at 64 so the bits fit.
    std::uint64_t seen = 0;
    for (;;) {
        auto more = map->next(r);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto key = r.read_key();
        if (!key) return std::unexpected(std::move(key.error()));
        // The key is a view into the reader's scratch, which a nested record overwrites. It is
        // resolved to an index before the value is read.
        std::size_t index = n;
        for (std::size_t i = 0; i < n; ++i) {
            if (names[i] == *key) {
                index = i;
                break;
            }
        }
        if (index == n) {
            if (layout.unknown_keys == UnknownKeys::Skip) {
                // The value must be consumed as well, or the next key would be read from it.
                // Repeated unknown keys are not detected.
                if (auto ok = r.skip(); !ok) return std::unexpected(std::move(ok.error()));
                continue;
            }
            return read_fail(text::unknown_field(*key, names));
        }
        // Field 2 has bit 4: with `seen` at 5 (fields 0 and 2), another key for field 2 is refused
        // before its value is read.
        const std::uint64_t bit = std::uint64_t{1} << index;
        if ((seen & bit) != 0) return read_fail(text::duplicate_field(names[index]));
        seen |= bit;
        ReadResult<void> ok{};
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((index == I ? (ok = detail::read_field(r, detail::field_at<I>(layout.fields), out), true)
                               : false) ||
                   ...);
        }
        (std::make_index_sequence<n>{});
        if (!ok) return std::unexpected(std::move(ok.error()));
    }
    // The first required field missing, in field order.
    std::optional<std::string_view> missing;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(((!missing && detail::field_at<I>(layout.fields).presence == Presence::Required &&
                 (seen & (std::uint64_t{1} << I)) == 0)
                    ? (missing = names[I], true)
                    : false) ||
               ...);
    }
    (std::make_index_sequence<n>{});
    if (missing) return read_fail(text::missing_field(*missing));
    return out;
}

template <class... Ts>
ReadResult<std::tuple<Ts...>> TupleCodec::read(Reader& r, as<std::tuple<Ts...>>) const {
    constexpr std::size_t n = sizeof...(Ts);
    const std::string want = "a tuple of size " + std::to_string(n);
    auto c = r.enter_array(want);
    if (!c) return std::unexpected(std::move(c.error()));
    // A definite head with the wrong count is refused before any element is read; an indefinite
    // array has no count and is checked as it goes.
    if (auto count = c->remaining(); count && *count != n)
        return read_fail(text::invalid_length(*count, want));
    // Optional slots let elements be built one by one without needing a default constructor.
    std::tuple<std::optional<Ts>...> parts;
    std::optional<ReadError> err;
    std::size_t got = 0;
    // A comma fold cannot stop early, so after an error the remaining calls return at once and
    // keep the first error.
    auto one = [&](auto& slot) {
        if (err) return;
        auto more = c->next(r);
        if (!more) {
            err = std::move(more.error());
            return;
        }
        if (!*more) {
            // For a pair in an indefinite array holding one element, `got` is 1 and the refusal
            // reports length 1.
            err = ReadError{text::invalid_length(got, want)};
            return;
        }
        using V = typename std::remove_cvref_t<decltype(slot)>::value_type;
        auto v = cbor::read<V>(r);
        if (!v) {
            err = std::move(v.error());
            return;
        }
        slot.emplace(std::move(*v));
        ++got;
    };
    std::apply([&](auto&... slot) { (one(slot), ...); }, parts);
    if (err) return std::unexpected(std::move(*err));
    // Needed even when all slots are filled: this call consumes an indefinite array's break and
    // gives back the nesting level. A surplus element is reported as n + 1, however many follow.
    auto more = c->next(r);
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) return read_fail(text::invalid_length(n + 1, want));
    // With no error recorded every slot holds a value, so the dereferences are valid.
    return std::apply([](auto&... slot) { return std::tuple<Ts...>(std::move(*slot)...); }, parts);
}

}  // namespace pelu_types::cbor
