// The change contributor up to its checkpoint, over the fixture group's head
// 2 (devices 0 to 4, threshold 2): devices 0 and 1 run a change that adds a
// device. A small runner routes each contributor's frames to the others as
// the runtime would (read as group messages, opened by their readers).
#include "relvo_core/change/contributor.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "change_fixture.hpp"
#include "delivery_fixture.hpp"
#include "hand_made.hpp"
#include "join_fixture.hpp"
#include "pelu_types/cbor.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/wire/wire.hpp"

namespace {

using namespace relvo_core::test::join_fixture;
using relvo_core::names::DeviceKind;
using relvo_core::test::error_of;
using relvo_core::test::hex;
using relvo_core::test::must;
namespace change = relvo_core::change;
namespace protocol = relvo_core::protocol;
namespace saved = relvo_core::saved;
using relvo_core::member::KeyBytes;

// The base time of these tests. Contributors are created at this value, and approvals and receipts
// pass it or up to three more, so the time is an argument of each call.
constexpr std::uint64_t kStart = 1'800'000'100;

// Certified from the certificate alone and only on the first call; the function-local static then
// lives until the program ends, so the reference stays valid wherever a test holds it.
const relvo_core::head::PublicHead& public_head() {
    static const auto h =
        must(relvo_core::head::PublicHead::certified(fx::group().heads[kHead].certificate));
    return h;
}

// Pairs the public head with the group record read against the same head, and leaves the saved
// state to the caller. That parameter lets the refusal test pass a Pairing lifecycle and reach
// "not a member" with all else in order.
change::At at_of(saved::SavedState state) {
    return change::At{
        public_head(),
        must(relvo_core::head::GroupRecord::from_bytes_at(fx::group_record(kHead), head())),
        std::move(state),
        {}};
}

change::At at() {
    return at_of(
        saved::SavedState{.lifecycle = saved::Member{fx::member_at(kHead + 1)}, .revision = 5});
}

// The loaded head is a temporary that is gone once this statement ends, so the share is cloned out
// of it. Each call loads again and yields a share of its own, which lets a test approve twice.
pelu_types::types::keyshare::KeyShare share_of(std::size_t device) {
    return must(relvo_core::head::Head::load(fx::group().stored(kHead, device)))
        .key_share()
        .clone();
}

// A change's setup message made here, so that a test can spoil any part.
struct Plan {
    // Seed 800 keeps this device apart from the extra roster entries below, which are made from
    // seed 901 or from 900 upwards.
    relvo_core::test::Device newcomer = relvo_core::test::make_device(800);
    // One id goes into the context, the newcomer's binding message, the statement and the
    // recipient statement. These have to agree, so a test that wants a mismatch changes a single
    // one of them through a hook or on its own copy.
    change::Id change_id = [] {
        change::Id id{};
        id.fill(0x5c);
        return id;
    }();
    // The head's members that stay. Erasing a key here retires that device: the setup is built
    // from this list, and statement() derives its retired list from what is absent.
    std::vector<KeyBytes> kept = head_members();
    std::vector<KeyBytes> contributors = signers();
    // Both hooks run last in their methods, after the digest or the signature has been made, so
    // what they change is not recomputed. They do nothing by default, which leaves a plan that is
    // accepted.
    std::function<void(change::ChangeStatement&)> spoil_statement = [](auto&) {};
    std::function<void(change::ReconfigureSetup&)> spoil_setup = [](auto&) {};

