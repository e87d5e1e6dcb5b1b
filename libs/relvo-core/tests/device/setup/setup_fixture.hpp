// Devices setting up in one process: a relay kept in memory that joins the
// two setup connections of one room and passes their frames in order (but
// those a test holds back), ends the other side of a connection a setup
// lets go of, and answers side-band queries from a script; each device with
// its setup, an in-memory platform that acknowledges every run, and a clock
// the test moves. The loop below plays the host: it carries out what the
// setups hand out and feeds the relay's events back one at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto/random.hpp"
#include "relvo_core/device/setup/setup.hpp"
#include "relvo_core/host/memory_platform.hpp"
#include "relvo_core/room/room.hpp"
#include "test_util.hpp"

namespace relvo_core::test::setup {

namespace ds = relvo_core::device::setup;
namespace runtime = relvo_core::device::runtime;
namespace ledger = relvo_core::device::ledger;

struct Clock {
    std::shared_ptr<std::uint64_t> ms = std::make_shared<std::uint64_t>(1'700'000'000'000);
    runtime::Clock clock() const {
        return [ms = ms] { return *ms; };
    }
    std::uint64_t now() const { return *ms; }
};

namespace event {
struct Connected {
    std::uint64_t number = 0;
    std::shared_ptr<runtime::Connection> connection;
};
struct Frame {
    std::uint64_t number = 0;
    crypto::Bytes bytes;
};
struct Closed {
    std::uint64_t number = 0;
};
struct Answer {
    std::uint64_t query = 0;
    std::optional<crypto::Bytes> answer;
};
struct Done {
    std::uint64_t id = 0;
};
struct Replaced {
    std::uint64_t id = 0;
    std::uint8_t result = 0;
};
struct Secret {
    std::uint64_t id = 0;
    crypto::Bytes secret;
};
}  // namespace event

using Event = std::variant<event::Connected, event::Frame, event::Closed, event::Answer, event::Done,
                           event::Replaced, event::Secret>;

class Relay;
class RelayConnection;

// A frame as it left a device, with the time it left.
struct Sent {
    std::uint64_t at = 0;
    std::size_t size = 0;
};

struct Node {
    std::string name;
    std::shared_ptr<member::MemberSecret> identity;
    ds::Own own;
    std::unique_ptr<host::InMemoryPlatform> platform = std::make_unique<host::InMemoryPlatform>();
    std::optional<ds::Setup> setup;
    std::deque<Event> events;
    std::vector<ds::Stage> stages;
    std::vector<rooms::Op> queries;
    std::vector<std::uint64_t> query_ids;
    std::vector<std::vector<ledger::Write>> runs;
    std::vector<ledger::Ask> asks;
    std::vector<std::uint64_t> withdrawn;
    std::vector<Sent> sent;
    std::vector<crypto::Bytes> frames;
    // The side-band answers, in order; an empty script answers nothing.
    std::deque<std::optional<crypto::Bytes>> script;
    std::optional<crypto::Bytes> password;
    // Acknowledge writes at once; off, the test acknowledges them.
    bool auto_done = true;
    std::optional<std::uint64_t> pending_run;
    std::optional<std::pair<std::uint64_t, std::vector<ledger::Write>>> pending_replace;
    bool auto_replace = true;
    // Setup connections asked for: number and room.
    std::vector<std::pair<std::uint64_t, crypto::ByteArray<16>>> setups;
    // The node's end of its last setup connection.
    std::shared_ptr<RelayConnection> connection;
};

class Relay {
public:
    // Joins the second connection on a room with the first; both hear of it.
    void setup(Node* node, std::uint64_t number, const crypto::ByteArray<16>& room);
    void send(Node* from, crypto::ByteView frame);
    // The node's setup connection closes on both sides.
    void close(Node* node);
    // The node let go of its connection: the other side hears it closed.
    void leave(Node* node);
    Clock clock;
    // Frames this says to hold back leave their sender and never arrive;
    // the connection stays open.
    std::function<bool(const Node& from)> hold_back;
    // Changes a frame on its way (after it left its sender).
    std::function<void(const Node& from, crypto::Bytes& frame)> alter;
    // Whether a connection a setup lets go of has the other side closed.
    bool ends_other_side = true;

