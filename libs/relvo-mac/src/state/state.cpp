/*
 * Turns the bytes of the state file into checked values and back. Reading decodes them into Parts,
 * the plain working copy, and into_stored then checks that copy as a whole and picks its form: not
 * set up, still in setup, or a member's full State. Writing goes through to_bytes_of, which
 * encodes a copy and puts the result through that same reading and checking before handing the
 * bytes out. The encoder and decoder share one field order, so a change to either needs the same
 * change in the other.
 */
#include "relvo_mac/state/state.hpp"

#include <algorithm>
#include <string>

#include "crypto/p256.hpp"
#include "relvo_core/member/member.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace relvo_mac::state {

namespace wire = relvo_core::wire;
using relvo_core::saved::SavedState;

io::Error invalid(std::string_view part) {
    return io::Error::invalid_data("bad " + std::string(part) + " file");
}

// Used where the bytes parsed but their parts contradict each other, unlike invalid(), which
// mostly reports a part that can't be read or written at all.
io::Error mismatch(std::string_view part) {
    return io::Error::invalid_data("the saved state doesn't agree with itself (" + std::string(part) +
                                   "); pair again");
}

// A would-block error rather than an invalid-data one, so a caller can tell a stale copy, which a
// fresh read cures, from bad contents.
io::Error changed() {
    return io::Error::would_block("the saved state changed since it was read; read it again");
}

// The two secrets are copied byte by byte into the clone's own arrays, so the original and the
// clone each hold and wipe their own.
Keys Keys::clone() const {
    Keys out;
    out.device_key = device_key;
    out.member_secret = crypto::SecretArray<32>(crypto::ByteArray<32>{});
    std::copy_n(member_secret.data(), 32, out.member_secret.data());
    out.recovery_key = recovery_key;
    std::copy_n(relay_secret.data(), 32, out.relay_secret.data());
    out.sealed_to = sealed_to;
    out.sealed_device_secret = sealed_device_secret;
    out.sealed_recovery_secret = sealed_recovery_secret;
    return out;
}

Parts Parts::clone() const {
    Parts out;
    out.saved = saved;
    out.material = material;
    if (keys) out.keys = keys->clone();
    return out;
}

// A check of shape only: nothing is opened, so an envelope sealed to another key or for another
// slot still passes. The first size test makes bytes 0 to 6 readable before they are indexed.
bool looks_like_envelope(crypto::ByteView bytes) {
    if (bytes.size() <= 6) return false;
    if (!std::equal(envelope::kMagic.begin(), envelope::kMagic.end(), bytes.begin())) return false;
    if (bytes[4] != envelope::kVersion) return false;
    // The key length is big-endian in bytes 5 and 6: 0x00 0x41 gives 65. The high byte is widened
    // before the shift.
    const std::size_t key_len = (std::size_t{bytes[5]} << 8) | bytes[6];
    // The key starts at byte 7, so this asks for the key and at least 16 bytes after it. A key
    // length of 65 needs 88 bytes or more. It also keeps the view below inside the buffer.
    if (bytes.size() < key_len + 23) return false;
    return crypto::p256::PublicKey::from_sec1(crypto::ByteView(bytes.data() + 7, key_len)).has_value();
}

io::Result<crypto::Bytes> sealed(wire::Reader& reader, std::size_t limit) {
    auto item = reader.bytes(limit);
    if (!item || !looks_like_envelope(*item)) return io::fail(invalid("state"));
    return std::move(*item);
}

