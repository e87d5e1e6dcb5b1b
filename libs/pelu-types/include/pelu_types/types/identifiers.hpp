// The 32-byte ids of the certified state and how they are shown in messages.
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"

namespace pelu_types::types::certified_state {

// The first four bytes of an id or key as eight lowercase hex digits: enough
// to tell members and states apart in an error text without printing keys.
// A shorter input (a malformed key from outside) gives two digits per byte
// it has, an empty one the empty text.
std::string hex_prefix(crypto::ByteView value);
template <std::size_t N>
requires(N >= 4) std::string hex_prefix(const crypto::ByteArray<N>& value) {
    return hex_prefix(crypto::ByteView(value));
}

// The name of a ChildPublicState: a domain hash over its canonical CBOR.
class StateId {
  public:
    StateId() = default;
    explicit StateId(const crypto::ByteArray<32>& bytes) noexcept : bytes_(bytes) {}
    const crypto::ByteArray<32>& bytes() const noexcept { return bytes_; }
    // "StateId(" hex_prefix ")".
    std::string debug_string() const;
    auto operator<=>(const StateId&) const = default;

  private:
    crypto::ByteArray<32> bytes_{};
};

// A member's identity, hashed from its 33-byte P-256 auth key.
class LogicalIdentityId {
  public:
    LogicalIdentityId() = default;
    explicit LogicalIdentityId(const crypto::ByteArray<32>& bytes) noexcept : bytes_(bytes) {}
    // SHA-256 of "pelu/logical-identity/v1" and the 33 key bytes. The key is
    // not checked here; the constructors that take an auth key check it.
    static LogicalIdentityId derive(const crypto::ByteArray<33>& auth_key);
    const crypto::ByteArray<32>& bytes() const noexcept { return bytes_; }
    // "LogicalIdentityId(" hex_prefix ")".
    std::string debug_string() const;
    auto operator<=>(const LogicalIdentityId&) const = default;

  private:
    crypto::ByteArray<32> bytes_{};
};

// Names one forward-share package: the child state and the member it is for.
struct PackageKey {
    StateId child_state_id;
    LogicalIdentityId logical_identity_id;

    // "PackageKey { child_state_id: StateId(..), logical_identity_id: LogicalIdentityId(..) }".
    std::string debug_string() const;
    auto operator<=>(const PackageKey&) const = default;
};

// "{n} package records", or "{n} package records; missing {key}" when a
// package key is missing from the records.
std::string package_record_count_text(std::size_t count,
                                      const std::optional<PackageKey>& missing = std::nullopt);

}  // namespace pelu_types::types::certified_state
