#include "relvo_core/member/member.hpp"
#include "relvo_mac/state/state.hpp"

namespace relvo_mac::state {

using relvo_core::saved::SavedState;

io::Result<State> State::create(SavedState saved, std::map<std::uint32_t, Material> material, Keys keys) {
    if (!saved.check()) return io::fail(mismatch("saved state"));
    const auto* membership = saved.membership();
    if (!membership) return io::fail(mismatch("lifecycle"));
    const auto ready = material.find(membership->active_generation);
    if (ready == material.end() || ready->second.record.empty() || ready->second.record[0] != kReadyRecord)
        return io::fail(mismatch("share or group state"));
    // The share itself is sealed; the record and packages are what can be
    // checked against the membership without it.
    relvo_core::activate::Material stored{{}, ready->second.record, ready->second.packages};
    if (!membership->check_active(stored, false)) return io::fail(mismatch("share or group state"));
    State state(std::move(saved), std::move(material), std::move(keys));
    if (auto ok = check(state); !ok) return io::fail(ok.error());
    return state;
}

io::Result<void> State::check(const State& state) {
    if (!relvo_core::member::MemberSecret::from_bytes(state.keys_.member_secret.view()))
        return io::fail(mismatch("member key"));
    const auto* membership = state.saved_.membership();
    if (!membership) return io::fail(mismatch("lifecycle"));
    const auto named = membership->material();
    for (const auto& [generation, entry] : state.material_)
        if (!named.contains(generation)) return io::fail(mismatch("material for a generation nothing names"));
    return {};
}

}  // namespace relvo_mac::state
