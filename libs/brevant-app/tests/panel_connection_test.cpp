// The panel connection's machine, driven through a transport of the test's
// on FakeLoop: what it sends, what it reports and with which number.
#include "brevant_app/helper/panel_connection.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "brevant_app/loop/fake_loop.hpp"
#include "fake_panel.hpp"

namespace brevant_app::helper {
namespace {

using namespace std::chrono_literals;
using Heard = PanelConnection::Heard;
using Kind = PanelConnection::Kind;
using EventKind = PanelEvent::Kind;
using test::FakePanel;
using test::kFreshView;

// Copies the characters only: a string literal's closing zero isn't part of a string_view, so
// bytes("secret") is 6 bytes long.
crypto::Bytes bytes(std::string_view s) { return crypto::Bytes(s.begin(), s.end()); }
// `parts` is taken by value so that the views built from it point at storage that lives until the
// frame is made. The result is dereferenced unchecked, so this is only for parts that can be
// framed.
crypto::Bytes frame_of(std::uint8_t kind, std::vector<crypto::Bytes> parts = {}) {
    const std::vector<crypto::ByteView> views(parts.begin(), parts.end());
    return *frames::frame(kind, views);
}

// One call of the connection's callback, kept whole so that a test can check what was heard
// together with the number it came with.
struct Report {
    Heard heard;
    std::int64_t number;
};

// The order of the members matters: `loop` and `fake` must exist before `connection` is created
// from them, and `connection`, declared last, is destroyed first, while the loop, the transport
// and the reports its callback writes to are still there.
struct Fixture {
    loop::FakeLoop loop;
    FakePanel fake;
    std::vector<Report> reports;
    std::unique_ptr<PanelConnection> connection = PanelConnection::create(fake.transport(), loop);

