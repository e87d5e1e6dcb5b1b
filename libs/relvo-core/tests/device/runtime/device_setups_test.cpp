// A member adding a device over a setup channel: the frames it takes and
// refuses, the hello and its re-sends, the pace and the gate on what it
// sends, and the person's choice of who leaves and who runs the change, with
// a real joining device on the other side.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "delivery_fixture.hpp"
#include "device/setup/setup_join_fixture.hpp"
#include "join_fixture.hpp"
#include "member_device.hpp"
#include "relvo_core/join/joiner.hpp"
#include "relvo_core/setup/records.hpp"

namespace relvo_core::test::device {
namespace {

namespace setups = runtime::setups;
namespace stage = relvo_core::device::setup::stage;
namespace fx = fixture;
using relvo_core::device::codes::Code;
using relvo_core::device::codes::CodeKind;
using relvo_core::device::setup::Stage;

// The stages the device queued since the last look, by their place in the
// stage type.
std::vector<std::size_t> stages_of(runtime::Device& d) {
    std::vector<std::size_t> out;
    for (const auto& o : d.take())
        if (const auto* s = std::get_if<runtime::output::Stage>(&o)) out.push_back(s->stage->index());
    return out;
}

const Stage& last_stage(const std::vector<runtime::Output>& outputs) {
    const Stage* last = nullptr;
    for (const auto& o : outputs)
        if (const auto* s = std::get_if<runtime::output::Stage>(&o)) last = s->stage.get();
    if (last == nullptr) throw std::runtime_error("no stage");
    return *last;
}

std::string ended_as(const Stage& s) {
    const auto* ended = std::get_if<stage::Ended>(&s);
    if (ended == nullptr) return "not ended";
    if (std::holds_alternative<relvo_core::device::setup::end::Cancelled>(ended->end))
        return "cancelled";
    if (std::holds_alternative<relvo_core::device::setup::end::Failed>(ended->end)) return "failed";
    using relvo_core::device::setup::Refusal;
    switch (std::get<relvo_core::device::setup::end::Refused>(ended->end).refusal) {
        case Refusal::OtherAlreadyInGroup:
            return "otherAlreadyInGroup";
        case Refusal::TooFewOnline:
            return "tooFewOnline";
        case Refusal::NeedsApprover:
            return "needsApprover";
        case Refusal::KeepARecipient:
            return "keepARecipient";
        default:
            return "refused";
    }
}

// Device d at head 0 (devices 0 1 2, threshold 2; 0 and 1 hold the group
// password) with an attempt opened and its channel connected.
struct Adding {
    Loaded l;
    runtime::Device d;
    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();

    explicit Adding(std::size_t member = 0, bool deliverer = false) : d(l.device(member)) {
        if (deliverer) {
            Code code{CodeKind::Deliver, {}};
            code.room.fill(0x5A);
            EXPECT_EQ(error_of(d.deliver(code)), "ok");
        } else {
            EXPECT_EQ(error_of(d.add(std::nullopt)), "ok");
        }
        d.setup_connected(*d.setup_id(), connection);
    }

