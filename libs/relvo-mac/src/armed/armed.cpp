/*
 * Keeps unlocked secrets in memory as two locked buffers, a random pad and the secret XORed with
 * it, and joins them only for a caller that asks. An arming runs from arm, which sets the key,
 * through hand_out, which issues a ticket, to commit_arming, which stores the checked secrets.
 * Nothing here takes a lock, so callers hold the store's lock around each call. Work done between
 * two holds is tied together by epoch and key_generation, which commit_arming compares.
 */
#include "relvo_mac/armed/armed.hpp"

#include <algorithm>

namespace relvo_mac::armed {

namespace {

io::Result<hardening::LockedSecret> locked(std::size_t size) {
    auto buffer = hardening::LockedSecret::create(size);
    if (!buffer) return io::fail(io::Error::os(buffer.error()));
    return std::move(*buffer);
}

}  // namespace

// With a pad byte 0x3C, a secret byte 0x5A is stored as 0x66, and unmask gets it back as 0x66 ^
// 0x3C = 0x5A.
io::Result<Masked> Masked::create(crypto::ByteView secret, crypto::RandomSource& rng) {
    // An empty secret still takes one byte, so the buffers are never empty.
    const std::size_t size = std::max<std::size_t>(secret.size(), 1);
    auto pad = locked(size);
    if (!pad) return io::fail(pad.error());
    auto masked = locked(size);
    if (!masked) return io::fail(masked.error());  // the pad zeroes itself
    rng.fill(pad->buffer());
    pad->set_len(secret.size());
    auto out = masked->buffer();
    for (std::size_t i = 0; i < secret.size(); ++i) out[i] = secret[i] ^ pad->buffer()[i];
    masked->set_len(secret.size());
    return Masked(std::move(*pad), std::move(*masked));
}

io::Result<hardening::LockedSecret> Masked::unmask() const {
    auto plain = locked(pad_.size());
    if (!plain) return io::fail(plain.error());
    const auto pad = pad_.as_bytes();
    const auto masked = masked_.as_bytes();
    auto out = plain->buffer();
    for (std::size_t i = 0; i < pad.size(); ++i) out[i] = pad[i] ^ masked[i];
    plain->set_len(pad.size());
    return std::move(*plain);
}

// Nothing means disarming or not held; an error means the secret is held but no locked buffer
// could be made for its plain copy.
io::Result<std::optional<hardening::LockedSecret>> Armed::get(envelope::Kind kind,
                                                              std::uint32_t generation) const {
    if (disarming) return std::nullopt;
    const auto it = secrets.find(Slot{kind, generation});
    if (it == secrets.end()) return std::nullopt;
    auto plain = it->second.unmask();
    if (!plain) return io::fail(plain.error());
    return std::optional<hardening::LockedSecret>(std::move(*plain));
}

void Armed::adopt(const std::optional<MemberKey>& who) {
    // Secrets of one member never mix with another's.
    if (who != identity) {
        secrets.clear();
        identity = who;
    }
}

namespace {

bool is_share(const Slot& slot) {
    return slot.kind == envelope::Kind::Share || slot.kind == envelope::Kind::Checkpoint;
}

}  // namespace

void Armed::commit(Prepared prepared) {
    ++version;
    // Must come before the changes: a new identity clears the map, which would take the fresh
    // secrets with it.
    adopt(prepared.identity);
    for (auto& change : prepared.changes) {
        if (auto* ready = std::get_if<Ready>(&change)) {
            secrets.insert_or_assign(ready->slot, std::move(ready->value));
        } else {
            const auto generation = std::get<DropGeneration>(change).generation;
            // Dropping generation 3 erases its Share and Checkpoint but leaves Device and
            // Recovery, whatever their generation.
            std::erase_if(secrets, [&](const auto& entry) {
                return is_share(entry.first) && entry.first.generation == generation;
            });
        }
    }
}

void Armed::arm(SealingKey new_key) {
    if (disarming) return;
    // One key is one id, and the id is the hash of the point.
    if (key && *key == new_key) return;
    key = std::move(new_key);
    // A ticket issued under the previous key is void, and the new key_generation makes an arming
    // already under way fail at commit.
    offer.reset();
    ++version;
    ++key_generation;
}

std::optional<crypto::ByteArray<16>> Armed::hand_out(const MemberKey& member_key, std::vector<Slot> slots,
                                                     crypto::RandomSource& rng) {
    if (disarming) return std::nullopt;
    Offer next;
    rng.fill(next.ticket);
    next.slots = std::move(slots);
    next.epoch = epoch;
    next.member_key = member_key;
    const auto ticket = next.ticket;
    // There is one offer at a time, so an earlier ticket stops matching.
    offer = std::move(next);
    ++version;
    return ticket;
}

bool Armed::commit_arming(std::uint64_t offer_epoch, std::uint64_t started_key_generation, Prepared prepared) {
    if (disarming || epoch != offer_epoch || key_generation != started_key_generation) return false;
    commit(std::move(prepared));
    return true;
}

void Armed::wipe() {
    key.reset();
    identity.reset();
    secrets.clear();
    disarming = false;
    // An offer already taken out of the store still carries the old epoch and can't commit after
    // the wipe.
    ++epoch;
    offer.reset();
    ++version;
}

void Armed::reconcile(const std::optional<MemberKey>& who, const Loaded& loaded) {
    ++version;
    adopt(who);
    if (std::holds_alternative<NoState>(loaded)) {
        secrets.clear();
    } else if (std::holds_alternative<Setup>(loaded)) {
        // Without a membership no share can be in use; the device and recovery secrets stay.
        std::erase_if(secrets, [](const auto& entry) { return is_share(entry.first); });
    } else {
        const auto& sealed = std::get<Member>(loaded).sealed;
        std::erase_if(secrets, [&](const auto& entry) {
            return is_share(entry.first) && !sealed.contains(entry.first);
        });
    }
}

}  // namespace relvo_mac::armed
