#include "relvo_mac/presence/presence.hpp"

#include <unistd.h>

#include <chrono>
#include <system_error>
#include <utility>
#include <variant>

#include "relvo_core/member/member.hpp"
#include "relvo_core/room/room.hpp"
#include "relvo_mac/log.hpp"
#include "relvo_mac/relay/transport.hpp"
#include "relvo_mac/setup/setup.hpp"
#include "relvo_mac/threads/start.hpp"

namespace relvo_mac::presence {

namespace core = relvo_core;
namespace ledger = relvo_core::device::ledger;
namespace host = relvo_core::host;
using Kind = envelope::Kind;

namespace {

// The member secret behind a shared identity; the scalar wipes itself.
core::Result<std::shared_ptr<const core::member::Identity>> identity_of(
    const crypto::SecretArray<32>& secret) {
    auto member = core::member::MemberSecret::from_bytes(secret.view());
    if (!member) return core::fail(std::move(member.error()));
    return std::make_shared<const core::member::MemberSecret>(std::move(*member));
}

// A generation's public form with the barrier kept beside it: a change
// sealed before a restart finishes only with its barrier.
std::optional<core::device::runtime::Form> form_of(const state::State& member,
                                                   std::uint32_t generation) {
    const auto it = member.material().find(generation);
    if (it == member.material().end()) return std::nullopt;
    return core::device::runtime::Form{it->second.record, it->second.packages, std::nullopt,
                                       it->second.barrier};
}

// Which armed slot an ask names; none for what the helper never holds.
std::optional<armed::Slot> slot_of(const ledger::Ask& ask) {
    switch (ask.kind) {
        case ledger::Ask::KeyShare:
            return armed::Slot{Kind::Share, ask.generation};
        case ledger::Ask::RecoverySecret:
            return armed::Slot{Kind::Recovery, 0};
        case ledger::Ask::ChangeCheckpoint:
            return armed::Slot{Kind::Checkpoint, ask.generation};
        default:
            return std::nullopt;  // the group password is opened per request, never held
    }
}

// What the armed store keeps of a loaded file, for reconciling it.
armed::Loaded loaded_form(const state::Stored& stored) {
    if (std::holds_alternative<state::SetupForm>(stored.form())) return armed::Setup{};
    if (!std::holds_alternative<state::State>(stored.form())) return armed::NoState{};
    armed::Member member;
    for (const auto& slot : stored.sealed_slots())
        if (slot.kind == Kind::Share || slot.kind == Kind::Checkpoint) member.sealed.insert(slot);
    return member;
}

const state::Keys* keys_of(const state::Stored& stored) {
    if (const auto* setup = std::get_if<state::SetupForm>(&stored.form()))
        return setup->keys ? &*setup->keys : nullptr;
    if (const auto* member = std::get_if<state::State>(&stored.form())) return &member->keys();
    return nullptr;
}

std::optional<armed::MemberKey> member_key_of(const state::Stored& stored) {
    const auto* keys = keys_of(stored);
    if (keys == nullptr) return std::nullopt;
    auto secret = core::member::MemberSecret::from_bytes(keys->member_secret.view());
    if (!secret) return std::nullopt;
    return secret->public_key();
}

// The identity over the member secret and the relay key of the relay
// secret: an agent host, as this Mac is where the agents run.
core::Result<core::device::setup::Own> own_of(const crypto::SecretArray<32>& member_secret,
                                              const crypto::SecretArray<32>& relay_secret,
                                              std::string name) {
    auto identity = identity_of(member_secret);
    if (!identity) return core::fail(std::move(identity.error()));
    auto relay = pelu_ssh_auth::cc_key::RelayKey::from_secret_bytes(relay_secret.array());
    if (!relay) return core::fail(core::Error::malformed("bad relay key"));
    core::device::setup::Own out;
    out.name = std::move(name);
    out.device_key = (*identity)->public_key();
    out.identity = std::move(*identity);
    out.agent_host = true;
    out.relay_key = relay->public_key();
    return out;
}

}  // namespace

core::Result<core::device::setup::Own> own(const state::Keys& keys, std::string name) {
    return own_of(keys.member_secret, keys.relay_secret, std::move(name));
}

std::optional<core::device::runtime::Public> public_(const state::Stored& stored) {
    const auto* member = std::get_if<state::State>(&stored.form());
    if (member == nullptr) return std::nullopt;
    const auto* membership = member->saved().membership();
    if (membership == nullptr) return std::nullopt;
    auto active = form_of(*member, membership->active_generation);
    if (!active) return std::nullopt;
    core::device::runtime::Public out{std::move(active->head_record), std::move(active->packages),
                                      std::nullopt, std::nullopt};
    if (membership->pending) out.pending = form_of(*member, membership->pending->generation);
    if (membership->commitment && membership->commitment->generation)
        out.next = form_of(*member, *membership->commitment->generation);
    return out;
}

void loop_ended(const core::Result<void>& result) {
    if (result) return;
    log("the group loop stopped: " + result.error().debug_string() + "; restarting");
    // At once, from this thread: the other threads still run, so nothing
    // process-wide is torn down on the way out.
    ::_exit(1);
}

arming::Inbox arming_inbox(host::Inbox inbox) {
    return [inbox = std::move(inbox)](arming::Event e) {
        if (e == arming::Event::Armed)
            (void)inbox.send(host::event::Armed{});
        else
            (void)inbox.send(host::event::Disarmed{});
    };
}

namespace {

std::uint64_t unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

io::Result<std::unique_ptr<host::Presence>> start(
    std::shared_ptr<state::Shared> saved, std::shared_ptr<armed::Store> armed,
    const std::filesystem::path& folder, const MakeNetwork& network, arming::WipeTiming wipe_timing,
    std::function<void(const core::Result<void>&)> ended) {
    auto channel = host::inbox();
    auto relay = network(channel.first);
    auto platform = std::make_unique<MacStore>(folder, std::move(saved), std::move(armed),
                                               std::move(wipe_timing));
    // The helper keeps its room connection open: it has no push identity,
    // and none is coming.
    // Its relay key comes with each load of the state file.
    core::device::runtime::Config config;
    config.push_id = core::device::runtime::push::AtOnce{};
    auto driven =
        host::Driven::create(std::move(platform), std::move(relay), unix_ms, std::move(config));
    try {
        return host::Presence::start(std::move(driven), std::move(channel), std::move(ended));
    } catch (const std::system_error& e) {
        // The group loop's own thread, started by the core.
        return io::fail(
            io::Error::other(threads::not_started("run the group loop", io::Error::os(e.code()))));
    }
}

io::Result<std::unique_ptr<host::Presence>> start(
    std::shared_ptr<state::Shared> saved, std::shared_ptr<armed::Store> armed,
    const std::filesystem::path& folder, const relay::Settings& relay,
    arming::WipeTiming wipe_timing, std::function<void(const core::Result<void>&)> ended) {
    return start(
        std::move(saved), std::move(armed), folder,
        [relay](host::Inbox inbox) { return relay::RoomTransport::create(relay, std::move(inbox)); },
        std::move(wipe_timing), std::move(ended));
}

MacStore::MacStore(const std::filesystem::path& folder, std::shared_ptr<state::Shared> saved,
                   std::shared_ptr<armed::Store> armed, arming::WipeTiming wipe_timing)
    : now([] { return setup::unix_now(); }),
      state_(folder, std::string(kStateFile)),
      approval_key_(folder, std::string(kApprovalKeyFile)),
      saved_(std::move(saved)),
      armed_(std::move(armed)),
      wipe_timing_(std::move(wipe_timing)) {}

core::Result<void> MacStore::run(std::vector<ledger::Write> writes) {
    auto stored = state::lock(*saved_);
    auto a = armed::lock(*armed_);
    auto next = stored->run(state_, std::move(writes), newcomer_material(), *a);
    if (!next) {
        log("the state file couldn't be saved: " + next.error().to_string());
        return core::fail(core::Error::state("the state file couldn't be saved"));
    }
    *stored = std::move(*next);
    return {};
}

host::Secret MacStore::secret(const ledger::Ask& ask) {
    const auto slot = slot_of(ask);
    if (!slot) return host::Absent{true};
    {
        auto got = armed::lock(*armed_)->get(slot->kind, slot->generation);
        // The locked buffer itself goes to the core: the secret never sits
        // in memory that could be swapped out.
        if (got && *got) return std::move(**got);
    }
    // Not armed now (or no memory to lock): an arming can still bring what
    // the file holds sealed.
    const auto want = arming::wanted(*state::lock(*saved_));
    if (want) {
        for (const auto& w : want->slots)
            if (w.slot == *slot) return host::Absent{false};
    }
    return host::Absent{true};
}

void MacStore::wipe() {
    arming::wipe_when_workers_let_go(armed_, wipe_timing_);
}

std::optional<crypto::Bytes> MacStore::approval_key() {
    const auto key = setup::filed_approval_key(approval_key_);
    if (!key) return std::nullopt;
    return crypto::Bytes(key->begin(), key->end());
}

void MacStore::setup_ended(const core::device::setup::End& end,
                           const std::optional<std::string>& reason) {
    std::string line = "a setup ended: ";
    if (std::holds_alternative<core::device::setup::end::Cancelled>(end)) {
        line += "cancelled";
    } else if (std::holds_alternative<core::device::setup::end::Refused>(end)) {
        line += "refused";
    } else {
        line += "failed";
    }
    // The reason is the core's own text; log() escapes anything odd.
    if (reason) line += ": " + *reason;
    log(line);
}

core::Result<host::Stored> MacStore::load() {
    newcomer_.reset();  // wipes itself
    auto stored = state::lock(*saved_);
    auto opened = state::Stored::open(state_, now());
    if (!opened) {
        log("the state file " + state_.path().string() + " didn't load: " + opened.error().to_string());
        return core::fail(core::Error::state("the state file didn't load"));
    }
    host::Stored out;
    if (const auto* setup = std::get_if<state::SetupForm>(&opened->form())) {
        if (!setup->keys) return core::fail(core::Error::state("a setup with no keys"));
        // Who the joining device is, for the setup the loop takes up: its
        // identity and relay key from the keys on file, and its device key,
        // which is its capsule public key (the file's reading checked it).
        auto who = own(*setup->keys, {});
        if (!who) return core::fail(std::move(who.error()));
        auto capsule =
            ve_capsule::capsule::PublicKey::from_canonical_bytes(setup->keys->device_key);
        if (!capsule) return core::fail(core::Error::malformed("bad device key"));
        out.relay_key = who->relay_key;
        out.state = setup->saved;
        out.setup = host::StoredSetup{std::move(*who), std::move(*capsule)};
    } else if (const auto* member = std::get_if<state::State>(&opened->form())) {
        auto material = public_(*opened);
        if (!material) return core::fail(core::Error::state("the state file has no material"));
        auto identity = identity_of(member->keys().member_secret);
        if (!identity) return core::fail(std::move(identity.error()));
        // The device's relay key, as the keys on file make it (a member's
        // file holds a good one): the loop may have started before this
        // device was set up.
        auto relay =
            pelu_ssh_auth::cc_key::RelayKey::from_secret_bytes(member->keys().relay_secret.array());
        if (!relay) return core::fail(core::Error::malformed("bad relay key"));
        out.relay_key = relay->public_key();
        out.state = member->saved();
        out.member =
            host::StoredMember{member->saved(), std::move(*material), std::move(*identity)};
    }
    {
        auto a = armed::lock(*armed_);
        a->reconcile(member_key_of(*opened), loaded_form(*opened));
    }
    *stored = std::move(*opened);
    return out;
}

core::Result<core::device::setup::Own> MacStore::newcomer(std::string name) {
    {
        auto a = armed::lock(*armed_);
        // The new secrets are sealed to the arming key once they are written.
        if (!a->key || a->disarming)
            return core::fail(core::Error::state(
                "Brevant hasn't given this Mac a key to keep its part of your group "
                "safe. Quit Brevant and open it again."));
    }
    auto member = core::member::MemberSecret::random(crypto::os_random());
    auto relay = core::room::fresh_relay_key();
    state::Newcomer made{std::move(relay.secret), member.to_bytes()};
    auto keys_own = own_of(made.member_secret, made.relay_secret, std::move(name));
    if (!keys_own) return keys_own;
    newcomer_ = std::move(made);  // what was kept before wipes itself
    return keys_own;
}

std::uint8_t MacStore::replace(std::vector<ledger::Write> writes) {
    auto stored = state::lock(*saved_);
    auto a = armed::lock(*armed_);
    auto next = state::Stored::replace(state_, std::move(writes), newcomer_material(), *a);
    if (next) {
        *stored = std::move(*next);
        return host::kReplaced;
    }
    return next.error().kind() == io::ErrorKind::invalid_data ? host::kReplaceRefused
                                                              : host::kReplaceFailed;
}

}  // namespace relvo_mac::presence
