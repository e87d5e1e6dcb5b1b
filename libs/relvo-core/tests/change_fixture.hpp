// Changes of the threshold-3 fixture group (four devices founded at
// threshold 3, the record sealed to device 0, its agent host), run in one
// process. The runner plays the device runtime for each contributor: it
// routes frames between them (read as group messages, opened by their
// readers), keeps what a store would (each saved state's bytes, the
// checkpoint, the barrier), reports each save landed only after the frames
// already in flight were delivered, releases attested steps through the
// attestation frame, and adopts a certified step's certificate. When a
// device's contributor is gone it runs a reconciler from what the store
// holds; a device that adopted a certificate answers reconcile messages
// through a holder.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/random.hpp"
#include "fixture_group.hpp"
#include "hand_made.hpp"
#include "join_fixture.hpp"
#include "relvo_core/change/contributor.hpp"
#include "relvo_core/password/sealed.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/reconcile/reconciler.hpp"
#include "test_util.hpp"

namespace relvo_core::test::change_fixture {

namespace fx = fixture;
namespace change = relvo_core::change;
namespace reconcile = relvo_core::reconcile;
using member::KeyBytes;

inline constexpr std::uint64_t kStart = 1'800'000'100;

struct Three {
    std::vector<member::MemberSecret> devices;
    head::PublicHead head;
    crypto::Bytes record;
    std::string password;
    // Where the devices' stored states at the head are.
    std::string folder = "threshold-3/head-0";
    // The head is the fixture group's head 2, whose devices know heads 0
    // to 2 (else the head is the founding state, the only one known).
    bool fixture_chain = false;

    static const Three& get() {
        static const Three t = [] {
            const auto manifest = read_json("relvo-core/threshold-3/group.json");
            std::vector<member::MemberSecret> devices;
            for (const auto& d : manifest.at("devices"))
                devices.push_back(must(member::MemberSecret::from_bytes(
                    hex(d.at("member_secret").get<std::string>()))));
            auto certificate = must(history::read_cbor<change::SuccessorCertificate>(
                fx::file("threshold-3/head-0/certificate.cbor"), "a fixture certificate",
                history::kMaxCertificateSize));
            return Three{std::move(devices),
                         must(head::PublicHead::create(std::move(certificate))),
                         fx::file("threshold-3/head-0/group-record.bin"),
                         read_json("relvo-core/threshold-3/records.json")
                             .at("password")
                             .get<std::string>()};
        }();
        return t;
    }
    // The fixture group of fixture_group.hpp at its newest head (head 2:
    // devices 0 to 4, threshold 2, the record sealed to devices 0 and 1).
    static const Three& newest() {
        static const Three t = [] {
            const auto& g = fx::group();
            const auto manifest = fx::manifest();
            std::vector<member::MemberSecret> devices;
            for (const auto& d : manifest.at("devices"))
                devices.push_back(must(member::MemberSecret::from_bytes(
                    hex(d.at("member_secret").get<std::string>()))));
            return Three{std::move(devices), must(head::PublicHead::certified(g.heads[2].certificate)),
                         fx::file("head-2/group-record.bin"),
                         read_json("relvo-core/records.json").at("password").get<std::string>(),
                         "head-2", true};
        }();
        return t;
    }
    KeyBytes key(std::size_t d) const { return devices[d].public_(); }
    std::vector<KeyBytes> members() const {
        std::vector<KeyBytes> out;
        for (const auto& d : devices) out.push_back(d.public_());
        return out;
    }
    head::GroupRecord group_record() const {
        return must(head::GroupRecord::from_bytes_at(record, head.state()));
    }
    saved::SavedState start_state() const {
        if (fixture_chain) {
            const auto& g = fx::group();
            return saved::SavedState{
                .lifecycle = saved::Member{membership_of(
                    {g.heads[0].state(), g.heads[1].state(), g.heads[2].state()},
                    {g.heads[1].certificate, g.heads[2].certificate}, 0, 0, 2)},
                .revision = 3};
        }
        return saved::SavedState{
            .lifecycle = saved::Member{membership_of({head.state()}, {}, 0, 0, 0)},
            .revision = 3};
    }
    change::At at() const { return change::At{head, group_record(), start_state(), {}}; }
    pelu_types::types::keyshare::KeyShare share(std::size_t d) const {
        return must(head::Head::load(
                        fx::file(folder + "/stored-" + std::to_string(d) + ".bin")))
            .key_share()
            .clone();
    }
};

// The saved state with the certificate of the history adopted: the child
// joins the room list and the history, as the runtime does on a certified
// step.
inline saved::SavedState adopt(const saved::SavedState& state, const history::History& h) {
    const auto* m = state.membership();
    if (!m) throw std::runtime_error("set-up failed: not a member");
    auto verified = must(must(h.verify(std::span(m->rooms.states()))).whole());
    return saved::SavedState{.lifecycle = saved::Member{must(m->seen(verified))},
                             .revision = state.revision + 1};
}

struct Runner {
    struct Node {
        std::size_t device = 0;
        std::optional<change::Contributor> contributor;
        std::optional<reconcile::Reconciler> reconciler;
        // What the store holds.
        crypto::Bytes state;
        std::shared_ptr<const saved::Checkpoint> checkpoint;
        std::optional<crypto::Bytes> barrier;
        // The first certificate adopted, and how many certified steps came.
        std::optional<history::History> certified;
        std::size_t certified_steps = 0;
        std::size_t capsule_steps = 0;
        std::optional<ve_capsule::capsule::PublicKey> capsule_key;
        // What left the device and what it wrote, in order: "write N" (the
        // commitment's stage, 0 without one, "+out" with the seal
        // signature out), "send K/T" (message kind and tag), "certified".
        std::vector<std::string> log;
        // Every state written, oldest first.
        std::vector<crypto::Bytes> writes;
        // Every step list a contributor call returned, with the call.
        std::vector<std::pair<std::string, change::Steps>> calls;

