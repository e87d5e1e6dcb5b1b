/*
 * Keeps the saved state bytes and the filed material in memory, with material keyed by generation.
 * A run of writes is applied to copies that replace the members at the end, and load parses the
 * state anew and hands out clones of the material.
 */
#include "relvo_core/host/storage.hpp"

#include <utility>

namespace relvo_core::host {

namespace {

Error store_failed() noexcept {
    return Error::state("the store failed a write");
}

std::map<std::uint32_t, device::ledger::Filed> copy_of(
    const std::map<std::uint32_t, device::ledger::Filed>& material) {
    std::map<std::uint32_t, device::ledger::Filed> out;
    for (const auto& [generation, filed] : material) out.emplace(generation, filed.clone());
    return out;
}

}  // namespace

Result<void> InMemoryPlatform::run(std::vector<device::ledger::Write> writes) {
    // Taken and cleared at the start, so a planned failure affects one run, whatever its outcome.
    const auto fail_after = std::exchange(fail_after_, std::nullopt);
    // The writes go to a copy, which replaces the stored parts only once
    // every write applied: a run lands whole or not at all.
    auto state = state_;
    auto material = copy_of(material_);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        // With fail_after at 2, writes 0 and 1 reach the copies and the run fails ahead of the
        // third.
        if (fail_after && i == *fail_after) return fail(store_failed());
        auto& write = writes[i];
        if (auto* save = std::get_if<device::ledger::Save>(&write)) {
            auto bytes = save->state.to_bytes();
            if (!bytes) return fail(store_failed());
            state = std::move(*bytes);
        } else if (auto* file = std::get_if<device::ledger::File>(&write)) {
            material.insert_or_assign(file->generation, std::move(file->filed));
        } else {
            material.erase(std::get<device::ledger::Forget>(write).generation);
        }
    }
    // Covers an index the loop didn't reach: a run of two writes with 2 or 5 fails here, as does
    // an empty run with 0.
    if (fail_after && *fail_after >= writes.size()) return fail(store_failed());
    state_ = std::move(state);
    material_ = std::move(material);
    return {};
}

Result<Stored> InMemoryPlatform::load() {
    Stored out;
    // With no state saved yet, out.state stays as constructed and the material is still returned.
    if (state_) {
        auto state = saved::SavedState::from_bytes(*state_);
        if (!state) return fail(std::move(state.error()));
        out.state = std::move(*state);
    }
    out.material = copy_of(material_);
    return out;
}

}  // namespace relvo_core::host