    setups::Attempt& attempt() { return *d.adding.attempt(); }
    std::size_t sent() const { return connection->room->size(); }
};

TEST(DeviceSetups, AJoinCodeIsShownOnceTheChannelOpens) {
    Loaded l;
    auto d = l.device(0);
    ASSERT_EQ(error_of(d.add(std::nullopt)), "ok");
    ASSERT_EQ(l.transport->setups.size(), 1u);
    const auto [id, room] = l.transport->setups[0];
    EXPECT_EQ(d.setup_id(), id);
    EXPECT_EQ(stages_of(d), std::vector<std::size_t>{0});  // connecting

    // A connection for another id is released at once.
    auto other = std::make_shared<FakeConnection>();
    d.setup_connected(id + 1, other);
    EXPECT_EQ(other.use_count(), 1);
    auto connection = std::make_shared<FakeConnection>();
    d.setup_connected(id, connection);
    const auto outputs = d.take();
    const auto* showing = std::get_if<stage::Showing>(&last_stage(outputs));
    ASSERT_NE(showing, nullptr);
    EXPECT_EQ(showing->code, (Code{CodeKind::Join, room}));
    // The hello went out at once: 01 01, channel key, nonce, this member.
    ASSERT_EQ(connection->room->size(), 1u);
    const auto& hello = connection->room->front();
    ASSERT_EQ(hello.size(), join::kHelloSize);
    EXPECT_TRUE(std::equal(hello.end() - 33, hello.end(), fx::group().key(0).begin()));

    EXPECT_EQ(error_of(d.add(std::nullopt)), state_text("another setup is running"));
    Code deliver{CodeKind::Deliver, room};
    EXPECT_EQ(error_of(d.deliver(deliver)), state_text("another setup is running"));
    EXPECT_EQ(error_of(d.deliver(Code{CodeKind::Join, room})), state_text("a deliver code, to deliver"));
}

TEST(DeviceSetups, AddIsRefusedWhileTheDeviceCantChange) {
    Loaded l;
    auto d = l.device(0);
    EXPECT_EQ(error_of(d.add(Code{CodeKind::Join, {}})),
              state_text("a member adds a device from a pair code"));
    ASSERT_TRUE(d.commit_member(d.member(), runtime::next::Plain{}));
    EXPECT_EQ(error_of(d.add(std::nullopt)), state_text("this device can't start a change now"));
    ASSERT_TRUE(d.done(d.ledger.outstanding().value()));
    d.suspend();
    EXPECT_EQ(error_of(d.add(std::nullopt)), state_text("the app is in the background"));
    EXPECT_TRUE(l.transport->setups.empty());
    // A channel the relay doesn't open fails the attempt at once.
    ASSERT_TRUE(d.resume());
    l.transport->refuse_setups = true;
    (void)d.take();
    ASSERT_EQ(error_of(d.add(std::nullopt)), "ok");
    EXPECT_EQ(ended_as(last_stage(d.take())), "failed");
    EXPECT_TRUE(d.adding.idle());
}

TEST(DeviceSetups, FramesUpToTheChannelsLimit) {
    // A role that takes no frames shows the limit alone.
    Adding a;
    a.attempt().role = setups::role::Finished{};
    a.d.setup_frame(*a.d.setup_id(), crypto::Bytes(65'600, 0x07));
    ASSERT_NE(a.d.adding.attempt(), nullptr);
    EXPECT_FALSE(a.attempt().hello);  // the other side has spoken
    (void)a.d.take();
    a.d.setup_frame(*a.d.setup_id(), crypto::Bytes(65'601, 0x07));
    EXPECT_EQ(a.d.adding.attempt(), nullptr);
    EXPECT_EQ(ended_as(last_stage(a.d.take())), "failed");

    // Already in a group: refused as a host; to a deliverer the same bytes
    // are its protocol's (and out of place there).
    Adding host;
    (void)host.d.take();
    host.d.setup_frame(*host.d.setup_id(), crypto::Bytes{0x64, 0x01});
    EXPECT_EQ(ended_as(last_stage(host.d.take())), "otherAlreadyInGroup");
    Adding deliverer(0, true);
    (void)deliverer.d.take();
    deliverer.d.setup_frame(*deliverer.d.setup_id(), crypto::Bytes{0x64, 0x01});
    EXPECT_EQ(ended_as(last_stage(deliverer.d.take())), "failed");

    // A frame for another id is dropped.
    Adding other;
    other.d.setup_frame(*other.d.setup_id() + 1, crypto::Bytes{0x64, 0x01});
    EXPECT_NE(other.d.adding.attempt(), nullptr);
}

TEST(DeviceSetups, TheHelloUntilNobodyCanAnswer) {
    Adding a;
    const std::uint64_t start = *a.l.clock.ms;
    std::uint64_t last = start;
    while (const auto next = a.d.next_setup_send()) {
        ASSERT_GE(*next, last);
        *a.l.clock.ms = *next;
        last = *next;
        a.d.setup_sends();
    }
    // At the start and every 2 s up to 300 s after it.
    EXPECT_EQ(a.sent(), 151u);
    EXPECT_EQ(last, start + 300'000);
    EXPECT_NE(a.d.adding.attempt(), nullptr);

    // A deliverer greets once.
    Adding d(0, true);
    EXPECT_EQ(d.sent(), 1u);
    EXPECT_EQ(d.d.next_setup_send(), std::nullopt);
}

TEST(DeviceSetups, PacedAndGated) {
    Adding a;
    a.attempt().hello.reset();
    a.connection->room->clear();
    // Two frames of a second's worth each, as no join flow makes them.
    for (int i = 0; i < 2; ++i)
        a.attempt().sends.push_back({crypto::Bytes(262'144, 0x11), std::nullopt});
    // Past the hello's own pace.
    const std::uint64_t now = a.attempt().send_at;
    *a.l.clock.ms = now;
    a.d.setup_sends();
    EXPECT_EQ(a.sent(), 1u);
    EXPECT_EQ(a.d.next_setup_send(), now + 1000);
    *a.l.clock.ms = now + 999;
    a.d.setup_sends();
    EXPECT_EQ(a.sent(), 1u);

    // A gate waiting for evidence only delays the frame.
    *a.l.clock.ms = now + 1000;
    a.d.authority->lock()->phase = authority::Phase::Checking;
    a.d.setup_sends();
    EXPECT_EQ(a.sent(), 1u);
    EXPECT_NE(a.d.adding.attempt(), nullptr);
    EXPECT_EQ(a.d.next_setup_send(), std::nullopt);
    a.d.authority->lock()->phase = authority::Phase::Open;
    a.d.setup_sends();
    EXPECT_EQ(a.sent(), 2u);

    // An open gate that refuses (the state moved on) ends the attempt, and
    // so does a connection that refuses the frame.
    a.attempt().sends.push_back({crypto::Bytes{1}, a.attempt().ticket});
    a.d.authority->lock()->version += 1;
    *a.l.clock.ms += 2000;
    (void)a.d.take();
    a.d.setup_sends();
    EXPECT_EQ(ended_as(last_stage(a.d.take())), "failed");

    Adding b;
    b.connection->refuse = {b.connection->sends};
    b.attempt().sends.push_back({crypto::Bytes{1}, std::nullopt});
    b.attempt().hello.reset();
    *b.l.clock.ms = b.attempt().send_at;
    (void)b.d.take();
    b.d.setup_sends();
    EXPECT_EQ(ended_as(last_stage(b.d.take())), "failed");
}

// A member hosting a real joining device up to the person's choice; the
// members in `heard` were heard from that many seconds before the newcomer
// answered.
struct Hosting : Adding {
    join_fixture::NewDevice newcomer;

    Hosting(std::size_t member, names::DeviceKind kind,
            const std::vector<std::pair<std::size_t, std::uint64_t>>& heard = {})
        : Adding(member), newcomer(500, kind) {
        for (const auto& [device, ago] : heard)
            d.last_heard[fx::group().key(device)] = l.clock.now_s() - ago;
        const auto answers = join_fixture::frames(must(newcomer.receive(connection->room->front())));
        for (const auto& f : answers) d.setup_frame(*d.setup_id(), f);
    }
    std::string choose(std::vector<std::size_t> retire) {
        std::vector<member::KeyBytes> keys;
        for (auto r : retire) keys.push_back(fx::group().key(r));
        (void)d.take();
        const auto chose = d.choose(keys);
        if (!chose) return chose.error().debug_string();
        if (d.adding.attempt() == nullptr) return ended_as(last_stage(d.take()));
        // The proposal leaves at the pace the hello left it; the newcomer's
        // reveal comes back, and the emoji are shown.
        *l.clock.ms = std::max(*l.clock.ms, attempt().send_at);
        d.setup_sends();
        for (const auto& f : join_fixture::frames(must(newcomer.receive(connection->room->back()))))
            d.setup_frame(*d.setup_id(), f);
        return "proposed";
    }
};

TEST(DeviceSetups, TheNewcomerIsShownWithTheAwayMembers) {
    // Device 1 spoke 30 s ago; device 2 never.
    Hosting h(0, names::DeviceKind::Approver, {{1, 30}});
    const auto* shown = std::get_if<stage::Newcomer>(&h.attempt().stage);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->device_kind, 0);
    EXPECT_EQ(shown->name, "Kitchen iPad");
    EXPECT_EQ(shown->keys, std::vector<member::KeyBytes>{fx::group().key(2)});
    EXPECT_EQ(h.attempt().away, shown->keys);
}

TEST(DeviceSetups, ChoosingWhoLeavesAndWhoRunsTheChange) {
    using K = names::DeviceKind;
    struct Case {
        const char* name;
        std::size_t member;
        K kind;
        // Devices heard from this many seconds ago.
        std::vector<std::pair<std::size_t, std::uint64_t>> heard;
        std::vector<std::size_t> retire;
        std::string outcome;
        std::vector<std::size_t> contributors;
    };
    const std::vector<Case> cases = {
        {"a member that isn't away", 0, K::Approver, {{2, 10}}, {2},
         state_text("only a member that's away can be retired"), {}},
        {"one other heard", 0, K::Approver, {{2, 10}}, {}, "proposed", {0, 2}},
        {"an approver first", 0, K::Approver, {{1, 5}, {2, 50}}, {}, "proposed", {0, 2}},
        {"none heard, approver", 0, K::Approver, {}, {}, "tooFewOnline", {}},
        {"heard 120 s ago", 0, K::Approver, {{2, 120}}, {}, "tooFewOnline", {}},
        {"none heard, agent host", 0, K::AgentHost, {}, {}, "needsApprover", {}},
        {"only recipients fit", 0, K::AgentHost, {{1, 10}}, {2}, "needsApprover", {}},
        {"every recipient retired", 2, K::Approver, {}, {0, 1}, "keepARecipient", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hosting h(c.member, c.kind, c.heard);
        EXPECT_EQ(h.choose(c.retire), c.outcome);
        if (c.outcome.starts_with("State")) {
            EXPECT_NE(h.d.adding.attempt(), nullptr);
        }
        if (c.contributors.empty()) continue;
        std::vector<member::KeyBytes> expected;
        for (auto k : c.contributors) expected.push_back(fx::group().key(k));
        EXPECT_EQ(h.attempt().contributors, expected);
        EXPECT_TRUE(std::holds_alternative<stage::Emoji>(h.attempt().stage));
    }
}

TEST(DeviceSetups, ConfirmingAndCancelling) {
    Hosting h(0, names::DeviceKind::Approver, {{2, 10}});
    EXPECT_EQ(error_of(h.d.confirm_add()), state_text("nothing to confirm"));
    ASSERT_EQ(h.choose({}), "proposed");
    ASSERT_EQ(error_of(h.d.confirm_add()), "ok");
    EXPECT_TRUE(std::holds_alternative<stage::Working>(h.attempt().stage));
    EXPECT_EQ(error_of(h.d.confirm_add()), state_text("nothing to confirm"));
    EXPECT_EQ(error_of(h.d.choose({})), state_text("nothing to choose yet"));
    (void)h.d.take();
    h.d.cancel_setup();
    EXPECT_EQ(ended_as(last_stage(h.d.take())), "cancelled");
    EXPECT_TRUE(h.d.adding.idle());

    // Nothing running: nothing to cancel, and nothing is published.
    h.d.cancel_setup();
    EXPECT_TRUE(stages_of(h.d).empty());
    EXPECT_EQ(error_of(h.d.confirm_add()), state_text("no device is being added"));
    EXPECT_EQ(error_of(h.d.choose({})), state_text("no device is being added"));
}

// Hosting up to both persons' confirmations: the person chose nobody to
// retire, the newcomer confirmed the emoji and its answers came in.
struct Admitting : Hosting {
    using Hosting::Hosting;

    void both_confirm() {
        ASSERT_EQ(choose({}), "proposed");
        for (const auto& f :
             join_fixture::frames(newcomer.run(must(newcomer.joiner.confirm(join_fixture::kNow)))))
            d.setup_frame(*d.setup_id(), f);
        ASSERT_NE(d.adding.attempt(), nullptr);
        (void)d.take();
    }
    const change::Contributor* contributor() const {
        const auto* attempt = d.change ? runtime::changes::attempt_of(*d.change) : nullptr;
        return attempt != nullptr ? attempt->contributor.get() : nullptr;
    }
};

TEST(DeviceSetups, BothConfirmedTheChangeThatAddsTheDeviceBegins) {
    using K = names::DeviceKind;
    struct Case {
        const char* name;
        std::size_t member;
        K kind;
        std::vector<std::pair<std::size_t, std::uint64_t>> heard;
        // The contributor that seals the group password for the device.
        std::optional<std::size_t> sealer;
    };
    const std::vector<Case> cases = {
        {"an approver has no sealer", 0, K::Approver, {{2, 10}}, std::nullopt},
        {"the first contributor that isn't a recipient", 0, K::AgentHost, {{2, 10}}, 2},
        {"this device, the first contributor", 2, K::AgentHost, {{1, 10}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Admitting a(c.member, c.kind, c.heard);
        a.both_confirm();
        ASSERT_EQ(error_of(a.d.confirm_add()), "ok");
        ASSERT_NE(a.d.adding.attempt(), nullptr);
        const auto* changing = std::get_if<setups::role::Changing>(&a.attempt().role);
        ASSERT_NE(changing, nullptr);
        EXPECT_TRUE(std::holds_alternative<stage::Adding>(a.attempt().stage));
        EXPECT_EQ(ended_as(last_stage(a.d.take())), "not ended");

        // The change runs with the admission's id, waiting for this
        // person's approval; the delivery waits for the new head.
        ASSERT_TRUE(a.d.change && std::holds_alternative<runtime::changes::Approving>(*a.d.change));
        EXPECT_EQ(a.d.change_id(), changing->admitted->nonce);
        const auto hosting = a.d.adding.hosting();
        ASSERT_TRUE(hosting);
        EXPECT_EQ(hosting->id, changing->admitted->nonce);
        EXPECT_TRUE(hosting->begun);
        EXPECT_FALSE(a.attempt().delivered);
        const auto& statement = a.contributor()->statement();
        EXPECT_EQ(statement.kind == change::DeviceKind::AgentHost, c.kind == K::AgentHost);
        EXPECT_EQ(statement.sealer, c.sealer ? fx::group().key(*c.sealer) : member::KeyBytes{});

        // The setup of the change goes to the new device, which takes it.
        ASSERT_EQ(a.attempt().sends.size(), 1u);
        *a.l.clock.ms = std::max(*a.l.clock.ms, a.attempt().send_at);
        a.d.setup_sends();
        EXPECT_TRUE(a.attempt().sends.empty());
        EXPECT_TRUE(a.newcomer.receive(a.connection->room->back()));
    }
}

TEST(DeviceSetups, AnAdmittedDeviceWaitsForTheLedgerThenTheTickBeginsItsChange) {
    Admitting a(0, names::DeviceKind::Approver, {{2, 10}});
    a.both_confirm();
    // A rename's save is out when the admission completes.
    const std::string name = "Hall Mac";
    ASSERT_EQ(error_of(a.d.rename(fx::group().key(1),
                                  crypto::ByteView(reinterpret_cast<const std::uint8_t*>(name.data()),
                                                   name.size()))),
              "ok");
    ASSERT_TRUE(a.d.writing());
    ASSERT_EQ(error_of(a.d.confirm_add()), "ok");
    ASSERT_NE(a.d.adding.attempt(), nullptr);
    EXPECT_TRUE(std::holds_alternative<setups::role::Admitted>(a.attempt().role));
    EXPECT_FALSE(a.d.change);
    ASSERT_FALSE(a.d.adding.hosting()->begun);

    ASSERT_TRUE(a.d.done(a.d.ledger.outstanding().value()));
    a.d.tick();
    ASSERT_NE(a.d.adding.attempt(), nullptr);
    EXPECT_TRUE(std::holds_alternative<setups::role::Changing>(a.attempt().role));
    EXPECT_TRUE(a.d.adding.hosting()->begun);
    EXPECT_TRUE(a.d.change);
}

TEST(DeviceSetups, AChangeThatCantBeginEndsTheAttempt) {
    // Another change already runs on this device by the time both confirm.
    Admitting running(0, names::DeviceKind::Approver, {{2, 10}});
    running.both_confirm();
    ASSERT_EQ(error_of(running.d.confirm_add()), "ok");
    const auto other = running.d.change_id();
    ASSERT_TRUE(other);

    Admitting a(0, names::DeviceKind::Approver, {{2, 10}});
    a.both_confirm();
    a.d.change = std::move(running.d.change);
    running.d.change.reset();
    ASSERT_EQ(error_of(a.d.confirm_add()), "ok");
    EXPECT_EQ(ended_as(last_stage(a.d.take())), "failed");
    EXPECT_TRUE(a.d.adding.idle());
    // The change that ran is left as it was.
    EXPECT_EQ(a.d.change_id(), other);
}

TEST(DeviceSetups, AddIsRefusedWhileAChangeRuns) {
    const auto& g = fx::group();
    Admitting a(0, names::DeviceKind::Approver, {{2, 10}});
    a.both_confirm();
    ASSERT_EQ(error_of(a.d.confirm_add()), "ok");
    ASSERT_TRUE(a.d.change);
    // The attempt goes; the change it began runs on.
    a.d.cancel_setup();
    ASSERT_TRUE(a.d.adding.idle());
    ASSERT_TRUE(a.d.change);
    const auto setups_opened = a.l.transport->setups.size();
    EXPECT_EQ(error_of(a.d.add(std::nullopt)), state_text("this device can't start a change now"));
    // A replacement waiting for this add ends with it.
    a.d.adding = setups::adding::Replacing{true, g.key(2)};
    a.d.name_marks[g.key(2)] = 1;
    EXPECT_EQ(error_of(a.d.add(std::nullopt)), state_text("this device can't start a change now"));
    EXPECT_TRUE(a.d.adding.idle());
    EXPECT_EQ(a.d.name_marks.at(g.key(2)), 0);
    EXPECT_EQ(a.l.transport->setups.size(), setups_opened);

    // A reconciliation with nothing left to reconcile doesn't hold it back.
    Loaded l;
    auto d = l.device(0, 2);
    d.change = runtime::changes::Reconciling{
        {}, std::make_unique<reconcile::Reconciler>(must(reconcile::Reconciler::holding(
                d.identity->public_key(), d.saved, g.heads[1].certificate, std::nullopt)))};
    ASSERT_TRUE(runtime::changes::idle(*std::get<runtime::changes::Reconciling>(*d.change).reconciler));
    EXPECT_EQ(error_of(d.add(std::nullopt)), "ok");
}

namespace p = relvo_core::device::progress;

std::size_t progresses(runtime::Device& d) {
    std::size_t n = 0;
    for (const auto& o : d.take()) n += std::holds_alternative<runtime::output::Progress>(o) ? 1 : 0;
    return n;
}

// What the panel shows while this member adds a device: the change that
// adds it (under the add's id), the device's steps before and after that
// change, and its delivery going out, each published once.
// Why an attempt failed, or "none".
std::string why_of(const Stage& s) {
    const auto* ended = std::get_if<stage::Ended>(&s);
    const auto* failed =
        ended ? std::get_if<relvo_core::device::setup::end::Failed>(&ended->end) : nullptr;
    return failed ? failed->why.text() : "none";
}

// An add that hears nothing for its stand's quiet time ends failed and says
// why: the person's minutes while either person chooses, compares or
// consents, the machines' seconds between steps, and the group's change
// bounded as well (replayed room messages of another add or a silent
// contributor never hold it at Adding for good). A code nobody scanned
// waits for its person.
TEST(DeviceSetups, AnAddThatHearsNothingEndsSayingWhy) {
    using K = names::DeviceKind;
    namespace ds = relvo_core::device::setup;
    const std::string stopped = "the other device stopped answering";
    struct Case {
        const char* name;
        std::function<std::shared_ptr<Adding>()> make;
        std::uint64_t quiet;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"the newcomer shown, nobody chooses",
         [] { return std::make_shared<Hosting>(0, K::Approver, std::vector<std::pair<std::size_t, std::uint64_t>>{{2, 10}}); },
         ds::kQuietWhilePersonActs, stopped},
        {"the emoji shown",
         [] {
             auto h = std::make_shared<Hosting>(0, K::Approver, std::vector<std::pair<std::size_t, std::uint64_t>>{{2, 10}});
             EXPECT_EQ(h->choose({}), "proposed");
             EXPECT_TRUE(std::holds_alternative<stage::Emoji>(h->attempt().stage));
             return h;
         },
         ds::kQuietWhilePersonActs, stopped},
        {"confirmed here, the newcomer's consent held back",
         [] {
             auto h = std::make_shared<Hosting>(0, K::Approver, std::vector<std::pair<std::size_t, std::uint64_t>>{{2, 10}});
             EXPECT_EQ(h->choose({}), "proposed");
             EXPECT_EQ(error_of(h->d.confirm_add()), "ok");
             return h;
         },
         ds::kQuietWhilePersonActs, stopped},
        {"adding, the change never finishing",
         [] {
             auto a = std::make_shared<Admitting>(0, K::Approver, std::vector<std::pair<std::size_t, std::uint64_t>>{{2, 10}});
             a->both_confirm();
             EXPECT_EQ(error_of(a->d.confirm_add()), "ok");
             EXPECT_TRUE(std::holds_alternative<stage::Adding>(a->attempt().stage));
             return a;
         },
         ds::kQuietWhileTheGroupChanges, "the group's change to add the device stopped"},
        {"a deliverer's device never asks", [] { return std::make_shared<Adding>(0, true); },
         ds::kQuietBetweenSteps, stopped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = c.make();
        ASSERT_NE(a->d.adding.attempt(), nullptr);
        const std::uint64_t now = *a->l.clock.ms;
        const auto until = a->d.setup_quiet_until();
        ASSERT_TRUE(until);
        EXPECT_EQ(*until, now + c.quiet * 1000);
        ASSERT_TRUE(a->d.next_tick());
        EXPECT_LE(*a->d.next_tick(), *until);
        *a->l.clock.ms = *until - 1;
        a->d.tick();
        ASSERT_NE(a->d.adding.attempt(), nullptr);
        (void)a->d.take();
        *a->l.clock.ms = *until;
        a->d.tick();
        EXPECT_EQ(a->d.adding.attempt(), nullptr);
        EXPECT_EQ(why_of(last_stage(a->d.take())), c.why);
    }

    // A join code shown and nobody scanning it: no quiet time runs.
    Adding shown;
    EXPECT_EQ(shown.d.setup_quiet_until(), std::nullopt);
}

// A member that scanned a new device's pair code keeps repeating its hello
// for the hello's own time, however long the device takes to answer: no
// quiet time runs meanwhile. Once the hello stops, the quiet time ends the
// add, saying why.
TEST(DeviceSetups, AScannedCodesQuietTimeWaitsForItsHello) {
    Loaded l;
    auto d = l.device(0);
    Code scanned{CodeKind::Pair, {}};
    scanned.room.fill(0x2B);
    ASSERT_EQ(error_of(d.add(scanned)), "ok");
    auto connection = std::make_shared<FakeConnection>();
    d.setup_connected(*d.setup_id(), connection);
    EXPECT_TRUE(std::holds_alternative<stage::Working>(last_stage(d.take())));
    EXPECT_EQ(d.setup_quiet_until(), std::nullopt);

    const std::uint64_t start = *l.clock.ms;
    const std::uint64_t hello_ends = start + setups::kHelloFor;
    for (std::uint64_t t = start; t <= hello_ends; t += setups::kHelloEvery) {
        *l.clock.ms = t;
        d.tick();
        ASSERT_NE(d.adding.attempt(), nullptr) << (t - start) << " ms in";
    }
    // At the start and every 2 s up to 300 s after it.
    EXPECT_EQ(connection->room->size(), 151u);
    ASSERT_FALSE(d.adding.attempt()->hello);

    const auto until = d.setup_quiet_until();
    ASSERT_TRUE(until);
    EXPECT_LE(*until, hello_ends + relvo_core::device::setup::kQuietBetweenSteps * 1000);
    *l.clock.ms = std::max(*l.clock.ms, *until);
    (void)d.take();
    d.tick();
    EXPECT_EQ(d.adding.attempt(), nullptr);
    EXPECT_EQ(why_of(last_stage(d.take())), "the other device stopped answering");
}

// Every failed add says why, as the panel shows it: messages of the add out
// of place, doubled or cut, and a channel that refuses.
TEST(DeviceSetups, EveryFailedAddSaysWhy) {
    using K = names::DeviceKind;
    const std::vector<std::pair<std::size_t, std::uint64_t>> heard{{2, 10}};
    std::vector<std::pair<std::string, std::string>> seen;

    Adding big;
    big.d.setup_frame(*big.d.setup_id(), crypto::Bytes(65'601, 0x07));
    seen.emplace_back("a frame over the limit", why_of(last_stage(big.d.take())));

    Adding doubled;
    join_fixture::NewDevice newcomer(500, K::Approver);
    const auto answers = join_fixture::frames(must(newcomer.receive(doubled.connection->room->front())));
    for (const auto& f : answers) doubled.d.setup_frame(*doubled.d.setup_id(), f);
    ASSERT_NE(doubled.d.adding.attempt(), nullptr);
    (void)doubled.d.take();
    doubled.d.setup_frame(*doubled.d.setup_id(), answers.back());
    seen.emplace_back("the newcomer's answer twice", why_of(last_stage(doubled.d.take())));

    Hosting cut(0, K::Approver, heard);
    ASSERT_EQ(cut.choose({}), "proposed");
    const auto consent = join_fixture::frames(cut.newcomer.run(must(cut.newcomer.joiner.confirm(join_fixture::kNow))));
    ASSERT_FALSE(consent.empty());
    auto spliced = consent.front();
    spliced.resize(spliced.size() / 2);
    (void)cut.d.take();
    cut.d.setup_frame(*cut.d.setup_id(), spliced);
    seen.emplace_back("the newcomer's consent cut short", why_of(last_stage(cut.d.take())));

    Adding deliverer(0, true);
    (void)deliverer.d.take();
    deliverer.d.setup_frame(*deliverer.d.setup_id(), crypto::Bytes{0x64, 0x01});
    seen.emplace_back("a deliverer's device answers out of place", why_of(last_stage(deliverer.d.take())));

    Adding refused;
    refused.connection->refuse = {refused.connection->sends};
    refused.attempt().sends.push_back({crypto::Bytes{1}, std::nullopt});
    refused.attempt().hello.reset();
    *refused.l.clock.ms = refused.attempt().send_at;
    (void)refused.d.take();
    refused.d.setup_sends();
    seen.emplace_back("the channel refuses a frame", why_of(last_stage(refused.d.take())));

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a frame over the limit", "message too long"},
        {"the newcomer's answer twice", "a setup message out of order"},
        {"the newcomer's consent cut short", "a setup message was changed or out of order"},
        {"a deliverer's device answers out of place", "a setup message out of order"},
        {"the channel refuses a frame", "the connection dropped"},
    };
    EXPECT_EQ(seen, expected);
}

TEST(DeviceSetups, AnAddShowsItsChangeThenItsDelivery) {
    const auto& g = fx::group();
    Admitting a(0, names::DeviceKind::Approver, {{2, 10}});
    a.both_confirm();
    ASSERT_EQ(error_of(a.d.confirm_add()), "ok");
    auto& admitted = std::get<setups::role::Changing>(a.attempt().role).admitted;
    const auto id = admitted->nonce;
    const std::string name = "Kitchen iPad";
    const p::Work work{p::Work::Kind::Adding, crypto::Bytes(id.begin(), id.end())};
    const auto steps = runtime::progress::steps(name);
    using U = p::Count::Unit;
    const auto approvals = p::Progress::at(work, 1, steps, 0);
    // Both contributors' approvals and material in: Sending is current.
    auto sending = p::Progress::at(work, 1, steps, 4);
    sending.count(0, {2, 2, U::Approvals});
    sending.count(2, {2, 2, U::Devices});
    sending.count(3, {2, 2, U::Devices});
    // Two refreshes publish a changed progress once, an unchanged one never.
    const auto shown = [&] {
        (void)a.d.take();
        const auto before = a.d.progress;
        a.d.refresh();
        a.d.refresh();
        EXPECT_EQ(progresses(a.d), before != a.d.progress ? 1u : 0u);
        return a.d.progress;
    };

    // The change that adds the device: its counts, with the device's name.
    ASSERT_TRUE(shown());
    EXPECT_EQ(*a.d.progress, a.d.change_progress(work, name, a.contributor()->counted()));
    EXPECT_EQ(a.d.progress->now, 0u);
    EXPECT_EQ(a.d.progress->steps.back().name, p::StepName(p::step::Sending{name}));

    // Begun, but its change no longer runs here.
    a.d.change.reset();
    EXPECT_EQ(shown(), approvals);
    EXPECT_EQ(shown(), approvals);
    // A reconciliation of that very change: it is through. (The reconciler
    // holds head 1's certificate; only the change it names counts here.)
    const auto reconciling = [&](std::optional<change::Id> of) {
        return runtime::changes::Reconciling{
            {}, std::make_unique<reconcile::Reconciler>(must(reconcile::Reconciler::holding(
                    a.d.identity->public_key(), member_state(2), g.heads[1].certificate, of)))};
    };
    a.d.change = reconciling(id);
    EXPECT_EQ(shown(), sending);
    a.d.change = reconciling(std::nullopt);
    EXPECT_EQ(shown(), approvals);
    a.d.change.reset();
    // The device is a member of the head: through too, once begun.
    admitted->newcomer.device_key = g.key(2);
    EXPECT_EQ(shown(), sending);
    a.attempt().role = setups::role::Admitted{std::move(admitted)};
    EXPECT_EQ(shown(), approvals);

    // The delivery in three frames, one of them sent: counted in parts.
    a.attempt().role = setups::role::Finished{};
    a.attempt().delivered = std::pair{name, id};
    a.attempt().stage = stage::Working{};
    a.attempt().pieces = 3;
    a.attempt().sends.clear();
    for (int i = 0; i < 2; ++i) a.attempt().sends.push_back({crypto::Bytes{1}, std::nullopt});
    auto parts = sending;
    parts.count(4, {1, 3, U::Parts});
    EXPECT_EQ(shown(), parts);
    // In one frame: no count.
    a.attempt().pieces = 1;
    a.attempt().sends.pop_back();
    EXPECT_EQ(shown(), sending);

    // The attempt goes: the progress goes with it, published once.
    a.d.cancel_setup();
    EXPECT_EQ(shown(), std::nullopt);
}

using relvo_core::test::setup::device_4_waiting;

// Device 2 at head 2 delivers to device 4, which joined without its
// state; a replacement the person had marked waits beside the attempt and
// comes back once the delivery is out.
TEST(DeviceSetups, ADelivererHandsAJoinedDeviceItsState) {
    const auto& g = fx::group();
    Loaded l;
    auto d = l.device(2, 3);
    ASSERT_EQ(error_of(d.mark_replaced(false, g.key(3))), "ok");
    ASSERT_TRUE(d.done(d.ledger.outstanding().value()));

    crypto::DeterministicRandom rng{23};
    auto joiner = must(join::Joiner::redeliver(join::Intro{.device_key = g.key(4),
                                                           .kind = names::DeviceKind::Approver,
                                                           .recovery = g.devices[4].descriptor,
                                                           .name = "Den Mac",
                                                           .capsule_key = std::nullopt},
                                               device_4_waiting(), rng));
    Code code{CodeKind::Deliver, {}};
    code.room.fill(0x4D);
    ASSERT_EQ(error_of(d.deliver(code)), "ok");
    ASSERT_EQ(l.transport->setups.back().second, code.room);
    ASSERT_TRUE(d.adding.attempt()->resume);
    EXPECT_FALSE(d.adding.attempt()->ticket);
    auto connection = std::make_shared<FakeConnection>();
    d.setup_connected(*d.setup_id(), connection);
    ASSERT_EQ(connection->room->size(), 1u);

    const auto receive = [&](crypto::ByteView frame) {
        auto step = must(joiner.receive(frame, l.clock.now_s(), g.secret(4), rng));
        while (std::holds_alternative<join::Save>(step))
            step = must(joiner.saved(joiner.saved_state()->revision, g.secret(4)));
        return step;
    };
    // The device's channel key, then its request: the delivery is built
    // and goes out paced.
    for (const auto& f : join_fixture::frames(receive(connection->room->front())))
        d.setup_frame(*d.setup_id(), f);
    ASSERT_NE(d.adding.attempt(), nullptr);
    ASSERT_TRUE(std::holds_alternative<setups::role::Finished>(d.adding.attempt()->role));
    EXPECT_FALSE(d.adding.hosting());  // nothing hosted: the device had its change
    std::uint64_t sent_at = *l.clock.ms;
    while (const auto next = d.next_setup_send()) {
        *l.clock.ms = *next;
        d.setup_sends();
    }
    EXPECT_GT(*l.clock.ms, sent_at);
    EXPECT_EQ(stages_of(d).back(), 7u);  // added
    const auto* replacing = d.adding.replacing();
    ASSERT_NE(replacing, nullptr);
    EXPECT_EQ(replacing->device, g.key(3));

    join::Step last = join::Nothing{};
    for (std::size_t i = 1; i < connection->room->size(); ++i)
        last = must(joiner.receive((*connection->room)[i], l.clock.now_s(), g.secret(4), rng));
    ASSERT_TRUE(std::holds_alternative<join::Save>(last));
    must(joiner.saved(std::get<join::Save>(last).state.revision, g.secret(4)));
    EXPECT_EQ(joiner.state(), 10);
}

}  // namespace
}  // namespace relvo_core::test::device
