// The panel connection over its socket, with its own queue, against a
// listener of the test's that the peer check takes for the helper: what
// reaches the helper's side, how the stream is cut, and quitting while the
// helper reads nothing.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>

#include "brevant_app/helper/frames.hpp"
#include "brevant_app/helper/panel_connection.hpp"
#include "brevant_app/helper/panel_stream.hpp"
#include "fake_panel.hpp"
#include "helper_listener.hpp"
#include "panel_reports.hpp"

namespace brevant_app::helper {
namespace {

using namespace std::chrono_literals;
using Heard = PanelConnection::Heard;
using Kind = PanelConnection::Kind;
using test::HelperListener;
using test::PanelReports;

crypto::Bytes message(std::uint8_t kind, std::vector<crypto::Bytes> parts = {}) {
    const std::vector<crypto::ByteView> views(parts.begin(), parts.end());
    const auto body = *frames::frame(kind, views);
    crypto::ByteWriter out;
    out.u32_be(static_cast<std::uint32_t>(body.size())).bytes(body);
    return std::move(out).take();
}
crypto::Bytes view_message() {
    return message(relvo_mac::panel::kView, {crypto::Bytes(test::kFreshView.begin(), test::kFreshView.end())});
}

// A connection with its own queue to a listener that stands for the
// helper, accepted.
struct ListenedPanel {
    HelperListener listener{HelperListener::Trusted{}};
    PanelReports reports;
    std::unique_ptr<PanelConnection> connection =
        PanelConnection::create(socket_panel_transport(listener.path, listener.requirement));
    relvo_mac::io::OwnedFd helper;

    ListenedPanel() {
        connection->connect(reports.handler());
        helper = listener.accept();
    }
    // The helper's first view, sent and reported.
    bool viewed() {
        return relvo_mac::io::write_all(helper.get(), view_message()) && reports.wait_for<Heard::View>(0) >= 0;
    }
};

bool readable_within(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

TEST(PanelStream, CutsMessagesWhereverTheBytesBreak) {
    const auto view = view_message();
    crypto::Bytes stream = {0, 0, 0, 0};  // a message without a frame
    stream.insert(stream.end(), view.begin(), view.end());
    stream.insert(stream.end(), {0, 0, 0, 2, 0x94, 0});
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, stream.size()}) {
        PanelStream cut;
        std::vector<std::optional<crypto::Bytes>> got;
        for (std::size_t i = 0; i < stream.size(); i += chunk) {
            const auto n = std::min(chunk, stream.size() - i);
            cut.feed(crypto::ByteView(stream.data() + i, n), [&](const PanelEvent& e) {
                EXPECT_EQ(e.kind, PanelEvent::Kind::message);
                got.push_back(e.frame ? std::optional(crypto::Bytes(e.frame->begin(), e.frame->end())) : std::nullopt);
            });
        }
        ASSERT_EQ(got.size(), 3u) << chunk;
        EXPECT_FALSE(got[0]);
        EXPECT_EQ(*got[1], crypto::Bytes(view.begin() + 4, view.end()));
        EXPECT_EQ(*got[2], (crypto::Bytes{0x94, 0}));
    }
}

TEST(PanelStream, ALengthAboveTheHelpersLargestEndsTheStream) {
    PanelStream cut;
    std::vector<PanelEvent::Kind> got;
    const auto record = [&](const PanelEvent& e) { got.push_back(e.kind); };
    // 1 MiB is the largest; one more can't be the helper's.
    crypto::Bytes largest = {0, 0x10, 0, 0};
    largest.resize(4 + (1 << 20), 0);
    largest[4] = 0x92;
    cut.feed(largest, record);
    cut.feed(crypto::Bytes{0, 0x10, 0, 1, 0x91}, record);
    cut.feed(view_message(), record);
    EXPECT_EQ(got, (std::vector{PanelEvent::Kind::message, PanelEvent::Kind::invalidated}));
    EXPECT_TRUE(cut.ended());
}

// A send before the first view goes nowhere: the helper hears the hello and
// nothing else. A view makes it ready.
TEST(PanelSocket, TheHelperHearsHelloFirstAndNothingBeforeAView) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a root-only folder";
    ListenedPanel p;
    auto& [listener, reports, connection, helper] = p;
    connection->send(Kind::add, {});
    EXPECT_EQ(test::read_bytes(helper.get(), 5), (crypto::Bytes{0, 0, 0, 1, 0x10}));
    EXPECT_FALSE(readable_within(helper.get(), 300ms));

    ASSERT_TRUE(relvo_mac::io::write_all(helper.get(), crypto::Bytes{0, 0, 0, 0}));
    ASSERT_TRUE(p.viewed());
    EXPECT_EQ(reports.all().front().number, 1);
    EXPECT_EQ(reports.size(), 1u);
    connection->send(Kind::present, {{1}});
    EXPECT_EQ(test::read_bytes(helper.get(), 4 + 1 + 4 + 1), (crypto::Bytes{0, 0, 0, 6, 0x1C, 0, 0, 0, 1, 1}));
}

// A message too long to be the helper's ends the connection; the next
// comes a second later.
TEST(PanelSocket, AnUnreadableStreamEndsTheConnection) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a root-only folder";
    ListenedPanel p;
    auto& [listener, reports, connection, first] = p;
    ASSERT_TRUE(p.viewed());
    ASSERT_TRUE(relvo_mac::io::write_all(first.get(), crypto::Bytes{0, 0x10, 0, 1}));
    const int ended = reports.wait_for<Heard::Unreachable>(0);
    ASSERT_GE(ended, 0);
    EXPECT_EQ(reports.all()[ended].number, 1);
    EXPECT_FALSE(connection->ready());
    // The helper's side sees the end.
    EXPECT_TRUE(test::read_bytes(first.get(), 5).size() == 5 && test::read_all(first.get()).empty());

    auto second = listener.accept();
    const auto again = PanelReports::Clock::now() - reports.all()[ended].at;
    EXPECT_GE(again, 990ms);
    EXPECT_EQ(test::read_bytes(second.get(), 5), (crypto::Bytes{0, 0, 0, 1, 0x10}));
    ASSERT_TRUE(relvo_mac::io::write_all(second.get(), view_message()));
    const int next = reports.wait_for<Heard::View>(ended + 1);
    ASSERT_GE(next, 0);
    EXPECT_EQ(reports.all()[next].number, 2);
}

// Quitting while the helper takes nothing: the disarm frame waits behind a
// full socket, and quitting gives up after a second; the connection then
// goes without waiting out its write.
TEST(PanelSocket, QuittingWaitsAtMostASecondForAHelperThatStoppedReading) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a root-only folder";
    ListenedPanel p;
    auto& connection = p.connection;
    ASSERT_TRUE(p.viewed());
    // More than the socket holds, never read: the queue waits in its write.
    connection->send(Kind::arm, {crypto::Bytes(900'000, 4)});

    auto start = std::chrono::steady_clock::now();
    connection->close_for_termination();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 1000ms);
    EXPECT_LT(waited, 2000ms);
    start = std::chrono::steady_clock::now();
    connection.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the write waited out its time-out";
}

}  // namespace
}  // namespace brevant_app::helper
