// What the host hands a member device at load beside its saved state: the
// stored public forms of the heads it holds material for, and its push and
// relay settings.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_core/saved/membership.hpp"

namespace relvo_core::device::runtime {

// One head's stored forms: its head record, the forward-share packages
// stored with it, the device's share when the host hands it over (it wipes
// itself), and the barrier kept beside a change's staged material.
struct Form {
    crypto::Bytes head_record;
    std::vector<crypto::Bytes> packages;
    std::optional<crypto::SecretBytes> share;
    std::optional<crypto::Bytes> barrier = std::nullopt;

    Form clone() const;
};

// The public material of this device's heads, as the host keeps it: the
// active head's stored head record and packages, and the forms of the
// material waiting for a newer head (pending) and of a change's staged head
// (next).
struct Public {
    crypto::Bytes head_record;
    std::vector<crypto::Bytes> packages;
    std::optional<Form> pending;
    std::optional<Form> next;

    Public clone() const;
};

// How this device announces that it took up a head, until and once the
// host gives it a push identity.
namespace push {
// No push identity yet; the notices wait for one.
struct Waiting {
    bool operator==(const Waiting&) const = default;
};
// No push identity, and none coming: the notices are made at once.
struct AtOnce {
    bool operator==(const AtOnce&) const = default;
};
}  // namespace push

using PushState = std::variant<push::Waiting, push::AtOnce, PushId>;

// The host's settings for a member device.
struct Config {
    PushState push_id = push::Waiting{};
    // This device's relay key (compressed secp256k1).
    crypto::ByteArray<33> relay_key{};
};

}  // namespace relvo_core::device::runtime
