/*
 * Loads three-device fixture groups and runs a membership change among them in memory. A Runner
 * holds one node per device. Calls to a node's contributor or reconciler return steps, which take
 * carries out as sends, writes and queued callbacks, and run drains the queue. A write is stored
 * at once, but its landing is reported by a later queue entry, so frames can arrive in between.
 * When a node certifies, it adopts the new history and tells its reconciler, if it has one.
 */
#include "change_fixture.hpp"

namespace relvo_core::test::change_fixture {

// Built on the first call and shared from then on, so tests get it as const. The last two fields
// keep their defaults here, while newest() sets them.
const Three& Three::get() {
    static const Three t = [] {
        const auto manifest = read_json("relvo-core/threshold-3/group.json");
        std::vector<member::MemberSecret> devices;
        for (const auto& d : manifest.at("devices"))
            devices.push_back(must(
                member::MemberSecret::from_bytes(hex(d.at("member_secret").get<std::string>()))));
        auto certificate = must(history::read_cbor<change::SuccessorCertificate>(
            fx::file("threshold-3/head-0/certificate.cbor"), "a fixture certificate",
            history::kMaxCertificateSize));
        return Three{
            std::move(devices), must(head::PublicHead::create(std::move(certificate))),
            fx::file("threshold-3/head-0/group-record.bin"),
            read_json("relvo-core/threshold-3/records.json").at("password").get<std::string>()};
    }();
    return t;
}

// Takes its devices and head 2 from the main fixture group. The final true is fixture_chain, which
// makes start_state() rebuild the chain behind that head instead of starting from a single state.
const Three& Three::newest() {
    static const Three t = [] {
        const auto& g = fx::group();
        const auto manifest = fx::manifest();
        std::vector<member::MemberSecret> devices;
        for (const auto& d : manifest.at("devices"))
            devices.push_back(must(
                member::MemberSecret::from_bytes(hex(d.at("member_secret").get<std::string>()))));
        return Three{std::move(devices),
                     must(head::PublicHead::certified(g.heads[2].certificate)),
                     fx::file("head-2/group-record.bin"),
                     read_json("relvo-core/records.json").at("password").get<std::string>(),
                     "head-2",
                     true};
    }();
    return t;
}

std::vector<KeyBytes> Three::members() const {
    std::vector<KeyBytes> out;
    for (const auto& d : devices) out.push_back(d.public_());
    return out;
}

// The record is read against this head's own state, so the record and the head must come from the
// same folder.
head::GroupRecord Three::group_record() const {
    return must(head::GroupRecord::from_bytes_at(record, head.state()));
}

// A chain of three states needs two certificates, those of heads 1 and 2, because head 0 is where
// the membership begins. The last argument is the position of the newest state, 2 in the chain and
// 0 for a lone head.
saved::SavedState Three::start_state() const {
    if (fixture_chain) {
        const auto& g = fx::group();
        return saved::SavedState{.lifecycle = saved::Member{membership_of(
                                     {g.heads[0].state(), g.heads[1].state(), g.heads[2].state()},
                                     {g.heads[1].certificate, g.heads[2].certificate}, 0, 0, 2)},
                                 .revision = 3};
    }
    return saved::SavedState{.lifecycle = saved::Member{membership_of({head.state()}, {}, 0, 0, 0)},
                             .revision = 3};
}

change::At Three::at() const {
    return change::At{head, group_record(), start_state(), {}};
}

// The loaded head is a temporary that ends with this statement, so the share is cloned out of it.
// Each call reads the file again.
pelu_types::types::keyshare::KeyShare Three::share(std::size_t d) const {
    return must(head::Head::load(fx::file(folder + "/stored-" + std::to_string(d) + ".bin")))
        .key_share()
        .clone();
}

// The history is verified against the states the member already holds and must verify as a whole.
// The result is one revision further on, so revision 4 becomes 5. A state with no membership
// throws.
saved::SavedState adopt(const saved::SavedState& state, const history::History& h) {
    const auto* m = state.membership();
    if (!m) throw std::runtime_error("set-up failed: not a member");
    auto verified = must(must(h.verify(std::span(m->rooms.states()))).whole());
    return saved::SavedState{.lifecycle = saved::Member{must(m->seen(verified))},
                             .revision = state.revision + 1};
}

// Gives "0" when there is no membership or no commitment. Otherwise it is the stage number, with
// "+out" once the seal is out, so stage 2 reads "2" or "2+out". The log and written() both rely on
// this form.
std::string Runner::describe(const saved::SavedState& state) {
    const auto* m = state.membership();
    if (!m || !m->commitment) return "0";
    return std::to_string(m->commitment->stage) + (m->commitment->seal_out ? "+out" : "");
}

// The state is kept as bytes, so whoever reads it later goes through from_bytes. Earlier writes
// stay in the list for written() to search.
void Runner::write(std::size_t n, const saved::SavedState& state) {
    nodes[n].state = must(state.to_bytes());
    nodes[n].writes.push_back(nodes[n].state);
    nodes[n].log.push_back("write " + describe(state));
}

// Returns the oldest write whose description matches, even if later writes match too.
saved::SavedState Runner::written(std::size_t n, const std::string& commitment) const {
    for (const auto& bytes : nodes[n].writes) {
        auto state = must(saved::SavedState::from_bytes(bytes));
        if (describe(state) == commitment) return state;
    }
    throw std::runtime_error("set-up failed: no such write");
}

// The stored state must have a commitment with an attestation in it, as neither is checked here.
crypto::Bytes Runner::saved_attestation(std::size_t n) const {
    const auto state = nodes[n].stored();
    return *state.membership()->commitment->attestation;
}

// The send is logged now, but delivery waits for its turn in the queue, so a receiver never acts
// in the middle of the sender's steps.
void Runner::send(std::size_t from, const change::Out& out) {
    nodes[from].log.push_back("send " + std::to_string(static_cast<int>(out.kind)) + "/" +
                              std::to_string(out.tag));
    // The entry holds a pointer to this Runner, as the other queued callbacks do, so a Runner must
    // not be moved while its queue has entries.
    queue.emplace_back([this, from, out] { deliver(from, out); });
}

void Runner::deliver(std::size_t from, const change::Out& out) {
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        if (n == from) continue;
        // Dropping is asked before parking, so a dropped frame can't come back through unpark().
        // Both are decided for each receiver, so one node can miss a frame that another gets.
        if (drop(n, out)) continue;
        if (park(n, out)) {
            parked.emplace_back(n, out);
            continue;
        }
        deliver_to(n, out);
    }
}

