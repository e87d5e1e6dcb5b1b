// A new device joining the fixture group inside its setup, with the
// member's side played by the test: the new device is the rig's "mac" node
// (a real setup over the in-memory relay and platform); the member is the
// rig's bare "phone" end of the room, driving the join's library pieces
// itself (join::Host, the change's contributors, the bundle, the deliverer).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "change_fixture.hpp"
#include "delivery_fixture.hpp"
#include "relvo_core/change/statement.hpp"
#include "relvo_core/delivery/delivery.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/join/deliver.hpp"
#include "relvo_core/pieces/pieces.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/setup/records.hpp"
#include "setup_fixture.hpp"

namespace relvo_core::test::setup {

namespace cf = relvo_core::test::change_fixture;
namespace join = relvo_core::join;
namespace saved = relvo_core::saved;

inline std::string stage_name(const ds::Setup& s) {
    return name_of(s.stage());
}

// Delivers until the rig settles, letting the clock run only over pacing's
// short waits (never to the 600-second mark of a long wait).
inline void settle(Rig& rig) {
    for (int guard = 0; guard < 100'000; ++guard) {
        bool moved = false;
        for (Node* node : {&rig.mac, &rig.phone}) moved = rig.step(*node) || moved;
        if (moved) continue;
        if (!rig.mac.setup) return;
        const auto tick = rig.mac.setup->next_tick();
        const auto now = rig.relay.clock.now();
        if (!tick || *tick > now + 5'000) return;
        if (*tick > now) *rig.relay.clock.ms = *tick;
        // The loop's timer turn.
        rig.mac.setup->flush();
        rig.mac.setup->publish();
        rig.carry_out(rig.mac);
        if (rig.mac.setup->next_tick() == tick && rig.mac.events.empty()) return;
    }
    throw std::runtime_error("the setup never settled");
}

struct JoinRig {
    Rig rig;
    const cf::Three& group = cf::Three::newest();
    crypto::DeterministicRandom member_rng{61};
    std::optional<join::Host> host;
    std::optional<join::Proposal> proposal;
    std::optional<join::Admitted> admitted;
    // The connection number the member's end of the next room uses.
    std::uint64_t member_number = 1;

    // The member that admits the device and the other contributor: an
    // agent host is admitted by devices 2 and 3 (approvers, the record
    // being sealed to devices 0 and 1), and device 3 seals its password.
    std::size_t admitter = 0;
    std::size_t other = 1;

    explicit JoinRig(bool agent_host = false)
        : rig(agent_host), admitter(agent_host ? 2 : 0), other(agent_host ? 3 : 1) {}

    Node& node() { return rig.mac; }
    ds::Setup& device() { return *rig.mac.setup; }
    std::uint64_t now_s() const { return rig.relay.clock.now() / 1000; }

    // The member's end joins the room.
    void member_joins(const crypto::ByteArray<16>& room) {
        rig.relay.setup(&rig.phone, member_number++, room);
        settle(rig);
    }
    // What reached the member since the last call.
    std::vector<crypto::Bytes> member_inbox() {
        std::vector<crypto::Bytes> out;
        for (auto& e : rig.phone.events)
            if (auto* f = std::get_if<event::Frame>(&e)) out.push_back(std::move(f->bytes));
        rig.phone.events.clear();
        return out;
    }
    void member_sends(crypto::ByteView frame) {
        rig.relay.send(&rig.phone, frame);
        settle(rig);
    }
    void member_sends(const std::vector<crypto::Bytes>& frames) {
        for (const auto& f : frames) rig.relay.send(&rig.phone, f);
        settle(rig);
    }

    // The new device shows a pair code; device 0 of the group scans it,
    // greets the device and, once the device's key and name are in,
    // proposes the change (kept: every member; signers: devices 0 and 1)
    // and takes the device's reveal.
    void show_and_propose() {
        rig.mac.setup.emplace(must(ds::Setup::show(rig.mac.own, rig.mac_transport,
                                                   rig.relay.clock.clock(), false, rig.rng)));
        rig.carry_out(rig.mac);
        const auto code = must(relvo_core::device::codes::Code::parse(device().code()->link()));
        member_joins(code.room);
        host.emplace(join::Host::create(group.key(admitter), member_rng));
        member_sends(host->hello());
        for (const auto& f : member_inbox()) must_ok(host->receive(f));
        proposal.emplace(must(host->propose(group.head.state(), group.members(),
                                            {group.key(admitter), group.key(other)})));
        member_sends(proposal->frame);
        // The new device's nonce, revealed once the admission is in.
        for (const auto& f : member_inbox()) must_ok(host->receive(f));
    }

    // The new device's person confirms; the member takes the binding (and
    // statement), its person confirms, and it sends the change's setup.
    void confirm_and_admit() {
        must_ok(device().confirm());
        rig.carry_out(rig.mac);
        settle(rig);
        for (const auto& f : member_inbox()) must_ok(host->receive(f));
        host->confirm();
        auto handover = must(host->admitted());
        if (!handover) throw std::runtime_error("set-up failed: not admitted");
        admitted.emplace(std::move(handover->admitted));
        member_sends(handover->frame);
    }

    // The two contributors run the change the member admitted, to its
    // certificate (the other one seals the password to a new agent host).
    cf::Runner certify() {
        cf::Runner r(group);
        const bool agent_host = admitted->capsule_key.has_value();
        const auto out = must(change::start(*admitted, group.head,
                                            agent_host ? std::optional(group.key(other)) : std::nullopt,
                                            group.devices[admitter], r.rng));
        const auto setup = must(protocol::Checked::read_from(out[1].frame, group.members()));
        const auto body = must(setup.open(group.devices[other]));
        r.change_id = admitted->nonce;
        for (std::size_t d : {admitter, other}) {
            cf::Runner::Node n;
            n.device = d;
            n.contributor.emplace(must(change::Contributor::create(group.at(), group.key(d),
                                                                   group.key(admitter), out[1].context,
                                                                   body.view(), r.now, r.rng)));
            n.state = must(group.start_state().to_bytes());
            r.nodes.push_back(std::move(n));
        }
        r.approve_all();
        return r;
    }

    // What device 0 hands the new device once the change is certified: the
    // group's history from its founding to the new head, with the new
    // head's group record and packages, as a member active at that head
    // holds them.
    static delivery::Bundle bundle_of(const cf::Runner& r) {
        const auto& node = r.nodes[0];
        if (!node.certified || !node.barrier || !node.checkpoint)
            throw std::runtime_error("set-up failed: the change wasn't certified");
        const auto& g = fixture::group();
        std::vector<cs::ChildPublicState> states{g.heads[0].state(), g.heads[1].state(),
                                                 g.heads[2].state()};
        std::vector<cs::SuccessorCertificate> certs{g.heads[1].certificate,
                                                    g.heads[2].certificate};
        const auto& certificate = node.certified->certificates().front();
        states.push_back(certificate.child_public_state());
        certs.push_back(certificate);
        const auto membership = membership_of(std::move(states), certs, 0, 0, 3);
        std::vector<crypto::Bytes> packages;
        for (const auto& p : node.checkpoint->packages()) packages.push_back(must(history::write_cbor(p)));
        return must(delivery::Bundle::of(membership, *node.barrier, packages));
    }

    static void must_ok(const Result<void>& r) {
        if (!r) throw std::runtime_error("set-up failed: " + r.error().debug_string());
    }
};

// Device 4 of the fixture group as it waits for its delivery of head 2:
// its admission confirmed, binding and setup saved (delivery_fixture.hpp).
inline saved::SavedState device_4_waiting() {
    const auto confirmed = fixture::confirmation();
    auto admission = must(relvo_core::setup::admission_from_bytes(confirmed.transcript));
    const auto epoch = admission.parent_epoch;
    saved::Enrolment enrolment{.admission = std::move(admission),
                               .hello_key = fixture::group().key(2),
                               .kind = names::DeviceKind::Approver,
                               .recovery_descriptor = fixture::group().devices[4].descriptor,
                               .binding = std::nullopt,
                               .setup = std::nullopt,
                               .challenge = std::nullopt};
    auto state = must(saved::SavedState::enrolling(std::move(enrolment), 500));
    state = must(state.bound(confirmed.binding));
    return must(state.set_up(must(relvo_core::setup::from_bytes(confirmed.setup, epoch))));
}

// Head 2's bundle as device 2 of the fixture holds it.
inline delivery::Bundle head_2_bundle() {
    return must(delivery::Bundle::of(fixture::member_at(3), fixture::group_record(2),
                                     fixture::stored_packages(2)));
}

// A transfer of head 2's delivery to the device that asked in `request`,
// stamped `now`, all but its last piece sealed to send.
inline std::vector<crypto::Bytes> partial_delivery(join::Request& request, std::uint64_t now,
                                                   crypto::RandomSource& rng) {
    const auto& g = fixture::group();
    const auto message = must(
        delivery::seal(head_2_bundle(), request.challenge, request.device_key, g.secret(2), rng));
    const pieces::Route route{.kind = 15,
                              .context = must(protocol::Unchecked::read(message)).context(),
                              .detail = {},
                              .recipient = request.device_key};
    const auto sending =
        must(pieces::Sending::create(true, route, message, rng.array<16>(), now, g.secret(2)));
    std::vector<crypto::Bytes> out;
    const auto& frames = sending.frames();
    for (std::size_t i = 0; i + 1 < frames.size(); ++i)
        out.push_back(must(request.channel.seal(frames[i])));
    return out;
}

// Device 4 restarted while it waited, as the rig's "mac" node; device 2
// delivers through a deliver code.
struct Device4 {
    Rig rig{false};
    crypto::DeterministicRandom member_rng{62};
    std::optional<join::Deliverer> deliverer;
    std::optional<join::Request> request;
    std::uint64_t member_number = 1;

    explicit Device4(std::optional<saved::SavedState> state = std::nullopt) {
        const auto& g = fixture::group();
        auto secret = must(member::MemberSecret::from_bytes(
            hex(fixture::manifest().at("devices").at(4).at("member_secret").get<std::string>())));
        rig.mac.identity = std::make_shared<member::MemberSecret>(std::move(secret));
        rig.mac.own.identity = rig.mac.identity;
        rig.mac.own.device_key = g.key(4);
        rig.mac.own.agent_host = false;
        rig.mac.password = crypto::Bytes(g.devices[4].recovery.view().begin(),
                                         g.devices[4].recovery.view().end());
        load(state.value_or(device_4_waiting()));
    }

    ds::Setup& device() { return *rig.mac.setup; }
    Node& node() { return rig.mac; }

    void load(saved::SavedState state) {
        rig.mac.setup.emplace(must(ds::Setup::load(rig.mac.own, rig.mac_transport,
                                                   rig.relay.clock.clock(), std::nullopt,
                                                   std::move(state), rig.rng)));
        rig.carry_out(rig.mac);
        settle(rig);
    }

    std::vector<crypto::Bytes> member_inbox() {
        std::vector<crypto::Bytes> out;
        for (auto& e : rig.phone.events)
            if (auto* f = std::get_if<event::Frame>(&e)) out.push_back(std::move(f->bytes));
        rig.phone.events.clear();
        return out;
    }
    void member_sends(const std::vector<crypto::Bytes>& frames) {
        for (const auto& f : frames) rig.relay.send(&rig.phone, f);
        settle(rig);
    }

    // show_again, and device 2 scans the deliver code: its hello, the
    // device's channel key and request, the checked Request.
    void redeliver() {
        must_ok(device().show_again());
        rig.carry_out(rig.mac);
        const auto code = must(relvo_core::device::codes::Code::parse(device().code()->link()));
        rig.relay.setup(&rig.phone, member_number++, code.room);
        settle(rig);
        deliverer.emplace(must(join::Deliverer::create(code, fixture::group().key(2), member_rng)));
        member_sends({deliverer->hello()});
        std::optional<join::Request> got;
        for (const auto& f : member_inbox()) got = must(deliverer->receive(f));
        if (!got) throw std::runtime_error("set-up failed: no request");
        request.emplace(std::move(*got));
    }
    // A transfer of head 2's delivery stamped `now`, all but its last
    // piece sealed to send.
    std::vector<crypto::Bytes> partial(std::uint64_t now) {
        return partial_delivery(*request, now, member_rng);
    }
    std::vector<crypto::Bytes> delivery(std::uint64_t now) {
        return must(request->deliver(head_2_bundle(), now, fixture::group().secret(2), member_rng));
    }

    static void must_ok(const Result<void>& r) {
        if (!r) throw std::runtime_error("set-up failed: " + r.error().debug_string());
    }
};

}  // namespace relvo_core::test::setup
