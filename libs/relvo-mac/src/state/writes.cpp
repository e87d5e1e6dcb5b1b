// The state file's read-change-write operations: the group loop's writes,
// a group replacement, opening with the core's load, and re-keying.
#include <algorithm>

#include "relvo_core/member/member.hpp"
#include "relvo_core/recovery/recovery.hpp"
#include "relvo_mac/state/state.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace relvo_mac::state {

namespace ledger = relvo_core::device::ledger;
using relvo_core::saved::SavedState;

// Seals one secret for one slot. The file records a single key id for all its envelopes, so the
// armed key must be the one with that id; sealing to a different one would leave a file whose
// envelopes need two keys. A missing id is refused like a wrong one.
io::Result<crypto::Bytes> seal(crypto::ByteView secret, const envelope::Slot& slot,
                               const std::optional<armed::SealingKey>& key,
                               const std::optional<crypto::ByteArray<32>>& sealed_to) {
    if (!key)
        return io::fail(io::Error::invalid_data(
            "this Mac isn't armed: Brevant hasn't handed the helper a key to seal to"));
    if (!sealed_to || *sealed_to != key->id())
        return io::fail(io::Error::invalid_data("the state file is sealed to another key"));
    auto sealed = envelope::seal(secret, slot, *key);
    if (!sealed) return io::fail(invalid("sealing"));
    return std::move(*sealed);
}

// The public key is derived from the stored secret on each call. Nothing comes back both when
// there are no keys and when the secret doesn't parse, so callers that need an identity must treat
// the two alike.
std::optional<crypto::ByteArray<33>> Parts::member_key() const {
    if (!keys) return std::nullopt;
    auto secret = relvo_core::member::MemberSecret::from_bytes(keys->member_secret.view());
    if (!secret) return std::nullopt;
    return secret->public_key();
}

namespace {

io::Result<armed::Masked> mask(crypto::ByteView secret) { return armed::Masked::create(secret); }

// The record must not be empty, and any first byte other than the ready one counts as a
// checkpoint. Parts::apply rules out both cases before calling.
envelope::Kind kind_of_record(const crypto::Bytes& record) {
    return record[0] == kReadyRecord ? envelope::Kind::Share : envelope::Kind::Checkpoint;
}

// The first write seals both secrets and creates the keys; a repeat compares the public keys and
// leaves the stored envelopes alone. Either way the masked secrets are queued, so a repeat can
// hand them to the armed store again.
io::Result<void> apply_keys(Parts& parts, ledger::Keys& write, const Newcomer* newcomer,
                            const armed::Armed& armed, std::vector<armed::Change>& changes) {
    // The helper is an agent host: its keys always carry a capsule key.
    if (!write.capsule) return io::fail(invalid("keys"));
    auto capsule = ve_capsule::capsule::PrivateKey::from_secret(write.capsule_secret.view());
    if (!capsule) return io::fail(invalid("keys"));
    const auto device_key = capsule->public_key().to_canonical_bytes();
    auto recovery_key = relvo_core::recovery::public_key(write.recovery_secret.view());
    if (!recovery_key) return io::fail(invalid("keys"));
    if (parts.keys) {
        // Keys are written once; a repeat must describe the same keys.
        if (parts.member_key() != write.member_key || parts.keys->recovery_key != *recovery_key ||
            parts.keys->device_key != device_key)
            return io::fail(invalid("keys"));
    } else {
        // The ledger's write carries only the member's public key. The member and relay secrets
        // come from the newcomer, so a first write can't be done without one.
        if (!newcomer) return io::fail(invalid("keys"));
        auto member = relvo_core::member::MemberSecret::from_bytes(newcomer->member_secret.view());
        // The envelopes below are bound to write.member_key, while the file will keep the
        // newcomer's secret. If the two didn't match, the member key derived later would name
        // different slots.
        if (!member || member->public_key() != write.member_key) return io::fail(invalid("keys"));
        if (!armed.key)
            return io::fail(io::Error::invalid_data(
                "this Mac isn't armed: Brevant hasn't handed the helper a key to seal to"));
        // This id is both the one passed to seal and the one recorded in sealed_to, so later
        // material must be sealed to this same key.
        const auto to = armed.key->id();
        auto sealed_device = seal(write.capsule_secret.view(),
                                  envelope::Slot{0, write.member_key, envelope::Kind::Device}, armed.key, to);
        if (!sealed_device) return io::fail(sealed_device.error());
        auto sealed_recovery = seal(write.recovery_secret.view(),
                                    envelope::Slot{0, write.member_key, envelope::Kind::Recovery}, armed.key, to);
        if (!sealed_recovery) return io::fail(sealed_recovery.error());
        Keys keys;
        keys.device_key = device_key;
        std::copy_n(newcomer->member_secret.data(), 32, keys.member_secret.data());
        keys.recovery_key = *recovery_key;
        std::copy_n(newcomer->relay_secret.data(), 32, keys.relay_secret.data());
        keys.sealed_to = to;
        keys.sealed_device_secret = std::move(*sealed_device);
        keys.sealed_recovery_secret = std::move(*sealed_recovery);
        parts.keys = std::move(keys);
    }
    // Both secrets are masked before either change is queued, so a failure in the second doesn't
    // leave the first queued alone.
    auto device = mask(write.capsule_secret.view());
    if (!device) return io::fail(device.error());
    auto recovery = mask(write.recovery_secret.view());
    if (!recovery) return io::fail(recovery.error());
    changes.emplace_back(armed::Ready{{envelope::Kind::Device, 0}, std::move(*device)});
    changes.emplace_back(armed::Ready{{envelope::Kind::Recovery, 0}, std::move(*recovery)});
    return {};
}

}  // namespace

