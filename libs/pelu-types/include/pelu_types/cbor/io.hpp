// The CBOR machinery under every record of the library: a writer that produces
// exactly one byte form per value (definite lengths, shortest heads) and a
// reader that works directly on the caller's bytes, skips tags, accepts
// indefinite lengths where records allow them and refuses everything else with
// a description. The reader never throws or aborts on bad input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/bytes.hpp"
#include "pelu_types/error.hpp"

namespace pelu_types::cbor {

using crypto::Bytes;
using crypto::ByteView;

// A reader's description of why the input was refused. The decode entry
// points wrap it into a CryptoError.
struct ReadError {
    std::string message;

    // A record rebuilt through its validating constructor reports the
    // constructor's error by its whole display text.
    static ReadError from(const error::CryptoError& e) { return ReadError{e.to_string()}; }
    bool operator==(const ReadError&) const = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

inline std::unexpected<ReadError> read_fail(std::string message) {
    return std::unexpected(ReadError{std::move(message)});
}

// Major types of RFC 8949.
enum class Major : std::uint8_t {
    Unsigned = 0,
    Negative = 1,
    Bytes = 2,
    Text = 3,
    Array = 4,
    Map = 5,
    Tag = 6,
    Simple = 7,
};

// One item's head: major type and argument. For major type 7 the argument
// of additional information 0-24 is the simple value; 25-27 are floats whose
// bits are the argument.
struct Head {
    Major major = Major::Unsigned;
    std::uint8_t info = 0;  // the low five bits of the initial byte
    std::uint64_t arg = 0;
    bool indefinite = false;

    bool is_simple(std::uint8_t value) const noexcept {
        return major == Major::Simple && info <= 24 && arg == value;
    }
    bool is_null_or_undefined() const noexcept { return is_simple(22) || is_simple(23); }
};

// The texts of the reader's refusals, built in one place so that every record
// says exactly the same thing.
namespace text {
std::string invalid_type(std::string_view found, std::string_view expecting);
std::string invalid_length(std::uint64_t length, std::string_view expecting);
std::string unknown_field(std::string_view key, std::span<const std::string_view> names);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string duplicate_field(std::string_view name);
std::string missing_field(std::string_view name);
inline constexpr std::string_view negative_integer = "unexpected negative integer";
inline constexpr std::string_view integer_too_large = "integer too large";
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
// Bytes shown as text, invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(ByteView bytes);
bool valid_utf8(ByteView bytes) noexcept;
// Where the first byte that begins no valid UTF-8 sequence stands, if any.
std::optional<std::size_t> first_invalid_utf8(ByteView bytes) noexcept;
}  // namespace text

// An open array or map. next() says whether another element (or map entry)
// follows; at the end it consumes the break of an indefinite container and
// gives the nesting level back.
class Reader;
class Container {
  public:
    ReadResult<bool> next(Reader& r);
    bool indefinite() const noexcept { return !remaining_.has_value(); }
    // Elements still announced by a definite head (none for an indefinite one).
    std::optional<std::uint64_t> remaining() const noexcept { return remaining_; }

  private:
    friend class Reader;
    explicit Container(std::optional<std::uint64_t> remaining) : remaining_(remaining) {}
    std::optional<std::uint64_t> remaining_;
    bool done_ = false;
};

class Reader {
  public:
    static constexpr std::size_t max_key_length = 4096;
    static constexpr std::size_t max_depth = 256;

    explicit Reader(ByteView input) noexcept : in_(input) {}
    // The reader keeps a view of the caller's bytes; a temporary would be
    // gone before the first read.
    explicit Reader(Bytes&&) = delete;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::size_t position() const noexcept { return pos_; }
    bool at_end() const noexcept { return pos_ == in_.size(); }
    std::size_t remaining() const noexcept { return in_.size() - pos_; }
    std::size_t depth() const noexcept { return depth_; }

