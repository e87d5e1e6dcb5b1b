#include "relvo_mac/arming/arming.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "relvo_core/activate/material.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/recovery/recovery.hpp"
#include "relvo_mac/envelope/envelope.hpp"
#include "relvo_mac/log.hpp"
#include "relvo_mac/threads/start.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace relvo_mac::arming {

namespace {

using Kind = envelope::Kind;

std::optional<armed::MemberKey> member_key_of(const state::Keys& keys) {
    auto secret = relvo_core::member::MemberSecret::from_bytes(keys.member_secret.view());
    if (!secret) return std::nullopt;
    return secret->public_key();
}

void push_keys(const state::Keys& keys, Wanted& out) {
    out.slots.push_back({{Kind::Device, 0}, keys.sealed_device_secret});
    out.slots.push_back({{Kind::Recovery, 0}, keys.sealed_recovery_secret});
    out.sealed_to = keys.sealed_to;
}

// Whether the membership uses the file's material of this generation in
// the role its record gives it: a ready share of the active or the pending
// generation, or the checkpoint share of the change under way.
bool in_use(const relvo_core::saved::Membership& membership, std::uint32_t generation, Kind kind) {
    if (kind == Kind::Share)
        return generation == membership.active_generation ||
               (membership.pending && membership.pending->generation == generation);
    return membership.commitment && membership.commitment->generation == generation;
}

// The device's capsule secret and recovery secret against the public keys
// the file keeps for them.
bool key_checks_out(const state::Keys& keys, const armed::Slot& slot, crypto::ByteView secret) {
    if (slot.generation != 0) return false;
    if (slot.kind == Kind::Device) {
        auto key = ve_capsule::capsule::PrivateKey::from_secret(secret);
        if (!key) return false;
        const crypto::ByteArray<33> point = key->public_key().to_canonical_bytes();
        return point == keys.device_key;
    }
    if (slot.kind == Kind::Recovery) {
        auto key = relvo_core::recovery::public_key(secret);
        return key && *key == keys.recovery_key;
    }
    return false;
}

bool checks_out(const state::Stored& stored, const armed::MemberKey& own, const armed::Slot& slot,
                crypto::ByteView secret) {
    if (const auto* setup = std::get_if<state::SetupForm>(&stored.form()))
        return setup->keys && key_checks_out(*setup->keys, slot, secret);
    const auto* member = std::get_if<state::State>(&stored.form());
    if (member == nullptr) return false;
    if (slot.kind == Kind::Device || slot.kind == Kind::Recovery)
        return key_checks_out(member->keys(), slot, secret);
    const auto* membership = member->saved().membership();
    if (membership == nullptr || !membership->material().contains(slot.generation)) return false;
    const auto it = member->material().find(slot.generation);
    if (it == member->material().end()) return false;
    const relvo_core::activate::Material material{crypto::SecretBytes(secret), it->second.record,
                                                  it->second.packages};
    return membership->check_secret(slot.generation, material, own).has_value();
}

std::optional<std::string> hex_of(const std::optional<crypto::ByteArray<32>>& id) {
    if (!id) return std::nullopt;
    return crypto::to_hex(*id);
}

}  // namespace

std::string_view to_string(Refused refused) noexcept {
    switch (refused) {
        case Refused::Late:
            return "Late";
        case Refused::Malformed:
            return "Malformed";
        case Refused::NoMemory:
            return "NoMemory";
    }
    return "Late";
}