// Applies one ledger write to this working copy and queues what the armed store must change.
// Nothing is written to disk here. A batch that fails halfway leaves the copy partly changed, so
// the callers throw it away.
io::Result<void> Parts::apply(ledger::Write& write, const Newcomer* newcomer, const armed::Armed& armed,
                              std::vector<armed::Change>& changes) {
    if (auto* save = std::get_if<ledger::Save>(&write)) {
        // A file at revision 7 takes only 8, and a copy with no saved state takes only 0. A
        // skipped or repeated revision means the writer worked from another state.
        const std::uint64_t expected = saved ? saved->revision + 1 : 0;
        if (save->state.revision != expected) return io::fail(changed());
        saved = std::move(save->state);
        return {};
    }
    if (auto* file = std::get_if<ledger::File>(&write)) {
        // Sealing needs the member key and sealed_to, so in a batch that also creates the keys,
        // the Keys write must come before the File write.
        if (!keys) return io::fail(invalid("material"));
        const auto& record = file->filed.head_record;
        if (record.empty() || (record[0] != kReadyRecord && record[0] != kStagedRecord))
            return io::fail(invalid("material"));
        const auto kind = kind_of_record(record);
        const auto own = member_key();
        if (!own) return io::fail(invalid("material"));
        // The slot ties the envelope to its generation, member and kind. Stored::reseal builds the
        // slot from the same three values.
        auto sealed = seal(file->filed.share.view(), envelope::Slot{file->generation, *own, kind}, armed.key,
                           keys->sealed_to);
        if (!sealed) return io::fail(sealed.error());
        auto value = mask(file->filed.share.view());
        if (!value) return io::fail(value.error());
        Material entry{std::move(*sealed), record, std::nullopt, file->filed.packages};
        // A barrier already stored for the generation stays with it.
        if (const auto old = material.find(file->generation); old != material.end())
            entry.barrier = std::move(old->second.barrier);
        material.insert_or_assign(file->generation, std::move(entry));
        // The drop names a generation but no kind, so it is queued ahead of the new secret for
        // that same generation.
        changes.emplace_back(armed::DropGeneration{file->generation});
        changes.emplace_back(armed::Ready{{kind, file->generation}, std::move(*value)});
        return {};
    }
    if (auto* barrier = std::get_if<ledger::Barrier>(&write)) {
        const auto it = material.find(barrier->generation);
        // A barrier only joins material that is already there, so the generation's File write has
        // to come first. No armed change is queued for it.
        if (it == material.end()) return io::fail(invalid("barrier"));
        it->second.barrier = std::move(barrier->bytes);
        return {};
    }
    if (auto* written = std::get_if<ledger::Keys>(&write)) return apply_keys(*this, *written, newcomer, armed, changes);
    // Forget is the one kind left. A new kind of write needs its own branch above, or std::get
    // throws here. Forgetting a generation without material is no error, and the drop is queued
    // anyway.
    const auto generation = std::get<ledger::Forget>(write).generation;
    material.erase(generation);
    changes.emplace_back(armed::DropGeneration{generation});
    return {};
}

