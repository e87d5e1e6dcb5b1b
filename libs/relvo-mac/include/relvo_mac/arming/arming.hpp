// Arming: the person at the Mac lends the helper its sealed secrets for a
// while. The app hands over its arming key, the helper hands back the
// envelopes it needs, the app opens them and returns the plain secrets, and
// the helper keeps each one that matches its saved state, masked. Disarming
// takes them back; they are wiped once no request worker still holds any.
//
// Every operation works on the saved state and the armed store together and
// takes their locks itself, the saved state's first, always.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "relvo_mac/armed/armed.hpp"
#include "relvo_mac/hardening/locked_secret.hpp"
#include "relvo_mac/io/error.hpp"
#include "relvo_mac/state/shared.hpp"
#include "relvo_mac/store/store.hpp"

namespace relvo_mac::arming {

// One secret the helper would need armed, with its envelope from the file.
struct WantedSlot {
    armed::Slot slot;
    crypto::Bytes envelope;
};

// What the helper would need armed: the device key and the recovery secret,
// then (for a member) the shares of its current and second generations and
// the checkpoint share of a change under way, by ascending generation.
struct Wanted {
    std::vector<WantedSlot> slots;
    // The id of the arming key the file is sealed to.
    crypto::ByteArray<32> sealed_to{};
    armed::MemberKey member_key{};
};

// Nothing when there is no saved state or it has no keys yet.
std::optional<Wanted> wanted(const state::Stored& stored);

// One handed-out envelope under its keychain account name.
struct Envelope {
    std::string account;
    crypto::Bytes envelope;
};

// The answer to the app's unseal: the offer's ticket and the envelopes in
// the order the opened secrets must come back in.
struct Sealed {
    crypto::ByteArray<16> ticket{};
    std::vector<Envelope> envelopes;
};

// Why an arming was not taken, printed by name.
enum class Refused {
    Late,       // no matching offer, or the offer or the saved state moved on
    Malformed,  // not as many secrets as were offered
    NoMemory,   // a secret could not be locked in memory
};
std::string_view to_string(Refused refused) noexcept;

// What arming tells the group loop: the secrets it waited for are here, or
// they are going away.
enum class Event : std::uint8_t { Armed = 30, Disarmed = 31 };
// Queues an event on the group loop's inbox; events of arming are never
// dropped there.
using Inbox = std::function<void(Event)>;

// How the wipe waits for request workers to let go of armed material.
struct WipeTiming {
    std::chrono::milliseconds poll{25};
    std::chrono::milliseconds limit{70'000};
    // Runs once the wipe is done and logged.
    std::function<void()> done;
};

// Takes the app's arming key. Refused (false) while secrets are armed and
// the file is sealed to another key: they would no longer match the file.
bool take_key(state::Shared& saved, armed::Store& store, const armed::SealingKey& key);

// Hands out the wanted envelopes under a fresh offer; nothing without a
// wanted list, without the key the file is sealed to, or during a disarm.
std::optional<Sealed> sealed(state::Shared& saved, armed::Store& store,
                             crypto::RandomSource& rng = crypto::os_random());

// Takes an arming: the opened secrets in the order of the offer with the
// ticket. Secrets that don't match the saved state are left out; the
// answer is how many were armed. The received buffers are wiped before it
// returns, whatever happens.
std::expected<std::size_t, Refused> arm(state::Shared& saved, armed::Store& store,
                                        const Inbox& inbox, const crypto::ByteArray<16>& ticket,
                                        std::vector<hardening::LockedSecret> opened);

// Re-seals every envelope of the file from the key `from` to `to`. The
// value says whether the armed key is now `to`; a refusal is logged and is
// no error. The error is a write that couldn't be read back: the caller
// restarts the process.
io::Result<bool> rekey(state::Shared& saved, armed::Store& store, const store::Store& file,
                       const crypto::ByteArray<32>& from, const armed::SealingKey& to);

// Starts a disarm: nothing is handed out any more, and the group loop is
// told, which leads it to ask for the wipe.
void disarm(armed::Store& store, const Inbox& inbox);

// Wipes the store at once when no request worker holds armed material;
// otherwise a thread waits for them, at most the timing's limit, and wipes.
void wipe_when_workers_let_go(std::shared_ptr<armed::Store> store, WipeTiming timing = {});

// The arming part of the panel's view. Ids are 64 lowercase hex digits.
struct Status {
    std::optional<std::string> key;
    std::optional<std::string> sealed_to;
    bool open = false;
    bool whole = false;
    bool disarming = false;

    bool operator==(const Status&) const = default;
};
Status status(state::Shared& saved, armed::Store& store);

}  // namespace relvo_mac::arming