namespace {

template <std::size_t N>
io::Result<crypto::ByteArray<N>> fixed(wire::Reader& reader) {
    auto bytes = reader.fixed<N>();
    if (!bytes) return io::fail(invalid("state"));
    return *bytes;
}

io::Result<crypto::Bytes> item(wire::Reader& reader, std::size_t limit) {
    auto bytes = reader.bytes(limit);
    if (!bytes) return io::fail(invalid("state"));
    return std::move(*bytes);
}

io::Result<std::uint8_t> byte(wire::Reader& reader) {
    auto value = reader.u8();
    if (!value) return io::fail(invalid("state"));
    return *value;
}

// Fields come in the order encode writes them. The recovery key and relay secret are only taken as
// bytes here; for a member, State::create later tests them against the group and the live room.
io::Result<Keys> read_keys(wire::Reader& reader) {
    Keys keys{};
    auto device_key = fixed<33>(reader);
    if (!device_key) return io::fail(device_key.error());
    if (!ve_capsule::capsule::PublicKey::from_canonical_bytes(*device_key)) return io::fail(invalid("state"));
    keys.device_key = *device_key;
    auto member = fixed<32>(reader);
    if (!member) return io::fail(member.error());
    keys.member_secret = crypto::SecretArray<32>(*member);
    // The reader gave the secret in a plain array. It is wiped once the SecretArray holds the
    // bytes, and before the check below can return early.
    crypto::wipe(*member);
    if (!relvo_core::member::MemberSecret::from_bytes(keys.member_secret.view())) return io::fail(invalid("state"));
    auto recovery_key = fixed<33>(reader);
    if (!recovery_key) return io::fail(recovery_key.error());
    keys.recovery_key = *recovery_key;
    auto relay = fixed<32>(reader);
    if (!relay) return io::fail(relay.error());
    keys.relay_secret = crypto::SecretArray<32>(*relay);
    crypto::wipe(*relay);
    auto sealed_to = fixed<32>(reader);
    if (!sealed_to) return io::fail(sealed_to.error());
    keys.sealed_to = *sealed_to;
    auto device = sealed(reader, kMaxSealedKey);
    if (!device) return io::fail(device.error());
    keys.sealed_device_secret = std::move(*device);
    auto recovery = sealed(reader, kMaxSealedKey);
    if (!recovery) return io::fail(recovery.error());
    keys.sealed_recovery_secret = std::move(*recovery);
    return keys;
}

io::Result<Parts> decode(crypto::ByteView bytes) {
    // The limit itself is already too large, and encode applies the same bound.
    if (bytes.size() >= kFileLimit) return io::fail(invalid("state"));
    wire::Reader reader(bytes);
    auto version = byte(reader);
    if (!version) return io::fail(version.error());
    if (*version != kVersion) return io::fail(invalid("state"));
    Parts parts;
    auto saved = item(reader, kMaxSaved);
    if (!saved) return io::fail(saved.error());
    auto state = SavedState::from_bytes(*saved);
    if (!state) return io::fail(invalid("state"));
    parts.saved = std::move(*state);
    auto count = byte(reader);
    if (!count) return io::fail(count.error());
    if (*count > kMaxMaterials) return io::fail(invalid("state"));
    for (std::size_t i = 0; i < *count; ++i) {
        auto generation = reader.u32();
        if (!generation) return io::fail(invalid("state"));
        // A repeated generation is refused outright, because emplace would silently keep the first
        // entry and drop the second.
        if (parts.material.contains(*generation)) return io::fail(invalid("state"));
        Material material;
        auto share = sealed(reader, kMaxSealedShare);
        if (!share) return io::fail(share.error());
        material.sealed = std::move(*share);
        auto record = item(reader, kMaxRecord);
        if (!record) return io::fail(record.error());
        material.record = std::move(*record);
        auto flag = byte(reader);
        if (!flag) return io::fail(flag.error());
        if (*flag > 1) return io::fail(invalid("state"));
        if (*flag == 1) {
            auto barrier = item(reader, kMaxBarrier);
            if (!barrier) return io::fail(barrier.error());
            material.barrier = std::move(*barrier);
        }
        auto packages = byte(reader);
        if (!packages) return io::fail(packages.error());
        if (*packages > kMaxPackages) return io::fail(invalid("state"));
        for (std::size_t p = 0; p < *packages; ++p) {
            auto package = item(reader, kMaxPackage);
            if (!package) return io::fail(package.error());
            material.packages.push_back(std::move(*package));
        }
        parts.material.emplace(*generation, std::move(material));
    }
    auto keys_flag = byte(reader);
    if (!keys_flag) return io::fail(keys_flag.error());
    // Only 1 says keys follow; any other value reads as none.
    if (*keys_flag == 1) {
        auto keys = read_keys(reader);
        if (!keys) return io::fail(keys.error());
        parts.keys = std::move(*keys);
    }
    // Bytes left over after the last field make the file invalid.
    if (!reader.at_end()) return io::fail(invalid("state"));
    return parts;
}

}  // namespace

