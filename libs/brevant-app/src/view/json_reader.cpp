/*
 * Parses untrusted-length bytes into a JSON value and reads exact types out of it, refusing at the
 * first mismatch. `parse` comes first and bounds the nesting before the library builds anything;
 * the scalar readers and `Object` then work on its result. Places form a chain of parent pointers
 * up to the root, turned into text only by `refuse`. `Object` borrows the members it looks up, so
 * the parsed document must outlive it.
 */
#include "view/json_reader.hpp"

#include <limits>
#include <vector>

namespace brevant_app::view::json_reader {

namespace {

// No view nests deeper than seven; this leaves room for members yet to
// come and refuses a stack of brackets before the parser builds it.
constexpr std::size_t kMaxDepth = 128;

// Whether arrays and objects nest deeper than kMaxDepth, counting only
// brackets outside strings. The parser judges everything else.
bool too_deep(std::span<const std::uint8_t> bytes) {
    // The bytes aren't known to be valid yet, so the scan has to cope with anything. Bytes of
    // multi-byte UTF-8 characters are all 0x80 or above and can't be taken for a quote or bracket.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t b = bytes[i];
        if (in_string) {
            // Skips the escaped byte, so that \" doesn't end the string and expose brackets inside
            // it to the count.
            if (b == '\\')
                ++i;
            else if (b == '"')
                in_string = false;
        } else if (b == '"') {
            in_string = true;
        } else if (b == '[' || b == '{') {
            // 128 open brackets pass; the 129th is refused.
            if (++depth > kMaxDepth) return true;
        } else if ((b == ']' || b == '}') && depth > 0) {
            // Without the check above, stray closers would wrap the unsigned depth, and "]]["
            // would be reported as too deep instead of as bad JSON.
            --depth;
        }
    }
    return false;
}

}  // namespace

std::string Where::path() const {
    std::vector<const Where*> chain;
    // Collected from the innermost place outwards, then written in reverse: key "asks", index 1,
    // key "caller" becomes "asks[1].caller".
    for (const Where* w = this; w != nullptr; w = w->parent) chain.push_back(w);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const Where& w = **it;
        if (w.is_index) {
            out += '[' + std::to_string(w.index) + ']';
        } else if (!w.key.empty()) {
            if (!out.empty()) out += '.';
            out += w.key;
        }
    }
    return out;
}

// The path is written out before the throw unwinds the stack frames that the parent pointers lead
// to.
void Where::refuse(std::string problem) const { throw Refused{DecodeFailure{path(), std::move(problem)}}; }

std::string text(const Json& value, const Where& where) {
    if (!value.is_string()) where.refuse("not a text");
    return value.get_ref<const std::string&>();
}

bool boolean(const Json& value, const Where& where) {
    if (!value.is_boolean()) where.refuse("not a boolean");
    return value.get<bool>();
}

// Integers must be written as integers: 1.0, 1e2 and 1.5 are all refused,
// as is anything out of the member's range.
std::int64_t int64(const Json& value, const Where& where) {
    // The library counts unsigned numbers as integers too, hence the second test. Non-negative
    // numbers parse as unsigned, so -5 returns here, while 5 goes on to the range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
        where.refuse("out of range");
    }
    where.refuse("not an integer");
}

std::uint64_t uint64(const Json& value, const Where& where) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        // The parser reads "-0" as a signed zero.
        if (value.get<std::int64_t>() == 0) return 0;
        where.refuse("out of range");
    }
    where.refuse("not an integer");
}

std::uint32_t uint32(const Json& value, const Where& where) {
    const std::uint64_t u = uint64(value, where);
    // 4294967295 passes and 4294967296 is refused; negatives and fractions were already refused by
    // `uint64`.
    if (u > std::numeric_limits<std::uint32_t>::max()) where.refuse("out of range");
    return static_cast<std::uint32_t>(u);
}

// The place is copied, so a temporary may be passed, but its parent pointer and `members_` still
// refer to the caller's data.
Object::Object(const Json& value, const Where& where) : members_(nullptr), where_(where) {
    if (!value.is_object()) where.refuse("not an object");
    members_ = &value.get_ref<const Json::object_t&>();
}

const Json* Object::find(std::string_view key) const {
    const auto it = members_->find(key);
    if (it == members_->end() || it->second.is_null()) return nullptr;
    return &it->second;
}

// The match is exact, case included. Callers cast the position to an enum or use it as a variant
// index, so `names` must be in that order.
std::size_t one_of(const Json& value, const Where& where, std::span<const std::string_view> names) {
    const std::string t = text(value, where);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == t) return i;
    where.refuse("unknown text \"" + t + "\"");
}

Json parse(std::span<const std::uint8_t> bytes) {
    const Where document;
    if (too_deep(bytes)) document.refuse("nested too deep");
    // With exceptions off, a parse error comes back as a discarded value, which becomes a
    // `Refused` like every other problem.
    Json value = Json::parse(bytes.data(), bytes.data() + bytes.size(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) document.refuse("not JSON in UTF-8");
    return value;
}

}  // namespace brevant_app::view::json_reader