    struct End {
        Node* node = nullptr;
        std::uint64_t number = 0;
    };
    std::map<crypto::ByteArray<16>, std::vector<End>> rooms;
    // What each node's connection reaches.
    std::map<Node*, End> peers;
    std::map<Node*, std::uint64_t> numbers;
};

class RelayConnection final : public runtime::Connection {
public:
    RelayConnection(Relay* relay, Node* node) : relay_(relay), node_(node) {}
    Result<void> send(crypto::ByteView frame) override {
        if (refuse) return fail(Error::state("the relay is away"));
        relay_->send(node_, frame);
        return {};
    }
    bool refuse = false;

private:
    Relay* relay_;
    Node* node_;
};

inline void Relay::setup(Node* node, std::uint64_t number, const crypto::ByteArray<16>& room) {
    node->setups.emplace_back(number, room);
    numbers[node] = number;
    auto& ends = rooms[room];
    std::erase_if(ends, [&](const End& e) { return e.node == node; });
    ends.push_back({node, number});
    if (ends.size() == 2) {
        peers[ends[0].node] = ends[1];
        peers[ends[1].node] = ends[0];
        for (const auto& e : ends) {
            e.node->connection = std::make_shared<RelayConnection>(this, e.node);
            e.node->events.push_back(event::Connected{e.number, e.node->connection});
        }
    }
}

inline void Relay::send(Node* from, crypto::ByteView frame) {
    from->sent.push_back({clock.now(), frame.size()});
    from->frames.emplace_back(frame.begin(), frame.end());
    if (hold_back && hold_back(*from)) return;
    const auto it = peers.find(from);
    if (it == peers.end()) return;
    crypto::Bytes bytes(frame.begin(), frame.end());
    if (alter) alter(*from, bytes);
    it->second.node->events.push_back(event::Frame{it->second.number, std::move(bytes)});
}

inline void Relay::close(Node* node) {
    const auto it = peers.find(node);
    if (it == peers.end()) return;
    const End other = it->second;
    node->events.push_back(event::Closed{numbers[node]});
    other.node->events.push_back(event::Closed{other.number});
    peers.erase(node);
    peers.erase(other.node);
}

inline void Relay::leave(Node* node) {
    const auto it = peers.find(node);
    if (it == peers.end()) return;
    const End other = it->second;
    other.node->events.push_back(event::Closed{other.number});
    peers.erase(node);
    peers.erase(other.node);
}

class RelayTransport final : public runtime::Transport {
public:
    RelayTransport(Relay* relay, Node* node) : relay_(relay), node_(node) {}
    Result<void> join(const rooms::Connect&, std::uint64_t) override {
        return fail(Error::state("no rooms here"));
    }
    Result<void> sideband(std::uint64_t query, const rooms::Op& op) override {
        if (refuse) return fail(Error::state("the relay is away"));
        node_->queries.push_back(op);
        node_->query_ids.push_back(query);
        if (!node_->script.empty()) {
            node_->events.push_back(event::Answer{query, std::move(node_->script.front())});
            node_->script.pop_front();
        }
        return {};
    }
    Result<void> push(std::uint64_t, const runtime::PushRequest&) override { return {}; }
    Result<void> setup(std::uint64_t number, const crypto::ByteArray<16>& room) override {
        if (refuse) return fail(Error::state("the relay is away"));
        relay_->setup(node_, number, room);
        return {};
    }
    bool refuse = false;

private:
    Relay* relay_;
    Node* node_;
};

inline crypto::Bytes text(std::string_view s) {
    return crypto::Bytes(s.begin(), s.end());
}

// Two devices and the relay between them.
struct Rig {
    Relay relay;
    Node mac;
    Node phone;
    std::shared_ptr<RelayTransport> mac_transport;
    std::shared_ptr<RelayTransport> phone_transport;
    crypto::DeterministicRandom rng{5};

    explicit Rig(bool mac_agent_host = true) {
        mac.name = "mac";
        phone.name = "phone";
        init(mac, mac_agent_host, 1);
        init(phone, false, 2);
        mac.script = {text("OK:room made"), text("OK:registered")};
        phone.password = text("correct horse battery staple");
        mac_transport = std::make_shared<RelayTransport>(&relay, &mac);
        phone_transport = std::make_shared<RelayTransport>(&relay, &phone);
    }

