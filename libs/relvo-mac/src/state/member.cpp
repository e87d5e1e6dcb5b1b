#include <algorithm>

#include "relvo_core/member/member.hpp"
#include "relvo_core/moves/moves.hpp"
#include "relvo_core/recovery/recovery.hpp"
#include "relvo_core/room/room.hpp"
#include "relvo_mac/state/state.hpp"

namespace relvo_mac::state {

using relvo_core::saved::SavedState;
namespace cs = pelu_types::types::certified_state;

namespace {

// The head the membership is active at, with its group record, loaded from
// the ready material (the share itself is sealed and not needed here).
io::Result<relvo_core::saved::LoadedHead> active_head(const relvo_core::saved::Membership& membership,
                                                      const std::map<std::uint32_t, Material>& material) {
    const auto ready = material.find(membership.active_generation);
    if (ready == material.end() || ready->second.record.empty() || ready->second.record[0] != kReadyRecord)
        return io::fail(mismatch("share or group state"));
    relvo_core::activate::Material stored{{}, ready->second.record, ready->second.packages};
    auto loaded = membership.check_active(stored, false);
    if (!loaded) {
        // A fork the core recorded is what a failing check means then.
        if (membership.fork) return io::fail(mismatch("two heads claimed the same group"));
        return io::fail(mismatch("share or group state"));
    }
    return std::move(*loaded);
}

}  // namespace

io::Result<State> State::create(SavedState saved, std::map<std::uint32_t, Material> material, Keys keys) {
    if (!saved.check()) return io::fail(mismatch("saved state"));
    const auto* membership = saved.membership();
    if (!membership) return io::fail(mismatch("lifecycle"));
    if (auto head = active_head(*membership, material); !head) return io::fail(head.error());

    // The live room, and the relay credentials endorsed for it.
    const auto position = membership->rooms.position(membership->live_room);
    if (!position) return io::fail(mismatch("live room"));
    const auto package = membership->group();
    if (!package) return io::fail(mismatch("live room"));
    const auto at = relvo_core::moves::room_at(membership->rooms, *package, membership->rooms.ids()[*position]);
    if (!at) return io::fail(mismatch("live room"));
    auto room = relvo_core::room::Room::derive(at->chain_code, *package);
    if (!room) return io::fail(mismatch("live room"));
    crypto::ByteArray<32> relay_bytes{};
    std::copy_n(keys.relay_secret.data(), 32, relay_bytes.data());
    const auto relay_key = pelu_ssh_auth::cc_key::RelayKey::from_secret_bytes(relay_bytes);
    if (!relay_key) {
        crypto::wipe(relay_bytes);
        return io::fail(mismatch("relay key"));
    }
    const auto endorsement =
        relvo_core::room::endorse(room->key(), room->output_key(), relay_key->public_key());
    auto credentials =
        relvo_core::room::RelayCredentials::from_parts(crypto::SecretArray<32>(relay_bytes), endorsement);
    crypto::wipe(relay_bytes);
    if (!credentials) return io::fail(mismatch("relay key"));

    State state(std::move(saved), std::move(material), std::move(keys));
    if (auto ok = check(state); !ok) return io::fail(ok.error());
    return state;
}

io::Result<void> State::check(const State& state) {
    const auto* membership = state.saved_.membership();
    if (!membership) return io::fail(mismatch("lifecycle"));
    auto loaded = active_head(*membership, state.material_);
    if (!loaded) return io::fail(loaded.error());
    auto secret = relvo_core::member::MemberSecret::from_bytes(state.keys_.member_secret.view());
    if (!secret) return io::fail(mismatch("member key"));
    const auto own = secret->public_key();
    const auto& participants = loaded->public_head.state().participants();
    const auto me = std::ranges::find(participants, own, &cs::ChildParticipant::auth_key);
    if (me == participants.end()) return io::fail(mismatch("member key"));
    const auto named = relvo_core::recovery::named_key(own, me->recovery_public_key());
    if (!named || *named != state.keys_.recovery_key) return io::fail(mismatch("recovery key"));
    const auto entry = loaded->record.for_recipient(own);
    if (!entry || !entry->entry) return io::fail(mismatch("seal statement"));
    if (entry->entry->capsule_key != state.keys_.device_key) return io::fail(mismatch("device key"));
    // The generations in use, and those still retiring.
    auto generations = membership->material();
    generations.insert(membership->retiring.begin(), membership->retiring.end());
    for (const auto& [generation, entry_material] : state.material_)
        if (!generations.contains(generation)) return io::fail(mismatch("material for a generation nothing names"));
    return {};
}

}  // namespace relvo_mac::state