        saved::SavedState stored() const { return must(saved::SavedState::from_bytes(state)); }
    };

    Runner() = default;
    // A runner over another group than the threshold-3 one.
    explicit Runner(const Three& over) : group(over) {}

    const Three& group = Three::get();
    std::vector<Node> nodes;
    std::deque<std::function<void()>> queue;
    crypto::DeterministicRandom rng{77};
    std::uint64_t now = kStart;
    std::optional<change::Id> change_id;
    // Attested steps are released; a capsule step is answered with the
    // group password sealed to the key.
    bool release_attestations = true;
    bool auto_capsule = true;
    // Frames to a node for which this holds are dropped; for which `park`
    // holds are kept in `parked`.
    std::function<bool(std::size_t, const change::Out&)> drop = [](auto, const auto&) {
        return false;
    };
    std::function<bool(std::size_t, const change::Out&)> park = [](auto, const auto&) {
        return false;
    };
    std::vector<std::pair<std::size_t, change::Out>> parked;

    const member::MemberSecret& identity(std::size_t n) const {
        return group.devices[nodes[n].device];
    }
    KeyBytes key(std::size_t n) const { return identity(n).public_(); }

    // ---- the store ----

    static std::string describe(const saved::SavedState& state) {
        const auto* m = state.membership();
        if (!m || !m->commitment) return "0";
        return std::to_string(m->commitment->stage) + (m->commitment->seal_out ? "+out" : "");
    }
    void write(std::size_t n, const saved::SavedState& state) {
        nodes[n].state = must(state.to_bytes());
        nodes[n].writes.push_back(nodes[n].state);
        nodes[n].log.push_back("write " + describe(state));
    }
    // The state the node wrote with this commitment (as describe() puts it).
    saved::SavedState written(std::size_t n, const std::string& commitment) const {
        for (const auto& bytes : nodes[n].writes) {
            auto state = must(saved::SavedState::from_bytes(bytes));
            if (describe(state) == commitment) return state;
        }
        throw std::runtime_error("set-up failed: no such write");
    }
    crypto::Bytes saved_attestation(std::size_t n) const {
        const auto state = nodes[n].stored();
        return *state.membership()->commitment->attestation;
    }

    // ---- frames ----

