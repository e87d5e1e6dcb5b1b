// The checks of a member's file: its material against the membership, its
// live room and relay credentials, and its keys against the active head.
#include <algorithm>

#include "relvo_core/history/history.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/moves/moves.hpp"
#include "relvo_core/recovery/recovery.hpp"
#include "relvo_core/saved/checkpoint.hpp"
#include "relvo_core/saved/head_record.hpp"
#include "relvo_mac/state/state.hpp"

namespace relvo_mac::state {

using relvo_core::saved::Membership;
using relvo_core::saved::SavedState;
namespace cs = pelu_types::types::certified_state;
namespace core = relvo_core;

namespace {

// The history's certificate of a head; none for its floor, whose
// certificate only the floor's own material holds.
const cs::SuccessorCertificate* in_history(const Membership& membership, const core::history::HeadId& id) {
    for (const auto& certificate : membership.history.certificates())
        if (certificate.child_state_id().bytes() == id) return &certificate;
    return nullptr;
}

// Whether `other`, a certificate the history doesn't hold, is a second
// child of the parent of `known` that the parent's members really
// certified: then two heads claim the group's next state.
bool sibling_of(const Membership& membership, const cs::SuccessorCertificate& known,
                const cs::SuccessorCertificate& other) {
    const auto& parent = known.parent_state_id().bytes();
    if (other.parent_state_id().bytes() != parent || other.child_state_id().bytes() == known.child_state_id().bytes())
        return false;
    const auto at = membership.rooms.position(parent);
    if (!at) return false;
    return core::history::authorization(other, membership.rooms.states()[*at]).has_value();
}

// The ready material of the active generation, loaded as the active head.
// Its certificate must be the one the history holds for that head, compared
// field by field. The share is sealed to the arming key and isn't read here.
core::Result<core::saved::LoadedHead> ready_head(const Membership& membership,
                                                 const std::map<std::uint32_t, Material>& material) {
    const auto ready = material.find(membership.active_generation);
    if (ready == material.end()) return core::fail(core::Error::state("a stage's material is missing"));
    auto record = core::saved::HeadRecord::from_bytes(ready->second.record);
    if (!record) return core::fail(std::move(record.error()));
    const auto* certified = record->certified();
    if (!certified) return core::fail(core::Error::state("a certified head's record isn't certified"));
    if (const auto* known = in_history(membership, membership.active);
        known && !(*known == certified->certificate)) {
        if (sibling_of(membership, *known, certified->certificate)) return core::fail(core::Error::forked());
        return core::fail(core::Error::state("Ready material's certificate isn't the history's"));
    }
    return membership.check_active({{}, ready->second.record, ready->second.packages}, false);
}

// The material of a change under way: a staged record of the commitment's
// child with its packages, authorized by a threshold of the active head;
// once sealed, the barrier is the child's group record and carries the
// active head's seals over; once the child is certified and its material
// ready, the child's certified record.
core::Result<void> staged_change(const Membership& membership, const core::saved::LoadedHead& parent,
                                 const std::map<std::uint32_t, Material>& material) {
    if (!membership.commitment || !membership.commitment->generation) return {};
    const auto& commitment = *membership.commitment;
    const auto stage = material.find(*commitment.generation);
    if (stage == material.end()) return core::fail(core::Error::state("a stage's material is missing"));
    // Once the change's child is certified, the device reserves the change's
    // own generation for it, and that generation then holds the child's
    // certified material while the commitment still stands: it is checked
    // as the pending head's, not as a stage.
    if (const auto& pending = membership.pending;
        pending && pending->ready && pending->generation == *commitment.generation &&
        pending->head == commitment.child) {
        auto ready = core::saved::certified_at(stage->second.record, stage->second.packages, std::nullopt,
                                               pending->head, false);
        if (!ready) return core::fail(std::move(ready.error()));
        return {};
    }
    auto record = core::saved::HeadRecord::from_bytes(stage->second.record);
    if (!record) return core::fail(std::move(record.error()));
    const auto* staged = record->staged();
    if (!staged) return core::fail(core::Error::state("a commitment's record isn't staged"));
    auto child = core::history::state_id(staged->state);
    if (!child) return core::fail(std::move(child.error()));
    if (*child != commitment.child)
        return core::fail(core::Error::state("a staged record isn't for its commitment's child"));
    auto packages = core::saved::packages_from_bytes(stage->second.packages);
    if (!packages) return core::fail(std::move(packages.error()));
    if (auto ok = core::saved::check_packages(staged->state, *packages); !ok) return ok;
    // The membership's own check keeps the commitment's parent the active head.
    if (auto ok = core::saved::check_authorization(staged->state, staged->signers, parent.public_head); !ok)
        return ok;
    if (commitment.stage < core::saved::Commitment::kSealed) return {};
    if (!stage->second.barrier) return core::fail(core::Error::state("a sealed change's barrier is missing"));
    auto barrier = core::head::GroupRecord::from_bytes_at(*stage->second.barrier, staged->state);
    if (!barrier) return core::fail(std::move(barrier.error()));
    return core::saved::check_barrier(barrier->proof(), staged->state, parent.record.proof().statement.entries(),
                                      *packages);
}

// The material checks of a member; a fork the core reports has its own text,
// and the core's other texts are not shown.
io::Result<core::saved::LoadedHead> checked_material(const Membership& membership,
                                                     const std::map<std::uint32_t, Material>& material) {
    auto refused = [](const core::Error& error) {
        return io::fail(error.kind() == core::Error::Kind::Forked ? mismatch("two heads claimed the same group")
                                                                  : mismatch("share or group state"));
    };
    auto head = ready_head(membership, material);
    if (!head) return refused(head.error());
    if (auto ok = staged_change(membership, *head, material); !ok) return refused(ok.error());
    return std::move(*head);
}

}  // namespace

io::Result<core::room::Room> live_room(const Membership& membership) {
    const auto position = membership.rooms.position(membership.live_room);
    if (!position) return io::fail(mismatch("live room"));
    const auto package = membership.group();
    if (!package) return io::fail(mismatch("live room"));
    const auto at = core::moves::room_at(membership.rooms, *package, membership.rooms.ids()[*position]);
    if (!at) return io::fail(mismatch("live room"));
    auto room = core::room::Room::derive(at->chain_code, *package);
    if (!room) return io::fail(mismatch("live room"));
    return std::move(*room);
}

io::Result<core::room::RelayCredentials> relay_credentials(const core::room::Room& room,
                                                           const crypto::SecretArray<32>& relay_secret) {
    crypto::ByteArray<32> bytes{};
    std::copy_n(relay_secret.data(), 32, bytes.data());
    const auto key = pelu_ssh_auth::cc_key::RelayKey::from_secret_bytes(bytes);
    if (!key) {
        crypto::wipe(bytes);
        return io::fail(mismatch("relay key"));
    }
    const auto endorsement = core::room::endorse(room.key(), room.output_key(), key->public_key());
    // The secret array takes the bytes; the stack copy is wiped either way.
    auto credentials = core::room::RelayCredentials::from_parts(crypto::SecretArray<32>(bytes), endorsement);
    crypto::wipe(bytes);
    if (!credentials) return io::fail(mismatch("relay key"));
    return std::move(*credentials);
}

io::Result<State> State::create(SavedState saved, std::map<std::uint32_t, Material> material, Keys keys) {
    if (!saved.check()) return io::fail(mismatch("saved state"));
    const auto* membership = saved.membership();
    if (!membership) return io::fail(mismatch("lifecycle"));
    if (auto head = checked_material(*membership, material); !head) return io::fail(head.error());
    auto room = live_room(*membership);
    if (!room) return io::fail(room.error());
    auto credentials = relay_credentials(*room, keys.relay_secret);
    if (!credentials) return io::fail(credentials.error());

    State state(std::move(saved), std::move(material), std::move(keys), std::move(*room),
                std::move(*credentials));
    if (auto ok = check(state); !ok) return io::fail(ok.error());
    return state;
}

io::Result<void> State::check(const State& state) {
    const auto* membership = state.saved_.membership();
    if (!membership) return io::fail(mismatch("lifecycle"));
    auto loaded = checked_material(*membership, state.material_);
    if (!loaded) return io::fail(loaded.error());
    auto secret = core::member::MemberSecret::from_bytes(state.keys_.member_secret.view());
    if (!secret) return io::fail(mismatch("member key"));
    const auto own = secret->public_key();
    const auto& participants = loaded->public_head.state().participants();
    const auto me = std::ranges::find(participants, own, &cs::ChildParticipant::auth_key);
    if (me == participants.end()) return io::fail(mismatch("member key"));
    const auto named = core::recovery::named_key(own, me->recovery_public_key());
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
