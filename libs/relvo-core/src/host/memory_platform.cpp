#include "relvo_core/host/memory_platform.hpp"

#include <algorithm>
#include <utility>

#include "relvo_core/room/room.hpp"
#include "relvo_core/saved/head_record.hpp"

namespace relvo_core::host {

namespace ledger = device::ledger;

namespace {

Error store_failed() noexcept {
    return Error::state("the store failed a write");
}

std::map<std::uint32_t, ledger::Filed> copy_of(
    const std::map<std::uint32_t, ledger::Filed>& material) {
    std::map<std::uint32_t, ledger::Filed> out;
    for (const auto& [generation, filed] : material) out.emplace(generation, filed.clone());
    return out;
}

// What the store holds, as a value the writes are applied to.
struct Parts {
    std::optional<crypto::Bytes> state;
    std::map<std::uint32_t, ledger::Filed> material;
    std::map<std::uint32_t, crypto::Bytes> barriers;
    // The member key of a keys write, when one landed, and its recovery
    // secret.
    std::optional<member::KeyBytes> keys;
    std::optional<crypto::SecretBytes> recovery;
    // The public key of the capsule secret the keys write carried.
    std::optional<ve_capsule::capsule::PublicKey> capsule;
};

// Applies writes to `parts` in order; the first that fails ends it, and
// the hook fails it once `fail_after` of them applied. As the helper's
// state file does: a save carries the revision one past the stored state's
// (`first_revision`, when given, into an empty store, which tests seed at
// any revision otherwise), and material is a head record in its certified
// or staged form whose generation keeps the barrier it has.
Result<void> apply(std::vector<ledger::Write>& writes, Parts& parts,
                   std::optional<std::size_t> fail_after,
                   std::optional<std::uint64_t> first_revision = std::nullopt) {
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (fail_after && i == *fail_after) return fail(store_failed());
        auto& write = writes[i];
        if (auto* save = std::get_if<ledger::Save>(&write)) {
            std::optional<std::uint64_t> expected = first_revision;
            if (parts.state) {
                auto stored = saved::SavedState::from_bytes(*parts.state);
                if (!stored) return fail(store_failed());
                expected = stored->revision + 1;
            }
            if (expected && save->state.revision != *expected)
                return fail(Error::state("a save that isn't one past the stored revision"));
            auto bytes = save->state.to_bytes();
            if (!bytes) return fail(store_failed());
            parts.state = std::move(*bytes);
        } else if (auto* file = std::get_if<ledger::File>(&write)) {
            const auto& record = file->filed.head_record;
            if (record.empty() ||
                (record[0] != saved::kCertifiedTag && record[0] != saved::kStagedTag))
                return fail(Error::state("material that isn't a head record"));
            parts.material.insert_or_assign(file->generation, std::move(file->filed));
        } else if (auto* barrier = std::get_if<ledger::Barrier>(&write)) {
            if (!parts.material.contains(barrier->generation))
                return fail(Error::state("a barrier for a generation that holds no material"));
            parts.barriers.insert_or_assign(barrier->generation, std::move(barrier->bytes));
        } else if (const auto* keys = std::get_if<ledger::Keys>(&write)) {
            // The secrets live with the host's own store; only whose they
            // are is kept here.
            parts.keys = keys->member_key;
            parts.recovery = keys->recovery_secret.clone();
            parts.capsule.reset();
            if (keys->capsule) {
                auto capsule =
                    ve_capsule::capsule::PrivateKey::from_secret(keys->capsule_secret.view());
                if (!capsule) return fail(store_failed());
                parts.capsule = capsule->public_key();
            }
        } else {
            const auto generation = std::get<ledger::Forget>(write).generation;
            parts.material.erase(generation);
            parts.barriers.erase(generation);
        }
    }
    if (fail_after && *fail_after >= writes.size()) return fail(store_failed());
    return {};
}

}  // namespace

Result<void> InMemoryPlatform::run(std::vector<ledger::Write> writes) {
    const auto fail_after = std::exchange(fail_after_, std::nullopt);
    // The writes go to a copy, which replaces the stored parts only once
    // every write applied: a run lands whole or not at all.
    Parts parts{state_, copy_of(material_), barriers_, std::nullopt, std::nullopt, std::nullopt};
    if (auto applied = apply(writes, parts, fail_after); !applied) return applied;
    state_ = std::move(parts.state);
    material_ = std::move(parts.material);
    barriers_ = std::move(parts.barriers);
    take_keys(parts.keys, std::move(parts.capsule));
    if (parts.recovery) recovery_ = std::move(parts.recovery);
    return {};
}

