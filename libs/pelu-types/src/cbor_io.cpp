/*
 * Reads and writes CBOR items over a flat byte buffer, without building a tree. The reader keeps
 * one position and one nesting depth: raw_head() decodes a head, peek_head() and read_head() step
 * over tags in front of it, and the typed reads check the head before taking the body. A container
 * is walked by calling Container::next() until it gives false, with one whole entry read between
 * two calls; that last call lowers the depth again. String lengths claimed by the input are
 * compared with the bytes left before anything is copied. The writer appends heads in their
 * shortest form.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "crypto/unseen.hpp"
#include "pelu_types/cbor/io.hpp"

namespace pelu_types::cbor {

namespace text {

std::string invalid_type(std::string_view found, std::string_view expecting) {
    std::string out = "invalid type: ";
    out += found;
    out += ", expected ";
    out += expecting;
    return out;
}

std::string invalid_length(std::uint64_t length, std::string_view expecting) {
    std::string out = "invalid length ";
    out += std::to_string(length);
    out += ", expected ";
    out += expecting;
    return out;
}

// Gives "nothing" for no names, "a or b" for two and "one of a, b, c" from three up, with the
// names in backquotes.
std::string one_of(std::span<const std::string_view> names) {
    auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.empty()) return "nothing";
    if (names.size() == 1) return quoted(names[0]);
    if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        out += quoted(names[i]);
    }
    return out;
}

// A key that was a byte string has not been checked for UTF-8 by read_key(), so it is repaired
// before it goes into the message.
std::string unknown_field(std::string_view key, std::span<const std::string_view> names) {
    return "unknown field `" + lossy_utf8(crypto::view(key)) + "`, expected " + one_of(names);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    return "unknown variant `" + lossy_utf8(crypto::view(name)) + "`, expected " + one_of(names);
}

std::string duplicate_field(std::string_view name) {
    return "duplicate field `" + std::string(name) + "`";
}

std::string missing_field(std::string_view name) {
    return "missing field `" + std::string(name) + "`";
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 if none.
std::size_t utf8_sequence(ByteView s, std::size_t i) noexcept {
    return crypto::utf8_sequence(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()), i);
}

}  // namespace

// A zero length ends the walk, so i grows on each turn that goes on. For 61 62 ff the result is 2;
// empty input counts as valid.
std::optional<std::size_t> first_invalid_utf8(ByteView bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t n = utf8_sequence(bytes, i);
        if (n == 0) return i;
        i += n;
    }
    return std::nullopt;
}

bool valid_utf8(ByteView bytes) noexcept { return !first_invalid_utf8(bytes).has_value(); }

// Swaps a byte that starts no valid sequence for U+FFFD and tries again one byte later, so text
// after it survives: 61 ff 62 becomes 61 ef bf bd 62. The replacement takes three bytes, so the
// output can outgrow the reservation.
std::string lossy_utf8(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t n = utf8_sequence(bytes, i);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
            i += n;
        }
    }
    return out;
}

}  // namespace text

namespace {

constexpr std::string_view kEndOfInput = "unexpected end of input";
constexpr std::string_view kUnexpectedBreak = "unexpected break";
constexpr std::string_view kDepth = "recursion limit exceeded";
constexpr std::string_view kBadUtf8 = "invalid UTF-8 in text string";
constexpr std::string_view kKeyExpecting = "str or bytes";

// Every half float fits a double exactly. The 1024 is the implicit leading bit of a normal number:
// 0x3c00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1. With exponent 0 that bit is
// absent, so 0x0001 is 2^-24.
double half_to_double(std::uint16_t h) {
    const int exp = (h >> 10) & 0x1f;
    const int mant = h & 0x3ff;
    double v;
    if (exp == 0)
        v = std::ldexp(mant, -24);
    else if (exp != 31)
        v = std::ldexp(mant + 1024, exp - 25);
    else
        v = mant == 0 ? INFINITY : NAN;
    return (h & 0x8000) ? -v : v;
}

// to_chars gives the shortest text that reads back as the same double, at most 24 characters, so
// the buffer cannot run out. A float is widened first, so 0.1f appears as 0.10000000149011612.
std::string number_text(double d) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, res.ptr);
}

}  // namespace

// ---- Container ---------------------------------------------------------------

ReadResult<bool> Container::next(Reader& r) {
    // A finished container keeps answering false, so leave() does not lower the depth twice.
    if (done_) return false;
    // No count means an indefinite container, which ends at the break byte 0xff. The byte is
    // looked at raw, since peek_head() would refuse a break.
    if (!remaining_) {
        auto b = r.peek_byte();
        if (!b) return std::unexpected(std::move(b.error()));
        if (*b != 0xff) return true;
        ++r.pos_;
    } else if (*remaining_ != 0) {
        // The entry is counted off before it is read, so the caller must read all of it, key and
        // value for a map, before the next call. A count of 3 gives true three times and false on
        // the fourth call.
        --*remaining_;
        return true;
    }
    done_ = true;
    if (auto ok = r.leave(); !ok) return std::unexpected(std::move(ok.error()));
    return false;
}

// ---- Reader: heads -------------------------------------------------------------

ReadResult<std::uint8_t> Reader::peek_byte() const {
    if (pos_ >= in_.size()) return read_fail(std::string(kEndOfInput));
    return in_[pos_];
}

// The top three bits of the first byte are the major type; the low five hold the argument or tell
// how wide it is. 19 01 00 is major type 0 with argument 256. A longer form than needed is
// accepted, so 18 05 reads as 5.
ReadResult<Head> Reader::raw_head() {
    if (pos_ >= in_.size()) return read_fail(std::string(kEndOfInput));
    const std::size_t start = pos_;
    const std::uint8_t ib = in_[pos_++];
    Head h;
    h.major = static_cast<Major>(ib >> 5);
    h.info = ib & 0x1f;
    if (h.info < 24) {
        h.arg = h.info;
    } else if (h.info <= 27) {
        // Info 24 to 27 means 1, 2, 4 or 8 argument bytes, highest byte first. pos_ is at most the
        // input size here, so the subtraction cannot wrap.
        const std::size_t n = std::size_t{1} << (h.info - 24);
        if (in_.size() - pos_ < n) return read_fail(std::string(kEndOfInput));
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in_[pos_ + i];
        pos_ += n;
        h.arg = v;
        // CBOR forbids the two-byte form for simple values below 32, so f8 14 is not a second
        // spelling of false.
        if (h.major == Major::Simple && h.info == 24 && v < 32)
            return read_fail("malformed CBOR: invalid simple value at offset " +
                             std::to_string(start));
    } else if (h.info == 31) {
        switch (h.major) {
            case Major::Bytes:
            case Major::Text:
            case Major::Array:
            case Major::Map:
            case Major::Simple:  // the break
                h.indefinite = true;
                break;
            default:
                return read_fail("malformed CBOR: indefinite length not allowed at offset " +
                                 std::to_string(start));
        }
    } else {
        return read_fail("malformed CBOR: reserved additional information at offset " +
                         std::to_string(start));
    }
    return h;
}

// Not const, because tags in front of the item are consumed for good; what is put back is the
// item's own head. The loop means that a long run of tags costs neither stack nor depth. A break
// is refused, as it stands where a value is needed.
ReadResult<Head> Reader::peek_head() {
    for (;;) {
        const std::size_t start = pos_;
        auto h = raw_head();
        if (!h) return h;
        if (h->major == Major::Tag) continue;  // a tag is consumed; the item it marks stays
        pos_ = start;
        if (h->major == Major::Simple && h->indefinite)
            return read_fail(std::string(kUnexpectedBreak));
        return h;
    }
}

// Like peek_head(), but pos_ ends at the start of the body. Callers that peeked first drop the
// result, since the same head has just been decoded without error.
ReadResult<Head> Reader::read_head() {
    for (;;) {
        auto h = raw_head();
        if (!h) return h;
        if (h->major == Major::Tag) continue;
        if (h->major == Major::Simple && h->indefinite)
            return read_fail(std::string(kUnexpectedBreak));
        return h;
    }
}

std::string Reader::describe(const Head& h) {
    switch (h.major) {
        case Major::Unsigned:
            return "integer `" + std::to_string(h.arg) + "`";
        case Major::Negative:
            // The value is -1 - arg; arg + 1 overflows only for the very last one.
            if (h.arg == UINT64_MAX) return "integer `-18446744073709551616`";
            return "integer `-" + std::to_string(h.arg + 1) + "`";
        case Major::Bytes:
            return h.indefinite ? "indefinite-length byte array" : "byte array";
        case Major::Text:
            return h.indefinite ? "indefinite-length string" : "string";
        case Major::Array:
            return "sequence";
        case Major::Map:
            return "map";
        case Major::Tag:
            return "tag";
        case Major::Simple:
            // Floats share the major type of the simple values, so the width is tested before the
            // argument: a half float with the bits 0x0014 must not be reported as false.
            if (h.info == 25)
                return "floating point `" +
                       number_text(half_to_double(static_cast<std::uint16_t>(h.arg))) + "`";
            if (h.info == 26) {
                float f;
                const auto bits = static_cast<std::uint32_t>(h.arg);
                std::memcpy(&f, &bits, sizeof f);
                return "floating point `" + number_text(f) + "`";
            }
            if (h.info == 27) {
                double d;
                std::memcpy(&d, &h.arg, sizeof d);
                return "floating point `" + number_text(d) + "`";
            }
            if (h.arg == 20) return "boolean `false`";
            if (h.arg == 21) return "boolean `true`";
            if (h.arg == 22) return "null";
            if (h.arg == 23) return "undefined";
            return "simple value `" + std::to_string(h.arg) + "`";
    }
    return "unknown item";
}

std::unexpected<ReadError> Reader::refuse_next(std::string_view expecting) {
    auto h = peek_head();
    if (!h) return std::unexpected(std::move(h.error()));
    return read_fail(text::invalid_type(describe(*h), expecting));
}

// An item that is neither null nor undefined stays unread for the caller to decode, though tags in
// front of it are gone.
ReadResult<bool> Reader::take_null_or_undefined() {
    auto h = peek_head();
    if (!h) return std::unexpected(std::move(h.error()));
    if (!h->is_null_or_undefined()) return false;
    (void)read_head();
    return true;
}

// ---- Reader: containers ----------------------------------------------------------

ReadResult<Container> Reader::enter(Major major, std::string_view expecting) {
    // Type and depth are checked before the head is consumed, so a refused container is still
    // unread. Its count is passed on as claimed; one that is too high shows up when reading an
    // entry runs out of input.
    auto h = peek_head();
    if (!h) return std::unexpected(std::move(h.error()));
    if (h->major != major) return read_fail(text::invalid_type(describe(*h), expecting));
    if (depth_ >= max_depth) return read_fail(std::string(kDepth));
    (void)read_head();
    ++depth_;
    return Container(h->indefinite ? std::nullopt : std::optional<std::uint64_t>(h->arg));
}

ReadResult<Container> Reader::enter_map() {
    return enter(Major::Map, "map");
}

ReadResult<Container> Reader::enter_array(std::string_view expecting) {
    return enter(Major::Array, expecting);
}

ReadResult<void> Reader::leave() {
    if (depth_ > 0) --depth_;
    return {};
}

// ---- Reader: strings ---------------------------------------------------------------

template <class Sink>
ReadResult<void> Reader::string_chunks(const Head& head, Sink&& sink) {
    // Hands the body to sink as views into the input; pos_ must be just behind the head. A
    // definite string is one chunk, even when empty.
    if (!head.indefinite) {
        // Compared before the cast, so a huge length fails here instead of being narrowed to a
        // small one.
        if (head.arg > remaining()) return read_fail(std::string(kEndOfInput));
        const auto n = static_cast<std::size_t>(head.arg);
        if (auto ok = sink(in_.subspan(pos_, n)); !ok) return ok;
        pos_ += n;
        return {};
    }
    for (;;) {
        auto b = peek_byte();
        if (!b) return std::unexpected(std::move(b.error()));
        if (*b == 0xff) {
            ++pos_;
            return {};
        }
        const std::size_t start = pos_;
        // raw_head() leaves tags visible, and a tag between chunks is malformed, as is a nested
        // indefinite string or a chunk of the other string type. 7f 61 61 61 62 ff yields "a" and
        // then "b".
        auto chunk = raw_head();
        if (!chunk) return std::unexpected(std::move(chunk.error()));
        if (chunk->major != head.major || chunk->indefinite)
            return read_fail(
                "malformed CBOR: invalid chunk in indefinite-length string at offset " +
                std::to_string(start));
        if (chunk->arg > remaining()) return read_fail(std::string(kEndOfInput));
        const auto n = static_cast<std::size_t>(chunk->arg);
        if (auto ok = sink(in_.subspan(pos_, n)); !ok) return ok;
        pos_ += n;
    }
}

// The view returned points into key_scratch_, so it holds good until the next read_key()
// overwrites it. Text and byte string keys come back alike, but UTF-8 is checked for text alone.
ReadResult<std::string_view> Reader::read_key() {
    auto h = peek_head();
    if (!h) return std::unexpected(std::move(h.error()));
    if ((h->major != Major::Text && h->major != Major::Bytes) || h->indefinite)
        return read_fail(text::invalid_type(describe(*h), kKeyExpecting));
    // Must come before the copy: nothing here makes key_scratch_ grow to fit the key.
    if (h->arg > max_key_length)
        return read_fail(text::invalid_length(h->arg, "str or bytes of at most 4096 bytes"));
    (void)read_head();
    const auto n = static_cast<std::size_t>(h->arg);
    if (n > remaining()) return read_fail(std::string(kEndOfInput));
    std::memcpy(key_scratch_.data(), in_.data() + pos_, n);
    pos_ += n;
    if (h->major == Major::Text && !text::valid_utf8(in_.subspan(pos_ - n, n)))
        return read_fail(std::string(kBadUtf8));
    return std::string_view(key_scratch_.data(), n);
}

ReadResult<std::string> Reader::read_text(std::string_view expecting) {
    auto h = peek_head();
    if (!h) return std::unexpected(std::move(h.error()));
    if (h->major != Major::Text) return read_fail(text::invalid_type(describe(*h), expecting));
    (void)read_head();
    std::string out;
    // A chunk may not split a character, so each one must be valid alone.
    auto ok = string_chunks(*h, [&](ByteView chunk) -> ReadResult<void> {
        if (!text::valid_utf8(chunk)) return read_fail(std::string(kBadUtf8));
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return {};
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

// Appends to out without clearing it, and chunks taken before a failure stay there. As a template
// it fills a WipingVector straight from the input, with no ordinary buffer in between.
template <class Out>
ReadResult<void> Reader::byte_string_into(Out& out) {
    auto h = read_head();
    if (!h) return std::unexpected(std::move(h.error()));
    if (h->major != Major::Bytes) return read_fail(text::invalid_type(describe(*h), "byte array"));
    return string_chunks(*h, [&](ByteView chunk) -> ReadResult<void> {
        out.insert(out.end(), chunk.begin(), chunk.end());
        return {};
    });
}

ReadResult<void> Reader::read_byte_string(Bytes& out) {
    return byte_string_into(out);
}

ReadResult<void> Reader::read_byte_string(crypto::WipingVector& out) {
    return byte_string_into(out);
}

// ---- Reader: scalars ---------------------------------------------------------------

ReadResult<std::uint64_t> Reader::read_uint(std::uint64_t max, std::string_view expecting) {
    auto h = peek_head();
    if (!h) return std::unexpected(std::move(h.error()));
    // Negative and oversized integers get messages of their own, apart from the wrong-type one.
    // With max 0xff, 19 01 00 is 256 and fails as too large.
    if (h->major == Major::Negative) return read_fail(std::string(text::negative_integer));
    if (h->major != Major::Unsigned) return read_fail(text::invalid_type(describe(*h), expecting));
    if (h->arg > max) return read_fail(std::string(text::integer_too_large));
    (void)read_head();
    return h->arg;
}

ReadResult<bool> Reader::read_bool(std::string_view expecting) {
    auto h = peek_head();
    if (!h) return std::unexpected(std::move(h.error()));
    if (!h->is_simple(20) && !h->is_simple(21))
        return read_fail(text::invalid_type(describe(*h), expecting));
    (void)read_head();
    return h->arg == 21;
}

// Takes a definite byte string of exactly out.size() bytes; chunks are refused even if they would
// add up to it. The copy follows the last check, so a failed read leaves out as it was.
ReadResult<void> Reader::read_fixed_bytes(std::span<std::uint8_t> out, std::string_view expecting) {
    auto h = peek_head();
    if (!h) return std::unexpected(std::move(h.error()));
    if (h->major != Major::Bytes || h->indefinite)
        return read_fail(text::invalid_type(describe(*h), expecting));
    if (h->arg != out.size()) return read_fail(text::invalid_length(h->arg, expecting));
    (void)read_head();
    if (out.size() > remaining()) return read_fail(std::string(kEndOfInput));
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), in_.data() + pos_, out.size());
    pos_ += out.size();
    return {};
}

// Takes a byte string or an array of integers from 0 to 255 and appends to out. The array 83 01 18
// c8 05 gives 1, 200 and 5.
template <class Out>
ReadResult<void> Reader::byte_list_into(Out& out, std::string_view expecting) {
    auto h = peek_head();
    if (!h) return std::unexpected(std::move(h.error()));
    if (h->major == Major::Bytes) {
        (void)read_head();
        return string_chunks(*h, [&](ByteView chunk) -> ReadResult<void> {
            out.insert(out.end(), chunk.begin(), chunk.end());
            return {};
        });
    }
    if (h->major != Major::Array) return read_fail(text::invalid_type(describe(*h), expecting));
    auto c = enter_array(expecting);
    if (!c) return std::unexpected(std::move(c.error()));
    // Every element takes at least one byte of input, so this bounds the
    // reservation by what the caller handed in, not by what the head claims.
    if (auto n = c->remaining())
        out.reserve(out.size() +
                    static_cast<std::size_t>(std::min<std::uint64_t>(*n, remaining())));
    for (;;) {
        auto more = c->next(*this);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        // Most elements are one- or two-byte integers in shortest form; anything
        // else (a tag, a longer head, a wrong type) takes the general path.
        if (pos_ < in_.size() && in_[pos_] < 0x18) {
            out.push_back(in_[pos_++]);
            continue;
        }
        // If the input ends right after 0x18, this test fails and read_uint() reports the end of
        // input.
        if (pos_ + 1 < in_.size() && in_[pos_] == 0x18) {
            out.push_back(in_[pos_ + 1]);
            pos_ += 2;
            continue;
        }
        auto v = read_uint(0xff, "u8");
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(static_cast<std::uint8_t>(*v));
    }
}

ReadResult<void> Reader::read_byte_list(Bytes& out, std::string_view expecting) {
    return byte_list_into(out, expecting);
}

ReadResult<void> Reader::read_byte_list(crypto::WipingVector& out, std::string_view expecting) {
    return byte_list_into(out, expecting);
}

// ---- Reader: skipping ----------------------------------------------------------------

ReadResult<void> Reader::skip() {
    auto h = read_head();
    if (!h) return std::unexpected(std::move(h.error()));
    return skip_item(*h);
}

// Consumes the body of a head already read, going through skip() for nested items, so depth_
// bounds the recursion. Skipped text is not checked for UTF-8.
ReadResult<void> Reader::skip_item(const Head& h) {
    switch (h.major) {
        case Major::Bytes:
        case Major::Text:
            return string_chunks(h, [](ByteView) -> ReadResult<void> { return {}; });
        case Major::Array:
        case Major::Map: {
            if (depth_ >= max_depth) return read_fail(std::string(kDepth));
            // Raised by hand, since enter() needs the head unread; c.next() lowers it through
            // leave() when the container ends.
            ++depth_;
            Container c(h.indefinite ? std::nullopt : std::optional<std::uint64_t>(h.arg));
            // A map head counts pairs, so one entry is two items. A break in place of the value is
            // refused by read_head().
            const int per_entry = h.major == Major::Map ? 2 : 1;
            for (;;) {
                auto more = c.next(*this);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                for (int i = 0; i < per_entry; ++i)
                    if (auto ok = skip(); !ok) return ok;
            }
        }
        default:
            return {};  // integers and simple values: the head was all of it
    }
}

// ---- Writer ------------------------------------------------------------------------

void Writer::put_head(Major major, std::uint64_t arg) {
    // Picks the shortest form that holds arg: as an unsigned integer 23 is 17, 24 is 18 18 and 500
    // is 19 01 f4.
    const auto ib = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
    if (arg < 24) {
        out_.push_back(static_cast<std::uint8_t>(ib | arg));
        return;
    }
    int n;
    if (arg <= 0xff) {
        out_.push_back(ib | 24);
        n = 1;
    } else if (arg <= 0xffff) {
        out_.push_back(ib | 25);
        n = 2;
    } else if (arg <= 0xffffffffULL) {
        out_.push_back(ib | 26);
        n = 4;
    } else {
        out_.push_back(ib | 27);
        n = 8;
    }
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
}

void Writer::put_bytes(ByteView bytes) {
    put_head(Major::Bytes, bytes.size());
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

// s is written unchecked, and read_text() refuses anything but UTF-8, so the caller must hand in
// valid text.
void Writer::put_text(std::string_view s) {
    put_head(Major::Text, s.size());
    out_.insert(out_.end(), s.begin(), s.end());
}

// Writes an array of integers, not a byte string. A byte from 24 up needs the 0x18 prefix, so 1
// and 200 become 82 01 18 c8.
void Writer::put_byte_list(ByteView bytes) {
    put_head(Major::Array, bytes.size());
    for (const std::uint8_t b : bytes) {
        if (b >= 24) out_.push_back(0x18);
        out_.push_back(b);
    }
}

}  // namespace pelu_types::cbor
