// This Mac's whole group state in one file, the store entry "state": the
// core's saved state, the device's long-lived keys and, per key generation,
// the material of its key shares. Every secret but two is a keychain
// envelope sealed to the app's arming key.
//
// Version 1, integers big-endian, B(N) a u32 length then at most N bytes:
//   u8 version 1 | B(6,890,178) saved state | u8 material count (at most 2)
//   per material, ascending generation:
//     u32 generation | B(98,392) sealed share | B(196,617) head record
//     | u8 barrier flag (0 or 1) [| B(131,072) barrier]
//     | u8 package count (at most 10) | that many B(81,920) packages
//   u8 keys flag (1: keys follow; anything else reads as none)
//   [ 33 device key | 32 member secret | 33 recovery key | 32 relay secret
//     | 32 sealed-to id | B(120) sealed device secret
//     | B(120) sealed recovery secret ]
// The whole file is shorter than 9,381,705 bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_core/device/ledger/ledger.hpp"
#include "relvo_core/room/room.hpp"
#include "relvo_core/saved/saved.hpp"
#include "relvo_core/wire/wire.hpp"
#include "relvo_mac/armed/armed.hpp"
#include "relvo_mac/io/error.hpp"
#include "relvo_mac/store/store.hpp"

namespace relvo_mac::state {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kMaxSaved = 6'890'178;
inline constexpr std::size_t kMaxMaterials = 2;
inline constexpr std::size_t kMaxSealedShare = 98'392;
inline constexpr std::size_t kMaxRecord = 196'617;
inline constexpr std::size_t kMaxBarrier = 131'072;
inline constexpr std::size_t kMaxPackages = 10;
inline constexpr std::size_t kMaxPackage = 81'920;
inline constexpr std::size_t kMaxSealedKey = 120;
inline constexpr std::size_t kFileLimit = 9'381'705;  // every file is shorter
// What the store reads of the file: anything longer is damage, refused
// before it is read.
inline constexpr store::Limit kReadLimit{kFileLimit - 1, "bad state file"};

// The record's first byte: a committed head's share, or a staged checkpoint.
inline constexpr std::uint8_t kReadyRecord = 2;
inline constexpr std::uint8_t kStagedRecord = 3;

// One generation's material.
struct Material {
    crypto::Bytes sealed;                  // the share bytes, an envelope
    crypto::Bytes record;                  // the head record
    std::optional<crypto::Bytes> barrier;  // a staged checkpoint's group record
    std::vector<crypto::Bytes> packages;   // the record's forward share packages

    bool operator==(const Material&) const = default;
};

// The device's long-lived keys. The member secret and the relay secret are
// stored in the clear: the group loop signs its own messages and stays in
// its relay room while the app is away and nothing is armed. What protects
// them is the file itself: mode 0600, owned by the helper's hidden user, in
// a 0700 folder, and the store refuses a file with any group or other bit.
struct Keys {
    crypto::ByteArray<33> device_key{};
    crypto::SecretArray<32> member_secret;
    crypto::ByteArray<33> recovery_key{};
    crypto::SecretArray<32> relay_secret;
    crypto::ByteArray<32> sealed_to{};
    crypto::Bytes sealed_device_secret;
    crypto::Bytes sealed_recovery_secret;

    Keys clone() const;
};

// What the host made for a device being set up, before its keys were
// written.
struct Newcomer {
    crypto::SecretArray<32> relay_secret;
    crypto::SecretArray<32> member_secret;
};

using Slot = armed::Slot;

// The decoded file, not yet validated.
struct Parts {
    std::optional<relvo_core::saved::SavedState> saved;
    std::map<std::uint32_t, Material> material;
    std::optional<Keys> keys;

    // Any decoding failure is "bad state file".
    static io::Result<Parts> read(crypto::ByteView bytes);
    Parts clone() const;

    // Applies one of the group loop's writes to this working copy and adds
    // the armed changes it makes. The arming key seals new secrets.
    io::Result<void> apply(relvo_core::device::ledger::Write& write, const Newcomer* newcomer,
                           const armed::Armed& armed, std::vector<armed::Change>& changes);
    // Puts each slot's new envelope in its place and the new sealed-to id.
    void reseal(std::vector<std::pair<Slot, crypto::Bytes>> envelopes, const crypto::ByteArray<32>& to);
    // This device's member public key, from the stored member secret.
    std::optional<crypto::ByteArray<33>> member_key() const;
};

// The checked state of a member, with its live room and the relay
// credentials endorsed for it.
class State {
public:
    // The saved state checked again; the ready material is the active
    // head's and, with a change under way, the staged material, its
    // packages, authorization and (once sealed) barrier are the change's;
    // then the live room, the relay credentials and check().
    static io::Result<State> create(relvo_core::saved::SavedState saved,
                                    std::map<std::uint32_t, Material> material, Keys keys);
    // The keys against the active head, and every material's generation
    // named by the membership.
    static io::Result<void> check(const State& state);

