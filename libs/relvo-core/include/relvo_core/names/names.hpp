// The device-name book: a member's own view of the group's devices as people
// see them (the name shown for each, which are being replaced, which were
// removed, with their kind and time). It lives only in the device's saved
// state; nothing in it is signed. Devices are named by their 33-byte member
// key.
//
// Byte format, the three maps in this order, each in strictly ascending key
// order:
//   names     u8 count (≤ 100), then per entry: key (fixed 33), name (bytes,
//             cap 64, a clean name)
//   replaced  u8 count (≤ 100), then per entry: key (fixed 33)
//   removed   u8 count (≤ 100), then per entry: key (fixed 33), kind (u8:
//             1 approver, 2 agent host), time (8 bytes, big-endian seconds)
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::names {

enum class DeviceKind : std::uint8_t {
    Approver = 0,
    AgentHost = 1,
};

// The kind's byte in stored formats: 1 approver, 2 agent host.
std::uint8_t to_wire(DeviceKind kind) noexcept;
// The kind for a stored byte; none for anything but 1 and 2.
std::optional<DeviceKind> device_kind_from_wire(std::uint8_t byte) noexcept;
// "Approver" or "Agent host".
std::string_view default_name(DeviceKind kind) noexcept;

inline constexpr std::size_t kMaxDevices = 100;
inline constexpr std::size_t kMaxNameSize = 64;

// A name the book may hold: the text with white space trimmed from both ends
// when it is UTF-8, holds no control, bidirectional or format mark, and is 1
// to 64 bytes after trimming; the kind's default name otherwise. Nothing is
// truncated. Never fails.
std::string clean(crypto::ByteView text, DeviceKind kind);

struct Removal {
    DeviceKind kind = DeviceKind::Approver;
    // Seconds since the Unix epoch.
    std::uint64_t time = 0;

    bool operator==(const Removal&) const = default;
};

class Book {
public:
    using Key = member::KeyBytes;

    // The book at the reader's position, or Malformed; the reader moves past
    // the book (what follows belongs to the enclosing record).
    static Result<Book> read(wire::Reader& reader);
    // Appends the book's bytes.
    void write(wire::Writer& writer) const;
    // At most 100 distinct keys across the three maps.
    bool fits() const;
    // Every name is in the form read() accepts (clean() gives it back
    // unchanged), so that the book reads back as it was written.
    bool names_clean() const;

    // Gives the key clean(name, kind) unless it has a name already.
    void suggest(const Key& key, crypto::ByteView name, DeviceKind kind);
    // Drops the key's replace mark and records its removal, unless one is
    // recorded already (the first kind and time stay). The name stays.
    void removed(const Key& key, DeviceKind kind, std::uint64_t time);

    // The maps. Names put in directly must be clean (as clean() gives them);
    // names_clean() says whether they are.
    const std::map<Key, std::string>& names() const noexcept { return names_; }
    std::map<Key, std::string>& names() noexcept { return names_; }
    const std::set<Key>& replaced() const noexcept { return replaced_; }
    std::set<Key>& replaced() noexcept { return replaced_; }
    const std::map<Key, Removal>& removed() const noexcept { return removed_; }

    bool operator==(const Book&) const = default;

private:
    std::map<Key, std::string> names_;
    std::set<Key> replaced_;
    std::map<Key, Removal> removed_;
};

}  // namespace relvo_core::names
