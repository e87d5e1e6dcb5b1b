/*
 * Turns untrusted text into displayable device names and keeps a book of named, replaced and
 * removed device keys with its byte form. Names pass through clean on their way in, and reading
 * accepts only names that clean would leave unchanged. The byte form is three counted sections,
 * each in strictly ascending key order. Test a book with fits before writing it, because write
 * treats an oversized section as fatal.
 */
#include "relvo_core/names/names.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include "pelu_types/cbor/io.hpp"
#include "relvo_core/fatal.hpp"

namespace relvo_core::names {

namespace {

// One character of text already known to be UTF-8: its code point and the
// number of bytes it takes.
struct Char {
    char32_t code;
    std::size_t size;
};

// The index must be at the first byte of a character in valid UTF-8; the continuation bytes are
// read without a bounds test.
Char decode_at(crypto::ByteView s, std::size_t i) noexcept {
    const std::uint8_t b0 = s[i];
    if (b0 < 0x80) return {b0, 1};
    const std::size_t n = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : 2;
    // The mask keeps the lead byte's payload bits: 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes. For e2
    // 80 8f, the value goes 0x2, 0x80, 0x200f, a mark that refused() turns away.
    char32_t c = b0 & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (s[i + k] & 0x3f);
    return {c, n};
}

// Characters that make a name unusable: controls (C0, DEL, C1) and the
// bidirectional and format marks that can make a name read as another.
bool refused(char32_t c) noexcept {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// Unicode White_Space, less the controls that refused() turns away first.
bool white_space(char32_t c) noexcept {
    return c == 0x20 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
           c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// A key strictly above the previous one of its map, else the map is out of
// order (a repeat included).
Result<Book::Key> next_key(wire::Reader& r, const std::optional<Book::Key>& previous) {
    // The previous key is empty at the start of a section, so its first key may have any value.
    auto key = r.fixed<member::kKeySize>();
    if (!key) return key;
    if (previous && !(*previous < *key)) return fail(Error::malformed("a book out of order"));
    return key;
}

Result<std::size_t> count(wire::Reader& r) {
    auto n = r.u8();
    if (!n) return fail(std::move(n.error()));
    // Limits one section at a time; fits is stricter, as it counts the distinct keys of all three
    // together.
    if (*n > kMaxDevices) return fail(Error::malformed("too many devices in a book"));
    return *n;
}

void write_count(wire::Writer& w, std::size_t n) {
    // The saved state checks that the book fits before writing it; a map
    // this large would be written as bytes that don't read back.
    if (n > kMaxDevices) fatal("a book of at most 100 devices");
    w.u8(static_cast<std::uint8_t>(n));
}

}  // namespace

// Any kind but AgentHost is written as 1, so a new kind must be added here and in
// device_kind_from_wire, or it would read back as an Approver.
std::uint8_t to_wire(DeviceKind kind) noexcept {
    return kind == DeviceKind::AgentHost ? 2 : 1;
}

std::optional<DeviceKind> device_kind_from_wire(std::uint8_t byte) noexcept {
    if (byte == 1) return DeviceKind::Approver;
    if (byte == 2) return DeviceKind::AgentHost;
    return std::nullopt;
}

std::string_view default_name(DeviceKind kind) noexcept {
    return kind == DeviceKind::AgentHost ? "Agent host" : "Approver";
}

// One bad character anywhere discards the whole text for the kind's default name; nothing is cut
// out or shortened. Only white space at the ends is trimmed.
std::string clean(crypto::ByteView text, DeviceKind kind) {
    const std::string fallback(default_name(kind));
    if (!pelu_types::cbor::text::valid_utf8(text)) return fallback;
    std::vector<Char> chars;
    chars.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Char c = decode_at(text, i);
        if (refused(c.code)) return fallback;
        chars.push_back(c);
        i += c.size;
    }
    // Two pairs of bounds move together: begin and end count bytes, first and last count
    // characters. A trimmed U+3000 moves a byte bound by 3 and a character bound by 1.
    std::size_t begin = 0, end = text.size();
    std::size_t first = 0, last = chars.size();
    while (first < last && white_space(chars[first].code)) begin += chars[first++].size;
    while (last > first && white_space(chars[last - 1].code)) end -= chars[--last].size;
    const std::size_t size = end - begin;
    // The limit is in bytes and applies after trimming, so outer spaces don't count towards it.
    // Text that is all white space ends with size 0 and gets the default.
    if (size == 0 || size > kMaxNameSize) return fallback;
    return std::string(text.begin() + static_cast<std::ptrdiff_t>(begin),
                       text.begin() + static_cast<std::ptrdiff_t>(end));
}

Result<Book> Book::read(wire::Reader& r) {
    Book book;

    auto n = count(r);
    if (!n) return fail(std::move(n.error()));
    std::optional<Key> previous;
    for (std::size_t i = 0; i < *n; ++i) {
        auto key = next_key(r, previous);
        if (!key) return fail(std::move(key.error()));
        auto name = r.bytes(kMaxNameSize);
        if (!name) return fail(std::move(name.error()));
        if (!pelu_types::cbor::text::valid_utf8(*name)) return fail(Error::malformed("a name"));
        // Only the writer's form is accepted: a stored name is already clean.
        std::string stored(name->begin(), name->end());
        // The kind passed here doesn't matter: it only picks the fallback, and a name that needs
        // the fallback can't equal it, because the default names are clean themselves.
        if (clean(*name, DeviceKind::Approver) != stored)
            return fail(Error::malformed("a name that isn't clean"));
        // Keys arrive in ascending order, so the end is the right hint. next_key has already
        // refused repeats, which this call would otherwise drop silently.
        book.names_.emplace_hint(book.names_.end(), *key, std::move(stored));
        previous = *key;
    }

    n = count(r);
    if (!n) return fail(std::move(n.error()));
    // Order is kept within a section only, so the next one may start with a lower key, or with one
    // already seen in an earlier section.
    previous.reset();
    for (std::size_t i = 0; i < *n; ++i) {
        auto key = next_key(r, previous);
        if (!key) return fail(std::move(key.error()));
        book.replaced_.emplace_hint(book.replaced_.end(), *key);
        previous = *key;
    }

    n = count(r);
    if (!n) return fail(std::move(n.error()));
    previous.reset();
    for (std::size_t i = 0; i < *n; ++i) {
        auto key = next_key(r, previous);
        if (!key) return fail(std::move(key.error()));
        auto kind_byte = r.u8();
        if (!kind_byte) return fail(std::move(kind_byte.error()));
        const auto kind = device_kind_from_wire(*kind_byte);
        if (!kind) return fail(Error::malformed("an unknown device kind"));
        auto time = r.u64();
        if (!time) return fail(std::move(time.error()));
        book.removed_.emplace_hint(book.removed_.end(), *key, Removal{*kind, *time});
        previous = *key;
    }
    return book;
}

// Relies on the containers yielding their keys in ascending order, which next_key demands when the
// bytes are read back.
void Book::write(wire::Writer& w) const {
    write_count(w, names_.size());
    for (const auto& [key, name] : names_) w.fixed(key).bytes(crypto::view(name));
    write_count(w, replaced_.size());
    for (const auto& key : replaced_) w.fixed(key);
    write_count(w, removed_.size());
    for (const auto& [key, removal] : removed_)
        w.fixed(key).u8(to_wire(removal.kind)).u64(removal.time);
}

// A key in several sections counts once: 60 names and 50 removals that share 20 keys make 90. If
// the union fits, so does each section, and write_count can't hit its limit.
bool Book::fits() const {
    std::set<Key> keys;
    for (const auto& [key, _] : names_) keys.insert(key);
    keys.insert(replaced_.begin(), replaced_.end());
    for (const auto& [key, _] : removed_) keys.insert(key);
    return keys.size() <= kMaxDevices;
}

bool Book::names_clean() const {
    for (const auto& [_, name] : names_)
        if (clean(crypto::view(name), DeviceKind::Approver) != name) return false;
    return true;
}

// The first name for a key stays. That includes a default name stored because the text was
// unusable, so a better suggestion later changes nothing.
void Book::suggest(const Key& key, crypto::ByteView name, DeviceKind kind) {
    if (names_.contains(key)) return;
    names_.emplace(key, clean(name, kind));
}

void Book::removed(const Key& key, DeviceKind kind, std::uint64_t time) {
    // A removed key loses its replaced mark, while its entry among the names is kept.
    replaced_.erase(key);
    // A repeated removal keeps the first kind and time, since try_emplace leaves an existing entry
    // alone.
    removed_.try_emplace(key, Removal{kind, time});
}

}  // namespace relvo_core::names