std::optional<Wanted> wanted(const state::Stored& stored) {
    Wanted out;
    if (const auto* setup = std::get_if<state::SetupForm>(&stored.form())) {
        if (!setup->keys) return std::nullopt;
        const auto own = member_key_of(*setup->keys);
        if (!own) return std::nullopt;
        push_keys(*setup->keys, out);
        out.member_key = *own;
        return out;
    }
    const auto* member = std::get_if<state::State>(&stored.form());
    if (member == nullptr) return std::nullopt;
    const auto own = member_key_of(member->keys());
    const auto* membership = member->saved().membership();
    if (!own || membership == nullptr) return std::nullopt;
    push_keys(member->keys(), out);
    out.member_key = *own;
    // The material map is ordered, so these come by ascending generation.
    for (const auto& [generation, material] : member->material()) {
        if (material.record.empty()) continue;
        const auto tag = material.record[0];
        if (tag != state::kReadyRecord && tag != state::kStagedRecord) continue;
        const Kind kind = tag == state::kReadyRecord ? Kind::Share : Kind::Checkpoint;
        if (in_use(*membership, generation, kind))
            out.slots.push_back({{kind, generation}, material.sealed});
    }
    return out;
}

bool take_key(state::Shared& saved, armed::Store& store, const armed::SealingKey& key) {
    auto stored = state::lock(saved);
    const auto want = wanted(*stored);
    auto a = armed::lock(store);
    // Armed secrets came from a file sealed to the key held; under another
    // key they could not be written back.
    if (want && want->sealed_to != key.id() && !a->secrets.empty()) return false;
    a->arm(key);
    return true;
}

std::optional<Sealed> sealed(state::Shared& saved, armed::Store& store, crypto::RandomSource& rng) {
    auto stored = state::lock(saved);
    auto want = wanted(*stored);
    if (!want) return std::nullopt;
    auto a = armed::lock(store);
    if (!a->key || a->key->id() != want->sealed_to) return std::nullopt;
    std::vector<armed::Slot> slots;
    for (const auto& w : want->slots) slots.push_back(w.slot);
    const auto ticket = a->hand_out(want->member_key, std::move(slots), rng);
    if (!ticket) return std::nullopt;
    Sealed out;
    out.ticket = *ticket;
    for (auto& w : want->slots) {
        const envelope::Slot named{w.slot.generation, want->member_key, w.slot.kind};
        out.envelopes.push_back({named.account(), std::move(w.envelope)});
    }
    return out;
}

namespace {

std::expected<std::size_t, Refused> take_arming(state::Shared& saved, armed::Store& store,
                                                const crypto::ByteArray<16>& ticket,
                                                std::vector<hardening::LockedSecret> opened) {
    auto stored = state::lock(saved);
    armed::Offer offer;
    std::uint64_t key_generation = 0;
    {
        auto a = armed::lock(store);
        if (!a->offer || !crypto::ct_equal(a->offer->ticket, ticket))
            return std::unexpected(Refused::Late);
        offer = std::move(*a->offer);
        a->offer.reset();  // used up, whatever happens next
        if (a->disarming || offer.epoch != a->epoch) return std::unexpected(Refused::Late);
        key_generation = a->key_generation;
    }
    // The armed store is let go while the secrets are checked and masked;
    // the saved state stays locked, and the counters decide at commit.
    const auto want = wanted(*stored);
    if (!want || want->member_key != offer.member_key) return std::unexpected(Refused::Late);
    if (opened.size() != offer.slots.size()) return std::unexpected(Refused::Malformed);

    // Each secret that checks out is masked straight from its locked
    // buffer, so no copy of it sits in memory that could be swapped out.
    armed::Prepared prepared;
    prepared.identity = offer.member_key;
    for (std::size_t i = 0; i < opened.size(); ++i) {
        const auto secret = opened[i].as_bytes();
        if (!checks_out(*stored, offer.member_key, offer.slots[i], secret)) continue;
        auto masked = armed::Masked::create(secret);
        if (!masked) return std::unexpected(Refused::NoMemory);
        prepared.changes.emplace_back(armed::Ready{offer.slots[i], std::move(*masked)});
    }
    opened.clear();  // every received buffer zeroed and unlocked
    const std::size_t count = prepared.changes.size();

    auto a = armed::lock(store);
    if (!a->commit_arming(offer.epoch, key_generation, std::move(prepared)))
        return std::unexpected(Refused::Late);
    return count;
}

}  // namespace

