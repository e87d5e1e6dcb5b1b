// A membership change run by three contributors, from the setup message to
// the three durability checkpoints, in one process on one thread: the test
// group of four devices at threshold 3 (testdata/relvo-core/threshold-3)
// adds an approver. Each iteration builds the three contributors from the
// setup message, approves on all three and routes every frame (read as a
// group message and opened by its reader) until each has saved nothing yet
// but handed out its checkpoint.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.hpp"
#include "crypto/random.hpp"
#include "devices.hpp"
#include "pelu_admission/enrollee.hpp"
#include "relvo_core/change/contributor.hpp"
#include "relvo_core/change/statement.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/rooms/list.hpp"
#include "relvo_core/saved/saved.hpp"
#include "relvo_core/setup/evidence.hpp"

namespace {

using namespace relvo_core;
using brevant_bench::require;
using member::KeyBytes;

// The stream is checked before it is read, because a file that failed to open would otherwise come
// back as an empty byte string. Binary mode keeps the bytes exactly as stored.
crypto::Bytes file(const std::string& name) {
    std::ifstream in(std::string(BREVANT_TESTDATA_DIR) + "/relvo-core/threshold-3/" + name,
                     std::ios::binary);
    require(static_cast<bool>(in), "a test group file");
    return crypto::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Takes the result by value so that the payload can be moved out, which also serves types that
// cannot be copied. The check has to come before the dereference, and the text tells which step
// failed.
template <class T>
T must(Result<T> r, const char* what) {
    require(r.has_value(), what);
    return std::move(*r);
}

// Everything the three contributors have in common. It is built once before the timed loop and
// handed on as const from then on.
struct Group {
    // The same devices the fixture generator made the group with.
    std::vector<test::Device> devices;
    head::PublicHead head;
    // Kept as raw bytes, since each contributor parses its own record from them against the head's
    // state.
    crypto::Bytes record;
    // Serves both as the staying list of the change and as the member list that each frame is read
    // against.
    std::vector<KeyBytes> members;
};

Group load() {
    std::vector<test::Device> devices;
    // Seeds 3700 to 3703 have to stay those of the fixture: the stored head names these devices'
    // keys, and other seeds would give keys that do not belong to it.
    for (std::uint64_t i = 0; i < 4; ++i) devices.push_back(test::make_device(3700 + i));
    auto certificate =
        must(history::read_cbor<change::SuccessorCertificate>(
                 file("head-0/certificate.cbor"), "a certificate", history::kMaxCertificateSize),
             "the certificate");
    auto head = must(head::PublicHead::create(std::move(certificate)), "the head");
    // Copied out here because the head itself is moved into the Group in the return statement
    // below.
    std::vector<KeyBytes> members = head.members();
    return Group{std::move(devices), std::move(head), file("head-0/group-record.bin"),
                 std::move(members)};
}

// A member at the group's founding head, nothing else under way.
saved::SavedState member_state(const Group& g) {
    // The one state id fills the active, newest and live room fields and also anchors the history
    // and the room list, so all of them agree on a single head.
    const auto& state = g.head.state();
    const auto id = g.head.state_id();
    saved::Membership m{
        .next_generation = 3,
        .active_generation = 2,
        .active = id,
        .newest = id,
        .commitment = std::nullopt,
        .pending = std::nullopt,
        .live_room = id,
        .live_confirmed = true,
        .history = must(history::History::create(id, std::nullopt, {}), "history"),
        .rooms = must(rooms::RoomList::verified({state}, id), "rooms"),
        .rollback = {},
        .checking = std::nullopt,
        .fork = std::nullopt,
        .fork_proof = std::nullopt,
        .retiring = {},
        .registrations = {},
        .book = {},
    };
    return saved::SavedState{.lifecycle = saved::Member{std::move(m)}, .revision = 3};
}

// The setup message of a change that adds a fresh approver, run by devices
// 0, 1 and 2.
std::pair<protocol::Context, crypto::Bytes> setup_message(const Group& g) {
    // Seed 3800 lies outside 3700 to 3703, so the newcomer is a different device from those in the
    // group.
    const auto newcomer = test::make_device(3800);
    // This id goes into the binding message, the statement and the context. The three must carry
    // the same value to describe one change.
    change::Id change_id{};
    change_id.fill(0x3c);
    const auto& state = g.head.state();
    // Three of the four devices, just enough for threshold 3. The fourth stays a member but takes
    // no part in the exchange.
    const std::vector<KeyBytes> contributors{g.devices[0].member.public_(),
                                             g.devices[1].member.public_(),
                                             g.devices[2].member.public_()};
    auto setup = must(setup::build(state, setup::Change{.staying = g.members,
                                                        .contributors = contributors,
                                                        .joining = newcomer.member.public_(),
                                                        .recovery = newcomer.descriptor}),
                      "setup");
    // The newcomer signs over its own key, the group key, the head and the change id, which ties
    // its consent to this change at this head.
    const auto message = pelu_admission::enrollee::enrollee_consent_binding_signing_message(
        newcomer.member.public_(), must(head::group_key(state), "group key"), g.head.state_id(),
        change_id);
    require(message.has_value(), "binding message");
    setup.enrollee_binding_signature = must(newcomer.member.sign(*message), "binding");
    change::ChangeStatement statement;
    statement.head = g.head.state_id();
    statement.change_id = change_id;
    // The digest is taken over the setup without the binding signature, so filling in that
    // signature above does not alter it.
    const auto digest = setup.without_binding().digest(state.group_epoch());
    require(digest.has_value(), "setup digest");
    statement.setup_digest = *digest;
    statement.added = newcomer.member.public_();
    statement.name = "Phone";
    auto body =
        must(change::setup_body(setup, state.group_epoch(), statement, std::nullopt), "setup body");
    return {protocol::make_context(protocol::MessageKind::Change, g.head.state_id(), change_id),
            std::move(body)};
}

void BM_ThreeContributorsToTheCheckpoint(benchmark::State& state) {
    const auto g = load();
    const auto [context, body] = setup_message(g);
    const auto saved_state = member_state(g);
    crypto::DeterministicRandom rng(1);
    for (auto _ : state) {
        // Reading and decoding the stored shares is file work, so it is kept out of the measured
        // time.
        state.PauseTiming();
        // Filled afresh in each iteration because approve() takes the shares by move. The loaded
        // head is a temporary, hence the clone.
        std::vector<pelu_types::types::keyshare::KeyShare> shares;
        for (std::size_t d = 0; d < 3; ++d)
            shares.push_back(
                must(head::Head::load(file("head-0/stored-" + std::to_string(d) + ".bin")),
                     "stored share")
                    .key_share()
                    .clone());
        state.ResumeTiming();

        // The index here matches the one in shares and g.devices, and it doubles as the sender
        // number in the queue below.
        std::vector<change::Contributor> nodes;
        for (std::size_t d = 0; d < 3; ++d) {
            change::At at{
                g.head,
                must(head::GroupRecord::from_bytes_at(g.record, g.head.state()), "record"),
                saved_state,
                {}};
            nodes.push_back(must(
                change::Contributor::create(std::move(at), g.devices[d].member.public_(),
                                            g.devices[0].member.public_(), context, body, 1, rng),
                "contributor"));
        }
        // Frames wait here with their sender's index and are delivered first in, first out.
        std::deque<std::pair<std::size_t, change::Out>> flight;
        std::size_t checkpoints = 0;
        // Sorts what a contributor hands back: outgoing frames join the queue, checkpoints are
        // counted, and other steps are passed over.
        const auto take = [&](std::size_t from, const change::Steps& steps) {
            for (const auto& s : steps) {
                if (const auto* send = std::get_if<change::step::Send>(&s)) {
                    for (const auto& o : send->out) flight.emplace_back(from, o);
                } else if (std::holds_alternative<change::step::Checkpoint>(s)) {
                    ++checkpoints;
                }
            }
        };
        // All three approve before the first frame is delivered, so each contributor is under way
        // when it starts to receive.
        for (std::size_t n = 0; n < 3; ++n)
            take(n, must(nodes[n].approve(std::move(shares[n]), g.devices[n].member, 2, rng),
                         "approve"));
        // Receiving can queue further frames, so the loop runs until the exchange falls silent
        // rather than for a fixed number of rounds.
        while (!flight.empty()) {
            // Moved out before the pop, which destroys the front element.
            auto [from, out] = std::move(flight.front());
            flight.pop_front();
            const auto message =
                must(protocol::Checked::read_from(out.frame, g.members), "a change message");
            for (std::size_t n = 0; n < 3; ++n) {
                const auto& identity = g.devices[n].member;
                // A frame with the default recipient goes to both other contributors, and an
                // addressed one just to its reader. For example, a frame from 0 addressed to
                // device 2 skips 0 and 1.
                if (n == from ||
                    (out.recipient != KeyBytes{} && out.recipient != identity.public_()))
                    continue;
                const auto opened = must(message.open(identity), "open");
                take(n, must(nodes[n].receive(message.sender(), out.context, opened.view(),
                                              identity, 3, rng),
                             "receive"));
            }
        }
        // An empty queue alone could also mean that the exchange stalled, so the count confirms
        // that it reached the end.
        require(checkpoints == 3, "three checkpoints");
    }
}
BENCHMARK(BM_ThreeContributorsToTheCheckpoint)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