    void connect() {
        // The callback captures `this`, so the fixture has to stay where it is for as long as the
        // connection may report.
        connection->connect([this](Heard heard, std::int64_t number) { reports.push_back({std::move(heard), number}); });
        loop.run_posted();
    }
    // Connected, with the helper's first view in.
    void ready() {
        // Leaves the connection ready as number 1 with one View already in `reports`; tests that
        // count reports include it or clear it first.
        connect();
        fake.view(kFreshView);
        loop.run_posted();
    }
    // Keeps the order of arrival, so comparing the result with a list checks how many reports of T
    // came, in what order and with which numbers, all at once.
    template <class T>
    std::vector<std::int64_t> numbers_of() const {
        std::vector<std::int64_t> out;
        for (const auto& r : reports)
            if (std::holds_alternative<T>(r.heard.value)) out.push_back(r.number);
        return out;
    }
    // `link` counts the connections that were opened, from 0; an attempt that failed has none. A
    // link that doesn't exist makes at() throw instead of reading past the end.
    std::vector<crypto::Bytes> posted(std::size_t link = 0) const { return fake.links.at(link)->posted; }
};

const crypto::Bytes kHello = frame_of(relvo_mac::panel::kHello);
using Sent = std::vector<crypto::Bytes>;

TEST(PanelConnection, SaysHelloAndSendsOnlyOnceAViewCame) {
    Fixture f;
    f.connect();
    // An ASSERT, because posted() below needs link 0.
    ASSERT_EQ(f.fake.links.size(), 1u);
    EXPECT_EQ(f.posted(), Sent{kHello});
    EXPECT_EQ(f.connection->number(), 1);
    EXPECT_FALSE(f.connection->ready());

    f.connection->send(Kind::add, {});
    f.loop.run_posted();
    EXPECT_EQ(f.posted(), Sent{kHello}) << "a send before the first view goes nowhere";

    f.fake.view(kFreshView);
    f.loop.run_posted();
    EXPECT_TRUE(f.connection->ready());
    ASSERT_EQ(f.reports.size(), 1u);
    EXPECT_EQ(f.reports[0].number, 1);
    ASSERT_TRUE(std::holds_alternative<Heard::View>(f.reports[0].heard.value));
    auto expected = view::GroupView::decode(kFreshView);
    EXPECT_TRUE(std::get<Heard::View>(f.reports[0].heard.value).view == *expected);

    f.connection->send(Kind::rename, {bytes("k"), bytes("Mac")});
    f.loop.run_posted();
    // The kind is written as the raw byte 0x17 and not as Kind::rename, so a changed enum value
    // would fail here.
    EXPECT_EQ(f.posted(), (Sent{kHello, frame_of(0x17, {bytes("k"), bytes("Mac")})}));
}

// What the helper sends after the first view, and what is reported of it.
TEST(PanelConnection, ReportsOnlyDecodedViewsAndWellFormedSealedFrames) {
    const crypto::Bytes ticket(16, 0x7e);
    const auto name = bytes("share/02" + std::string(64, 'a') + "/1");
    const auto envelope = bytes("SENV-envelope");
    // An empty `reported` means the frame is dropped without a word. After the ticket, parts count
    // in pairs of name and envelope: three parts give one pair, the ticket alone gives none, and
    // two parts leave a name without its envelope. One bad name drops the whole frame, the good
    // pair before it included: 0xC3 opens a two-byte UTF-8 sequence that 0x28 can't continue. The
    // frame that doesn't read announces a part of 9 bytes and carries 1.
    struct Case {
        const char* name;
        crypto::Bytes frame;
        std::optional<Heard> reported;
    } cases[] = {
        {"ticket, name, envelope", frame_of(0x94, {ticket, name, envelope}),
         Heard{Heard::Sealed{ticket, {{std::string(name.begin(), name.end()), envelope}}}}},
        {"ticket alone", frame_of(0x94, {ticket}), Heard{Heard::Sealed{ticket, {}}}},
        {"ticket, name", frame_of(0x94, {ticket, name}), std::nullopt},
        {"a name that isn't UTF-8", frame_of(0x94, {ticket, name, envelope, {0xC3, 0x28}, envelope}), std::nullopt},
        {"no parts", frame_of(0x94), std::nullopt},
        {"a view without parts", frame_of(0x91), std::nullopt},
        {"a view that doesn't decode", frame_of(0x91, {bytes("{\"asks\":7}")}), std::nullopt},
        {"a view that isn't JSON", frame_of(0x91, {bytes("{")}), std::nullopt},
        {"a frame that doesn't read", {0x91, 0, 0, 0, 9, 1}, std::nullopt},
        {"another kind", frame_of(0x92, {ticket}), std::nullopt},
        {"a kind of the app's", frame_of(0x10), std::nullopt},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, so that no case sees the reports or the state another one
        // left.
        Fixture f;
        f.ready();
        // Drops the View that ready() reported; whatever is there afterwards came from the case's
        // frame.
        f.reports.clear();
        f.fake.message(c.frame);
        f.loop.run_posted();
        if (c.reported) {
            ASSERT_EQ(f.reports.size(), 1u) << c.name;
            EXPECT_EQ(f.reports[0].heard, *c.reported) << c.name;
            EXPECT_EQ(f.reports[0].number, 1) << c.name;
        } else {
            EXPECT_TRUE(f.reports.empty()) << c.name;
        }
        EXPECT_TRUE(f.connection->ready()) << c.name << ": the last good view stays";
    }
}

TEST(PanelConnection, IgnoresSealedFramesBeforeTheFirstViewAndMessagesWithoutAFrame) {
    Fixture f;
    f.connect();
    // Well formed, as in the first case above, so only the missing view can be what keeps it from
    // being reported.
    f.fake.frame(0x94, {crypto::Bytes(16, 1), bytes("share/x/1"), bytes("e")});
    f.fake.deliver(EventKind::message, std::nullopt);
    f.fake.frame(0x91, {});
    f.loop.run_posted();
    EXPECT_TRUE(f.reports.empty());
    EXPECT_FALSE(f.connection->ready());
}

TEST(PanelConnection, AnInterruptionSaysHelloAgainOnTheSameConnectionWithTheNextNumber) {
    Fixture f;
    f.ready();
    f.fake.deliver(EventKind::interrupted);
    f.loop.run_posted();
    EXPECT_FALSE(f.connection->ready());
    // The report carries the number of the connection that broke, 1, while newest() has already
    // moved on to 2.
    EXPECT_EQ(f.numbers_of<Heard::Unreachable>(), std::vector<std::int64_t>{1});
    EXPECT_EQ(f.connection->newest(), 2);
    EXPECT_EQ(f.fake.links.size(), 1u);
    EXPECT_EQ(f.posted(), (Sent{kHello, kHello}));
    f.connection->send(Kind::add, {});
    f.loop.run_posted();
    EXPECT_EQ(f.posted().size(), 2u) << "not ready until the next view";

    f.fake.view(kFreshView);
    // The same view twice: the connection doesn't compare views, so both are reported, each with
    // number 2.
    f.fake.view(kFreshView);
    f.loop.run_posted();
    EXPECT_EQ(f.numbers_of<Heard::View>(), (std::vector<std::int64_t>{1, 2, 2}));
}

// A held frame goes only on the connection it was made for, and its bytes
// are zeros once its send was tried.
TEST(PanelConnection, HeldFramesAreWipedAndNeverSentOnALaterConnection) {
    Fixture f;
    f.ready();
    const crypto::Bytes secret = frame_of(0x31, {crypto::Bytes(16, 9), bytes("opened secret")});
    const auto zeros = crypto::Bytes(secret.size(), 0);

    // The test keeps its own share of the held bytes, which lets it look at them after the
    // connection is done with them.
    auto now = std::make_shared<PanelConnection::Held>(crypto::SecretBytes(secret));
    f.connection->send_held(now, 1);
    f.loop.run_posted();
    EXPECT_EQ(f.posted().back(), secret);
    EXPECT_EQ(crypto::Bytes(now->data().begin(), now->data().end()), zeros);

    auto stale = std::make_shared<PanelConnection::Held>(crypto::SecretBytes(secret));
    f.fake.deliver(EventKind::interrupted);
    // The interruption and the view are both queued before the loop runs, so this one run has to
    // handle them in order to end up ready as number 2.
    f.fake.view(kFreshView);
    f.loop.run_posted();
    ASSERT_EQ(f.connection->number(), 2);
    ASSERT_TRUE(f.connection->ready());
    const auto before = f.posted().size();
    // The connection is ready here, so the number alone, 1 against the current 2, stops this
    // frame.
    f.connection->send_held(stale, 1);
    f.loop.run_posted();
    EXPECT_EQ(f.posted().size(), before);
    EXPECT_EQ(crypto::Bytes(stale->data().begin(), stale->data().end()), zeros);

    // Not ready: dropped, and wiped all the same.
    auto early = std::make_shared<PanelConnection::Held>(crypto::SecretBytes(secret));
    f.fake.deliver(EventKind::interrupted);
    f.loop.run_posted();
    // Two interruptions have moved the newest number from 1 to 3, so the number fits and only the
    // missing view stops the frame. The last thing posted is then still the hello of the second
    // interruption.
    f.connection->send_held(early, 3);
    f.loop.run_posted();
    EXPECT_EQ(f.posted().back(), kHello);
    EXPECT_EQ(crypto::Bytes(early->data().begin(), early->data().end()), zeros);
}

TEST(PanelConnection, AHeldFrameIsWipedEvenWhenTheConnectionGoesFirst) {
    // Declared outside the block so that it outlives the connection and the loop. It needn't be a
    // real frame, since it is never sent.
    auto held = std::make_shared<PanelConnection::Held>(crypto::SecretBytes(bytes("secret")));
    {
        Fixture f;
        f.ready();
        f.connection->send_held(held, 1);
        f.connection.reset();  // before its task ran
    }
    EXPECT_EQ(crypto::Bytes(held->data().begin(), held->data().end()), crypto::Bytes(6, 0));
}

// The connection ended: unreachable, then a new connection a second later,
// every time, with growing numbers.
TEST(PanelConnection, AnEndedConnectionIsMadeAgainOneSecondLater) {
    Fixture f;
    f.ready();
    f.fake.deliver(EventKind::invalidated);
    f.loop.run_posted();
    EXPECT_EQ(f.numbers_of<Heard::Unreachable>(), std::vector<std::int64_t>{1});
    EXPECT_TRUE(f.fake.links[0]->cancelled);
    EXPECT_FALSE(f.connection->ready());
    // Stopping 1 ms short and then adding it pins the delay to exactly one second.
    f.loop.advance(999ms);
    EXPECT_EQ(f.fake.attempts, 1);
    f.loop.advance(1ms);
    ASSERT_EQ(f.fake.attempts, 2);
    EXPECT_EQ(f.posted(1), Sent{kHello});
    f.fake.view(kFreshView);
    f.loop.run_posted();
    EXPECT_EQ(f.numbers_of<Heard::View>(), (std::vector<std::int64_t>{1, 2}));

    // Events of the old connection say nothing any more.
    f.fake.links[0]->events(PanelEvent{EventKind::invalidated, std::nullopt});
    // Long enough for several retries at one a second, so an attempt count still at 2 shows that
    // the old link's event scheduled none.
    f.loop.advance(5s);
    EXPECT_EQ(f.fake.attempts, 2);
    EXPECT_EQ(f.numbers_of<Heard::Unreachable>(), std::vector<std::int64_t>{1});
}

TEST(PanelConnection, AnAbsentHelperIsUnreachableOnceASecondWithGrowingNumbers) {
    Fixture f;
    // Each attempt uses up one failure; the sixth finds none left and succeeds.
    for (int i = 0; i < 5; ++i) f.fake.failures.push_back(Unreachable{ENOENT});
    // While each attempt is being made, the newest number is already its own.
    std::vector<std::pair<std::int64_t, std::int64_t>> during;
    // Set before connect() so that the first attempt is caught too. The third attempt, for
    // example, records {2, 3}: number() still names the attempt before, newest() the one under
    // way.
    f.fake.opening = [&] { during.emplace_back(f.connection->number(), f.connection->newest()); };
    f.connect();
    // Attempts fall at 0, 1, 2, 3 and 4 seconds, which makes five; the sixth comes at 5 seconds.
    f.loop.advance(4s);
    EXPECT_EQ(f.fake.attempts, 5);
    EXPECT_EQ(f.numbers_of<Heard::Unreachable>(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(f.reports.size(), 5u);
    // The helper is back.
    f.loop.advance(1s);
    ASSERT_EQ(f.fake.links.size(), 1u);
    EXPECT_EQ(f.connection->number(), 6);
    EXPECT_EQ(f.connection->newest(), 6);
    EXPECT_EQ(during, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}}));
    f.fake.view(kFreshView);
    f.loop.run_posted();
    EXPECT_EQ(f.numbers_of<Heard::View>(), std::vector<std::int64_t>{6});
}

TEST(PanelConnection, NotOurHelperIsReportedOnceAndNeverRetried) {
    // At connect: no requirement, or a peer that failed the check.
    {
        Fixture f;
        f.fake.failures.push_back(NotOurHelper{});
        f.connect();
        f.loop.advance(10s);
        EXPECT_EQ(f.fake.attempts, 1);
        ASSERT_EQ(f.reports.size(), 1u);
        EXPECT_EQ(f.reports[0].heard, Heard{Heard::NotOurHelper{}});
        // Refused at the first attempt, it is reported with number 0, whereas an unreachable first
        // attempt is reported with 1.
        EXPECT_EQ(f.reports[0].number, 0);
    }
    // Later, on a live connection.
    {
        Fixture f;
        f.ready();
        f.fake.deliver(EventKind::peer_requirement);
        f.loop.advance(10s);
        EXPECT_EQ(f.fake.attempts, 1);
        EXPECT_TRUE(f.fake.links[0]->cancelled);
        EXPECT_FALSE(f.connection->ready());
        EXPECT_EQ(f.numbers_of<Heard::NotOurHelper>(), std::vector<std::int64_t>{1});
        // The first view and the refusal: no Unreachable comes along with it.
        EXPECT_EQ(f.reports.size(), 2u);
        f.connection->send(Kind::add, {});
        f.loop.run_posted();
        EXPECT_EQ(f.posted(), Sent{kHello});
    }
}

TEST(PanelConnection, KindsOfRawBytes) {
    // An int, because a std::uint8_t would wrap from 255 to 0 and the loop would never end.
    for (int raw = 0; raw < 256; ++raw) {
        const bool has = (raw >= 0x10 && raw <= 0x1F) || (raw >= 0x30 && raw <= 0x34);
        const auto kind = PanelConnection::kind_of(static_cast<std::uint8_t>(raw));
        EXPECT_EQ(kind.has_value(), has) << raw;
        if (kind) {
            EXPECT_EQ(static_cast<int>(*kind), raw);
        }
    }
    EXPECT_EQ(PanelConnection::kind_of(0x1F), Kind::arm);
    EXPECT_EQ(PanelConnection::kind_of(0x32), Kind::disarm);
    EXPECT_FALSE(PanelConnection::kind_of(0x20));
    EXPECT_FALSE(PanelConnection::kind_of(0x35));
}

TEST(PanelConnection, PairRequestsAreEqualByTheirNumbers) {
    using PR = PanelConnection::PairRequest;
    EXPECT_EQ(PR{}, PR{PR::Idle{}});
    EXPECT_EQ((PR{PR::Asking{3, std::nullopt}}), (PR{PR::Asking{3, std::nullopt}}));
    EXPECT_EQ((PR{PR::Asking{3, 4}}), (PR{PR::Asking{3, 4}}));
    EXPECT_NE((PR{PR::Asking{3, 4}}), (PR{PR::Asking{3, std::nullopt}}));
    EXPECT_NE((PR{PR::Asking{3, 4}}), (PR{PR::Asking{2, 4}}));
    // Asking with a zero and no second number is still a request, and must not pass for the idle
    // default.
    EXPECT_NE((PR{PR::Asking{0, std::nullopt}}), PR{});
}

// With its own queue and nothing ready, quitting tells the helper nothing
// and doesn't wait.
TEST(PanelConnection, TerminationWithoutAReadyConnectionReturnsAtOnce) {
    FakePanel fake;
    fake.failures.push_back(NotOurHelper{});
    auto connection = PanelConnection::create(fake.transport());
    // Real time, since this connection was created without the fake loop; the steady clock isn't
    // moved by changes to the system's time.
    const auto start = std::chrono::steady_clock::now();
    connection->close_for_termination();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    // The connection goes before the links are looked at, so a link opened while it closes would
    // be seen too.
    connection.reset();
    EXPECT_TRUE(fake.links.empty());
}

}  // namespace
}  // namespace brevant_app::helper