    void init(Node& node, bool agent_host, std::uint64_t seed) {
        crypto::DeterministicRandom r(seed);
        node.identity = std::make_shared<member::MemberSecret>(member::MemberSecret::random(r));
        node.own.name = node.name;
        node.own.identity = node.identity;
        node.own.agent_host = agent_host;
        node.own.device_key = node.identity->public_();
        node.own.relay_key = room::fresh_relay_key(r).key.public_key();
    }

    // The mac shows a code; the phone scans the code read back from its link.
    void start(bool mac_member = false) {
        mac.setup.emplace(must(ds::Setup::show(mac.own, mac_transport, relay.clock.clock(),
                                               mac_member, rng)));
        carry_out(mac);
        deliver_all();
        const auto shown = mac.setup->code();
        ASSERT_TRUE(shown.has_value());
        const auto code = must(relvo_core::device::codes::Code::parse(shown->link()));
        phone.setup.emplace(must(ds::Setup::scan(phone.own, phone_transport, relay.clock.clock(),
                                                 code, rng)));
        carry_out(phone);
    }

    // Plays the host for the node's outputs.
    void carry_out(Node& node) {
        for (auto& output : node.setup->take()) {
            if (auto* run = std::get_if<runtime::output::Run>(&output)) {
                std::vector<ledger::Write> copy;
                for (const auto& w : run->operation.writes) copy.push_back(clone(w));
                node.runs.push_back(std::move(copy));
                if (!node.auto_done) {
                    node.pending_run = run->operation.id;
                    pending_writes[&node] = std::move(run->operation.writes);
                    continue;
                }
                if (node.platform->run(std::move(run->operation.writes)))
                    node.events.push_back(event::Done{run->operation.id});
            } else if (auto* ask = std::get_if<runtime::output::Ask>(&output)) {
                node.asks.push_back(ask->ask);
                if (node.password) node.events.push_back(event::Secret{ask->ask.id, *node.password});
            } else if (auto* withdraw = std::get_if<runtime::output::Withdraw>(&output)) {
                node.withdrawn.push_back(withdraw->id);
            } else if (auto* stage = std::get_if<runtime::output::Stage>(&output)) {
                node.stages.push_back(*stage->stage);
            } else if (auto* replace = std::get_if<runtime::output::Replacement>(&output)) {
                std::vector<ledger::Write> copy;
                for (const auto& w : replace->operation.writes) copy.push_back(clone(w));
                node.runs.push_back(std::move(copy));
                if (!node.auto_replace) {
                    node.pending_replace.emplace(replace->operation.id,
                                                 std::move(replace->operation.writes));
                    continue;
                }
                const auto result = node.platform->replace(std::move(replace->operation.writes));
                node.events.push_back(event::Replaced{replace->operation.id, result});
            }
        }
    }

    static ledger::Write clone(const ledger::Write& write) {
        if (const auto* keys = std::get_if<ledger::Keys>(&write)) {
            ledger::Keys out;
            out.member_key = keys->member_key;
            out.capsule = keys->capsule;
            out.capsule_secret = keys->capsule_secret.clone();
            out.generation = keys->generation;
            out.recovery_secret = keys->recovery_secret.clone();
            return out;
        }
        if (const auto* file = std::get_if<ledger::File>(&write))
            return ledger::File{file->generation, file->filed.clone()};
        if (const auto* save = std::get_if<ledger::Save>(&write)) return ledger::Save{save->state};
        if (const auto* barrier = std::get_if<ledger::Barrier>(&write)) return *barrier;
        return std::get<ledger::Forget>(write);
    }

    // Lands the node's held run now.
    void land(Node& node) {
        ASSERT_TRUE(node.pending_run.has_value());
        const auto id = *node.pending_run;
        node.pending_run.reset();
        ASSERT_TRUE(node.platform->run(std::move(pending_writes[&node])));
        node.events.push_back(event::Done{id});
    }

