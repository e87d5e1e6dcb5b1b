/*
 * Tests the panel's serving side, first by calling its message handler directly and then over a
 * real Unix socket. PanelHandler passes bodies to Serving::handle() and looks at what came of
 * them: events in the group loop's inbox, the session number, the current connection, the local
 * registry and the calls FakeArming recorded. PanelSocket runs Panel::serve() on a thread with
 * short times and talks to it as an app would, to check take-over, pushed views and idle
 * disarming. A connection has to say kHello before its inputs count, so inputs that are meant to
 * arrive follow one.
 */
#include "relvo_mac/panel/panel.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "local_fixture.hpp"
#include "panel_app.hpp"
#include "processes.hpp"
#include "relvo_mac/frames/frames.hpp"
#include "root_scratch.hpp"
#include "socket_pair.hpp"

namespace relvo_mac::panel {
namespace {

namespace host = relvo_core::host;
namespace event = relvo_core::host::event;
using crypto::Bytes;
using namespace std::chrono_literals;

const std::string kPeer = RELVO_MAC_TEST_PEER;

// A body is the kind, then each field after a four-byte length. The braces matter to callers:
// {{1}} is one field holding the byte 1, and {{}} is one empty field, not none. The check is an
// EXPECT because ASSERT can't be used in a function that returns a value; on failure the caller
// gets an empty body.
Bytes frame(std::uint8_t kind, std::vector<Bytes> fields = {}) {
    std::vector<crypto::ByteView> views(fields.begin(), fields.end());
    auto body = frames::body(kind, views);
    EXPECT_TRUE(body.has_value());
    return body.value_or(Bytes{});
}

Bytes filled(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

// Lays out a reference as the app sends it back: 16 loop bytes, the transport number in bytes 16
// to 23, the ask number in 24 to 31, both big-endian, and a last byte that has to be 7. Setting
// just bytes 23 and 31 therefore gives the numbers 5 and 9.
Bytes receipt(std::uint8_t last = 7) {
    Bytes r(33, 0);
    r[0] = 0xab;
    r[23] = 5;   // the transport number
    r[31] = 9;   // the ask number
    r[32] = last;
    return r;
}

// A valid arming key in X9.63 form.
Bytes arming_key(std::uint64_t seed) {
    // The seed fixes the key, so arming_key(1) is the same in each run and another seed gives the
    // new key for a re-key.
    crypto::DeterministicRandom rng(seed);
    const auto secret = crypto::p256::PrivateKey::generate(rng);
    const auto& point = secret.public_key().uncompressed();
    return Bytes(point.begin(), point.end());
}

// Arming as the panel sees it, recording what it was asked.
struct FakeArming {
    // Guards the four members after it; the two counters are atomic and do without it.
    std::mutex mutex;
    std::vector<Bytes> keys;
    std::optional<Sealed> offer;
    std::vector<std::pair<Bytes, std::vector<Bytes>>> armings;
    std::vector<std::pair<Bytes, Bytes>> rekeys;
    // Atomic because the idle test polls it while the panel raises it from another thread.
    std::atomic<int> disarms{0};
    std::atomic<int> unseals{0};

    // The callbacks hold a bare this, so the fake has to outlive the panel they are given to. Both
    // fixtures declare fake before panel, and members are destroyed in reverse order.
    Arming arming() {
        return Arming{
            .take_key =
                [this](const armed::SealingKey& key) {
                    std::lock_guard lock(mutex);
                    // Records the key's id, which the arming test compares with the SHA-256 of the
                    // key's bytes.
                    keys.emplace_back(key.id().begin(), key.id().end());
                    return true;
                },
            .sealed =
                [this] {
                    ++unseals;
                    std::lock_guard lock(mutex);
                    // Returns a copy and keeps the offer, so a second unseal would get the same
                    // one.
                    return offer;
                },
            .arm =
                [this](const crypto::ByteArray<16>& ticket, std::vector<hardening::LockedSecret> opened) {
                    // Copies the secrets into plain bytes, because their locked holders end with
                    // this call and the test compares them later.
                    std::vector<Bytes> secrets;
                    for (const auto& s : opened) secrets.emplace_back(s.as_bytes().begin(), s.as_bytes().end());
                    std::lock_guard lock(mutex);
                    armings.emplace_back(Bytes(ticket.begin(), ticket.end()), std::move(secrets));
                },
            .rekey =
                [this](const store::Store&, const crypto::ByteArray<32>& from,
                       const armed::SealingKey& to) -> io::Result<void> {
                    std::lock_guard lock(mutex);
                    rekeys.emplace_back(Bytes(from.begin(), from.end()), Bytes(to.id().begin(), to.id().end()));
                    // Succeeds for any pair of keys, so a re-key that fails in these tests was
                    // refused by the panel before it got here.
                    return {};
                },
            .disarm = [this] { ++disarms; },
            .status = [] { return nlohmann::json::object({{"disarming", false}}); },
        };
    }
};

// A connection whose far end the test holds, for calling the handler
// directly.
struct Direct {
    // cut() on this end tells whether the panel closed the connection, and reply() gives what the
    // panel sent.
    test::DirectReader end;
    const xpc::Connection& connection() const { return end.connection; }
};

// No server thread runs here: deliver() and gone() call the handler themselves, so its effects can
// be checked right after the call. The panel gets the sending end of the inbox and the fixture
// keeps the receiving end, in the place of the group loop.
class PanelHandler : public ::testing::Test {
protected:
    PanelHandler() {
        auto [in, rx] = host::inbox();
        receiver.emplace(std::move(rx));
        panel = Panel::create(0, ::getegid(), folder.path(), std::move(in), view, local, armed,
                              fake.arming());
    }

    local::Local& local_of() { return *local; }

    Serving& serving() { return panel->serving(); }
    // The body starts with its kind; the length that goes before it on the socket is not part of
    // it.
    void deliver(const Direct& peer, const Bytes& body) { serving().handle(peer.connection(), crypto::ByteView(body)); }
    // An absent body stands for the connection's end, which the handler has to hear even for a
    // connection it cut itself.
    void gone(const Direct& peer) { serving().handle(peer.connection(), std::nullopt); }

    // The next event queued for the group loop, if one comes soon.
    std::optional<host::Event> queued() {
        // Only a case that expects nothing pays for the full wait. Any result other than an Event
        // counts as nothing.
        auto got = receiver->receive_for(50);
        if (auto* e = std::get_if<host::Event>(&got)) return std::move(*e);
        return std::nullopt;
    }
    // The peers are read under their own mutex. With nobody current this is false for any
    // connection.
    bool current(const Direct& peer) {
        std::lock_guard lock(serving().peers_mutex);
        return serving().peers.current && *serving().peers.current == peer.connection();
    }
    std::uint64_t session() {
        std::lock_guard lock(serving().peers_mutex);
        return serving().peers.session;
    }
    // Counts connections the panel has cut whose end it hasn't heard yet; gone() takes such a
    // connection off.
    std::size_t ended() {
        std::lock_guard lock(serving().peers_mutex);
        return serving().peers.ended.size();
    }

    // The order of these members matters: the initialiser of local copies view, and panel comes
    // last so that it is destroyed first, while the folder and the fake still exist.
    test::Folder folder;
    std::optional<host::Receiver> receiver;
    std::shared_ptr<host::SharedView> view = std::make_shared<host::SharedView>();
    // A change in the registry wakes whoever waits on the shared view. The lambda owns a share of
    // the view, so the view lasts as long as the callback does.
    std::shared_ptr<local::Local> local = local::Local::create([v = view] { wake(*v); });
    std::shared_ptr<armed::Store> armed = std::make_shared<armed::Store>();
    FakeArming fake;
    std::shared_ptr<Panel> panel;
};

// Delivers each body on a connection of its own, after a hello. An accepted body gives one event
// and leaves the session standing; a refused one gives none and the connection is cut and no
// longer current. After gone() the panel remembers none of the cut connections.
TEST_F(PanelHandler, InputsReachTheGroupLoopOrEndTheSession) {
    struct Case {
        const char* name;
        Bytes body;
        // The event's number, or -1 when the session ends.
        int event;
    };
    // One byte of kind, four of length and 4091 of name make the limit of 4096. One more byte of
    // name goes over it.
    Bytes max_pair = frame(kPair, {filled(kMaxInput - 5, 'a')});
    Bytes over_pair = frame(kPair, {filled(kMaxInput - 4, 'a')});
    ASSERT_EQ(max_pair.size(), kMaxInput);
    ASSERT_EQ(over_pair.size(), kMaxInput + 1);
    // The numbers are positions in the host::Event variant, so reordering its alternatives changes
    // them. The refused cases break one rule each, such as the last byte of a receipt, the number
    // of fields, the size of a key or UTF-8 in a new name. The field that runs past the end claims
    // 9 bytes with none left.
    const Case cases[] = {
        {"approve", frame(kApprove, {receipt(), {0x30, 0x01}}), 7},
        {"approve, receipt ending 06", frame(kApprove, {receipt(6), {0x30}}), -1},
        {"approve without a signature field", frame(kApprove, {receipt()}), -1},
        {"decline", frame(kDecline, {receipt()}), 10},
        {"decline with a signature added", frame(kDecline, {receipt(), {0x30}}), -1},
        {"decline, receipt of 32 bytes", frame(kDecline, {filled(32, 7)}), -1},
        {"confirm", frame(kConfirm, {receipt(), {0x30, 0x02}}), 8},
        {"add", frame(kAdd), 16},
        {"add with a field", frame(kAdd, {{1}}), -1},
        {"choose nobody", frame(kChoose), 18},
        {"choose two", frame(kChoose, {filled(33, 2), filled(33, 3)}), 18},
        {"choose a 32-byte key", frame(kChoose, {filled(32, 2)}), -1},
        {"cancel", frame(kCancel), 19},
        {"rename", frame(kRename, {filled(33, 2), Bytes{'P', 'h', 'o', 'n', 'e'}}), 21},
        {"rename, name not UTF-8", frame(kRename, {filled(33, 2), Bytes{0xff}}), -1},
        {"replace", frame(kReplace, {filled(33, 2)}), 22},
        {"replace without a key", frame(kReplace), -1},
        {"close", frame(kClose), 23},
        {"pair, a body of 4096 bytes", max_pair, 17},
        {"pair, a body of 4097 bytes", over_pair, -1},
        {"show again", frame(kShowAgain), 20},
        {"a field running past the end", Bytes{kAdd, 0, 0, 0, 9}, -1},
        {"an empty body", Bytes{}, -1},
        {"an unknown kind", frame(0x20), -1},
        {"a view frame sent back", frame(kView, {{'{', '}'}}), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Direct app;
        deliver(app, {kHello});
        ASSERT_TRUE(current(app));
        deliver(app, c.body);
        auto got = queued();
        if (c.event < 0) {
            EXPECT_FALSE(got.has_value());
            EXPECT_FALSE(current(app));
            EXPECT_TRUE(app.end.cut());
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(static_cast<int>(got->index()), c.event);
            EXPECT_TRUE(current(app));
            EXPECT_FALSE(app.end.cut());
        }
        gone(app);
        EXPECT_EQ(ended(), 0u);
    }
}

// The case table looks only at which event arrives; this checks its contents. Bytes 0, 23 and 31
// of receipt() come back as the loop's first byte, transport 5 and ask 9.
TEST_F(PanelHandler, InputsCarryWhatTheAppSent) {
    Direct app;
    deliver(app, {kHello});
    deliver(app, frame(kConfirm, {receipt(), {0x30, 0x44}}));
    auto confirm = queued();
    ASSERT_TRUE(confirm && std::holds_alternative<event::Confirm>(*confirm));
    const auto& c = std::get<event::Confirm>(*confirm);
    EXPECT_EQ(c.reference.stamp.loop[0], 0xab);
    EXPECT_EQ(c.reference.stamp.transport, 5u);
    EXPECT_EQ(c.reference.ask, 9u);
    EXPECT_EQ(c.signature, (Bytes{0x30, 0x44}));

    deliver(app, frame(kChoose));
    auto choose = queued();
    ASSERT_TRUE(choose && std::holds_alternative<event::Choose>(*choose));
    // Choosing nobody is valid: the event arrives with an empty list and the session goes on.
    EXPECT_TRUE(std::get<event::Choose>(*choose).keys.empty());

    // A kPair name arrives byte for byte, even with ff, which isn't UTF-8. The same byte in a
    // kRename ends the session.
    deliver(app, frame(kPair, {Bytes{'M', 'a', 'c', 0xff}}));
    auto pair = queued();
    ASSERT_TRUE(pair && std::holds_alternative<event::Pair>(*pair));
    EXPECT_EQ(std::get<event::Pair>(*pair).name, std::string("Mac\xff"));
}

// Takes three connections through one take-over. A hello and the end of the current app each raise
// the session number; what a stranger or a replaced app does leaves both the number and the
// current app alone.
TEST_F(PanelHandler, OnlyTheCurrentAppIsHeard) {
    Direct first, second, stranger;
    deliver(first, {kHello});
    const auto s1 = session();

    // A well-formed input from a connection that said no hello ends it alone.
    deliver(stranger, frame(kAdd));
    EXPECT_FALSE(queued().has_value());
    EXPECT_TRUE(stranger.end.cut());
    EXPECT_TRUE(current(first));
    EXPECT_EQ(session(), s1);

    // A second hello takes over and cancels the first.
    deliver(second, {kHello});
    EXPECT_TRUE(current(second));
    EXPECT_TRUE(first.end.cut());
    const auto s2 = session();
    EXPECT_GT(s2, s1);

    // What the first sends now is ignored, and its end only forgets it.
    deliver(first, frame(kAdd));
    EXPECT_FALSE(queued().has_value());
    // These are stranger and first, both cut by the panel while their own ends are still to come.
    EXPECT_EQ(ended(), 2u);
    gone(first);
    gone(stranger);
    EXPECT_EQ(ended(), 0u);
    EXPECT_EQ(session(), s2);
    EXPECT_TRUE(current(second));

    // The current app's end is a new session with nobody current.
    gone(second);
    EXPECT_FALSE(current(second));
    EXPECT_EQ(session(), s2 + 1);
}

// A hello from the app that is already current starts afresh without cutting it. The session
// number and the key generation go up by one, the offer is dropped and the queued reads are
// voided, so nothing from the old session can be taken for the new one's.
TEST_F(PanelHandler, AHelloAgainStartsANewSessionAndDropsTheOffer) {
    Direct app;
    deliver(app, {kHello});
    {
        // The inner scope gives the lock up before the hello below makes the panel change the same
        // store.
        auto a = armed::lock(*armed);
        a->offer = armed::Offer{};
    }
    const auto generation = armed::lock(*armed)->key_generation;
    const auto s = session();
    deliver(app, frame(kPresent, {{1}}));
    // The expiry lies 60 ahead of now, so the empty queue at the end comes from the hello and not
    // from the read running out.
    auto offered = local_of().offer(test::item_read(), "/usr/local/libexec/relvo/op", {"--account", "A"},
                                    helper::now() + 60);
    ASSERT_TRUE(offered.has_value());
    ASSERT_EQ(local_of().lock()->queue.size(), 1u);
    deliver(app, {kHello});
    EXPECT_TRUE(current(app));
    EXPECT_FALSE(app.end.cut());
    EXPECT_EQ(session(), s + 1);
    EXPECT_FALSE(armed::lock(*armed)->offer.has_value());
    EXPECT_EQ(armed::lock(*armed)->key_generation, generation + 1);
    EXPECT_EQ(local_of().lock()->session, s + 1);
    EXPECT_TRUE(local_of().lock()->queue.empty()) << "the old session's reads are voided";
}

// Shows three outcomes: a well-formed command acts, or does nothing when its read isn't there; a
// malformed kLocalDecline is ignored; the other malformed commands tried here end the session.
TEST_F(PanelHandler, LocalCommandsGoToTheRegistryInTheSession) {
    Direct app;
    deliver(app, {kHello});
    deliver(app, frame(kPresent, {{1}}));
    EXPECT_TRUE(local_of().lock()->present);
    deliver(app, frame(kPresent, {{0}}));
    EXPECT_FALSE(local_of().lock()->present);
    // A read that isn't there: the registry ignores it, the session goes on.
    deliver(app, frame(kLaunch, {filled(16, 1), {0, 0, 0, 1}, filled(32, 9)}));
    deliver(app, frame(kDone, {filled(16, 1)}));
    deliver(app, frame(kLocalDecline, {filled(15, 1), {0x30}}));  // malformed: ignored
    EXPECT_TRUE(current(app));

    // In turn: a presence that is neither 0 nor 1, a second kLaunch field of three bytes instead
    // of four, and an id of 17 bytes instead of 16.
    const Bytes bad[] = {frame(kPresent, {{2}}), frame(kLaunch, {filled(16, 1), {0, 0, 1}, filled(32, 9)}),
                         frame(kDone, {filled(17, 1)})};
    for (const auto& body : bad) {
        // Each body needs a connection of its own, because the one before it lost its session. The
        // first hello here also takes over from app.
        Direct again;
        deliver(again, {kHello});
        deliver(again, body);
        EXPECT_FALSE(current(again));
        EXPECT_TRUE(again.end.cut());
        gone(again);
    }
}

TEST_F(PanelHandler, ArmingGoesThroughThePanel) {
    Direct app;
    deliver(app, {kHello});

    // arm: the key is taken.
    const Bytes key = arming_key(1);
    deliver(app, frame(kArm, {key}));
    ASSERT_EQ(fake.keys.size(), 1u);
    // A key's id is the SHA-256 of its whole X9.63 form, the leading 04 included.
    const auto id = crypto::sha256(key);
    EXPECT_EQ(fake.keys[0], Bytes(id.begin(), id.end()));

    // unseal with nothing to hand out: no answer.
    deliver(app, {kUnseal});
    EXPECT_FALSE(app.end.reply().has_value());

    // unseal: the ticket, then account and envelope per secret.
    fake.offer = Sealed{{}, {{"share-0", {1, 2, 3}}, {"device", {4, 5}}}};
    fake.offer->ticket.fill(0x7e);
    deliver(app, {kUnseal});
    const auto sealed = app.end.reply();
    ASSERT_TRUE(sealed.has_value());
    // Two secrets make five fields: the ticket, then each account name followed by its envelope,
    // in the order of the offer.
    EXPECT_EQ(*sealed, frame(kSealed, {filled(16, 0x7e), {'s', 'h', 'a', 'r', 'e', '-', '0'}, {1, 2, 3},
                                       {'d', 'e', 'v', 'i', 'c', 'e'}, {4, 5}}));

    // arming: the ticket and the opened secrets, in order.
    deliver(app, frame(kArming, {filled(16, 0x7e), filled(32, 1), filled(65, 2)}));
    ASSERT_EQ(fake.armings.size(), 1u);
    EXPECT_EQ(fake.armings[0].first, filled(16, 0x7e));
    EXPECT_EQ(fake.armings[0].second, (std::vector<Bytes>{filled(32, 1), filled(65, 2)}));

    // A malformed arming is logged and the session goes on.
    ::testing::internal::CaptureStderr();
    // The ticket has 15 bytes instead of 16. Unlike a malformed kArm or kRekey, this leaves the
    // session standing, so the log line is the only trace of it.
    deliver(app, frame(kArming, {filled(15, 0x7e), filled(32, 1)}));
    const auto logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("relvo-helper: an arming wasn't taken: Malformed\n"), std::string::npos) << logged;
    EXPECT_EQ(fake.armings.size(), 1u);
    EXPECT_TRUE(current(app));

    // re-key: the old id and the new key.
    deliver(app, frame(kRekey, {filled(32, 0x0d), arming_key(2)}));
    ASSERT_EQ(fake.rekeys.size(), 1u);
    EXPECT_EQ(fake.rekeys[0].first, filled(32, 0x0d));

    deliver(app, {kDisarm});
    EXPECT_EQ(fake.disarms, 1);
    EXPECT_TRUE(current(app));

    // Each of these ends the session.
    const Bytes bad[] = {frame(kArm, {filled(65, 4)}),   frame(kArm, {key, key}), frame(kUnseal, {{}}),
                         frame(kDisarm, {{0}}),          frame(kRekey, {filled(31, 0), arming_key(2)}),
                         frame(kRekey, {filled(32, 0)})};
    // The bodies in turn: 65 bytes that begin with 04 as a point does but are still refused, two
    // keys in one kArm, a field on kUnseal though it is empty, a field on kDisarm, an old id of 31
    // bytes, and a re-key without its new key.
    for (const auto& body : bad) {
        Direct again;
        deliver(again, {kHello});
        deliver(again, body);
        EXPECT_FALSE(current(again)) << crypto::to_hex(body);
        gone(again);
    }
    // The counts are as before the loop, so no refused body reached the callbacks, and neither the
    // take-overs nor the ends of those sessions disarmed anything.
    EXPECT_EQ(fake.keys.size(), 1u);
    EXPECT_EQ(fake.rekeys.size(), 1u);
    EXPECT_EQ(fake.disarms, 1);
}

// The real panel socket, the app being the test's peer program, which runs
// in the group the panel takes for the app's.
class PanelSocket : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT();
        scratch.emplace();
        state = scratch->folder("state", 0700);
        path = *scratch / "panel.sock";
        listener = test::panel_listener(path);
        ASSERT_TRUE(listener);

        auto [in, rx] = host::inbox();
        receiver.emplace(std::move(rx));
        local = local::Local::create([v = view] { wake(*v); });
        // With nobody connected the panel disarms after 300 ms, and the push loop looks for
        // changes at least each 100 ms. The waits in the tests below are set against these times,
        // so they have to change together.
        panel = Panel::create(0, ::getegid(), state, std::move(in), view, local, armed, fake.arming(),
                              Timing{.idle = 300ms, .tick = 20ms, .push_wait = 100ms});
        // The thread has its own copies of the panel pointer and the connection, so it doesn't
        // reach into the fixture's members while it runs.
        server = std::thread([p = panel, l = *listener] { p->serve(l); });
    }
    void TearDown() override {
        // gtest calls TearDown() after a skipped or failed SetUp() too. There is no panel and no
        // thread then, and joining a thread that was never started would throw.
        if (!panel) return;
        // The stop comes before the join, which otherwise waits for a serve() that was never told
        // to return. The listener is cancelled once the thread is done with it.
        panel->stop();
        server.join();
        listener->cancel();
    }