void Runner::deliver_to(std::size_t n, const change::Out& out) {
    auto& node = nodes[n];
    if (out.kind == protocol::MessageKind::Reconcile) {
        // A node that has certified and has no reconciler gets one when the first Reconcile frame
        // reaches it, built from its stored state. A node with neither ignores the frame.
        if (!node.reconciler && node.certified)
            node.reconciler = must(reconcile::Reconciler::holding(
                key(n), node.stored(), node.certified->certificates().front(), change_id));
        if (!node.reconciler) return;
        auto got = node.reconciler->receive(out.frame, identity(n), now, rng);
        // While a save is being made the frame is refused; the peer
        // sends it again when asked.
        if (!got && got.error().debug_string() == R"(State("a save is still being made"))") {
            // The frame is not queued again here, so it takes a new send from the peer to deliver
            // it.
            node.log.push_back("refused");
            return;
        }
        take(n, must(std::move(got)));
        return;
    }
    // restart() removes the contributor, so from then on the node ignores frames of the change
    // itself.
    if (!node.contributor) return;
    // An all-zero recipient means everyone. Any other value must be this node's own key.
    if (out.recipient != KeyBytes{} && out.recipient != key(n)) return;
    // The sender is checked against the members of the group as it was before the change.
    const auto message = must(protocol::Checked::read_from(out.frame, group.members()));
    const auto body = must(message.open(identity(n)));
    take(n, "receive " + std::to_string(out.tag),
         must(node.contributor->receive(message.sender(), out.context, body.view(), identity(n),
                                        now, rng)));
}

void Runner::unpark() {
    // The list is taken out whole and the frames go straight to deliver_to(), past the drop and
    // park tests, so they can't be parked a second time.
    auto held = std::move(parked);
    parked.clear();
    for (auto& [n, out] : held) queue.emplace_back([this, n, out] { deliver_to(n, out); });
}

void Runner::take(std::size_t n, std::string call, change::Steps steps) {
    // Recorded before any step is carried out, so the call is listed even if a step throws. The
    // steps then run in the order they were given.
    nodes[n].calls.emplace_back(std::move(call), steps);
    for (auto& s : steps) {
        if (auto* send_ = std::get_if<change::step::Send>(&s)) {
            for (const auto& o : send_->out) send(n, o);
        } else if (auto* c = std::get_if<change::step::Checkpoint>(&s)) {
            // The checkpoint is kept beside the state because restart() needs both.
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
            // The key is kept for sealed_password(). With auto_capsule off, the test has to call
            // seal_capsule() itself.
            ++nodes[n].capsule_steps;
            nodes[n].capsule_key = capsule->key;
            if (auto_capsule) queue.emplace_back([this, n] { seal_capsule(n); });
        } else if (std::holds_alternative<change::step::Attested>(s)) {
            // With release_attestations off, the attestation stays in the stored state until a
            // test calls release().
            if (release_attestations) queue.emplace_back([this, n] { release(n); });
        } else if (auto* c = std::get_if<change::step::Certified>(&s)) {
            certify(n, c->history);
        }
    }
}

