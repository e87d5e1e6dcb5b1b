// The host loop: what stands between the host and the state machine of one
// device. It holds that machine (nothing before the saved state is loaded
// or when the store is empty, a setup while the device pairs or joins, a
// member device once the device is one),
// turns each event into calls on it, turns its outputs into effects for the
// loop thread to run against the Platform, puts questions to the person at
// the Mac and checks the signed answers, and publishes the panel's view and
// the context that the helper's request threads read. Everything here runs
// on the group-loop thread.
//
// Locks: the context lock may be held while an authority gate is taken
// (close), never the other way round; the view lock is held alone.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "relvo_core/authority/authority.hpp"
#include "relvo_core/device/codes/codes.hpp"
#include "relvo_core/device/held/held.hpp"
#include "relvo_core/device/ledger/ledger.hpp"
#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/device/setup/setup.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/host/effect.hpp"
#include "relvo_core/host/event.hpp"
#include "relvo_core/host/network.hpp"
#include "relvo_core/host/view.hpp"

namespace relvo_core::host {

using Clock = device::runtime::Clock;

// What a request thread reads of the live member state: the gate it takes
// its tickets from, the active head, the live room and the generation of
// the active key material.
struct Context {
    std::shared_ptr<authority::Authority> authority;
    history::HeadId active{};
    device::runtime::LiveRoom live_room;
    std::uint32_t generation = 0;
};

// The published context under its own lock. Once closed it stays empty.
struct ContextSlot {
    std::mutex mutex;
    std::optional<Context> context;
    bool closed = false;
    // Set once the loop has published what it holds for the first state it
    // loaded: until then an empty context says nothing about the state.
    bool settled = false;
};

// Under the context lock: marks the slot closed, takes the context out and
// closes its gate (the gate is taken while the context lock is held).
void close(ContextSlot& slot);

// Under the context lock: whether the slot is settled.
bool settled(ContextSlot& slot);

// The state machine the loop holds: nothing, a setup, or a member device.
using Runtime = device::held::Runtime;

namespace life {
// A runtime (or nothing) on its own.
struct Bare {
    Runtime runtime;
};
// A runtime beside the gate of the member it replaces.
struct Handover {
    Runtime runtime;
    std::shared_ptr<authority::Authority> old_gate;
};
// The last runtime, kept until the loop is dropped; the loop never holds
// another.
struct Stopped {
    Runtime runtime;
};
}  // namespace life

using Life = std::variant<life::Bare, life::Handover, life::Stopped>;

// The texts the loop shows as its problem when an approval's signature
// can't be checked, and when the loop stops for want of a landed write or
// of a secret the store names.
inline constexpr const char* kApprovalProblem =
    "That approval didn't go through. Turn on approvals again in Brevant, then approve again.";

// At most this many request asks in a minute; more are declined at once.
inline constexpr std::size_t kRequestAsksPerMinute = 10;

class Loop {
public:
    // A fresh loop id from `random`, transport number 0, nothing held, an
    // empty view and an empty context slot.
    static Loop with(std::shared_ptr<Network> network, Clock clock, device::runtime::Config config,
                     crypto::RandomSource& random = crypto::os_random());

    Loop(Loop&&) noexcept = default;
    Loop& operator=(Loop&&) noexcept = default;

    // Handles one event and returns the effects queued. Unless the loop is
    // stopped, carry_out and show_waiting follow; a stopped loop drops the
    // event and hands back the effects as they stand.
    std::vector<Effect> input(Event event);
    // Drains the held runtime's outputs into effects and state, and
    // publishes the view and the context.
    void carry_out();
    // Starts a setup for keys that have arrived.
    void show_waiting();
    // Publishes the view when a field the panel compares changed.
    void show_view();
    // Sends the ask to the Platform under the next number.
    void give(device::ledger::Ask ask);
    // The ask in flight under this number, taken out, when the stamp is the
    // current one.
    std::optional<device::ledger::Ask> read(const Stamp& stamp, std::uint64_t number);
    // Holds a new runtime (beside the gate of the member it replaces, when
    // one is given); events stamped for the previous runtime are ignored
    // from now on.
    void hold(Runtime runtime, std::shared_ptr<authority::Authority> old_gate = nullptr);
    // The held runtime, whatever it is.
    Runtime& held() noexcept;
    const Runtime& held() const noexcept;
    // Builds the runtime from what Platform::load returned: nothing for an
    // empty store or an unfinished pairing, the setup a joining device
    // takes up (Setup::load), or the member device. A relay key it carries
    // replaces the configured one. A joining state without its keys is
    // State "a setup with no keys"; that and a runtime that won't build are
    // shown as unreadable and fail the loop.
    void loaded(Stored stored);
    // The network under the stamp of the next runtime.
    std::shared_ptr<Stamped> next_transport();
    // Shows an error as the problem text (success changes nothing), as a
    // failed setup's reason shows it (Error::shown).
    void refused(const Result<void>& result);
    // A held setup published its end: why it failed becomes the problem
    // text, and the host hears of the end.
    void setup_ended(const device::setup::End& end);
    // Stops the loop on the error: the Fail effect ends the loop thread.
    void fail(Error error);
    // The saved state can't be read: shown, then fail.
    void unreadable(Error error);
    // Closes the gates and the published context; the loop is stopped.
    void stop();