    // Publishes a change as the group loop does.
    void publish(std::string notice) {
        {
            // The notice and the count change under one lock, so a reader sees both or neither.
            // The wake comes after the lock is released, so whoever it wakes can take it at once.
            std::lock_guard lock(view->mutex);
            view->view.problem = std::move(notice);
            ++view->view.count;
        }
        wake(*view);
    }

    // Declared first and so destroyed last, because the state folder and the socket's path lie
    // inside it.
    std::optional<test::RootScratch> scratch;
    std::string state;
    std::string path;
    std::optional<xpc::Connection> listener;
    std::optional<host::Receiver> receiver;
    std::shared_ptr<host::SharedView> view = std::make_shared<host::SharedView>();
    std::shared_ptr<local::Local> local;
    std::shared_ptr<armed::Store> armed = std::make_shared<armed::Store>();
    FakeArming fake;
    std::shared_ptr<Panel> panel;
    std::thread server;
};

// A hello alone brings a view, without a further request. The second app's hello ends the first
// app's connection, and the serving loop goes on with the second.
TEST_F(PanelSocket, ASecondHelloTakesOverAndEachAppGetsItsView) {
    test::App first(path);
    first.send({kHello});
    auto view1 = first.view();
    ASSERT_TRUE(view1.has_value());
    EXPECT_TRUE((*view1)["screen"].is_null());
    EXPECT_TRUE((*view1)["local"].is_null());
    // This is the object FakeArming's status callback returns, passed on unchanged.
    EXPECT_EQ((*view1)["arming"], nlohmann::json::object({{"disarming", false}}));

    test::App second(path);
    second.send({kHello});
    EXPECT_TRUE(second.view().has_value());
    EXPECT_TRUE(first.ends());

    // The current app is served on: an input reaches the group loop.
    second.send(frame(kAdd));
    // A wide bound for a slow machine; the call returns as soon as the event is there.
    auto got = receiver->receive_for(10'000);
    ASSERT_TRUE(std::holds_alternative<host::Event>(got));
    EXPECT_TRUE(std::holds_alternative<event::Add>(std::get<host::Event>(got)));
}

// Changes reach the app from three places: the shared view, the version of the armed store and the
// local registry. The silences of 300 ms after a view span about three looks of the push loop, so
// a loop that pushed at each look would fail them.
TEST_F(PanelSocket, ViewsArePushedOnlyWhenSomethingShownChanged) {
    test::App app(path);
    app.send({kHello});
    ASSERT_TRUE(app.view().has_value());
    // Nothing changed: nothing comes, though the loop looks every 100 ms.
    EXPECT_FALSE(app.next(400ms).has_value());

    publish("one");
    auto v = app.view();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ((*v)["notice"], "one");
    EXPECT_FALSE(app.next(300ms).has_value());

    // The arming state changed elsewhere: seen at the next look.
    ++armed::lock(*armed)->version;
    // Nothing calls wake() for this change, so the view depends on the loop looking by itself
    // after its push wait.
    EXPECT_TRUE(app.view().has_value());
    EXPECT_FALSE(app.next(300ms).has_value());

    // The local reads changed.
    // Presence is not shown, but it moves the registry on: a view may come.
    app.send(frame(kPresent, {{1}}));
    // The presence input is handled on the server's side, so its effect is polled for, at most
    // 1000 times 10 ms, before a read is offered.
    for (int i = 0; i < 1000 && !local->lock()->present; ++i) std::this_thread::sleep_for(10ms);
    (void)app.next(300ms);
    auto offered = local->offer(test::item_read(), "/usr/local/libexec/relvo/op", {"--account", "A"},
                                helper::now() + 60);
    ASSERT_TRUE(offered.has_value());
    // A view the presence change pushed may still come first on a slow
    // machine; the read shows in the next one.
    auto with_read = app.view();
    // Passes over at most three views without a local read. If no view comes the loop stops, and
    // the assertion after it fails.
    for (int i = 0; i < 3 && with_read.has_value() && (*with_read)["local"].is_null(); ++i) with_read = app.view();
    ASSERT_TRUE(with_read.has_value());
    // The program shown comes with the read; it is not the path of op that was handed to offer().
    EXPECT_EQ((*with_read)["local"]["program"], "/usr/local/bin/agent");
    EXPECT_FALSE(app.next(300ms).has_value());
}

// These bytes go out raw because the errors lie in the four-byte length before the body or in the
// body's kind. The length over the limit is refused from those four bytes alone, as no body
// follows it.
TEST_F(PanelSocket, BadInputEndsThatSessionOnlyAndAHelloIsServedAfter) {
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"a length over the limit", test::u32_be(xpc::kMaxMessage + 1)},
        {"an empty body", test::u32_be(0)},
        {"an unknown kind", [] {
             auto b = test::u32_be(1);
             b.push_back(0x7f);
             return b;
         }()},
    };
    for (const auto& [name, raw] : cases) {
        SCOPED_TRACE(name);
        test::App app(path);
        app.send({kHello});
        ASSERT_TRUE(app.view().has_value());
        app.send_raw(raw);
        EXPECT_TRUE(app.ends());
    }
    // A new connection after the cut ones shows that the listener and the serving loop outlasted
    // them.
    test::App last(path);
    last.send({kHello});
    EXPECT_TRUE(last.view().has_value());
}

// Covers both sides of the idle time: with nobody connected the panel disarms by itself, and an
// app that stays connected holds that off even when it sends nothing after its hello.
TEST_F(PanelSocket, WithNoAppTheHelperDisarmsAfterTheIdleTime) {
    const auto start = std::chrono::steady_clock::now();
    // Bounds the polling, so a panel that doesn't disarm fails the test instead of hanging it.
    const auto deadline = start + 10s;
    while (fake.disarms == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_GE(fake.disarms, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    test::App app(path);
    app.send({kHello});
    ASSERT_TRUE(app.view().has_value());
    // Read once the app has its view, so earlier idle disarms don't count against it. The second
    // of waiting that follows is more than three idle times of 300 ms.
    const int before = fake.disarms;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(fake.disarms, before);
}

}  // namespace
}  // namespace relvo_mac::panel