// Keys must be present and each share or checkpoint slot must name a generation in the material,
// or at() throws. Stored::reseal checks the keys first and takes its slots from these same parts.
// The envelopes must cover all the slots, because sealed_to speaks for the whole file.
void Parts::reseal(std::vector<std::pair<Slot, crypto::Bytes>> envelopes, const crypto::ByteArray<32>& to) {
    for (auto& [slot, bytes] : envelopes) {
        switch (slot.kind) {
        case envelope::Kind::Device: keys->sealed_device_secret = std::move(bytes); break;
        case envelope::Kind::Recovery: keys->sealed_recovery_secret = std::move(bytes); break;
        default: material.at(slot.generation).sealed = std::move(bytes); break;
        }
    }
    keys->sealed_to = to;
}

// Empty when not set up. This matches what a missing file gives, so a first write passes the
// revision comparison in run.
std::optional<std::uint64_t> Stored::revision() const {
    if (const auto* setup = std::get_if<SetupForm>(&form_)) return setup->saved.revision;
    if (const auto* member = std::get_if<State>(&form_)) return member->saved().revision;
    return std::nullopt;
}

namespace {

// The file as it stands; a missing file is an empty working copy.
io::Result<Parts> read_file(const store::Store& store) {
    auto bytes = store.open(kReadLimit);
    if (!bytes) return io::fail(bytes.error());
    if (!*bytes) return Parts{};
    return Parts::read((*bytes)->view());
}

// Applies the writes to the copy; the armed changes go into `prepared`.
io::Result<void> apply_all(Parts& parts, std::vector<ledger::Write>& writes, const Newcomer* newcomer,
                           const armed::Armed& armed, armed::Prepared& prepared) {
    for (auto& write : writes) {
        if (auto ok = parts.apply(write, newcomer, armed, prepared.changes); !ok) return ok;
    }
    // Taken after the whole batch, since a Keys write in it may have just created the member key.
    prepared.identity = parts.member_key();
    return {};
}

}  // namespace

// The lock is held from the read to the end, so no other holder of it can write between the
// revision check and this write. The writes go to a copy, and the armed secrets change only once
// the file is written; a failure before that leaves both as they were.
io::Result<Stored> Stored::run(const store::Store& store, std::vector<ledger::Write> writes,
                               const Newcomer* newcomer, armed::Armed& armed) const {
    auto lock = store.lock();
    if (!lock) return io::fail(lock.error());
    auto parts = read_file(store);
    if (!parts) return io::fail(parts.error());
    const std::optional<std::uint64_t> on_file =
        parts->saved ? std::optional<std::uint64_t>(parts->saved->revision) : std::nullopt;
    // A Stored read at revision 4 is refused if the file is now at 5, or gone.
    if (on_file != revision()) return io::fail(changed());
    armed::Prepared prepared;
    if (auto ok = apply_all(*parts, writes, newcomer, armed, prepared); !ok) return io::fail(ok.error());
    auto bytes = to_bytes_of(*parts);
    if (!bytes) return io::fail(bytes.error());
    if (auto wrote = store.write(bytes->view()); !wrote) return io::fail(wrote.error());
    // Committed after the write, so the armed store doesn't take on secrets for a state the file
    // never received.
    armed.commit(std::move(prepared));
    return into_stored(std::move(*parts));
}

