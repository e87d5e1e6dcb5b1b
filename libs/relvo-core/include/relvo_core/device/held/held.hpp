// The one state machine the group loop holds at a time: nothing (before the
// saved state is loaded, or when the store is empty), a setup (while the
// device pairs with another new device or joins a group), or a member
// device. Each operation forwards one host event to whichever machine is
// held, or answers it itself when nothing fits; the loop decides when the
// held machine is replaced. Bytes and connections nothing takes are freed
// or released at once, and a secret nothing takes is zeroed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "crypto/bytes.hpp"
#include "relvo_core/device/codes/codes.hpp"
#include "relvo_core/device/ledger/ledger.hpp"
#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/device/runtime/transport.hpp"
#include "relvo_core/device/setup/own.hpp"
#include "relvo_core/device/setup/setup.hpp"
#include "relvo_core/error.hpp"

namespace relvo_core::device::held {

// The held machine's kind, as numbered where it is stored and shown.
enum class Kind : std::uint8_t {
    Nothing = 0,
    Setup = 1,
    Device = 2,
};

// Scan outcomes: a member scanned a join code (0); a deliver code with
// nothing held (1); a code while a setup runs (2); something started (7,
// which the loop doesn't show).
inline constexpr std::uint8_t kScanJoinOnMember = 0;
inline constexpr std::uint8_t kScanDeliverAlone = 1;
inline constexpr std::uint8_t kScanSetupRunning = 2;
inline constexpr std::uint8_t kScanStarted = 7;

class Runtime {
public:
    Runtime() = default;
    explicit Runtime(std::unique_ptr<setup::Setup> setup);
    explicit Runtime(std::unique_ptr<runtime::Device> device);

    Runtime(Runtime&&) noexcept = default;
    Runtime& operator=(Runtime&&) noexcept = default;

    Kind kind() const noexcept { return static_cast<Kind>(held_.index()); }
    runtime::Device* device() noexcept;
    const runtime::Device* device() const noexcept;
    setup::Setup* setup() noexcept;
    const setup::Setup* setup() const noexcept;

    void setup_frame(std::uint64_t channel, crypto::Bytes bytes);
    void setup_closed(std::uint64_t channel);
    void setup_connected(std::uint64_t channel, std::shared_ptr<runtime::Connection> connection);
    void connected(std::uint64_t join, std::shared_ptr<runtime::Connection> connection);
    void sideband(std::uint64_t query, std::optional<crypto::Bytes> answer);
    Result<void> done(std::uint64_t id);
    Result<void> secret(std::uint64_t id, crypto::SecretBytes&& secret);
    void declined(std::uint64_t id);
    // The held machine's ask with this id, while it still has one.
    std::optional<ledger::Ask> open_ask(std::uint64_t id) const;
    // State "no emoji are shown" with nothing held.
    Result<void> confirm();
    Result<void> resume();
    // A scanned code (kind 0 pair, 1 join, 2 deliver) with the keys of a
    // new device when the host made them: the outcome byte. With nothing
    // held a pair or join code needs keys (State "a new device needs its
    // keys") and starts a setup.
    Result<std::uint8_t> scan(const codes::Code& code, std::optional<setup::Own> own,
                              std::shared_ptr<runtime::Transport> transport, runtime::Clock clock);
    // Drops what is held; a member device's gate is closed first.
    void retire();

private:
    std::variant<std::monostate, std::unique_ptr<setup::Setup>, std::unique_ptr<runtime::Device>>
        held_;
};

}  // namespace relvo_core::device::held