    change::ReconfigureSetup setup() const {
        auto s = must(relvo_core::setup::build(
            head(), relvo_core::setup::Change{.staying = kept,
                                              .contributors = contributors,
                                              .joining = newcomer.member.public_(),
                                              .recovery = newcomer.descriptor}));
        // The newcomer's consent ties its key to this group key, this parent head and this change
        // id, so a binding made for another change doesn't verify here.
        const auto message = pelu_admission::enrollee::enrollee_consent_binding_signing_message(
            newcomer.member.public_(), must(relvo_core::head::group_key(head())),
            public_head().state_id(), change_id);
        s.enrollee_binding_signature = must(newcomer.member.sign(*message));
        // body() hands the result on to statement(), so the statement's digest is taken after this
        // hook. A spoiled roster therefore still matches its statement, and the refusal comes from
        // the roster rule under test and not from a digest mismatch.
        spoil_setup(s);
        return s;
    }
    change::ChangeStatement statement(const change::ReconfigureSetup& s) const {
        change::ChangeStatement st;
        st.head = public_head().state_id();
        st.change_id = change_id;
        // The digest is taken without the binding, so a test can alter the binding signature and
        // still have a statement that names this setup.
        st.setup_digest = *s.without_binding().digest(head().group_epoch());
        st.added = newcomer.member.public_();
        // Retired means a member of the head that isn't in `kept`. With the default list nothing
        // is retired; with key 1 erased from `kept` the result is exactly key 1.
        for (const auto& m : head_members())
            if (std::ranges::find(kept, m) == kept.end()) st.retired.push_back(m);
        // Sorted so that the signed list doesn't depend on the order in which head_members() gives
        // the keys.
        std::ranges::sort(st.retired);
        st.name = "Den";
        spoil_statement(st);
        return st;
    }
    // An agent host added, its capsule sealed by `sealer`; or an approver
    // that comes with a recipient statement all the same.
    std::optional<KeyBytes> sealer;
    bool stray_statement = false;

    // Setup comes first because the statement needs its digest. The agent host's fields are filled
    // in after statement() has run its hook, so spoil_statement can't override the kind, the
    // capsule digest or the sealer.
    crypto::Bytes body() const {
        const auto s = setup();
        auto st = statement(s);
        std::optional<relvo_core::signed_::SignedItem> recipient;
        if (sealer) {
            st.kind = change::DeviceKind::AgentHost;
            st.capsule_digest = change::capsule_digest(capsule_key());
            st.sealer = *sealer;
        }
        // The newcomer itself signs the recipient statement, over the same parent head, change id,
        // setup digest and key as the change statement. In the stray case the kind above stays
        // untouched, so the message carries a well-made recipient statement that its kind doesn't
        // allow.
        if (sealer || stray_statement) {
            const relvo_core::join::RecipientOf of{.parent_state_id = public_head().state_id(),
                                                   .ceremony = change_id,
                                                   .setup_digest = st.setup_digest,
                                                   .device_key = st.added};
            recipient = must(relvo_core::signed_::SignedItem::sign(
                relvo_core::join::RecipientOf::kLabel, of.payload(capsule_key()), newcomer.member));
        }
        return must(change::setup_body(s, head().group_epoch(), st, recipient));
    }
    // Byte 0 is the message kind, followed by the head and then the change id. The tests rely on
    // this layout: they flip byte 1 or 5 for another head and byte 40 for another change.
    protocol::Context context() const {
        return protocol::make_context(protocol::MessageKind::Change, public_head().state_id(),
                                      change_id);
    }
    // The generator is seeded with the device number, so a device draws the same values in each
    // run and two devices draw different ones. The body is built anew on each call, with the hooks
    // as they are at that moment.
    relvo_core::Result<change::Contributor> contributor(std::size_t device,
                                                        std::size_t sender = 0) const {
        crypto::DeterministicRandom rng(device);
        return change::Contributor::create(at(), fx::group().key(device), fx::group().key(sender),
                                           context(), body(), kStart, rng);
    }
};

// The second fixture group: four devices founded it at threshold 3, and its
// record is sealed to device 0, its agent host.
using relvo_core::test::change_fixture::Three;

// Contributors of one change and the frames in flight, routed as the
// runtime would: read as group messages, opened by their readers.
struct Runner {
    // `device` indexes the group's devices, while a node's place in `nodes` is what approve(),
    // take() and `flight` use. The test below fills the nodes with devices 0, 1 and 2 in order, so
    // that the two numbers coincide there.
    struct Node {
        std::size_t device;
        change::Contributor contributor;
        std::vector<change::step::Checkpoint> checkpoints;
    };
    const Three& group = Three::get();
    std::vector<Node> nodes;
    // Each entry pairs the sending node's index with its frame, so that run() can skip the sender.
    std::deque<std::pair<std::size_t, change::Out>> flight;
    // All nodes draw from this one generator, so the values a node gets depend on the order of
    // delivery. The fixed seed still makes a given order repeatable.
    crypto::DeterministicRandom rng{77};
    // Newest frame first: a peer's next round arrives before this one ends.
    bool newest_first = false;
    // Batches that arrived for the round after the receiver's.
    std::size_t ahead = 0;