    void send(std::size_t from, const change::Out& out) {
        nodes[from].log.push_back("send " + std::to_string(static_cast<int>(out.kind)) + "/" +
                                  std::to_string(out.tag));
        queue.emplace_back([this, from, out] { deliver(from, out); });
    }
    void deliver(std::size_t from, const change::Out& out) {
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            if (n == from) continue;
            if (drop(n, out)) continue;
            if (park(n, out)) {
                parked.emplace_back(n, out);
                continue;
            }
            deliver_to(n, out);
        }
    }
    void deliver_to(std::size_t n, const change::Out& out) {
        auto& node = nodes[n];
        if (out.kind == protocol::MessageKind::Reconcile) {
            if (!node.reconciler && node.certified)
                node.reconciler = must(reconcile::Reconciler::holding(
                    key(n), node.stored(), node.certified->certificates().front(), change_id));
            if (!node.reconciler) return;
            auto got = node.reconciler->receive(out.frame, identity(n), now, rng);
            // While a save is being made the frame is refused; the peer
            // sends it again when asked.
            if (!got && got.error().debug_string() == R"(State("a save is still being made"))") {
                node.log.push_back("refused");
                return;
            }
            take(n, must(std::move(got)));
            return;
        }
        if (!node.contributor) return;
        if (out.recipient != KeyBytes{} && out.recipient != key(n)) return;
        const auto message = must(protocol::Checked::read_from(out.frame, group.members()));
        const auto body = must(message.open(identity(n)));
        take(n, "receive " + std::to_string(out.tag),
             must(node.contributor->receive(message.sender(), out.context, body.view(),
                                            identity(n), now, rng)));
    }
    // Hands the parked frames on, in order.
    void unpark() {
        auto held = std::move(parked);
        parked.clear();
        for (auto& [n, out] : held) queue.emplace_back([this, n, out] {
            deliver_to(n, out);
        });
    }

    // ---- a contributor's steps ----

    void take(std::size_t n, std::string call, change::Steps steps) {
        nodes[n].calls.emplace_back(std::move(call), steps);
        for (auto& s : steps) {
            if (auto* send_ = std::get_if<change::step::Send>(&s)) {
                for (const auto& o : send_->out) send(n, o);
            } else if (auto* c = std::get_if<change::step::Checkpoint>(&s)) {
                nodes[n].checkpoint = c->checkpoint;
                write(n, c->state);
                landed(n, c->state.revision);
            } else if (auto* save = std::get_if<change::step::Save>(&s)) {
                write(n, save->state);
                landed(n, save->state.revision);
            } else if (auto* sealed = std::get_if<change::step::Sealed>(&s)) {
                nodes[n].barrier = sealed->record;
                write(n, sealed->state);
                landed(n, sealed->state.revision);
            } else if (auto* capsule = std::get_if<change::step::Capsule>(&s)) {
                ++nodes[n].capsule_steps;
                nodes[n].capsule_key = capsule->key;
                if (auto_capsule) queue.emplace_back([this, n] { seal_capsule(n); });
            } else if (std::holds_alternative<change::step::Attested>(s)) {
                if (release_attestations) queue.emplace_back([this, n] { release(n); });
            } else if (auto* c = std::get_if<change::step::Certified>(&s)) {
                certify(n, c->history);
            }
        }
    }
    void landed(std::size_t n, std::uint64_t revision) {
        queue.emplace_back([this, n, revision] {
            auto& node = nodes[n];
            node.log.push_back("landed " + describe(node.stored()));
            if (node.contributor && node.contributor->saving() == revision) {
                take(n, "saved", must(node.contributor->saved(revision, identity(n), now, rng)));
            } else if (node.reconciler && node.reconciler->saving() == revision) {
                take(n, must(node.reconciler->saved(revision, identity(n), now, rng)));
            }
        });
    }
    SealedPassword sealed_password(std::size_t n) {
        return must(relvo_core::seal(crypto::view(group.password), *nodes[n].capsule_key,
                                     group.head.package(), rng));
    }
    void seal_capsule(std::size_t n) {
        take(n, "capsule",
             must(nodes[n].contributor->capsule(sealed_password(n), identity(n), now, rng)));
    }
    void release(std::size_t n) {
        auto& node = nodes[n];
        const auto attestation = saved_attestation(n);
        if (node.contributor) {
            send(n, must(node.contributor->attestation_frame(attestation, identity(n), rng)));
        } else if (node.reconciler) {
            send(n, must(node.reconciler->attestation_frame(attestation, identity(n), rng)));
        }
    }
    void certify(std::size_t n, const history::History& h) {
        auto& node = nodes[n];
        node.log.push_back("certified");
        ++node.certified_steps;
        if (node.certified) return;
        node.certified = h;
        const auto adopted = adopt(node.stored(), h);
        write(n, adopted);
        if (node.reconciler)
            take(n, must(node.reconciler->certified(adopted, h.certificates().front(),
                                                    identity(n), rng)));
    }

    // ---- a reconciler's steps ----

