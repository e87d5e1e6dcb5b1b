// What the core asks of its host's storage. The core never touches a file:
// each durable operation hands the host a list of writes (the whole saved
// state, a generation's material, a generation to forget), and the host
// applies the list all or nothing before it answers. The core reads the
// stored state and material back through load.
//
// InMemoryPlatform keeps both in memory for tests, and can be told to fail
// its next run part-way to show that a failed run leaves nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/saved/saved.hpp"
#include "relvo_core/activate/material.hpp"

namespace relvo_core::device::ledger {

// A generation's material as the store keeps it.
using Filed = activate::Material;

// Replaces the stored saved state.
struct Save {
    saved::SavedState state;
};

// Stores a generation's material beside the saved state, replacing what the
// generation held.
struct File {
    std::uint32_t generation = 0;
    Filed filed;
};

// Removes a generation's material; a generation that holds nothing is no
// fault.
struct Forget {
    std::uint32_t generation = 0;
};

// One durable change to the stored state; a list of them lands as one.
using Write = std::variant<Save, File, Forget>;

}  // namespace relvo_core::device::ledger

namespace relvo_core::host {

// What the host holds for the core.
struct Stored {
    std::optional<saved::SavedState> state;
    std::map<std::uint32_t, device::ledger::Filed> material;
};

// Storage and secrets, as the host provides them. Called on the group-loop
// thread only.
class Platform {
public:
    virtual ~Platform() = default;

    // Applies the writes in list order, durably and all or nothing, before
    // it returns success.
    virtual Result<void> run(std::vector<device::ledger::Write> writes) = 0;
    // The stored state (none when nothing is stored) and every generation's
    // material.
    virtual Result<Stored> load() = 0;
};

class InMemoryPlatform final : public Platform {
public:
    // Fails with State "the store failed a write" when a Save's state
    // doesn't write, or when the hook below is armed; then nothing lands.
    Result<void> run(std::vector<device::ledger::Write> writes) override;
    // The stored bytes read back with SavedState::from_bytes (its error).
    Result<Stored> load() override;

    // The next run fails once it has applied `applied` of its writes.
    void fail_next_run_after(std::size_t applied) noexcept { fail_after_ = applied; }

    // The stored state's bytes, as a state file would hold them.
    const std::optional<crypto::Bytes>& state_bytes() const noexcept { return state_; }
    const std::map<std::uint32_t, device::ledger::Filed>& material() const noexcept {
        return material_;
    }

private:
    std::optional<crypto::Bytes> state_;
    std::map<std::uint32_t, device::ledger::Filed> material_;
    std::optional<std::size_t> fail_after_;
};

}  // namespace relvo_core::host