    // One event of the node; false when it had none.
    bool step(Node& node) {
        if (node.events.empty() || !node.setup) return false;
        auto event = std::move(node.events.front());
        node.events.pop_front();
        auto& s = *node.setup;
        if (auto* e = std::get_if<event::Connected>(&event)) {
            s.setup_connected(e->number, e->connection);
        } else if (auto* e = std::get_if<event::Frame>(&event)) {
            s.frame(e->number, std::move(e->bytes));
        } else if (auto* e = std::get_if<event::Closed>(&event)) {
            s.disconnected(e->number);
        } else if (auto* e = std::get_if<event::Answer>(&event)) {
            s.sideband(e->query, std::move(e->answer));
        } else if (auto* e = std::get_if<event::Done>(&event)) {
            last_done[&node] = error_of(s.done(e->id));
        } else if (auto* e = std::get_if<event::Replaced>(&event)) {
            s.replaced(e->id, e->result);
        } else if (auto* e = std::get_if<event::Secret>(&event)) {
            last_secret[&node] = error_of(s.secret(e->id, crypto::SecretBytes(e->secret)));
        }
        carry_out(node);
        left(node);
        return true;
    }

    // A setup that let go of its joined connection (only the rig still
    // holds it) has left: the relay ends the other side, as a real relay
    // does when one end closes.
    void left(Node& node) {
        if (node.setup && node.connection && node.connection.use_count() == 1 &&
            relay.peers.contains(&node) && relay.ends_other_side)
            relay.leave(&node);
    }

    // Delivers until neither node has an event; with `timers`, moves the
    // clock to the next deadline and gives both a timer turn when nothing
    // else is left, as long as that deadline is pacing's (within a second):
    // a pairing that waits on a person or a lost frame stays where it is.
    void deliver_all(bool timers = true) {
        run_until(timers ? std::optional<std::uint64_t>(1000) : std::nullopt, true);
    }

    // Delivers, and moves the clock through every deadline, for `ms` more
    // milliseconds of the clock.
    void wait(std::uint64_t ms) { run_until(*relay.clock.ms + ms, false); }

    // With `ahead`, deadlines at most `limit` ms past now are taken; else
    // those up to the time `limit`, where the clock then stands.
    void run_until(std::optional<std::uint64_t> limit, bool ahead) {
        for (int guard = 0; guard < 100'000; ++guard) {
            bool moved = false;
            for (Node* node : {&mac, &phone}) moved = step(*node) || moved;
            if (moved) continue;
            if (!limit) return;
            std::optional<std::uint64_t> next;
            for (Node* node : {&mac, &phone}) {
                if (!node->setup) continue;
                const auto tick = node->setup->next_tick();
                if (tick && (!next || *tick < *next)) next = tick;
            }
            const std::uint64_t now = *relay.clock.ms;
            if (!next || *next > (ahead ? now + *limit : *limit)) {
                if (!ahead && *limit > now) *relay.clock.ms = *limit;
                return;
            }
            if (*next > now) *relay.clock.ms = *next;
            for (Node* node : {&mac, &phone}) {
                if (!node->setup) continue;
                node->setup->tick();
                carry_out(*node);
                left(*node);
            }
        }
        FAIL() << "the setups never settled";
    }

    std::map<Node*, std::vector<ledger::Write>> pending_writes;
    std::map<Node*, std::string> last_done;
    std::map<Node*, std::string> last_secret;
};

// The error that failed a node's setup, or "none".
inline std::string failure_of(const Node& node) {
    const auto& f = node.setup->failure();
    return f ? f->debug_string() : "none";
}

inline bool is_emoji(const ds::Stage& stage) {
    return std::holds_alternative<ds::stage::Emoji>(stage);
}

inline std::string name_of(const ds::Stage& stage) {
    static const char* names[] = {"Connecting", "Showing", "Working", "Emoji",   "Unlock",
                                  "Newcomer",   "Adding",  "Added",   "Waiting", "Paired",
                                  "Joined",     "Ended"};
    std::string out = names[stage.index()];
    if (const auto* ended = std::get_if<ds::stage::Ended>(&stage)) {
        static const char* ends[] = {"Cancelled", "Refused", "Failed"};
        out += std::string("(") + ends[ended->end.index()] + ")";
    }
    return out;
}

inline std::vector<std::string> names_of(const std::vector<ds::Stage>& stages) {
    std::vector<std::string> out;
    for (const auto& s : stages) out.push_back(name_of(s));
    return out;
}

}  // namespace relvo_core::test::setup
