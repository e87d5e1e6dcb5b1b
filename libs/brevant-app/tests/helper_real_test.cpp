// The app's lines to the real relvo-helper, run as the installed app runs:
// the panel connection following the helper through a command, the helper
// ending a session, a kill and a restart, and quitting; the setup socket
// with the installer's token; the status on the agent socket. The cases
// named DISABLED_InsideApp.* run inside InstalledApp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <variant>

#include "processes.hpp"
#include "brevant_app/helper/panel_connection.hpp"
#include "brevant_app/helper/sockets.hpp"
#include "crypto/p256.hpp"
#include "crypto/sha256.hpp"
#include "installed_app.hpp"
#include "panel_reports.hpp"
#include "real_helper.hpp"
#include "relvo_mac/panel/panel.hpp"
#include "relvo_mac/setup/setup.hpp"

namespace brevant_app::helper {
namespace {

using namespace std::chrono_literals;
using Heard = PanelConnection::Heard;
using Kind = PanelConnection::Kind;
using test::PanelReports;
using test::RealHelper;

using test::kOneAccount;
// The inside test prints this line to ask the outside test for the restart. It is compared whole,
// line end included, so both sides must use this constant.
constexpr std::string_view kKillNow = "brevant-test: kill the helper now\n";

// Built from the paths that the outside test hands over as variables, so it works only in a run
// that sets both.
std::optional<HelperRequirement> inside_requirement() {
    return requirement_from(test::inside("BREVANT_INSIDE_REQ"), {0}, test::inside("BREVANT_INSIDE_HELPER"));
}

using test::eventually;

#if defined(__SANITIZE_ADDRESS__)
// Allows failed tries while the helper restarts; in a build without the address sanitizer, a
// single one fails the test.
constexpr bool kSlowHelperStart = true;
#else
constexpr bool kSlowHelperStart = false;
#endif

// The outside half: it starts the helper, runs the inside test FollowsTheHelper as the installed
// app, and restarts the helper when that test asks. What the app sees is checked inside; what the
// helper logged is checked here.
TEST(InstalledApp, ThePanelConnectionFollowsTheRealHelper) {
    SKIP_UNLESS_APP_INSTALLS();
    test::InstalledApp app;
    RealHelper helper(app.scratch, app.owner_uid, app.group);
    const auto req = app.scratch.file("app/helper.req", "helper " + helper.digest + "\n", 0644);
    const auto ran = app.run("FollowsTheHelper",
                             {"BREVANT_INSIDE_PANEL=" + helper.panel, "BREVANT_INSIDE_HELPER=" + helper.helper,
                              "BREVANT_INSIDE_REQ=" + req},
                             true, [&](const std::string& line) {
                                 // Called with the inside test's output, of which every other line
                                 // is passed over.
                                 if (line != kKillNow) return;
                                 helper.stop();
                                 helper.start();
                             });
    EXPECT_TRUE(test::passed_inside(ran)) << helper.log_text();
    // Quitting told the helper to disarm.
    EXPECT_TRUE(eventually([&] { return helper.log_text().find("relvo-helper: disarming\n") != std::string::npos; }, relvo_mac::test::kHang))
        << helper.log_text();
}

// The inside half. Reports are addressed by their index in the order heard, and each carries the
// number of the connection try it belongs to: 1 for the first session, 2 after the helper ends it,
// and one more for each try after that.
TEST(DISABLED_InsideApp, FollowsTheHelper) {
    PanelReports reports;
    auto connection = PanelConnection::create(
        socket_panel_transport(test::inside("BREVANT_INSIDE_PANEL"), inside_requirement()));
    connection->connect(reports.handler());
    // Gives the index of the first report of that type at or after the given index, or a negative
    // number if none comes in time.
    int first = reports.wait_for<Heard::View>(0);
    ASSERT_EQ(first, 0) << "the first report is the view";
    EXPECT_EQ(reports.all()[0].number, 1);
    EXPECT_TRUE(connection->ready());

    // An arming key: a view after it names the key by its SHA-256.
    const auto key = crypto::p256::PrivateKey::generate();
    const auto& x963 = key.public_key().uncompressed();
    const auto id = crypto::to_hex(crypto::sha256(x963));
    // Sends the arming key and gives the index of the first view that names it, or -1. The number
    // of reports is taken before sending, so a quick answer is not missed. A view that does not
    // name the key yet may come first, so the search goes on from the report after it.
    const auto arm_and_wait = [&]() -> int {
        const auto from = reports.size();
        connection->send(Kind::arm, {crypto::Bytes(x963.begin(), x963.end())});
        for (auto at = from;;) {
            const int next = reports.wait_for<Heard::View>(at);
            if (next < 0) return -1;
            const auto all = reports.all();
            const auto& view = std::get<Heard::View>(all[next].heard.value).view;
            if (view.arming && view.arming->key == id) return next;
            at = static_cast<std::size_t>(next) + 1;
        }
    };
    const int named = arm_and_wait();
    ASSERT_GE(named, 0) << "no view named the key";
    EXPECT_EQ(reports.all()[named].number, 1);

    // A receipt one byte short: the helper ends the session.
    connection->send(Kind::approve, {crypto::Bytes(32, 1), crypto::Bytes(70, 2)});
    // Report 0 was a view and the view naming the key was still on connection 1, so the first
    // unreachable report is the end of that session.
    const int ended = reports.wait_for<Heard::Unreachable>(0);
    ASSERT_GE(ended, 0);
    // The end carries the number of the session that ended; the next try, a second or more later,
    // takes the next number.
    EXPECT_EQ(reports.all()[ended].number, 1);
    const int back = reports.wait_for<Heard::View>(ended + 1);
    ASSERT_GE(back, 0);
    EXPECT_EQ(reports.all()[back].number, 2);
    EXPECT_EQ(back, ended + 1) << "nothing between";
    EXPECT_GE(reports.all()[back].at - reports.all()[ended].at, 1000ms);
    EXPECT_TRUE(connection->ready());

    // The helper killed and started again at once.
    const auto before = reports.size();
    std::fputs(std::string(kKillNow).c_str(), stdout);
    // Output that does not go to a terminal is held back in a buffer; without the flush the
    // outside test might not see the request, and the wait below would run out.
    std::fflush(stdout);
    const int killed = reports.wait_for<Heard::Unreachable>(before);
    ASSERT_GE(killed, 0);
    EXPECT_EQ(reports.all()[killed].number, 2);
    const int again = reports.wait_for<Heard::View>(killed + 1);
    ASSERT_GE(again, 0);
    const auto all = reports.all();
    // A sanitizer build's helper takes seconds to start: the tries before
    // it serves fail, each its own report a second or more after the last.
    for (int i = killed + 1; i < again; ++i) {
        // With two failed tries, for example, the loss is number 2, the failures are 3 and 4, and
        // the view comes on 5. With none, the loop does not run and the view comes on 3.
        EXPECT_TRUE(kSlowHelperStart) << "a try failed with the helper back at once";
        EXPECT_TRUE(std::holds_alternative<Heard::Unreachable>(all[i].heard.value)) << i;
        EXPECT_EQ(all[i].number, all[i - 1].number + 1) << i;
        EXPECT_GE(all[i].at - all[i - 1].at, 1000ms) << i;
    }
    const int connected = all[again].number;
    EXPECT_EQ(connected, all[again - 1].number + 1);
    // Measured from the report just before the view, whether that is the loss or a failed try. The
    // upper bound shows that the wait does not grow with the number of failures.
    const auto gap = all[again].at - all[again - 1].at;
    EXPECT_GE(gap, 1000ms);
    EXPECT_LT(gap, 2000ms);

    // Quitting an armed helper: the disarm frame leaves within the second.
    const int rearmed = arm_and_wait();
    ASSERT_GE(rearmed, 0);
    EXPECT_EQ(reports.all()[rearmed].number, connected);
    const auto start = std::chrono::steady_clock::now();
    connection->close_for_termination();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

// The owner's own copy of the app, not the installed one: the helper ends
// every connection at once, so it never hears a view.
TEST(InstalledApp, APlainCopyNeverGetsAView) {
    SKIP_UNLESS_APP_INSTALLS();
    test::InstalledApp app;
    const RealHelper helper(app.scratch, app.owner_uid, app.group);
    // Made the same way as for the installed copy, so a wrong requirement is not what keeps the
    // view away.
    const auto req = app.scratch.file("app/helper.req", "helper " + helper.digest + "\n", 0644);
    EXPECT_TRUE(test::passed_inside(app.run("NeverGetsAView",
                                            {"BREVANT_INSIDE_PANEL=" + helper.panel,
                                             "BREVANT_INSIDE_HELPER=" + helper.helper, "BREVANT_INSIDE_REQ=" + req},
                                            false)))
        << helper.log_text();
}

// Waits for the third report, then ends the connection: every report is
// unreachable, numbered 1, 2, ... and at least a second after the one before.
void only_unreachable_once_a_second(PanelReports& reports, std::unique_ptr<PanelConnection>& connection) {
    // Index 2 is the third report. The limit of 30 seconds leaves ample room for three tries a
    // second apart.
    const auto third = reports.wait_for<Heard::Unreachable>(2, std::chrono::milliseconds(30'000));
    // The connection is taken by reference so that it can be destroyed here; the caller is left
    // with an empty pointer.
    connection.reset();
    EXPECT_GE(third, 2);
    const auto all = reports.all();
    EXPECT_GE(all.size(), 3u);
    // More than three reports may have come by now, and each of them must follow the rule.
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_TRUE(std::holds_alternative<Heard::Unreachable>(all[i].heard.value)) << i;
        EXPECT_EQ(all[i].number, static_cast<std::int64_t>(i + 1));
        if (i > 0) {
            // Allows 10 ms less than the full second between the times at which reports are noted.
            EXPECT_GE(all[i].at - all[i - 1].at, 990ms) << i;
        }
    }
}

// To the app, a helper that turns it away looks like one that is not there, so the same check
// serves here and in the test without a helper.
TEST(DISABLED_InsideApp, NeverGetsAView) {
    PanelReports reports;
    auto connection = PanelConnection::create(
        socket_panel_transport(test::inside("BREVANT_INSIDE_PANEL"), inside_requirement()));
    connection->connect(reports.handler());
    only_unreachable_once_a_second(reports, connection);
}

// Nothing exists at these paths, so this needs neither an installed app nor a running helper.
TEST(PanelSocket, WithNoHelperItIsUnreachableOnceASecond) {
    const HelperRequirement requirement{"/nonexistent/helper.req", {0}, "/nonexistent/relvo-helper"};
    PanelReports reports;
    auto connection = PanelConnection::create(socket_panel_transport("/nonexistent/relvo-panel.sock", requirement));
    connection->connect(reports.handler());
    only_unreachable_once_a_second(reports, connection);
}

// The setup socket with the installer's token, and the status, as the
// installed app asks them.
TEST(InstalledApp, SetsUpWithTheRealHelper) {
    SKIP_UNLESS_APP_INSTALLS();
    test::InstalledApp app;
    // One helper starts with no account and the other with one, as their first replies must tell
    // them apart. They share a scratch folder, so the second is given a name of its own.
    const RealHelper fresh(app.scratch, app.owner_uid, app.group);
    const RealHelper signed_in(app.scratch, app.owner_uid, app.group, kOneAccount, "helper-b");
    // This one requirement serves for both helpers: the inside test also opens the signed-in
    // session with the first helper's path and digest.
    const auto req = app.scratch.file("app/helper.req", "helper " + fresh.digest + "\n", 0644);
    // As the installer's last step does.
    const auto fresh_token = relvo_mac::setup::mint_token(fresh.state, std::nullopt);
    // Each token is minted in the state of the helper it is meant for.
    const auto signed_in_token = relvo_mac::setup::mint_token(signed_in.state, std::nullopt);
    ASSERT_TRUE(fresh_token && signed_in_token);
    // Only the public half is kept, since the test files the key and signs nothing with it.
    const auto approval = crypto::p256::PrivateKey::generate().public_key().compressed();

    EXPECT_TRUE(test::passed_inside(app.run(
        "SetsUp", {"BREVANT_INSIDE_HELPER=" + fresh.helper, "BREVANT_INSIDE_REQ=" + req,
                   "BREVANT_INSIDE_FRESH=" + fresh.setup, "BREVANT_INSIDE_FRESH_AGENT=" + fresh.agent,
                   "BREVANT_INSIDE_FRESH_TOKEN=" + crypto::to_hex(fresh_token->view()),
                   "BREVANT_INSIDE_SIGNED_IN=" + signed_in.setup,
                   "BREVANT_INSIDE_SIGNED_IN_TOKEN=" + crypto::to_hex(signed_in_token->view()),
                   "BREVANT_INSIDE_KEY=" + crypto::to_hex(approval)})))
        << fresh.log_text() << signed_in.log_text();
    // Read from the helper's own state, so the key is shown to be stored and not merely
    // acknowledged in a reply.
    const auto filed = relvo_mac::panel::filed_approval_key(signed_in.state);
    ASSERT_TRUE(filed);
    EXPECT_EQ(*filed, approval);
}

// Three sessions, each in its own block so that it is closed before the next begins. The first two
// go to the same helper, which also shows that a wrong token does not use up the right one.
TEST(DISABLED_InsideApp, SetsUp) {
    using SK = SetupSession::Kind;
    const auto requirement = inside_requirement();
    ASSERT_TRUE(requirement);
    {
        auto wrong = SetupSession::create(crypto::Bytes(32, 0x5A), test::inside("BREVANT_INSIDE_FRESH"),
                                                requirement);
        // A wrong token does not make creating the session fail: the refusal arrives as the first
        // reply, with the text to show in its first part.
        ASSERT_TRUE(wrong) << wrong.error().to_string();
        const auto reply = wrong->read();
        ASSERT_TRUE(reply) << reply.error().to_string();
        EXPECT_EQ(reply->kind, SK::failure);
        EXPECT_EQ(SetupSession::part_text(reply->parts, 0), "This setup has expired. Open setup in Brevant again.");
        EXPECT_EQ(SetupSession::part_text(reply->parts, 1), "");
    }
    {
        const auto token = crypto::from_hex(test::inside("BREVANT_INSIDE_FRESH_TOKEN"));
        auto session = SetupSession::create(*token, test::inside("BREVANT_INSIDE_FRESH"), requirement);
        ASSERT_TRUE(session) << session.error().to_string();
        const auto reply = session->read();
        ASSERT_TRUE(reply) << reply.error().to_string();
        // The byte in the ready reply is 1 from the helper without an account and 0 from the one
        // that has an account.
        EXPECT_EQ(*reply, (SetupSession::Reply{SK::ready, {{0x01}}}));
    }
    {
        const auto token = crypto::from_hex(test::inside("BREVANT_INSIDE_SIGNED_IN_TOKEN"));
        auto session = SetupSession::create(*token, test::inside("BREVANT_INSIDE_SIGNED_IN"), requirement);
        ASSERT_TRUE(session) << session.error().to_string();
        const auto reply = session->read();
        ASSERT_TRUE(reply) << reply.error().to_string();
        EXPECT_EQ(*reply, (SetupSession::Reply{SK::ready, {{0x00}}}));
        const auto key = crypto::from_hex(test::inside("BREVANT_INSIDE_KEY"));
        // Sent after the ready reply has been read, so that the next read gives the answer to the
        // key.
        ASSERT_TRUE(session->send_key(*key));
        const auto filed = session->read();
        ASSERT_TRUE(filed) << filed.error().to_string();
        EXPECT_EQ(*filed, (SetupSession::Reply{SK::keyFiled, {}}));
    }
    // The session with the fresh helper ended without sending a key, and the agent socket still
    // reports it as not set up.
    EXPECT_EQ(HelperStatus::query(test::inside("BREVANT_INSIDE_FRESH_AGENT")).kind, HelperStatus::Kind::notSetUp);
}

}  // namespace
}  // namespace brevant_app::helper
