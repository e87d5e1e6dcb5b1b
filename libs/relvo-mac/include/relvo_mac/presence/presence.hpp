// The helper's side of the group loop: the one platform through which the
// group core reaches this Mac's state file and armed secrets. Every call
// comes from the group-loop thread, one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_core/device/ledger/ledger.hpp"
#include "relvo_core/device/runtime/public.hpp"
#include "relvo_core/device/setup/own.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/host/inbox.hpp"
#include "relvo_core/host/network.hpp"
#include "relvo_core/host/platform.hpp"
#include "relvo_core/host/presence.hpp"
#include "relvo_mac/armed/armed.hpp"
#include "relvo_mac/arming/arming.hpp"
#include "relvo_mac/io/error.hpp"
#include "relvo_mac/relay/socket.hpp"
#include "relvo_mac/state/shared.hpp"
#include "relvo_mac/state/state.hpp"
#include "relvo_mac/store/store.hpp"

namespace relvo_mac::presence {

inline constexpr std::string_view kStateFile = "state";
inline constexpr std::string_view kApprovalKeyFile = "approval-key";

// The saved state, locked: for the accept loop's look at the phase and for
// request handling.
inline state::Locked lock(state::Shared& saved) {
    return state::lock(saved);
}

// Who this device is while it is set up: its name, its member identity
// (agent host) and its relay key. Malformed "bad relay key" when the
// relay secret isn't a key.
relvo_core::Result<relvo_core::device::setup::Own> own(const state::Keys& keys, std::string name);

// A member's public material: the forms of its active generation, of the
// ready generation pending beside it and of a change's staged generation.
// None when it isn't a member or its active generation has no material.
std::optional<relvo_core::device::runtime::Public> public_(const state::Stored& stored);

// How the group loop's thread ends: the loop told to stop only ends the
// thread; a loop that fails is logged with the error's debug form and ends
// the process with status 1, so that launchd starts the helper afresh.
void loop_ended(const relvo_core::Result<void>& result);

// Arming's events, queued on the group loop's inbox.
arming::Inbox arming_inbox(relvo_core::host::Inbox inbox);

// The relay transport over a copy of the loop's inbox.
using MakeNetwork =
    std::function<std::shared_ptr<relvo_core::host::Network>(relvo_core::host::Inbox)>;

class MacStore final : public relvo_core::host::Platform {
public:
    MacStore(const std::filesystem::path& folder, std::shared_ptr<state::Shared> saved,
             std::shared_ptr<armed::Store> armed, arming::WipeTiming wipe_timing = {});

    // The writes land in the state file whole; the armed store follows
    // them. A failure is logged and answered as State "the state file
    // couldn't be saved".
    relvo_core::Result<void> run(std::vector<relvo_core::device::ledger::Write> writes) override;
    // The armed secret in its locked buffer, moved out; else "not now" when
    // an arming can supply it from the file, or "not held". The group
    // password (kind 1) is never held here and touches no store.
    relvo_core::host::Secret secret(const relvo_core::device::ledger::Ask& ask) override;
    // Starts the wipe of the armed store after a disarm.
    void wipe() override;
    // The app's approval key filed in the state folder.
    std::optional<crypto::Bytes> approval_key() override;
    // Opens the state file and reconciles the armed store with it. A setup
    // in progress (a joining device: an unfinished pairing doesn't survive
    // the opening) is answered with its saved state, its own identity from
    // own() over the file's keys, its capsule public key and its relay key;
    // Malformed "bad device key" when the device key isn't a capsule key. A
    // member comes with its relay key.
    relvo_core::Result<relvo_core::host::Stored> load() override;
    // New keys for a device being set up, kept here until the state file
    // holds them. Refused while there is no arming key to seal them to.
    relvo_core::Result<relvo_core::device::setup::Own> newcomer(std::string name) override;
    // kReplaced, kReplaceRefused (invalid data: nothing changed) or
    // kReplaceFailed.
    std::uint8_t replace(std::vector<relvo_core::device::ledger::Write> writes) override;
    // Logs how a setup ended, and why it failed: "a setup ended: failed:
    // the other device stopped answering".
    void setup_ended(const relvo_core::device::setup::End& end,
                     const std::optional<std::string>& reason) override;

    // Unix seconds, for the core's load.
    std::function<std::uint64_t()> now;

private:
    const state::Newcomer* newcomer_material() const noexcept {
        return newcomer_ ? &*newcomer_ : nullptr;
    }

    std::optional<state::Newcomer> newcomer_;
    store::Store state_;
    store::Store approval_key_;
    std::shared_ptr<state::Shared> saved_;
    std::shared_ptr<armed::Store> armed_;
    arming::WipeTiming wipe_timing_;
};

// Puts the group loop together over the state folder and starts its
// thread: the inbox, the relay transport, this Mac's platform and the
// clock. The loop's first act is to load the state file. A thread that
// won't start is the error.
io::Result<std::unique_ptr<relvo_core::host::Presence>> start(
    std::shared_ptr<state::Shared> saved, std::shared_ptr<armed::Store> armed,
    const std::filesystem::path& folder, const MakeNetwork& network,
    arming::WipeTiming wipe_timing = {},
    std::function<void(const relvo_core::Result<void>&)> ended = loop_ended);

// The same on the relay: the group's room, setup channels and side-band
// queries go through the relay transport over the settings (its URL and the
// roots its certificate is checked against).
io::Result<std::unique_ptr<relvo_core::host::Presence>> start(
    std::shared_ptr<state::Shared> saved, std::shared_ptr<armed::Store> armed,
    const std::filesystem::path& folder, const relay::Settings& relay,
    arming::WipeTiming wipe_timing = {},
    std::function<void(const relvo_core::Result<void>&)> ended = loop_ended);

}  // namespace relvo_mac::presence