// Only the object that is waiting for this very revision is told. If the node has moved on or been
// restarted meanwhile, the callback may do no more than log. That line describes the state stored
// when the callback runs, which can be newer than the write it belongs to.
void Runner::landed(std::size_t n, std::uint64_t revision) {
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

SealedPassword Runner::sealed_password(std::size_t n) {
    // A Capsule step must have come first, since it supplies the key.
    return must(relvo_core::seal(crypto::view(group.password), *nodes[n].capsule_key,
                                 group.head.package(), rng));
}

void Runner::seal_capsule(std::size_t n) {
    take(n, "capsule",
         must(nodes[n].contributor->capsule(sealed_password(n), identity(n), now, rng)));
}

void Runner::release(std::size_t n) {
    auto& node = nodes[n];
    // Read from the stored state rather than from the live object, so it also works after a
    // restart. The contributor is used while there is one, otherwise the reconciler.
    const auto attestation = saved_attestation(n);
    if (node.contributor) {
        send(n, must(node.contributor->attestation_frame(attestation, identity(n), rng)));
    } else if (node.reconciler) {
        send(n, must(node.reconciler->attestation_frame(attestation, identity(n), rng)));
    }
}

void Runner::certify(std::size_t n, const history::History& h) {
    auto& node = nodes[n];
    node.log.push_back("certified");
    ++node.certified_steps;
    // The log and the count above take in every Certified step, but only the first one is adopted.
    // The field is set before the reconciler is called, so a Certified step among the steps it
    // returns ends here.
    if (node.certified) return;
    node.certified = h;
    const auto adopted = adopt(node.stored(), h);
    // No landing is queued for this write. The reconciler learns of the adopted state directly.
    write(n, adopted);
    if (node.reconciler)
        take(n,
             must(node.reconciler->certified(adopted, h.certificates().front(), identity(n), rng)));
}

// The reconciler's counterpart of the function above. Its Barrier step plays the part of Sealed,
// and its Attest step that of Attested.
void Runner::take(std::size_t n, reconcile::Steps steps) {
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

// Acts out a device that comes back with nothing but what it had saved: its state, checkpoint and
// barrier. Callbacks queued earlier stay queued and look the node's objects up when they run, so
// they meet the new reconciler.
reconcile::Reconciler& Runner::restart(std::size_t n) {
    auto& node = nodes[n];
    node.contributor.reset();
    node.reconciler = must(reconcile::Reconciler::committed(
        key(n), node.stored(), group.head, group.group_record(), node.checkpoint, node.barrier));
    return *node.reconciler;
}

// The node must already have a reconciler, for instance from restart().
void Runner::start(std::size_t n) {
    take(n, must(nodes[n].reconciler->start(identity(n), now, rng)));
}

void Runner::run() {
    while (!queue.empty()) {
        // Taken off the queue before it runs. Whatever it adds goes to the back, so callbacks run
        // in the order they were queued and the loop ends only when none adds more.
        auto next = std::move(queue.front());
        queue.pop_front();
        next();
    }
}

Runner Runner::change(bool agent_host, std::uint64_t seed) {
    const auto& t = Three::get();
    join_fixture::Join j(agent_host ? names::DeviceKind::AgentHost : names::DeviceKind::Approver,
                         seed, t.key(0));
    j.from = &t.head.state();
    j.kept = t.members();
    // All three existing devices are chosen as contributors, and device 0 starts the change.
    j.chosen = {t.key(0), t.key(1), t.key(2)};
    const auto admitted = j.admit();
    Runner r;
    const auto out =
        must(change::start(admitted, t.head, agent_host ? std::optional(t.key(1)) : std::nullopt,
                           t.devices[0], r.rng));
    // Device 1 opens the second outgoing frame, and that one body sets up the contributors of all
    // three devices, the starter included.
    const auto setup = must(protocol::Checked::read_from(out[1].frame, t.members()));
    const auto body = must(setup.open(t.devices[1]));
    // The admission's nonce serves as the id of the change, which later frames are bound to.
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

// Copies what the nodes had stored, along with the change id and the time. Contributors,
// reconcilers, logs and queued callbacks are not carried over, so each node has to be restarted
// before it can act.
Runner Runner::stores_of(const Runner& other) {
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

crypto::Bytes Runner::reconcile_frame(std::size_t from, crypto::ByteView body,
                                      std::vector<KeyBytes> readers,
                                      std::optional<protocol::Context> context) {
    // The default context is built even when the caller passes one, so the node needs a checkpoint
    // and the Runner a change id in either case.
    const auto child = must(nodes[from].checkpoint->child_id());
    return must(protocol::seal_within(context.value_or(protocol::make_context(
                                          protocol::MessageKind::Reconcile, child, *change_id)),
                                      readers, body, identity(from), reconcile::kFrameCap, rng));
}

void Runner::approve_all() {
    // The queue runs only after the loop, so each node approves before it sees what the others
    // sent in answer.
    for (std::size_t n = 0; n < nodes.size(); ++n)
        take(n, "approve",
             must(nodes[n].contributor->approve(group.share(nodes[n].device), identity(n), now,
                                                rng)));
    run();
}

std::size_t first(const std::vector<std::string>& log, const std::string& entry) {
    // An entry that isn't in the log gives the log's size, so a test that one entry comes before
    // another also holds when the second is absent.
    return static_cast<std::size_t>(std::ranges::find(log, entry) - log.begin());
}

}  // namespace relvo_core::test::change_fixture