    void take(std::size_t n, reconcile::Steps steps) {
        for (auto& s : steps) {
            if (auto* send_ = std::get_if<reconcile::step::Send>(&s)) {
                for (const auto& o : send_->out) send(n, o);
            } else if (auto* b = std::get_if<reconcile::step::Barrier>(&s)) {
                nodes[n].barrier = b->barrier;
                write(n, b->state);
                landed(n, b->state.revision);
            } else if (auto* save = std::get_if<reconcile::step::Save>(&s)) {
                write(n, save->state);
                landed(n, save->state.revision);
            } else if (std::holds_alternative<reconcile::step::Attest>(s)) {
                if (release_attestations) queue.emplace_back([this, n] { release(n); });
            } else if (auto* c = std::get_if<reconcile::step::Certified>(&s)) {
                certify(n, c->history);
            }
        }
    }

    // The device's contributor is gone (a restart, or the runtime stopped
    // it); a reconciler takes over from what the store holds.
    reconcile::Reconciler& restart(std::size_t n) {
        auto& node = nodes[n];
        node.contributor.reset();
        node.reconciler = must(reconcile::Reconciler::committed(
            key(n), node.stored(), group.head, group.group_record(), node.checkpoint,
            node.barrier));
        return *node.reconciler;
    }
    void start(std::size_t n) {
        take(n, must(nodes[n].reconciler->start(identity(n), now, rng)));
    }

    void run() {
        while (!queue.empty()) {
            auto next = std::move(queue.front());
            queue.pop_front();
            next();
        }
    }

    // Devices 0, 1 and 2 run a change that device 0 starts (the agent host
    // sealed by device 1 when `agent_host`), all approve, and the frames
    // run until nothing moves.
    static Runner change(bool agent_host = false, std::uint64_t seed = 900) {
        const auto& t = Three::get();
        join_fixture::Join j(agent_host ? names::DeviceKind::AgentHost : names::DeviceKind::Approver,
                             seed, t.key(0));
        j.from = &t.head.state();
        j.kept = t.members();
        j.chosen = {t.key(0), t.key(1), t.key(2)};
        const auto admitted = j.admit();
        Runner r;
        const auto out = must(change::start(admitted, t.head,
                                            agent_host ? std::optional(t.key(1)) : std::nullopt,
                                            t.devices[0], r.rng));
        const auto setup = must(protocol::Checked::read_from(out[1].frame, t.members()));
        const auto body = must(setup.open(t.devices[1]));
        r.change_id = admitted.nonce;
        for (std::size_t d : {0, 1, 2}) {
            Node node;
            node.device = d;
            node.contributor.emplace(must(change::Contributor::create(
                t.at(), t.key(d), t.key(0), out[1].context, body.view(), r.now, r.rng)));
            node.state = must(t.start_state().to_bytes());
            r.nodes.push_back(std::move(node));
        }
        return r;
    }
    // A runner over copies of another's stores, with no contributor or
    // reconciler running.
    static Runner stores_of(const Runner& other) {
        Runner r;
        r.change_id = other.change_id;
        r.now = other.now;
        for (const auto& n : other.nodes) {
            Node node;
            node.device = n.device;
            node.state = n.state;
            node.checkpoint = n.checkpoint;
            node.barrier = n.barrier;
            node.writes = n.writes;
            r.nodes.push_back(std::move(node));
        }
        return r;
    }
    // A reconcile message from the node, sealed by hand.
    crypto::Bytes reconcile_frame(std::size_t from, crypto::ByteView body,
                                  std::vector<KeyBytes> readers,
                                  std::optional<protocol::Context> context = std::nullopt) {
        const auto child = must(nodes[from].checkpoint->child_id());
        return must(protocol::seal_within(
            context.value_or(protocol::make_context(protocol::MessageKind::Reconcile, child,
                                                    *change_id)),
            readers, body, identity(from), reconcile::kFrameCap, rng));
    }
    void approve_all() {
        for (std::size_t n = 0; n < nodes.size(); ++n)
            take(n, "approve",
                 must(nodes[n].contributor->approve(group.share(nodes[n].device), identity(n),
                                                    now, rng)));
        run();
    }
};

// The index of the first log entry equal to `entry`, or the log's size.
inline std::size_t first(const std::vector<std::string>& log, const std::string& entry) {
    return static_cast<std::size_t>(std::ranges::find(log, entry) - log.begin());
}

}  // namespace relvo_core::test::change_fixture
