// Typed reading of the helper's JSON documents: required and optional
// members of exact JSON types, integers only when written as integers and in
// range. The first problem throws `Refused` with where it was; the decoders
// catch it at their entry, so no exception leaves the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brevant_app/view/group_view.hpp"

namespace brevant_app::view::json_reader {

using Json = nlohmann::json;

struct Refused {
    DecodeFailure failure;
};

// A place in the document: a member of its parent, or an element of it.
// Lives on the stack of the reader that descends into it; the path is only
// written out when something is refused.
struct Where {
    const Where* parent = nullptr;
    std::string_view key;
    std::size_t index = 0;
    bool is_index = false;

    std::string path() const;
    [[noreturn]] void refuse(std::string problem) const;
};

// Reading scalars at a place.
std::string text(const Json& value, const Where& where);
bool boolean(const Json& value, const Where& where);
std::int64_t int64(const Json& value, const Where& where);
std::uint64_t uint64(const Json& value, const Where& where);
std::uint32_t uint32(const Json& value, const Where& where);

// One JSON object; members are looked up by key.
class Object {
public:
    Object(const Json& value, const Where& where);

    const Where& where() const noexcept { return where_; }

    // The member, or nothing when it is missing or null.
    const Json* find(std::string_view key) const;

    // Reads a required member with `read(value, where)`.
    template <class Read>
    auto required(std::string_view key, Read read) const {
        const Where at{&where_, key};
        const Json* value = find(key);
        if (value == nullptr) at.refuse("missing");
        return read(*value, at);
    }
    // Reads an optional member with `read(value, where)`.
    template <class Read>
    auto optional(std::string_view key, Read read) const
        -> std::optional<decltype(read(std::declval<const Json&>(), std::declval<const Where&>()))> {
        const Json* value = find(key);
        if (value == nullptr) return std::nullopt;
        return read(*value, Where{&where_, key});
    }

    std::string text(std::string_view key) const { return required(key, json_reader::text); }
    bool boolean(std::string_view key) const { return required(key, json_reader::boolean); }
    std::int64_t int64(std::string_view key) const { return required(key, json_reader::int64); }
    std::uint32_t uint32(std::string_view key) const { return required(key, json_reader::uint32); }
    std::uint64_t uint64(std::string_view key) const { return required(key, json_reader::uint64); }
    std::optional<std::string> optional_text(std::string_view key) const {
        return optional(key, json_reader::text);
    }

private:
    const Json::object_t* members_;
    Where where_;
};

// A list, each element read with `read(value, where)`.
template <class Read>
auto list(const Json& value, const Where& where, Read read) {
    using T = decltype(read(std::declval<const Json&>(), std::declval<const Where&>()));
    if (!value.is_array()) where.refuse("not a list");
    const auto& elements = value.get_ref<const Json::array_t&>();
    std::vector<T> out;
    out.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i)
        out.push_back(read(elements[i], Where{&where, {}, i, true}));
    return out;
}

inline std::vector<std::string> texts(const Json& value, const Where& where) {
    return list(value, where, json_reader::text);
}

// A text that must be one of `names` (in the enumeration's order); its index.
std::size_t one_of(const Json& value, const Where& where, std::span<const std::string_view> names);

// A reader of a text-valued enumeration whose cases `names` names in order.
template <class Enum>
auto enumeration(std::span<const std::string_view> names) {
    return [names](const Json& v, const Where& w) { return static_cast<Enum>(one_of(v, w, names)); };
}

// The case of a tagged object: its "kind", one of `names`; its index.
inline std::size_t kind(const Object& object, std::span<const std::string_view> names) {
    return object.required("kind", [names](const Json& v, const Where& w) { return one_of(v, w, names); });
}

// The parsed document: refused when it isn't exactly one JSON value in
// UTF-8, or when its arrays and objects nest deeper than any view does by
// far (the reader's own limit, well before memory).
Json parse(std::span<const std::uint8_t> bytes);

// The progress member of a view.
StepProgress progress(const Json& value, const Where& where);

}  // namespace brevant_app::view::json_reader