// Starts from nothing instead of the old file, so there is no revision to compare and no old key
// or material carries over. A Keys write therefore needs a newcomer.
io::Result<Stored> Stored::replace(const store::Store& store, std::vector<ledger::Write> writes,
                                   const Newcomer* newcomer, armed::Armed& armed) {
    auto lock = store.lock();
    if (!lock) return io::fail(lock.error());
    // The old contents are opened but not decoded: a file that no longer parses can still be
    // replaced, while one that can't be opened stops the replacement.
    if (auto old = store.open(kReadLimit); !old) return io::fail(old.error());
    // A placeholder at revision 0, so the replacement's saved state carries 1.
    Parts parts;
    parts.saved = SavedState{.lifecycle = relvo_core::saved::Pairing{}, .revision = 0};
    armed::Prepared prepared;
    if (!apply_all(parts, writes, newcomer, armed, prepared)) return io::fail(invalid("replacement"));
    // The batch must end with a group membership; a replacement that stops in setup is refused.
    if (!parts.saved || !parts.saved->membership()) return io::fail(invalid("replacement"));
    auto bytes = to_bytes_of(parts);
    if (!bytes) return io::fail(bytes.error());
    if (auto wrote = store.write(bytes->view()); !wrote) return io::fail(wrote.error());
    armed.commit(std::move(prepared));
    return into_stored(std::move(parts));
}

// Brings the file up to date for the given time before returning it. If the load leaves no state,
// the file is removed. Otherwise a changed state is written first, and the generations to wipe are
// then retired one at a time, each step saved on its own.
io::Result<Stored> Stored::open(const store::Store& store, std::uint64_t now) {
    auto lock = store.lock();
    if (!lock) return io::fail(lock.error());
    auto bytes = store.open(kReadLimit);
    if (!bytes) return io::fail(bytes.error());
    if (!*bytes) return Stored(NotSetUp{});
    auto parts = Parts::read((*bytes)->view());
    if (!parts) return io::fail(parts.error());
    if (!parts->saved) return into_stored(std::move(*parts));
    auto loaded = parts->saved->load(now);
    if (!loaded) return io::fail(mismatch("saved state"));
    if (!loaded->state) {
        if (auto removed = store.remove(); !removed) return io::fail(removed.error());
        return Stored(NotSetUp{});
    }
    // Each write passes the full checks of to_bytes_of, so every step in between must be a valid
    // state too.
    auto write_back = [&]() -> io::Result<void> {
        auto out = to_bytes_of(*parts);
        if (!out) return io::fail(out.error());
        return store.write(out->view());
    };
    // Compared before the loaded state is moved over the old one. An unchanged load causes no
    // write.
    const bool changed_on_load = loaded->state->revision != parts->saved->revision ||
                                 loaded->state->lifecycle != parts->saved->lifecycle;
    parts->saved = std::move(*loaded->state);
    if (changed_on_load) {
        if (auto ok = write_back(); !ok) return io::fail(ok.error());
    }
    for (const auto generation : loaded->wipe) {
        // Material goes before the retiring entry, because State::check refuses material for a
        // generation nothing names. Each step raises the revision: from 7, the erase saves 8 and
        // the retirement 9. If an earlier run stopped between the two, erase finds nothing and
        // only the retirement is saved.
        if (parts->material.erase(generation) > 0) {
            parts->saved->revision += 1;
            if (auto ok = write_back(); !ok) return io::fail(ok.error());
        }
        auto* member = std::get_if<relvo_core::saved::Member>(&parts->saved->lifecycle);
        if (!member) return io::fail(mismatch("lifecycle"));
        auto retired = member->membership.retired(generation);
        if (!retired) return io::fail(mismatch("retiring"));
        member->membership = std::move(*retired);
        parts->saved->revision += 1;
        if (auto ok = write_back(); !ok) return io::fail(ok.error());
    }
    return into_stored(std::move(*parts));
}

