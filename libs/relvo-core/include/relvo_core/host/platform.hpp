// What the core asks of its host's storage and secrets. The core never
// touches a file or a key store: each durable operation hands the host a
// list of writes that it applies all or nothing before it answers, secrets
// are asked for one at a time, and the saved state is read back through
// load. Called on the group-loop thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/locked_secret.hpp"
#include "relvo_core/device/ledger/ledger.hpp"
#include "relvo_core/device/runtime/public.hpp"
#include "relvo_core/device/setup/own.hpp"
#include "relvo_core/device/setup/stage.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/saved/saved.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace relvo_core::host {

// A member's state as its device loads it: the saved state, the public
// forms of the heads it holds material for, and its member identity.
struct StoredMember {
    saved::SavedState state;
    device::runtime::Public public_;
    std::shared_ptr<const member::Identity> identity;
};

// A joining device's setup as its device takes it up after a restart: who
// the device is, from the keys the host holds (its member identity behind
// the shared identity, its relay key's public part), and its capsule public
// key when it has one.
struct StoredSetup {
    device::setup::Own own;
    std::optional<ve_capsule::capsule::PublicKey> capsule;
};

// What the host holds for the core.
struct Stored {
    std::optional<saved::SavedState> state;
    std::map<std::uint32_t, device::ledger::Filed> material;
    // The barrier bytes of the generations that have them.
    std::map<std::uint32_t, crypto::Bytes> barriers;
    // Set when the state is a member's.
    std::optional<StoredMember> member;
    // This device's relay key (its public part), when the host holds the
    // device's keys: a device that was set up since the loop started has a
    // relay key the loop wasn't configured with.
    std::optional<crypto::ByteArray<33>> relay_key;
    // Set when the state is a joining device's and the host holds the
    // device's keys.
    std::optional<StoredSetup> setup;
};

// No secret for an ask. With `not_held` the store doesn't hold the secret
// at all (the loop can't go on); without it the secret isn't available now
// (the secrets aren't armed) and the ask waits.
struct Absent {
    bool not_held = false;
    bool operator==(const Absent&) const = default;
};

// A secret travels from the host's locked memory in a locked buffer, moved
// and never copied into memory that could be swapped out; the core copies
// it into its own wiping key share and drops the buffer at once.
using Secret = std::variant<crypto::LockedSecret, Absent>;

// The outcomes of replace.
inline constexpr std::uint8_t kReplaced = 0;
inline constexpr std::uint8_t kReplaceRefused = 1;
inline constexpr std::uint8_t kReplaceFailed = 2;

class Platform {
public:
    virtual ~Platform() = default;

    // Applies the writes in list order, durably and all or nothing, before
    // it returns success.
    virtual Result<void> run(std::vector<device::ledger::Write> writes) = 0;
    // The secret of the ask's kind and generation.
    virtual Secret secret(const device::ledger::Ask& ask) = 0;
    // Forgets every secret held in memory for the core.
    virtual void wipe() = 0;
    // The app's approval public key (a SEC1 P-256 point) as filed with the
    // host, if any.
    virtual std::optional<crypto::Bytes> approval_key() = 0;
    // The stored state (none when nothing is stored) and every generation's
    // material.
    virtual Result<Stored> load() = 0;
    // Replaces the whole stored state with what the writes make from
    // nothing: kReplaced, kReplaceRefused (nothing changed) or
    // kReplaceFailed.
    virtual std::uint8_t replace(std::vector<device::ledger::Write> writes) = 0;
    // The keys of a new device that this device is about to set up (pair
    // or join) under this name: a fresh member secret and relay key, the
    // secrets kept with the host.
    virtual Result<device::setup::Own> newcomer(std::string name) = 0;
    // A setup ended other than by finishing: how, and why it failed when
    // it failed for a reason (the text the panel shows). A host that keeps
    // a log notes it there; nothing is asked back.
    virtual void setup_ended(const device::setup::End& end,
                             const std::optional<std::string>& reason) {
        (void)end;
        (void)reason;
    }
};

}  // namespace relvo_core::host
