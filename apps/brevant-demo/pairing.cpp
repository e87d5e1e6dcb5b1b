/*
 * Runs two setup state machines against each other in one thread by means of queues. What a setup
 * asks for goes out through its Transport or is collected by carry_out(), and replies come back as
 * events in that device's queue. settle() feeds the events in until both queues are empty and no
 * tick is due; run_pairing() puts the person's steps between two such runs. Transports and
 * connections hold plain pointers to the Relay and the Devices, so those must stay in place while
 * the setups live.
 */
#include "pairing.hpp"

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto/random.hpp"
#include "relvo_core/device/setup/setup.hpp"
#include "relvo_core/host/memory_platform.hpp"
#include "relvo_core/room/room.hpp"
#include "relvo_core/saved/head_record.hpp"

namespace brevant_demo {

namespace {

namespace ds = relvo_core::device::setup;
namespace runtime = relvo_core::device::runtime;

struct Device;

// What the relay or the host hands a device's setup next.
using Event = std::function<void(ds::Setup&)>;

// A relay in memory: the two setup connections of one room are joined and
// pass their frames in order; the agent host's two side-band queries are
// answered as a relay that made the room and registered the device.
struct Relay {
    // Each device comes with the number its own setup gave the connection. Events for a device
    // must carry that number and not the sender's.
    std::vector<std::pair<Device*, std::uint64_t>> room;
    void setup(Device* device, std::uint64_t number);
    void send(Device* from, crypto::ByteView frame);
};

// setup is optional because it needs a Transport that points at this Device, so the Device has to
// exist first.
struct Device {
    std::string name;
    std::shared_ptr<relvo_core::member::MemberSecret> identity;
    ds::Own own;
    relvo_core::host::InMemoryPlatform platform;
    std::optional<ds::Setup> setup;
    // Replies wait here and are not delivered from inside a callback, so a setup is not entered
    // again while it is still in a call.
    std::deque<Event> events;
    std::optional<ds::Stage> stage;
    // When this is empty, a request for the password stays unanswered.
    std::optional<crypto::Bytes> password;
};

struct Connection final : runtime::Connection {
    Connection(Relay* relay, Device* device) : relay(relay), device(device) {}
    relvo_core::Result<void> send(crypto::ByteView frame) override {
        relay->send(device, frame);
        return {};
    }
    Relay* relay;
    Device* device;
};

// The first device to arrive hears nothing yet; the second arrival queues the connected event for
// both. With the Mac first, its event is therefore queued only once the phone joins.
void Relay::setup(Device* device, std::uint64_t number) {
    room.emplace_back(device, number);
    if (room.size() != 2) return;
    for (auto& [d, n] : room) {
        auto connection = std::make_shared<Connection>(this, d);
        // The event runs after this function has returned, so it holds its own copy of the number
        // and a share in the connection.
        d->events.push_back([n = n, connection](ds::Setup& s) { s.setup_connected(n, connection); });
    }
}

void Relay::send(Device* from, crypto::ByteView frame) {
    for (auto& [d, n] : room) {
        if (d == from) continue;
        // The view may not outlive this call, so the event owns a copy of the bytes. It is mutable
        // so it can move them out, which works because settle() runs each event once.
        d->events.push_back([n = n, bytes = crypto::Bytes(frame.begin(), frame.end())](
                                ds::Setup& s) mutable { s.frame(n, std::move(bytes)); });
    }
}

struct Transport final : runtime::Transport {
    Transport(Relay* relay, Device* device) : relay(relay), device(device) {}
    relvo_core::Result<void> join(const relvo_core::rooms::Connect&, std::uint64_t) override {
        // Pairing here needs only the setup connection, so joining a room is refused.
        return relvo_core::fail(relvo_core::Error::state("no rooms here"));
    }
    relvo_core::Result<void> sideband(std::uint64_t query, const relvo_core::rooms::Op& op) override {
        // An operation with `connect` set is answered as a created room, another as a
        // registration. The answer is queued under the query's number, so the setup can match the
        // two.
        const std::string answer = op.connect ? "OK:room created" : "OK:registered";
        device->events.push_back([query, answer](ds::Setup& s) {
            s.sideband(query, crypto::Bytes(answer.begin(), answer.end()));
        });
        return {};
    }
    relvo_core::Result<void> push(std::uint64_t, const runtime::PushRequest&) override { return {}; }
    relvo_core::Result<void> setup(std::uint64_t number, const crypto::ByteArray<16>&) override {
        relay->setup(device, number);
        return {};
    }
    Relay* relay;
    Device* device;
};

// The host's part: runs writes, answers the password ask, keeps the stage.
void carry_out(Device& d) {
    // take() hands over what the setup has put out, so this must follow each step that can make it
    // act: creation, an event, a flush or a confirmation. Without it, writes and questions would
    // be left lying.
    for (auto& output : d.setup->take()) {
        if (auto* run = std::get_if<runtime::output::Run>(&output)) {
            const auto id = run->operation.id;
            // Completion is reported only when the platform has accepted the writes; otherwise the
            // setup hears nothing about this operation.
            if (d.platform.run(std::move(run->operation.writes)))
                d.events.push_back([id](ds::Setup& s) { (void)s.done(id); });
        } else if (auto* ask = std::get_if<runtime::output::Ask>(&output)) {
            const auto id = ask->ask.id;
            // The event gets a copy and the device keeps its password, so a repeated request can
            // be answered too.
            if (d.password)
                d.events.push_back([id, p = *d.password](ds::Setup& s) {
                    (void)s.secret(id, crypto::SecretBytes(p));
                });
        } else if (auto* stage = std::get_if<runtime::output::Stage>(&output)) {
            d.stage = *stage->stage;
        }
    }
}

// Events until both are quiet, moving a clock along for the pacing.
void settle(Device& a, Device& b, std::uint64_t& now) {
    // The bound of 100,000 passes ends the loop even if the two setups keep each other busy; the
    // caller's stage checks then decide.
    for (int guard = 0; guard < 100'000; ++guard) {
        bool moved = false;
        for (Device* d : {&a, &b}) {
            if (d->events.empty()) continue;
            // The event leaves the queue before it runs, because running it can add new events to
            // that same queue. Each device handles at most one per pass, so the two advance in
            // turn.
            auto event = std::move(d->events.front());
            d->events.pop_front();
            event(*d->setup);
            carry_out(*d);
            moved = true;
        }
        if (moved) continue;
        // Time moves only when both queues are empty, and then straight to the earlier tick: with
        // ticks due at 250 and 100, the clock goes to 100.
        std::optional<std::uint64_t> next;
        for (Device* d : {&a, &b})
            if (auto t = d->setup->next_tick(); t && (!next || *t < *next)) next = t;
        if (!next) return;
        // Both setups' clocks read this variable, so one assignment moves time for both. max()
        // keeps it from going back when a tick is already overdue.
        now = std::max(now, *next);
        for (Device* d : {&a, &b}) {
            d->setup->flush();
            carry_out(*d);
        }
    }
}

Device make_device(const char* name, bool agent_host) {
    Device d;
    d.name = name;
    d.identity = std::make_shared<relvo_core::member::MemberSecret>(
        relvo_core::member::MemberSecret::random(crypto::os_random()));
    d.own.name = name;
    // The Device and its `own` share one secret, and device_key is that secret's public part, so
    // the three can't disagree.
    d.own.identity = d.identity;
    d.own.agent_host = agent_host;
    d.own.device_key = d.identity->public_();
    d.own.relay_key = relvo_core::room::fresh_relay_key().key.public_key();
    return d;
}

// No stage yet and a stage other than Emoji give the same text, "(none)", which the caller tests
// for.
std::string emoji_of(const std::optional<ds::Stage>& stage) {
    if (!stage) return "(none)";
    const auto* shown = std::get_if<ds::stage::Emoji>(&*stage);
    if (!shown) return "(none)";
    std::string out;
    for (const auto& e : shown->emoji) out += e + " ";
    return out;
}

}  // namespace

bool run_pairing() {
    // Held by a shared pointer so that each copy of the clock reads the one value settle() moves
    // forward.
    auto now = std::make_shared<std::uint64_t>(1'700'000'000'000);
    const runtime::Clock clock = [now] { return *now; };
    Relay relay;
    Device mac = make_device("Mac", true);
    Device phone = make_device("iPhone", false);
    phone.password = crypto::Bytes{'h', 'u', 'n', 't', 'e', 'r', '2'};

    auto shown = ds::Setup::show(mac.own, std::make_shared<Transport>(&relay, &mac), clock, false);
    if (!shown) {
        std::printf("  showing a code failed: %s\n", shown.error().debug_string().c_str());
        return false;
    }
    mac.setup.emplace(std::move(*shown));
    carry_out(mac);
    const auto link = mac.setup->code()->link();
    std::printf("  the Mac shows %s\n", link.c_str());
    // The phone gets the link as text and parses it, so the two setups share no code object.
    auto code = relvo_core::device::codes::Code::parse(link);
    // A link that doesn't parse is turned into a failed scan, so the one test below covers both
    // errors.
    auto scanned = code ? ds::Setup::scan(phone.own, std::make_shared<Transport>(&relay, &phone),
                                          clock, *code)
                        : relvo_core::Result<ds::Setup>(relvo_core::fail(std::move(code.error())));
    if (!scanned) {
        std::printf("  scanning the code failed: %s\n", scanned.error().debug_string().c_str());
        return false;
    }
    phone.setup.emplace(std::move(*scanned));
    carry_out(phone);
    settle(mac, phone, *now);

    std::printf("  Mac shows     %s\n", emoji_of(mac.stage).c_str());
    std::printf("  iPhone shows  %s\n", emoji_of(phone.stage).c_str());
    // Equal texts are not enough: if neither device had reached the emoji, both would give
    // "(none)" and match.
    if (emoji_of(mac.stage) == "(none)" || emoji_of(mac.stage) != emoji_of(phone.stage)) {
        std::printf("  the emoji differ\n");
        return false;
    }
    for (Device* d : {&mac, &phone}) {
        if (auto ok = d->setup->confirm(); !ok) {
            std::printf("  %s couldn't confirm: %s\n", d->name.c_str(),
                        ok.error().debug_string().c_str());
            return false;
        }
        // Carries out what the confirmation caused at once; the events it queues wait until both
        // devices have confirmed.
        carry_out(*d);
    }
    settle(mac, phone, *now);

    std::optional<relvo_core::history::HeadId> founded;
    for (Device* d : {&mac, &phone}) {
        if (!d->stage || !std::holds_alternative<ds::stage::Paired>(*d->stage)) {
            std::printf("  %s didn't finish pairing\n", d->name.c_str());
            return false;
        }
        // From here on the check reads what the platform stored and not the setup's memory, as a
        // later start would.
        auto stored = d->platform.load();
        const auto* membership = stored && stored->state ? stored->state->membership() : nullptr;
        if (membership == nullptr) {
            std::printf("  %s's saved state doesn't load as a member\n", d->name.c_str());
            return false;
        }
        // The saved state names the active generation, and the head record, packages and share are
        // all taken from the entry filed under it.
        const auto& filed = stored->material.at(membership->active_generation);
        auto record = relvo_core::saved::HeadRecord::from_bytes(filed.head_record);
        // A record that doesn't parse, one that isn't certified and a certificate that PublicHead
        // rejects all end in the same empty head.
        auto head = record && record->certified()
                        ? relvo_core::head::PublicHead::create(record->certified()->certificate)
                        : relvo_core::Result<relvo_core::head::PublicHead>(relvo_core::fail(
                              relvo_core::Error::state("not a certified head")));
        if (!head) {
            std::printf("  %s's head doesn't load\n", d->name.c_str());
            return false;
        }
        // The state id comes from the certificate inside the record, so the packages and the share
        // are loaded for exactly that state.
        auto loaded = relvo_core::saved::certified_at(filed.head_record, filed.packages,
                                                      filed.share.view(), head->state_id(), true);
        if (!loaded) {
            std::printf("  %s's material doesn't load: %s\n", d->name.c_str(),
                        loaded.error().debug_string().c_str());
            return false;
        }
        // The first device has nothing to compare with; the second must arrive at the same state
        // id.
        if (founded && *founded != head->state_id()) {
            std::printf("  the two devices founded different groups\n");
            return false;
        }
        founded = head->state_id();
    }
    std::printf("  founded state id %s\n", crypto::to_hex(*founded).c_str());
    std::printf("  both devices paired; both saved states load\n");
    return true;
}

}  // namespace brevant_demo