    // Sorts a contributor's steps: frames go to the back of the queue and checkpoints stay with
    // the node that reached them. Steps of another kind are passed over.
    void take(std::size_t from, const change::Steps& steps) {
        for (const auto& s : steps) {
            if (const auto* send = std::get_if<change::step::Send>(&s)) {
                for (const auto& o : send->out) flight.emplace_back(from, o);
            } else if (const auto* c = std::get_if<change::step::Checkpoint>(&s)) {
                nodes[from].checkpoints.push_back(*c);
            }
        }
    }
    void approve(std::size_t n) {
        auto& node = nodes[n];
        take(n, must(node.contributor.approve(group.share(node.device), group.devices[node.device],
                                              kStart + 1, rng)));
    }
    // Delivers every frame in flight, and what they cause, to its readers.
    void run() {
        // take() refills the queue while this loop drains it, so the loop ends only when the last
        // delivery has caused no further frame. One call can thus carry the ceremony through all
        // its rounds.
        const auto members = group.members();
        while (!flight.empty()) {
            // The frame is moved out and its entry popped before anything is delivered. take()
            // appends to the back, so popping afterwards would, with newest_first, remove a fresh
            // answer in place of the frame just handled.
            auto [from, out] = std::move(newest_first ? flight.back() : flight.front());
            if (newest_first) {
                flight.pop_back();
            } else {
                flight.pop_front();
            }
            const auto message = must(protocol::Checked::read_from(out.frame, members));
            for (std::size_t n = 0; n < nodes.size(); ++n) {
                if (n == from) continue;
                const auto& identity = group.devices[nodes[n].device];
                // A frame that names no recipient goes to each other node; one that names a
                // recipient reaches only that device.
                if (out.recipient != KeyBytes{} && out.recipient != identity.public_()) continue;
                const auto body = must(message.open(identity));
                // Counted before receive(), which may itself move the receiver on. A node in round
                // 1 that is handed a batch of step 2 adds one; a batch of step 1 adds nothing.
                if (out.tag == 2 && out.step == nodes[n].contributor.round() + 1) ++ahead;
                take(n, must(nodes[n].contributor.receive(message.sender(), out.context,
                                                          body.view(), identity, kStart + 2, rng)));
            }
        }
    }
};

// Device 0 admits a new approver and starts the change; devices 0, 1 and 2
// build their contributors from its setup message, and device 0 approves
// first, between the others, or last. All three reach the same checkpoint.
TEST(Contributor, ThreeContributorsReachTheCheckpoint) {
    const auto& t = Three::get();
    Join j(DeviceKind::Approver, 900, t.key(0));
    j.from = &t.head.state();
    j.kept = t.members();
    j.chosen = {t.key(0), t.key(1), t.key(2)};
    const auto admitted = j.admit();
    crypto::DeterministicRandom rng(30);
    const auto out = must(change::start(admitted, t.head, std::nullopt, t.devices[0], rng));
    ASSERT_EQ(out.size(), 2u);
    const auto setup = must(protocol::Checked::read_from(out[1].frame, t.members()));
    // Device 3 is a member, so it can read the frame as a group message, but it doesn't run this
    // change and the setup isn't sealed to it. Reading and opening are separate checks.
    EXPECT_EQ(error_of(setup.open(t.devices[3])), R"(State("a message didn't open"))");
    const auto body = must(setup.open(t.devices[1]));

    // Device 0 is the one observed, so its approval takes each possible place. When it is last,
    // the others' approvals are already in and its own one starts its ceremony at once.
    const std::vector<std::vector<std::size_t>> orders = {{0, 1, 2}, {1, 0, 2}, {1, 2, 0}};
    for (const auto& order : orders) {
        SCOPED_TRACE("device 0 approves " + std::string(order[0] == 0   ? "first"
                                                        : order[1] == 0 ? "between"
                                                                        : "last"));
        Runner r;
        r.newest_first = order[2] == 0;
        for (std::size_t d : {0, 1, 2}) {
            r.nodes.push_back(
                {d,
                 must(change::Contributor::create(t.at(), t.key(d), t.key(0), out[1].context,
                                                  body.view(), kStart, rng)),
                 {}});
        }
        // A reference into the `nodes` vector, taken only after the last push_back; adding a node
        // later could move the elements and leave it dangling.
        const auto& zero = r.nodes[0].contributor;
        // The stages as these tests meet them: 0 after creation, 1 once this device has approved
        // and still waits for others, 2 with the ceremony running and 3 at the checkpoint.
        EXPECT_EQ(zero.stage(), 0);
        EXPECT_EQ(zero.change_id(), admitted.nonce);
        const auto approval = zero.approval();
        EXPECT_EQ(approval.name, "Kitchen iPad");
        EXPECT_EQ(approval.joining, admitted.newcomer.device_key);
        EXPECT_EQ(approval.members, 4u);
        EXPECT_EQ(approval.members_after, 5u);
        EXPECT_EQ(approval.threshold, 3);

        std::size_t approved = 0;
        for (auto n : order) {
            r.approve(n);
            r.run();
            // With the third approval the same run() carries all nodes to their checkpoints, so
            // the phase 0 progress checked below no longer applies.
            if (++approved == 3) break;
            const auto progress = zero.counted();
            EXPECT_EQ(progress.phase, 0);
            EXPECT_EQ(progress.of, 3u);
            EXPECT_EQ(progress.done, approved);
            // `waiting` leaves this device out until it has approved. In order 1, 0, 2 the first
            // approval leaves device 0 at stage 0 and 2 - 1 = 1 waiting, device 2. After its own
            // approval the sum is 3 - 2 = 1, again device 2.
            EXPECT_EQ(progress.waiting.size(), (zero.stage() == 1 ? 3u : 2u) - approved);
        }

        // Guards the test itself: without a batch that overtook its round, the newest-first order
        // would pass without having exercised early arrivals.
        if (r.newest_first) {
            EXPECT_GT(r.ahead, 0u);
        }
        std::optional<relvo_core::history::HeadId> child;
        for (const auto& node : r.nodes) {
            EXPECT_EQ(node.contributor.stage(), 3);
            EXPECT_EQ(node.contributor.counted().phase, 1);
            ASSERT_EQ(node.checkpoints.size(), 1u);
            const auto& step = node.checkpoints.front();
            // Each contributor computes the child's id from its own checkpoint. Comparing it with
            // the previous node's shows that all three agreed on one child head, which the saved
            // commitment must then name as well.
            const auto id = must(step.checkpoint->child_id());
            if (child) {
                EXPECT_EQ(id, *child);
            }
            child = id;
            EXPECT_EQ(step.state.revision, 4u);
            EXPECT_EQ(node.contributor.saving(), 4u);
            const auto* membership = step.state.membership();
            ASSERT_TRUE(membership);
            ASSERT_TRUE(membership->commitment);
            EXPECT_EQ(membership->commitment->stage, saved::Commitment::kPrepared);
            EXPECT_EQ(membership->commitment->child, id);
        }
    }
}

TEST(Contributor, ConstructionRefusals) {
    const auto& g = fx::group();
    // `device` is the one that builds the contributor and `sender` the one the setup is said to
    // come from. `error` holds the full text, so a case that is refused by a different check than
    // the intended one fails.
    struct Case {
        const char* name;
        std::function<void(Plan&)> spoil;
        std::size_t device;
        std::size_t sender;
        const char* error;
    };
    // The inner hooks are stored in the Plan and run only when contributor() builds the body. They
    // may capture `g` by reference because it outlives the loop that uses them.
    const std::vector<Case> cases = {
        {"a statement of another change",
         [](Plan& p) { p.spoil_statement = [](auto& s) { s.change_id[0] ^= 1; }; }, 1, 0,
         R"(State("the change's statement is for another change"))"},
        {"a statement naming another setup",
         [](Plan& p) { p.spoil_statement = [](auto& s) { s.setup_digest[0] ^= 1; }; }, 1, 0,
         R"(State("the change's statement is for another change"))"},
        {"a statement retiring another device",
         [&](Plan& p) { p.spoil_statement = [&](auto& s) { s.retired = {g.key(4)}; }; }, 1, 0,
         R"(State("the change's statement retires other devices"))"},
        {"a sender that doesn't run the change", [](Plan&) {}, 1, 2,
         R"(State("a change from a device that isn't running it"))"},
        {"a device that doesn't run the change", [](Plan&) {}, 2, 0,
         R"(State("the change's setup doesn't hold for this device"))"},
        {"a binding of another change",
         [](Plan& p) {
             // Only the binding signature changes. The statement's digest leaves it out, so the
             // statement still matches and the refusal has to come from the binding.
             p.spoil_setup = [](auto& s) { s.enrollee_binding_signature->back() ^= 1; };
         },
         1, 0, R"(State("the change's setup doesn't hold for this device"))"},
        {"a retired contributor", [&](Plan& p) { std::erase(p.kept, g.key(1)); }, 0, 0,
         R"(State("a device can't retire a device that runs the change"))"},
        {"no agent host stays",
         [&](Plan& p) {
             // Retiring a contributor is refused on its own, as the case above shows. The change
             // is therefore handed to devices 2 and 3 before 0 and 1 go, so that the missing agent
             // host is the only thing wrong.
             std::erase(p.kept, g.key(0));
             std::erase(p.kept, g.key(1));
             p.contributors = {g.key(2), g.key(3)};
         },
         2, 3, R"(State("Keep at least one agent host."))"},
        {"eleven participants",
         [](Plan& p) {
             p.spoil_setup = [](change::ReconfigureSetup& s) {
                 auto roster = must(change::child_roster(s));
                 const std::string type = roster.front().recovery_key_type();
                 // Fills the roster to eleven, one more than the limit, with a new seed and so a
                 // new key for each entry. The extras are entered as Preserved and without a
                 // binding, so they don't count as added devices and the size rule is what refuses
                 // them.
                 for (std::uint64_t seed = 900; roster.size() < 11; ++seed) {
                     const auto extra = relvo_core::test::make_device(seed);
                     auto participant =
                         pelu_types::types::certified_state::ChildParticipant::create(
                             extra.member.public_(), type, extra.descriptor, 0,
                             pelu_types::types::certified_state::MembershipKind::Preserved,
                             std::nullopt);
                     if (!participant) throw std::runtime_error(participant.error().to_string());
                     roster.push_back(std::move(*participant));
                 }
                 // The setup holds its roster as CBOR bytes, so the longer list has to be encoded
                 // again and put back.
                 s.child_roster = *pelu_types::cbor::cbor_to_vec(roster);
             };
         },
         1, 0, R"(State("a group has at most ten devices"))"},
        {"a roster adding two devices",
         [](Plan& p) {
             p.spoil_setup = [](change::ReconfigureSetup& s) {
                 auto roster = must(change::child_roster(s));
                 const auto extra = relvo_core::test::make_device(901);
                 crypto::ByteArray<32> binding{};
                 binding.fill(0x2b);
                 // Entered as New and with a binding, this participant is a second added device
                 // next to the plan's newcomer.
                 auto participant = pelu_types::types::certified_state::ChildParticipant::create(
                     extra.member.public_(), roster.front().recovery_key_type(), extra.descriptor,
                     0, pelu_types::types::certified_state::MembershipKind::New, binding);
                 if (!participant) throw std::runtime_error(participant.error().to_string());
                 roster.push_back(std::move(*participant));
                 s.child_roster = *pelu_types::cbor::cbor_to_vec(roster);
                 // The count follows the roster here, so the setup stays consistent and only the
                 // number of added devices is wrong.
                 s.participant_count = static_cast<std::uint16_t>(roster.size());
             };
         },
         1, 0, R"(State("a change adds exactly one device"))"},
        {"an approver with a recipient statement", [](Plan& p) { p.stray_statement = true; }, 1, 0,
         R"(State("a recipient statement for a device that isn't an agent host"))"},
        {"an agent host sealed by an agent host", [&](Plan& p) { p.sealer = g.key(0); }, 1, 0,
         R"(State("Approve on one of your approving devices to add an agent host."))"},
        {"an agent host sealed by a device that doesn't run the change",
         [&](Plan& p) { p.sealer = g.key(3); }, 1, 0,
         R"(State("Approve on one of your approving devices to add an agent host."))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plan p;
        c.spoil(p);
        EXPECT_EQ(error_of(p.contributor(c.device, c.sender)), c.error);
    }

    // The counterpart to the two sealer refusals: device 2 is an approver and runs the change, so
    // the same kind of plan is accepted. It shows that those cases fail because of who seals.
    Plan sealed_by_an_approver;
    sealed_by_an_approver.contributors = {g.key(0), g.key(2)};
    sealed_by_an_approver.sealer = g.key(2);
    EXPECT_EQ(error_of(sealed_by_an_approver.contributor(0)), "ok");

    // An unspoiled plan is accepted first. Each refusal below then alters one argument of
    // create(), so the error can be put down to that argument.
    Plan p;
    ASSERT_EQ(error_of(p.contributor(1)), "ok");
    crypto::DeterministicRandom rng(5);
    auto tag1 = p.body();
    // The body's first byte is its tag, and a setup has tag 0. With 1 there the message claims to
    // be an approval, which can't open a change.
    tag1[0] = 1;
    EXPECT_EQ(error_of(change::Contributor::create(at(), g.key(1), g.key(0), p.context(), tag1,
                                                   kStart, rng)),
              R"(State("a change that doesn't start with its setup"))");
    auto other_head = p.context();
    other_head[1] ^= 1;
    EXPECT_EQ(error_of(change::Contributor::create(at(), g.key(1), g.key(0), other_head, p.body(),
                                                   kStart, rng)),
              R"(State("a change from another head"))");
    auto kind10 = p.context();
    // The head in this context is the right one. A wrong message kind is refused with the same
    // text as a wrong head.
    kind10[0] = 10;
    EXPECT_EQ(error_of(change::Contributor::create(at(), g.key(1), g.key(0), kind10, p.body(),
                                                   kStart, rng)),
              R"(State("a change from another head"))");
    EXPECT_EQ(error_of(change::Contributor::create(
                  at_of(saved::SavedState{.lifecycle = saved::Pairing{}, .revision = 1}), g.key(1),
                  g.key(0), p.context(), p.body(), kStart, rng)),
              R"(State("not a member"))");
}

// What a contributor takes in from its peers before the ceremony, and how
// it answers repeats.
TEST(Contributor, Intake) {
    const auto& g = fx::group();
    Plan p;
    crypto::DeterministicRandom rng(6);
    auto zero = must(p.contributor(0));
    auto one = must(p.contributor(1));
    const auto context = p.context();
    // Hands a body straight to a contributor, without frame or routing. `to` must be the device
    // that `c` was created for, since its secret key is passed along.
    const auto receive = [&](change::Contributor& c, std::size_t to, std::size_t from,
                             const crypto::Bytes& body) {
        return c.receive(g.key(from), context, body, g.secret(to), kStart + 3, rng);
    };
    // Opens a sent frame as `reader` would and copies the bytes, because the view belongs to the
    // opened message, which ends with this lambda. It works for any tag; the table below uses it
    // for a batch.
    const auto approval_body = [](const change::Out& out, std::size_t reader) {
        const auto m = must(protocol::Checked::read_from(out.frame, head_members()));
        const auto b = must(m.open(fx::group().secret(reader)));
        return crypto::Bytes(b.view().begin(), b.view().end());
    };
    // Flattens the steps to their outgoing frames in the order they were sent, which the checks on
    // tags by index depend on.
    const auto sends = [](const change::Steps& steps) {
        std::vector<change::Out> out;
        for (const auto& s : steps)
            if (const auto* send = std::get_if<change::step::Send>(&s))
                out.insert(out.end(), send->out.begin(), send->out.end());
        return out;
    };

    // Device 1's approval, as device 0 receives it.
    const auto from_one = sends(must(one.approve(share_of(1), g.secret(1), kStart + 1, rng)));
    // Device 0 hasn't approved yet, so device 1 sends its approval alone and no ceremony batch
    // follows.
    ASSERT_EQ(from_one.size(), 1u);
    EXPECT_EQ(from_one[0].tag, 1);
    const auto approval = approval_body(from_one[0], 0);
    EXPECT_EQ(error_of(one.approve(share_of(1), g.secret(1), kStart + 1, rng)),
              R"(State("this change was approved already"))");

    EXPECT_TRUE(must(receive(zero, 0, 1, approval)).empty());
    EXPECT_EQ(zero.counted().done, 1u);
    // Nothing of its own to send again yet.
    EXPECT_TRUE(must(receive(zero, 0, 1, approval)).empty());
    // The same sender with other bytes is a conflict and not a repeat, and the error names that
    // sender. The altered byte lies in the statement signature, so the start of the ceremony
    // further down also shows that the first approval was the one kept.
    auto other = approval;
    other.back() ^= 1;
    const auto conflict = receive(zero, 0, 1, other);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().kind(), relvo_core::Error::Kind::Conflict);
    EXPECT_EQ(*conflict.error().conflict_key(), g.key(1));

    // Device 0 approves; both are in, so its first round goes out with it.
    const auto from_zero = sends(must(zero.approve(share_of(0), g.secret(0), kStart + 2, rng)));
    ASSERT_GE(from_zero.size(), 2u);
    EXPECT_EQ(from_zero[0].tag, 1);
    EXPECT_EQ(from_zero[1].tag, 2);
    EXPECT_EQ(from_zero[1].step, 1);
    EXPECT_EQ(zero.stage(), 2);
    EXPECT_EQ(zero.round(), 1);
    // The peer repeats its approval: this device sends its own again, once.
    const auto again = sends(must(receive(zero, 0, 1, approval)));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].frame, from_zero[0].frame);
    EXPECT_TRUE(must(receive(zero, 0, 1, approval)).empty());
    // The setup repeated by its sender is a repeat with nothing to answer.
    EXPECT_TRUE(must(receive(one, 1, 0, p.body())).empty());

    // Builds an approval by hand: tag 1, step 0, then the consent and the statement signature.
    // `extra` is appended raw after both fields, which gives the trailing byte case.
    const auto approval_data = [](crypto::ByteView first, crypto::ByteView second,
                                  crypto::Bytes extra = {}) {
        relvo_core::wire::Writer w;
        w.u8(1).u8(0).bytes(first).bytes(second).fixed(extra);
        return std::move(w).take();
    };
    // 0x80 is an empty CBOR array, so the payload is well formed and only the round can be wrong.
    // A fresh contributor takes batches for round 1 at the earliest, which is why the 0xff case
    // uses that round to get as far as the decoder.
    const auto batch = [](std::uint8_t round) { return crypto::Bytes{2, round, 0x80}; };
    auto big = crypto::Bytes{1, 0};
    // Two bytes of tag and step, then 201 of content. The 81-byte field in the table stays under
    // this total, with 70 + 81 = 151 bytes of fields, and so is stopped by the limit on a single
    // field.
    big.resize(2 + 201);
    const std::vector<relvo_core::test::ReadCase> cases = {
        {"201 bytes of approval", big, R"(State("a change message out of its step or bounds"))"},
        {"a second field of 81 bytes", approval_data(crypto::Bytes(70, 1), crypto::Bytes(81, 1)),
         R"(Malformed("field too long"))"},
        {"a byte after the second field",
         approval_data(crypto::Bytes(70, 1), crypto::Bytes(70, 1), {0}),
         R"(Malformed("trailing bytes"))"},
        {"an approval at step 1", crypto::Bytes{1, 1},
         R"(State("a change message out of its step or bounds"))"},
        {"a batch two rounds ahead", batch(2),
         R"(State("a change message out of its step or bounds"))"},
        {"a batch of round 0", batch(0), R"(State("a change message out of its step or bounds"))"},
        {"a batch that isn't CBOR", crypto::Bytes{2, 1, 0xff}, R"(Malformed("a ceremony batch"))"},
        {"tag 6", crypto::Bytes{6, 0}, R"(State("a change message out of its step or bounds"))"},
        {"a second setup", crypto::Bytes{0, 0, 1}, R"(State("a second setup for this change"))"},
        {"a capsule from an approver's change", crypto::Bytes{3, 0, 1},
         R"(State("a capsule from a device that doesn't seal it"))"},
        {"one byte", crypto::Bytes{1}, R"(Malformed("a change message"))"},
        // Device 0's own first round, handed on as device 1's.
        {"a batch of another sender's messages", approval_body(from_zero[1], 1),
         R"(State("a ceremony message from someone else"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new contributor for each case, so that nothing a refused message might leave behind
        // can reach the next one.
        auto fresh = must(p.contributor(0));
        const auto refused = receive(fresh, 0, 1, c.bytes);
        EXPECT_EQ(refused ? "ok" : refused.error().debug_string(), c.error);
        // Nothing was taken in: the right approval is still new.
        EXPECT_TRUE(must(receive(fresh, 0, 1, approval)).empty());
        EXPECT_EQ(fresh.counted().done, 1u);
    }

    // The ceremony starts only on an approval whose consent and statement
    // signature both hold: a real consent with the statement signed under
    // another name, or a consent over other bytes with the real statement
    // signature, stops it.
    relvo_core::wire::Reader fields(crypto::ByteView(approval).subspan(2));
    // Read in the order in which approval_data() writes them, past the tag and the step. Each
    // forged case below replaces one of the two and keeps the other real, so the two errors tell
    // which check fired.
    const auto consent = must(fields.bytes(80));
    const auto statement_signature = must(fields.bytes(80));
    const auto payload = p.statement(p.setup()).payload();
    const std::vector<relvo_core::test::ReadCase> forged = {
        {"a statement signed under another name",
         approval_data(consent, must(g.secret(1).sign(relvo_core::member::typed_message(
                                    relvo_core::join::RecipientOf::kLabel, payload)))),
         R"(State("a signature doesn't verify"))"},
        {"a consent over other bytes",
         approval_data(must(g.secret(1).sign(crypto::view("not the admission statement"))),
                       statement_signature),
         R"(State("a contributor's consent doesn't hold"))"},
    };
    for (const auto& c : forged) {
        SCOPED_TRACE(c.name);
        auto fresh = must(p.contributor(0));
        // A forged approval is well formed, so receive() reports no error, but it isn't counted:
        // `done` stays 0 where the real one gave 1. The refusal comes only when this device
        // approves and the ceremony would start.
        EXPECT_TRUE(must(receive(fresh, 0, 1, c.bytes)).empty());
        EXPECT_EQ(fresh.counted().done, 0u);
        const auto started = fresh.approve(share_of(0), g.secret(0), kStart + 2, rng);
        EXPECT_EQ(error_of(started), c.error);
        // This device's own approval stands, yet the stage doesn't reach 2, so no first round was
        // begun on the forged approval.
        EXPECT_EQ(fresh.stage(), 1);
    }

    // A device that isn't running the change, and messages of another head or
    // change, which are dropped without a word.
    auto fresh = must(p.contributor(0));
    EXPECT_EQ(error_of(receive(fresh, 0, 2, approval)),
              R"(State("a change message from a device that isn't running it"))");
    auto elsewhere = context;
    // Unlike create(), which refuses a context of another head with an error, receive() returns
    // success with no steps here. The approval itself is genuine, so the final count of 0 shows
    // that the context alone kept it out.
    elsewhere[40] ^= 1;
    EXPECT_TRUE(
        must(fresh.receive(g.key(1), elsewhere, approval, g.secret(0), kStart, rng)).empty());
    elsewhere = context;
    elsewhere[5] ^= 1;
    EXPECT_TRUE(
        must(fresh.receive(g.key(1), elsewhere, approval, g.secret(0), kStart, rng)).empty());
    EXPECT_EQ(fresh.counted().done, 0u);
}

}  // namespace