std::expected<std::size_t, Refused> arm(state::Shared& saved, armed::Store& store,
                                        const Inbox& inbox, const crypto::ByteArray<16>& ticket,
                                        std::vector<hardening::LockedSecret> opened) {
    auto taken = take_arming(saved, store, ticket, std::move(opened));
    if (!taken) {
        log("an arming wasn't taken: " + std::string(to_string(taken.error())));
        return taken;
    }
    log("armed with " + std::to_string(*taken) + " secrets");
    // Asks that waited for arming go out again.
    if (inbox) inbox(Event::Armed);
    return taken;
}

io::Result<bool> rekey(state::Shared& saved, armed::Store& store, const store::Store& file,
                       const crypto::ByteArray<32>& from, const armed::SealingKey& to) {
    auto stored = state::lock(saved);
    auto a = armed::lock(store);
    auto resealed = stored->reseal(file, from, to, *a);
    if (!resealed) {
        log("a re-key wasn't taken: " + resealed.error().to_string());
        return false;
    }
    if (auto* unknown = std::get_if<state::Unknown>(&resealed->outcome))
        return io::fail(std::move(unknown->error));
    if (resealed->stored) *stored = std::move(*resealed->stored);
    if (std::holds_alternative<state::Rekeyed>(resealed->outcome)) {
        log("re-keyed");
        return true;
    }
    return a->key && *a->key == to;
}

void disarm(armed::Store& store, const Inbox& inbox) {
    {
        auto a = armed::lock(store);
        if (a->disarming || (!a->key && a->secrets.empty())) return;
        a->disarming = true;
        ++a->epoch;
        a->offer.reset();
        ++a->key_generation;
        a->secrets.clear();
        ++a->version;
        // The key stays until the wipe.
    }
    log("disarming");
    if (inbox) inbox(Event::Disarmed);
}

namespace {

void wipe_and_log(armed::Store& store) {
    armed::lock(store)->wipe();
    log("disarmed");
}

}  // namespace

void wipe_when_workers_let_go(std::shared_ptr<armed::Store> store, WipeTiming timing) {
    bool wiped = false;
    {
        auto a = armed::lock(*store);
        if (a->free()) {
            a->wipe();
            wiped = true;
        }
    }
    if (wiped) {
        log("disarmed");
        if (timing.done) timing.done();
        return;
    }
    // The store is disarmed already and hands nothing out: the wait only
    // bounds how long secrets that workers still carry stay in memory. The
    // lock is taken for each look and for the wipe, never across a sleep,
    // so the workers can finish and let go meanwhile.
    // A thread that can't start wipes the store at once instead: the
    // workers' copies are theirs, wiped as they end.
    auto started = threads::start([store, timing] {
        const auto deadline = std::chrono::steady_clock::now() + timing.limit;
        while (!armed::lock(*store)->free()) {
            if (std::chrono::steady_clock::now() > deadline) {
                log("a request worker outlived its deadline; wiping");
                break;
            }
            std::this_thread::sleep_for(timing.poll);
        }
        wipe_and_log(*store);
        if (timing.done) timing.done();
    });
    if (!started) {
        log(threads::not_started("wait for the request workers", started.error()) + "; wiping now");
        wipe_and_log(*store);
        if (timing.done) timing.done();
    }
}

Status status(state::Shared& saved, armed::Store& store) {
    auto stored = state::lock(saved);
    const auto want = wanted(*stored);
    const auto held = stored->sealed_slots();
    auto a = armed::lock(store);
    Status out;
    out.disarming = a->disarming;
    if (a->key && !a->disarming) out.key = crypto::to_hex(a->key->id());
    if (want) out.sealed_to = hex_of(want->sealed_to);
    const auto armed_all = [&](auto&& slots, auto&& slot_of) {
        return std::ranges::all_of(slots,
                                   [&](const auto& s) { return a->secrets.contains(slot_of(s)); });
    };
    out.open = !want || (!a->disarming &&
                         armed_all(want->slots, [](const WantedSlot& w) { return w.slot; }));
    out.whole = !a->disarming && armed_all(held, [](const armed::Slot& s) { return s; });
    return out;
}

}  // namespace relvo_mac::arming
