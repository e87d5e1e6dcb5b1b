/*
 * Drives one setup through its early life: the first frame, the reservation write, and the ways it
 * can end before any emoji is shown. The device under test shows a code, and the test itself
 * speaks for the other side, handing raw frames to the relay and then checking published stages,
 * write runs and channel state. Most cases turn on whether the reservation is still
 * unacknowledged, so tests switch off automatic acknowledgement before sending the channel key and
 * land the write by hand. A run must be landed before its consequences, such as an undo or a
 * failure, can be expected.
 */
#include <gtest/gtest.h>

#include "relvo_core/pairing/handshake.hpp"
#include "setup_fixture.hpp"

namespace {

using namespace relvo_core::test::setup;
using relvo_core::test::error_of;
using relvo_core::test::must;
namespace saved = relvo_core::saved;

// The mac shows a code and a bare peer (no setup of its own) joins its room;
// the test speaks for the peer through the relay.
struct Shown {
    Rig rig;
    // The phone gets a relay endpoint in the code's room but no Setup, so nothing replies to the
    // mac unless a test calls send().
    explicit Shown(bool agent_host = true, bool member = false) : rig(agent_host) {
        rig.mac.setup.emplace(must(ds::Setup::show(rig.mac.own, rig.mac_transport,
                                                   rig.relay.clock.clock(), member, rig.rng)));
        rig.carry_out(rig.mac);
        rig.relay.setup(&rig.phone, 1, rig.mac.setup->code()->room);
        rig.deliver_all();
    }
    ds::Setup& mac() { return *rig.mac.setup; }
    void send(crypto::ByteView frame) {
        rig.relay.send(&rig.phone, frame);
        rig.deliver_all();
    }
    // The fixed seed gives the same frame on each call. The Joiner itself is discarded, so a test
    // can begin a pairing with this frame but can't carry the handshake further.
    crypto::Bytes channel_key() {
        crypto::DeterministicRandom r(9);
        return relvo_core::pairing::Joiner::create(r).frame;
    }
};

// The first frame decides the flow; anything but a channel key or a join
// hello ends the setup.
TEST(SetupMachine, FirstFrames) {
    const auto neither = R"(Pairing("the first message is neither pairing nor joining"))";
    // The length alone must not be enough: 33 bytes with 04 in front still count as neither kind
    // of opening.
    auto key04 = crypto::Bytes(33, 0x11);
    key04[0] = 0x04;
    const struct {
        const char* name;
        crypto::Bytes frame;
        bool agent_host;
        const char* error;
    } cases[] = {
        {"empty", {}, true, neither},
        {"one byte 01", {0x01}, true, neither},
        {"33 bytes beginning 04", key04, true, neither},
        {"a channel key to a device without a capsule key", {}, false,
         R"(Pairing("no capsule key"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shown s(c.agent_host);
        EXPECT_EQ(name_of(s.rig.mac.stages.back()), "Showing");
        // An empty frame has two meanings in the table. With agent_host true it is sent as it is;
        // with agent_host false it stands for a channel key, which needs the Shown built above.
        s.send(c.frame.empty() && !c.agent_host ? s.channel_key() : c.frame);
        EXPECT_EQ(failure_of(s.rig.mac), c.error);
        EXPECT_EQ(name_of(s.rig.mac.stages.back()), "Ended(Failed)");
        EXPECT_FALSE(s.mac().has_keys());
        EXPECT_FALSE(s.mac().connected());
    }
}

// A member's join hello reaching a device that is a member itself: exactly
// 64 01 back, and the setup ends refused.
TEST(SetupMachine, JoinHelloToAMember) {
    Shown s(true, true);
    // The bytes after the first matter: a lone 01 is refused as neither kind in FirstFrames, while
    // this frame is taken as a join hello.
    s.send(crypto::Bytes{0x01, 0x01, 0x33});
    EXPECT_EQ(s.rig.mac.frames, (std::vector<crypto::Bytes>{{0x64, 0x01}}));
    EXPECT_EQ(names_of(s.rig.mac.stages),
              (std::vector<std::string>{"Connecting", "Showing", "Ended(Refused)"}));
    EXPECT_EQ(std::get<ds::stage::Ended>(s.rig.mac.stages.back()).end,
              ds::End(ds::end::Refused{ds::Refusal::AlreadyInGroup}));
    EXPECT_FALSE(s.mac().has_keys());
    // The refusal comes before any reservation, so there is nothing to undo.
    EXPECT_TRUE(s.rig.mac.runs.empty());
}

// With the reservation outstanding the peer's frames are held, up to 128
// of at most 65,600 bytes; more, or a larger one, drops the connection, and
// a frame of the dropped connection's number is ignored.
TEST(SetupMachine, HeldFramesAndTheChannel) {
    for (const std::size_t size : {std::size_t{65'600}, std::size_t{65'601}}) {
        SCOPED_TRACE(size);
        Shown s;
        // Without automatic acknowledgement the reservation stays in pending_run, which is what
        // makes later frames queue up instead of being handled.
        s.rig.mac.auto_done = false;
        s.send(s.channel_key());
        ASSERT_TRUE(s.rig.mac.pending_run.has_value());
        s.send(crypto::Bytes(size, 7));
        EXPECT_EQ(s.mac().held(), size == 65'600 ? 1u : 0u);
        EXPECT_EQ(s.mac().connected(), size == 65'600);
    }

    Shown s;
    s.rig.mac.auto_done = false;
    s.send(s.channel_key());
    // Taken before the drop, so that a frame bearing the old number can be replayed afterwards.
    const auto channel = s.mac().channel();
    for (int i = 0; i < 128; ++i) s.rig.relay.send(&s.rig.phone, crypto::Bytes{1, 2});
    s.rig.deliver_all();
    // The channel key isn't counted, as it was consumed to start the reservation. The next frame
    // would be the 129th held, so it drops the connection and empties the queue.
    EXPECT_EQ(s.mac().held(), 128u);
    EXPECT_TRUE(s.mac().connected());
    s.send(crypto::Bytes{1, 2});
    EXPECT_EQ(s.mac().held(), 0u);
    EXPECT_FALSE(s.mac().connected());
    EXPECT_NE(s.mac().channel(), channel);
    // Late frames of the old connection are dropped.
    s.mac().frame(channel, crypto::Bytes{1, 2});
    EXPECT_EQ(s.mac().held(), 0u);
    // The pairing can't go on without its channel once the write landed.
    EXPECT_EQ(name_of(s.rig.mac.stages.back()), "Working");
    // The lost channel ends the setup only after this acknowledgement; until then the stage stays
    // Working.
    s.rig.land(s.rig.mac);
    s.rig.deliver_all();
    EXPECT_EQ(name_of(s.rig.mac.stages.back()), "Ended(Failed)");
}

// Acknowledgements, cancel and suspend around the reservation.
TEST(SetupMachine, SavesCancelAndSuspend) {
    {
        SCOPED_TRACE("a stale acknowledgement");
        Shown s;
        s.rig.mac.auto_done = false;
        s.send(s.channel_key());
        const auto id = *s.rig.mac.pending_run;
        EXPECT_EQ(error_of(s.mac().done(id + 1)),
                  R"(State("an acknowledgement for no outstanding operation"))");
        // The wrong id must leave the real operation outstanding, so its own acknowledgement can
        // still arrive.
        EXPECT_EQ(s.mac().outstanding(), id);
    }
    {
        SCOPED_TRACE("cancel during the reservation");
        Shown s;
        s.rig.mac.auto_done = false;
        s.send(s.channel_key());
        // The connection closes at once, but the undo has to wait until the reservation has
        // landed, so the stage remains Working meanwhile.
        s.mac().cancel();
        s.rig.carry_out(s.rig.mac);
        EXPECT_EQ(name_of(s.rig.mac.stages.back()), "Working");
        EXPECT_FALSE(s.mac().connected());
        // Switched on before landing so that the undo run which follows is acknowledged as well
        // and the setup can reach its end.
        s.rig.mac.auto_done = true;
        s.rig.land(s.rig.mac);
        s.rig.deliver_all();
        ASSERT_EQ(s.rig.mac.runs.size(), 2u);
        // Run 0 is the reservation and run 1 its undo: a save of the plain pairing state first,
        // then the forgetting of generation 1.
        const auto& undo = s.rig.mac.runs[1];
        ASSERT_EQ(undo.size(), 2u);
        EXPECT_EQ(std::get<ledger::Save>(undo[0]).state,
                  (saved::SavedState{saved::Pairing{1}, 1}));
        EXPECT_EQ(std::get<ledger::Forget>(undo[1]).generation, 1u);
        EXPECT_EQ(name_of(s.rig.mac.stages.back()), "Ended(Cancelled)");
        EXPECT_FALSE(s.mac().saved_state().has_value());
    }
    {
        SCOPED_TRACE("cancel with nothing saved");
        Shown s;
        s.mac().cancel();
        s.rig.carry_out(s.rig.mac);
        EXPECT_TRUE(s.rig.mac.runs.empty());
        EXPECT_EQ(name_of(s.rig.mac.stages.back()), "Ended(Cancelled)");
        EXPECT_FALSE(s.mac().has_keys());
    }
    {
        SCOPED_TRACE("suspend before anything was saved");
        Shown s;
        s.mac().suspend();
        s.rig.carry_out(s.rig.mac);
        EXPECT_TRUE(s.rig.mac.runs.empty());
        // With nothing saved, suspending ends the setup just as cancelling does, and leaves no
        // tick to wait for.
        EXPECT_EQ(name_of(s.rig.mac.stages.back()), "Ended(Cancelled)");
        EXPECT_EQ(s.mac().next_tick(), std::nullopt);
    }
    {
        SCOPED_TRACE("confirm with no emoji shown");
        Shown s;
        // Counted first to show that the rejected call publishes no further stage.
        const auto stages = s.rig.mac.stages.size();
        EXPECT_EQ(error_of(s.mac().confirm()), R"(State("nothing to confirm"))");
        s.rig.carry_out(s.rig.mac);
        EXPECT_EQ(s.rig.mac.stages.size(), stages);
        EXPECT_EQ(name_of(s.mac().stage()), "Showing");
    }
    {
        SCOPED_TRACE("a transport that can't open the connection");
        Rig rig;
        // show() still succeeds; the refusal surfaces when the actions are carried out, and the
        // failure is then the only stage published.
        rig.mac_transport->refuse = true;
        rig.mac.setup.emplace(must(ds::Setup::show(rig.mac.own, rig.mac_transport,
                                                   rig.relay.clock.clock(), false, rig.rng)));
        rig.carry_out(rig.mac);
        EXPECT_EQ(names_of(rig.mac.stages), (std::vector<std::string>{"Ended(Failed)"}));
    }
    {
        SCOPED_TRACE("a deliver code");
        Rig rig;
        relvo_core::device::codes::Code code{relvo_core::device::codes::CodeKind::Deliver, {}};
        // The code's kind is rejected by scan() itself, so the caller gets an error and no setup
        // that would have to end.
        EXPECT_EQ(error_of(ds::Setup::scan(rig.phone.own, rig.phone_transport,
                                           rig.relay.clock.clock(), code, rig.rng)),
                  R"(State("a deliver code is a member's to scan"))");
    }
}

}  // namespace