// Seals every held secret again to a new key. The plain secrets come from the armed store; the old
// envelopes are not opened. The saved revision stays as it is, so sealed_to is what tells the file
// before from the file after.
io::Result<Resealed> Stored::reseal(const store::Store& store, const crypto::ByteArray<32>& from,
                                          const armed::SealingKey& to, armed::Armed& armed) const {
    auto lock = store.lock();
    if (!lock) return io::fail(lock.error());
    auto bytes = store.open(kReadLimit);
    if (!bytes) return io::fail(bytes.error());
    if (!*bytes) return io::fail(changed());
    auto parts = Parts::read((*bytes)->view());
    if (!parts) return io::fail(parts.error());
    const std::optional<std::uint64_t> on_file =
        parts->saved ? std::optional<std::uint64_t>(parts->saved->revision) : std::nullopt;
    if (on_file != revision()) return io::fail(changed());

    // The file and the armed store must both still be on the old key. Repeating a finished re-key
    // with the same arguments fails here.
    if (armed.disarming || !parts->keys || parts->keys->sealed_to != from || !armed.key ||
        armed.key->id() != from)
        return io::fail(invalid("re-key: not sealed to that key"));
    const auto own = parts->member_key();
    if (!own) return io::fail(invalid("re-key: not sealed to that key"));
    // An empty store, or one without an identity, passes this test; a secret it lacks is caught in
    // the loop below.
    if (!armed.secrets.empty() && armed.identity && *armed.identity != *own)
        return io::fail(invalid("re-key: the store holds another member's secrets"));

    std::vector<std::pair<Slot, crypto::Bytes>> envelopes;
    // All envelopes are made before the parts are touched, so one missing secret ends the re-key
    // with the file unchanged.
    for (const auto& slot : state::sealed_slots(*parts)) {
        auto secret = armed.get(slot.kind, slot.generation);
        if (!secret) return io::fail(secret.error());
        if (!*secret) return io::fail(invalid("re-key: a secret isn't held"));
        // The unmasked copy is locked and wipes itself when it goes out of
        // scope, right after sealing.
        auto sealed = envelope::seal((*secret)->as_bytes(), envelope::Slot{slot.generation, *own, slot.kind}, to);
        if (!sealed) return io::fail(invalid("sealing"));
        envelopes.emplace_back(slot, std::move(*sealed));
    }
    parts->reseal(std::move(envelopes), to.id());
    auto out = to_bytes_of(*parts);
    if (!out) return io::fail(out.error());

    // Does nothing if the new key is already in place, so the counters rise only on a real change
    // of key.
    auto adopt_key = [&] {
        if (armed.key && *armed.key == to) return;
        armed.key = to;
        armed.offer.reset();
        ++armed.version;
        ++armed.key_generation;
    };
    // The armed key follows the file: it is switched only after the write succeeds or the
    // read-back shows the new key.
    if (auto wrote = store.write(out->view()); wrote) {
        adopt_key();
        auto stored = into_stored(std::move(*parts));
        if (!stored) return io::fail(stored.error());
        return Resealed{Rekeyed{}, std::move(*stored)};
    } else {
        // The write may or may not have landed: what the file now holds decides.
        auto back = read_file(store);
        if (back && back->saved) {
            // Read before the parts are moved into into_stored.
            const bool to_new = back->keys && back->keys->sealed_to == to.id();
            auto stored = into_stored(std::move(*back));
            if (stored) {
                // If the file still names another key, the armed key stays. ReadBack doesn't say
                // which case it was; the keys in the returned state do.
                if (to_new) adopt_key();
                return Resealed{ReadBack{}, std::move(*stored)};
            }
            return Resealed{Unknown{stored.error()}, std::nullopt};
        }
        // Reports the read error if reading back failed, or the write error if the file was read
        // but held no saved state. The armed key is left alone.
        return Resealed{Unknown{back ? wrote.error() : back.error()}, std::nullopt};
    }
}

}  // namespace relvo_mac::state