    const relvo_core::saved::SavedState& saved() const noexcept { return saved_; }
    const std::map<std::uint32_t, Material>& material() const noexcept { return material_; }
    const Keys& keys() const noexcept { return keys_; }
    const relvo_core::room::Room& room() const noexcept { return room_; }
    const relvo_core::room::RelayCredentials& credentials() const noexcept { return credentials_; }

private:
    State(relvo_core::saved::SavedState saved, std::map<std::uint32_t, Material> material, Keys keys,
          relvo_core::room::Room room, relvo_core::room::RelayCredentials credentials)
        : saved_(std::move(saved)),
          material_(std::move(material)),
          keys_(std::move(keys)),
          room_(std::move(room)),
          credentials_(std::move(credentials)) {}

    relvo_core::saved::SavedState saved_;
    std::map<std::uint32_t, Material> material_;
    Keys keys_;
    relvo_core::room::Room room_;
    relvo_core::room::RelayCredentials credentials_;
};

// The room of the membership's live head, derived from its chain code:
// mismatch "live room" when the room list names no such room.
io::Result<relvo_core::room::Room> live_room(const relvo_core::saved::Membership& membership);
// The relay secret's key endorsed for the room: mismatch "relay key" when
// the secret isn't a valid key.
io::Result<relvo_core::room::RelayCredentials> relay_credentials(const relvo_core::room::Room& room,
                                                                 const crypto::SecretArray<32>& relay_secret);

struct NotSetUp {};
struct Resealed;
// A pairing or a joining device: the saved state and, once written, the keys.
struct SetupForm {
    relvo_core::saved::SavedState saved;
    std::optional<Keys> keys;
};

// The validated content of the file.
class Stored {
public:
    using Form = std::variant<NotSetUp, SetupForm, State>;

    Stored() = default;
    explicit Stored(Form form) : form_(std::move(form)) {}

    // Encodes, then reads the result back and validates it; a buffer that
    // doesn't pass is zeroed and the check's error returned.
    static io::Result<crypto::SecretBytes> to_bytes_of(const Parts& parts);

    // Reads the file under the store lock, loads the saved state (which may
    // give it up or wipe generations) and writes back what load changed.
    static io::Result<Stored> open(const store::Store& store, std::uint64_t now);
    // Applies the group loop's writes by compare-and-swap on the saved
    // state's revision; the armed changes are committed only once the file
    // landed. Any error leaves the file and the armed secrets as they were.
    io::Result<Stored> run(const store::Store& store, std::vector<relvo_core::device::ledger::Write> writes,
                           const Newcomer* newcomer, armed::Armed& armed) const;
    // A fresh file from the writes alone, for a group replacement.
    static io::Result<Stored> replace(const store::Store& store,
                                      std::vector<relvo_core::device::ledger::Write> writes,
                                      const Newcomer* newcomer, armed::Armed& armed);

    // Re-seals every envelope from the arming key `from` to `to`. A refusal
    // is the error; the other three outcomes are the value.
    io::Result<Resealed> reseal(const store::Store& store, const crypto::ByteArray<32>& from,
                              const armed::SealingKey& to, armed::Armed& armed) const;

    std::vector<Slot> sealed_slots() const;
    const Form& form() const noexcept { return form_; }
    // The saved state's revision; nothing when not set up.
    std::optional<std::uint64_t> revision() const;

private:
    Form form_;
};

// The outcomes of a re-key besides a refusal (which is an error).
struct Rekeyed {};   // the write landed
struct ReadBack {};  // the write failed, but the file read back validates
struct Unknown {     // the write failed and the file can't be read back
    io::Error error;
};
struct Resealed {
    std::variant<Rekeyed, ReadBack, Unknown> outcome;
    // The file as it now is: for Rekeyed and ReadBack.
    std::optional<Stored> stored;
};

// The file's bytes for the parts, without the read-back check that
// to_bytes_of makes: "bad state file" when they can't be written.
io::Result<crypto::SecretBytes> encode(const Parts& parts);

// Consumes the parts: not set up, a setup, or a checked member.
io::Result<Stored> into_stored(Parts parts);

// (3, 0) and (2, 0) when there are keys, then per material in ascending
// generation (0, g) for a ready record or (1, g) for a staged one.
std::vector<Slot> sealed_slots(const Parts& parts);
std::vector<Slot> sealed_slots(const Keys* keys,
                               const std::map<std::uint32_t, Material>& material);

// Whether the bytes look like a keychain envelope: "SENV", version 1, the
// sender key's length L, at least L + 23 bytes, and a P-256 key in SEC1 form.
bool looks_like_envelope(crypto::ByteView bytes);
// The next B(limit) item, which must look like an envelope; else "bad state
// file".
io::Result<crypto::Bytes> sealed(relvo_core::wire::Reader& reader, std::size_t limit);

// Seals a secret to the arming key, which must be the key the file is sealed
// to.
io::Result<crypto::Bytes> seal(crypto::ByteView secret, const envelope::Slot& slot,
                               const std::optional<armed::SealingKey>& key,
                               const std::optional<crypto::ByteArray<32>>& sealed_to);

// "bad {part} file".
io::Error invalid(std::string_view part);
// "the saved state doesn't agree with itself ({part}); pair again".
io::Error mismatch(std::string_view part);
// "the saved state changed since it was read; read it again", would-block.
io::Error changed();

}  // namespace relvo_mac::state