// Parts without a saved state can't be encoded, so the not-set-up form is never written as a file.
io::Result<crypto::SecretBytes> encode(const Parts& parts) {
    if (!parts.saved) return io::fail(invalid("state"));
    auto saved = parts.saved->to_bytes();
    if (!saved) return io::fail(invalid("state"));
    wire::Writer writer;
    writer.u8(kVersion).bytes(*saved);
    // The count is stored in one byte; 256 entries would be cast to 0. The decoder's own limits,
    // kMaxMaterials and kMaxPackages, are applied when to_bytes_of reads the result back.
    if (parts.material.size() > 255) return io::fail(invalid("state"));
    writer.u8(static_cast<std::uint8_t>(parts.material.size()));
    for (const auto& [generation, material] : parts.material) {
        if (material.packages.size() > 255) return io::fail(invalid("state"));
        writer.u32(generation).bytes(material.sealed).bytes(material.record);
        writer.u8(material.barrier ? 1 : 0);
        if (material.barrier) writer.bytes(*material.barrier);
        writer.u8(static_cast<std::uint8_t>(material.packages.size()));
        for (const auto& package : material.packages) writer.bytes(package);
    }
    if (parts.keys) {
        const auto& keys = *parts.keys;
        writer.u8(1)
            .fixed(keys.device_key)
            .fixed(keys.member_secret.view())
            .fixed(keys.recovery_key)
            .fixed(keys.relay_secret.view())
            .fixed(keys.sealed_to)
            .bytes(keys.sealed_device_secret)
            .bytes(keys.sealed_recovery_secret);
    } else {
        writer.u8(0);
    }
    // The encoding holds the member and relay secrets: move it into a buffer
    // that wipes itself and wipe the writer's copy.
    auto plain = std::move(writer).take();
    auto out = crypto::SecretBytes::take(plain);
    if (out.size() >= kFileLimit) return io::fail(invalid("state"));
    return out;
}

io::Result<Parts> Parts::read(crypto::ByteView bytes) { return decode(bytes); }

// Returns bytes only if they decode and pass the full checks, so a state that a later open would
// refuse is stopped before it reaches the disk.
io::Result<crypto::SecretBytes> Stored::to_bytes_of(const Parts& parts) {
    auto bytes = encode(parts);
    if (!bytes) return io::fail(bytes.error());
    auto back = Parts::read(bytes->view());
    if (!back) return io::fail(back.error());  // the buffer wipes itself
    // Only the verdict matters here; the Stored built from the second copy is dropped.
    auto stored = into_stored(std::move(*back));
    if (!stored) return io::fail(stored.error());
    return std::move(*bytes);
}

// Lists the secrets that are held sealed, keys first and then generations in ascending order. With
// keys, a ready record at 3 and a staged one at 4, the result is Device 0, Recovery 0, Share 3,
// Checkpoint 4. The record's first byte decides the kind; a record that is empty or starts with
// another byte adds no slot.
std::vector<Slot> sealed_slots(const Keys* keys,
                               const std::map<std::uint32_t, Material>& material) {
    std::vector<Slot> out;
    if (keys) {
        out.push_back({envelope::Kind::Device, 0});
        out.push_back({envelope::Kind::Recovery, 0});
    }
    for (const auto& [generation, entry] : material) {
        if (entry.record.empty()) continue;
        if (entry.record[0] == kReadyRecord) out.push_back({envelope::Kind::Share, generation});
        else if (entry.record[0] == kStagedRecord) out.push_back({envelope::Kind::Checkpoint, generation});
    }
    return out;
}

std::vector<Slot> sealed_slots(const Parts& parts) {
    return sealed_slots(parts.keys ? &*parts.keys : nullptr, parts.material);
}

std::vector<Slot> Stored::sealed_slots() const {
    // The setup form has no material, since into_stored refuses it there, so an empty map is
    // passed.
    if (const auto* setup = std::get_if<SetupForm>(&form_))
        return state::sealed_slots(setup->keys ? &*setup->keys : nullptr, {});
    if (const auto* member = std::get_if<State>(&form_))
        return state::sealed_slots(&member->keys(), member->material());
    return {};
}

// Without a saved state, only completely empty parts are accepted. A member needs keys and goes
// through State::create, joining needs keys, and the other lifecycles may have them or not.
// Material is allowed only for a member.
io::Result<Stored> into_stored(Parts parts) {
    if (!parts.saved) {
        if (!parts.keys && parts.material.empty()) return Stored(NotSetUp{});
        return io::fail(invalid("state"));
    }
    if (!parts.saved->check()) return io::fail(mismatch("saved state"));
    // This refers into parts.saved, so it must not be read once that has been moved from.
    const auto& lifecycle = parts.saved->lifecycle;
    if (std::holds_alternative<relvo_core::saved::Member>(lifecycle)) {
        if (!parts.keys) return io::fail(mismatch("keys"));
        auto state = State::create(std::move(*parts.saved), std::move(parts.material), std::move(*parts.keys));
        if (!state) return io::fail(state.error());
        return Stored(std::move(*state));
    }
    if (std::holds_alternative<relvo_core::saved::Joining>(lifecycle) && !parts.keys)
        return io::fail(mismatch("keys"));
    if (!parts.material.empty()) return io::fail(mismatch("material before the group"));
    return Stored(SetupForm{std::move(*parts.saved), std::move(parts.keys)});
}

}  // namespace relvo_mac::state
