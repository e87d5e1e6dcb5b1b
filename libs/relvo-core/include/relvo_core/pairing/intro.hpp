// What a pairing device says of itself, and what each side of a pairing
// carries through every step: its setup channel and its own introduction.
#pragma once

#include <cstdint>
#include <optional>

#include "crypto/bytes.hpp"
#include "relvo_core/channel/channel.hpp"
#include "relvo_core/member/member.hpp"

namespace relvo_core::pairing {

// A device's part in the group it pairs into: its first introduction byte.
enum class Role : std::uint8_t {
    AgentHost = 1,
    Approver = 2,
};

// A device's introduction: its role, member key, for an agent host its
// capsule public key, and its recovery descriptor. The two constructors keep
// the capsule key present exactly for an agent host.
class Intro {
public:
    static Intro agent_host(const member::KeyBytes& member_key,
                            const crypto::ByteArray<33>& capsule_key, crypto::Bytes descriptor) {
        return Intro(Role::AgentHost, member_key, capsule_key, std::move(descriptor));
    }
    static Intro approver(const member::KeyBytes& member_key, crypto::Bytes descriptor) {
        return Intro(Role::Approver, member_key, std::nullopt, std::move(descriptor));
    }

    Role role() const noexcept { return role_; }
    const member::KeyBytes& member_key() const noexcept { return member_key_; }
    // The canonical capsule public key of an agent host; none for an approver.
    const std::optional<crypto::ByteArray<33>>& capsule_key() const noexcept {
        return capsule_key_;
    }
    const crypto::Bytes& descriptor() const noexcept { return descriptor_; }

    bool operator==(const Intro&) const = default;

private:
    Intro(Role role, const member::KeyBytes& member_key,
          const std::optional<crypto::ByteArray<33>>& capsule_key, crypto::Bytes descriptor)
        : role_(role),
          member_key_(member_key),
          capsule_key_(capsule_key),
          descriptor_(std::move(descriptor)) {}

    Role role_;
    member::KeyBytes member_key_{};
    std::optional<crypto::ByteArray<33>> capsule_key_;
    crypto::Bytes descriptor_;
};

// One side of a pairing: its channel, its own introduction, and the channel
// key it sent (the founding transcript names it).
struct Side {
    channel::Channel channel;
    Intro own;
    channel::ChannelKey own_channel_key{};
};

}  // namespace relvo_core::pairing
