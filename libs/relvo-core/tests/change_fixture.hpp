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

    static const Three& get();
    // The fixture group of fixture_group.hpp at its newest head (head 2:
    // devices 0 to 4, threshold 2, the record sealed to devices 0 and 1).
    static const Three& newest();
    KeyBytes key(std::size_t d) const { return devices[d].public_(); }
    std::vector<KeyBytes> members() const;
    head::GroupRecord group_record() const;
    saved::SavedState start_state() const;
    change::At at() const;
    pelu_types::types::keyshare::KeyShare share(std::size_t d) const;
};

// The saved state with the certificate of the history adopted: the child
// joins the room list and the history, as the runtime does on a certified
// step.
saved::SavedState adopt(const saved::SavedState& state, const history::History& h);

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

    static std::string describe(const saved::SavedState& state);
    void write(std::size_t n, const saved::SavedState& state);
    // The state the node wrote with this commitment (as describe() puts it).
    saved::SavedState written(std::size_t n, const std::string& commitment) const;
    crypto::Bytes saved_attestation(std::size_t n) const;

    // ---- frames ----

    void send(std::size_t from, const change::Out& out);
    void deliver(std::size_t from, const change::Out& out);
    void deliver_to(std::size_t n, const change::Out& out);
    // Hands the parked frames on, in order.
    void unpark();

    // ---- a contributor's steps ----

    void take(std::size_t n, std::string call, change::Steps steps);
    void landed(std::size_t n, std::uint64_t revision);
    SealedPassword sealed_password(std::size_t n);
    void seal_capsule(std::size_t n);
    void release(std::size_t n);
    void certify(std::size_t n, const history::History& h);

    // ---- a reconciler's steps ----

    void take(std::size_t n, reconcile::Steps steps);

    // The device's contributor is gone (a restart, or the runtime stopped
    // it); a reconciler takes over from what the store holds.
    reconcile::Reconciler& restart(std::size_t n);
    void start(std::size_t n);

    void run();

    // Devices 0, 1 and 2 run a change that device 0 starts (the agent host
    // sealed by device 1 when `agent_host`), all approve, and the frames
    // run until nothing moves.
    static Runner change(bool agent_host = false, std::uint64_t seed = 900);
    // A runner over copies of another's stores, with no contributor or
    // reconciler running.
    static Runner stores_of(const Runner& other);
    // A reconcile message from the node, sealed by hand.
    crypto::Bytes reconcile_frame(std::size_t from, crypto::ByteView body,
                                  std::vector<KeyBytes> readers,
                                  std::optional<protocol::Context> context = std::nullopt);
    void approve_all();
};

// The index of the first log entry equal to `entry`, or the log's size.
std::size_t first(const std::vector<std::string>& log, const std::string& entry);

}  // namespace relvo_core::test::change_fixture