void InMemoryPlatform::take_keys(const std::optional<member::KeyBytes>& key,
                                 std::optional<ve_capsule::capsule::PublicKey> capsule) {
    if (!key) return;
    for (const auto& made : made_) {
        if (made.identity->public_key() != *key) continue;
        identity_ = made.identity;
        own_ = made;
        capsule_ = std::move(capsule);
        return;
    }
}

Result<device::setup::Own> InMemoryPlatform::newcomer(std::string name) {
    if (newcomer_fails_) return fail(Error::state("no keys for a new device"));
    auto identity = std::make_shared<member::MemberSecret>(member::MemberSecret::random(crypto::os_random()));
    auto relay = room::fresh_relay_key();
    device::setup::Own own;
    own.name = std::move(name);
    own.device_key = identity->public_key();
    own.identity = identity;
    own.agent_host = newcomer_agent_host_;
    own.relay_key = relay.key.public_key();
    newcomers_.push_back(std::move(identity));
    made_.push_back(own);
    return own;
}

Secret InMemoryPlatform::secret(const ledger::Ask& ask) {
    if (not_held_) return Absent{true};
    // A secret set by hand first; then what the store filed: a
    // generation's share (or the checkpoint filed as its material) and the
    // recovery secret of the keys written.
    const crypto::SecretBytes* held = nullptr;
    if (const auto it = secrets_.find({ask.kind, ask.generation}); it != secrets_.end()) {
        held = &it->second;
    } else if (ask.kind == ledger::Ask::KeyShare || ask.kind == ledger::Ask::ChangeCheckpoint) {
        if (const auto filed = material_.find(ask.generation); filed != material_.end())
            held = &filed->second.share;
    } else if (ask.kind == ledger::Ask::RecoverySecret && recovery_) {
        held = &*recovery_;
    }
    if (held == nullptr) return Absent{true};
    if (!armed_) return Absent{false};
    // At least one byte, so an empty secret still comes as a buffer.
    auto locked = crypto::LockedSecret::create(std::max<std::size_t>(held->size(), 1));
    if (!locked) return Absent{false};  // no memory to lock now; the ask waits
    std::ranges::copy(held->view(), locked->buffer().begin());
    locked->set_len(held->size());
    return std::move(*locked);
}

void InMemoryPlatform::wipe() {
    armed_ = false;
    ++wipes_;
}

Result<Stored> InMemoryPlatform::load() {
    Stored out;
    if (state_) {
        auto state = saved::SavedState::from_bytes(*state_);
        if (!state) return fail(std::move(state.error()));
        out.state = std::move(*state);
    }
    out.material = copy_of(material_);
    out.barriers = barriers_;
    if (out.state && std::holds_alternative<saved::Joining>(out.state->lifecycle) && own_) {
        out.relay_key = own_->relay_key;
        out.setup = StoredSetup{*own_, capsule_};
    }
    const saved::Membership* membership = out.state ? out.state->membership() : nullptr;
    if (membership != nullptr && identity_) {
        const auto form_of = [&](std::uint32_t generation) -> std::optional<device::runtime::Form> {
            const auto it = material_.find(generation);
            if (it == material_.end()) return std::nullopt;
            std::optional<crypto::Bytes> barrier;
            if (const auto kept = barriers_.find(generation); kept != barriers_.end())
                barrier = kept->second;
            return device::runtime::Form{it->second.head_record, it->second.packages, std::nullopt,
                                         std::move(barrier)};
        };
        auto active = form_of(membership->active_generation);
        if (!active) return fail(Error::state("the state file has no material"));
        device::runtime::Public public_{std::move(active->head_record), std::move(active->packages),
                                        std::nullopt, std::nullopt};
        if (membership->pending) public_.pending = form_of(membership->pending->generation);
        if (membership->commitment && membership->commitment->generation)
            public_.next = form_of(*membership->commitment->generation);
        out.member = StoredMember{*out.state, std::move(public_), identity_};
    }
    return out;
}

std::uint8_t InMemoryPlatform::replace(std::vector<ledger::Write> writes) {
    const auto outcome = std::exchange(replace_outcome_, kReplaced);
    if (outcome != kReplaced) return outcome;
    // The replacement's state carries revision 1, as in the helper's
    // store, which replaces over a placeholder at 0.
    Parts parts;
    if (!apply(writes, parts, std::nullopt, 1)) return kReplaceFailed;
    state_ = std::move(parts.state);
    material_ = std::move(parts.material);
    barriers_ = std::move(parts.barriers);
    take_keys(parts.keys, std::move(parts.capsule));
    recovery_ = std::move(parts.recovery);
    return kReplaced;
}

}  // namespace relvo_core::host