    // Queues the first load of the saved state, unless the loop is stopped
    // or a load is in flight.
    void begin_load();
    // The effects queued so far, taken.
    std::vector<Effect> take_effects();

    bool stopped() const noexcept { return std::holds_alternative<life::Stopped>(life_); }
    // The held member device, if any.
    device::runtime::Device* device() noexcept;
    const device::runtime::Device* device() const noexcept;
    // The held setup, if any.
    device::setup::Setup* setup() noexcept;
    const device::setup::Setup* setup() const noexcept;
    // When the held runtime next wants a timer turn, in milliseconds.
    std::optional<std::uint64_t> next_tick() const;
    std::uint64_t now_ms() const { return clock_(); }
    Stamp stamp() const noexcept { return {loop_id_, transport_}; }
    const Life& life() const noexcept { return life_; }
    const std::shared_ptr<SharedView>& view() const noexcept { return view_; }
    const std::shared_ptr<ContextSlot>& context() const noexcept { return context_; }
    const std::optional<std::string>& problem() const noexcept { return problem_; }
    const std::optional<crypto::Bytes>& approval_key() const noexcept { return approval_key_; }
    std::uint8_t scan_outcome() const noexcept { return scan_outcome_; }
    bool key_request_pending() const noexcept { return key_request_.has_value(); }
    bool setup_waiting() const noexcept { return waiting_setup_.has_value(); }
    // Whether this device gives out the group password to seal it for a new
    // agent host it pairs with. A Mac never does (the ask is declined at
    // once); a phone does, like a move's share. Off unless set.
    void set_seals_group_password(bool on) noexcept { seals_group_password_ = on; }
    bool seals_group_password() const noexcept { return seals_group_password_; }

private:
    Loop() = default;

    struct InFlight {
        Stamp stamp;
        std::uint64_t number = 0;
        bool operator==(const InFlight&) const = default;
    };
    struct Open {
        device::ledger::Ask ask;
        std::uint64_t number = 0;
    };

    // A key request for a new device: the code kind (3 for a pairing this
    // device starts) and the request in flight.
    struct KeyRequest {
        std::uint8_t kind = 3;
        std::optional<device::codes::Code> code;
        InFlight request;
    };
    // Keys that arrived for a setup still to be started.
    struct WaitingSetup {
        device::setup::Own own;
        std::uint8_t kind = 3;
        std::optional<device::codes::Code> code;
    };

    void handle(Event event);
    void scan(const event::Scan& scan);
    void request_keys(std::uint8_t kind, std::optional<device::codes::Code> code,
                      std::string name);
    void suspend_held();
    Result<void> resume_held();
    bool take_setup_outputs(device::setup::Setup& setup);
    void approve(event::Approve approve);
    void confirm(event::Confirm confirm);
    void decline(const AskReference& reference);
    void take_output(device::runtime::Output output);
    void take_ask(const device::ledger::Ask& ask);
    void hold_for_person(const device::ledger::Ask& ask);
    void decline_now(std::uint64_t id);
    void publish_context();
    AskReference next_reference();

    Life life_ = life::Bare{};
    std::vector<Effect> effects_;
    std::shared_ptr<Network> network_;
    Clock clock_;
    device::runtime::Config config_;
    crypto::ByteArray<16> loop_id_{};
    std::uint64_t transport_ = 0;
    std::uint64_t ask_count_ = 0;
    std::uint64_t request_count_ = 0;
    std::optional<std::pair<Stamp, std::uint64_t>> write_;
    std::optional<std::pair<Stamp, std::uint64_t>> replacement_;
    std::optional<InFlight> load_;
    // A load of the store was taken.
    bool load_taken_ = false;
    std::optional<KeyRequest> key_request_;
    std::optional<WaitingSetup> waiting_setup_;
    // A setup reached its end: the saved state is loaded again.
    bool reload_ = false;
    // By the device's ask id.
    std::map<std::uint64_t, PersonAsk> held_asks_;
    // By number.
    std::map<std::uint64_t, device::ledger::Ask> asks_in_flight_;
    // By the device's ask id.
    std::map<std::uint64_t, Open> open_asks_;
    // When recent request asks were first held for the person (seconds),
    // and the request each was for.
    std::deque<std::pair<std::uint64_t, crypto::ByteArray<32>>> approval_log_;
    std::optional<crypto::Bytes> approval_key_;
    std::optional<Confirmation> confirm_;
    std::optional<std::string> problem_;
    std::optional<device::screen::Screen> screen_;
    std::optional<device::setup::Stage> stage_;
    std::optional<device::progress::Progress> progress_;
    Shown shown_ = Shown::Nothing;
    std::uint8_t scan_outcome_ = kNoScanOutcome;
    bool suspended_ = false;
    bool seals_group_password_ = false;
    // The relay key of the device the held setup sets up; a member device
    // loaded once it paired or joined registers it with its rooms.
    std::optional<crypto::ByteArray<33>> setup_relay_key_;
    // The held setup was taken up from the store after a restart.
    bool taken_up_ = false;
    std::shared_ptr<SharedView> view_;
    std::shared_ptr<ContextSlot> context_;
};

}  // namespace relvo_core::host