    // The next item's head with any tags before it skipped; nothing of the
    // item itself is consumed (the tags are).
    ReadResult<Head> peek_head();
    // Reads the next head, tags skipped.
    ReadResult<Head> read_head();
    // How the reader names an item it did not expect ("integer `7`", "map",
    // "byte array", ...), for "invalid type: {}, expected {}".
    static std::string describe(const Head& head);
    // The invalid-type refusal of the next item (peeked, not consumed).
    std::unexpected<ReadError> refuse_next(std::string_view expecting);

    // Consumes a null or undefined and answers true; leaves any other
    // item in place and answers false.
    ReadResult<bool> take_null_or_undefined();

    // A map of definite or indefinite length.
    ReadResult<Container> enter_map();
    // An array of definite or indefinite length; anything else is refused
    // with `expecting`.
    ReadResult<Container> enter_array(std::string_view expecting);

    // A text or byte string of definite length, at most 4096 bytes,
    // copied into the reader's key scratch. The view lives until the next key.
    ReadResult<std::string_view> read_key();

    // An unsigned integer of at most `max`, any head length.
    ReadResult<std::uint64_t> read_uint(std::uint64_t max, std::string_view expecting);
    // Text of definite or indefinite length, valid UTF-8.
    ReadResult<std::string> read_text(std::string_view expecting);
    // False or true, nothing else.
    ReadResult<bool> read_bool(std::string_view expecting);
    // A definite byte string of exactly out.size() bytes.
    ReadResult<void> read_fixed_bytes(std::span<std::uint8_t> out, std::string_view expecting);
    // An array of unsigned integers of at most 255, or a byte string
    // (definite, or indefinite in chunks). Appends to `out`; the wiping form is
    // for secrets, so no copy of them is left in released memory.
    ReadResult<void> read_byte_list(Bytes& out, std::string_view expecting);
    ReadResult<void> read_byte_list(crypto::WipingVector& out, std::string_view expecting);
    // A byte string, definite or in chunks, appended to `out` (used where a
    // byte string stands for a list). The wiping form is for lists whose
    // elements may be secrets, so that no copy of them is left in released memory.
    ReadResult<void> read_byte_string(Bytes& out);
    ReadResult<void> read_byte_string(crypto::WipingVector& out);

    // Reads one item completely, whatever its type and nesting, and
    // drops it.
    ReadResult<void> skip();

  private:
    friend class Container;
    ReadResult<Head> raw_head();
    ReadResult<std::uint8_t> peek_byte() const;
    ReadResult<Container> enter(Major major, std::string_view expecting);
    ReadResult<void> leave();
    template <class Out>
    ReadResult<void> byte_list_into(Out& out, std::string_view expecting);
    template <class Out>
    ReadResult<void> byte_string_into(Out& out);
    template <class Sink>
    ReadResult<void> string_chunks(const Head& head, Sink&& sink);
    ReadResult<void> skip_item(const Head& head);

    ByteView in_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::array<char, max_key_length> key_scratch_{};
};

// Writes the library's one byte form: definite lengths, shortest heads, no
// tags, no floats. Output goes into a wiping buffer, so a record holding
// secrets leaves no stale copy behind when the buffer grows.
class Writer {
  public:
    explicit Writer(crypto::WipingVector& out) noexcept : out_(out) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void put_head(Major major, std::uint64_t arg);
    void put_uint(std::uint64_t v) { put_head(Major::Unsigned, v); }
    // A byte string (fixed-length values).
    void put_bytes(ByteView bytes);
    void put_text(std::string_view s);
    // An array of one unsigned integer per byte (variable-length values).
    void put_byte_list(ByteView bytes);
    void put_array_head(std::uint64_t count) { put_head(Major::Array, count); }
    void put_map_head(std::uint64_t count) { put_head(Major::Map, count); }
    void put_bool(bool b) { out_.push_back(b ? 0xf5 : 0xf4); }
    void put_null() { out_.push_back(0xf6); }

    // A hand-written writer that meets a value it cannot write reports it
    // here; the first description is kept and cbor_to_vec returns it as a
    // serialization error.
    void fail(std::string description) {
        if (!failure_) failure_ = std::move(description);
    }
    const std::optional<std::string>& failure() const noexcept { return failure_; }

  private:
    crypto::WipingVector& out_;
    std::optional<std::string> failure_;
};

}  // namespace pelu_types::cbor
