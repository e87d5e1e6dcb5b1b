// The app put together, offscreen, with the real status query against the
// test's own sockets: which windows show at launch, that a handed-over
// attempt goes on, and that quitting from the panel tells the helper to
// disarm before the loop ends.
#include <gtest/gtest.h>
#include <poll.h>

#include "scenes/kolvane_mac_app.hpp"

#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QPointer>
#include <QTimer>
#include <thread>

#include "brevant_app/helper/frames.hpp"
#include "brevant_app/helper/panel_connection.hpp"
#include "brevant_app/keys/fakes.hpp"
#include "app_fixture.hpp"
#include "fake_panel.hpp"
#include "fakes.hpp"
#include "helper_listener.hpp"
#include "loop/qt_loop.hpp"
#include "menu/menu_panel.hpp"
#include "pages/menu_fixture.hpp"
#include "panel_fakes.hpp"
#include "relvo_mac/helper/connection.hpp"
#include "relvo_mac/helper/refusals.hpp"
#include "root_scratch.hpp"
#include "scenes/kolvane_mac_app.hpp"
#include "scenes/scenes.hpp"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using brevant_app::helper::HelperStatus;
using brevant_app::test::HelperListener;
using test::AppOnFakes;

// A connection that never reaches a helper.
std::unique_ptr<brevant_app::helper::PanelConnection> nowhere(const std::string& folder) {
    // The folder is a scratch one and nothing in these tests listens at panel.sock there, so
    // connecting to it has no helper to find.
    return brevant_app::helper::PanelConnection::create(
        brevant_app::helper::socket_panel_transport(folder + "/panel.sock", std::nullopt));
}

QStringList visible_windows() {
    QStringList out;
    // Qt's list also holds hidden top-level widgets, so only the visible ones count. Its order
    // isn't specified, which is harmless here because no expected list has more than one title.
    for (auto* widget : QApplication::topLevelWidgets())
        if (widget->isVisible()) out << widget->windowTitle();
    return out;
}

// Each case sets what the status query meets. With no refusal the socket path lies in an empty
// folder; otherwise a thread plays the helper and answers one request with the given refusal. The
// query's result then decides whether the setup window shows.
TEST(KolvaneMacApp, TheSetupWindowShowsAtLaunchUnlessPaired) {
    const struct Case {
        std::optional<std::string_view> refusal;
        HelperStatus::Kind status;
        QStringList windows;
    } cases[] = {
        {std::nullopt, HelperStatus::Kind::notInstalled, {"Brevant"}},
        {relvo_mac::helper::kOnlyOwner, HelperStatus::Kind::paired, {}},
        {relvo_mac::helper::kPairing, HelperStatus::Kind::pairing, {"Brevant"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        HelperListener listener;
        relvo_mac::test::Folder empty;
        // Declared after the listener so that it goes first: a jthread joins when destroyed, and
        // its lambda uses the listener by reference.
        std::jthread helper;
        if (c.refusal)
            helper = std::jthread([&] {
                auto connection = listener.accept();
                // The refusal is sent only once all ten bytes of the request are in; a request
                // that ends short gets no answer.
                crypto::Bytes request(4 + 6);
                if (relvo_mac::io::read_exact(connection.get(), request))
                    relvo_mac::helper::refuse(std::move(connection), *c.refusal);
            });
        AppOnFakes f;
        const auto app = f.make(c.refusal ? listener.path : empty / "relvo.sock", nowhere(empty.path()));
        // Assigning an empty jthread joins the running one, so the helper's side is over before
        // the checks. In the case without a refusal there is nothing to join.
        helper = {};
        EXPECT_EQ(app->setup().status().kind, c.status);
        QApplication::processEvents();
        EXPECT_EQ(visible_windows(), c.windows);
    }
}

TEST(KolvaneMacApp, AHandedOverAttemptGoesOnFromOpening) {
    relvo_mac::test::Folder empty;
    AppOnFakes f;
    brevant_app::setup::Resume resumed;
    resumed.key_only = false;
    const auto app = f.make(empty / "relvo.sock", nowhere(empty.path()), std::move(resumed));
    // Checked before any events are processed, so the flow must already be at Opening when the app
    // has been built.
    EXPECT_TRUE(std::holds_alternative<brevant_app::setup::SetupFlow::Opening>(app->setup().flow().value));
    // Not paired: the setup window shows it.
    QApplication::processEvents();
    EXPECT_EQ(visible_windows(), QStringList{"Brevant"});
}

// A read shown in the request window.
brevant_app::local::LocalReads::Shown read(int n) {
    brevant_app::local::LocalReads::Shown shown;
    // Receipts repeat every six reads, as n = 1 and n = 7 both give 32 times 'b', but neighbouring
    // reads always differ, and the program path differs for each n.
    shown.read.receipt = std::string(32, static_cast<char>('a' + n % 6));
    shown.read.program = "/usr/bin/agent-" + std::to_string(n);
    shown.read.folder = "/home/kim";
    return shown;
}

// Lets closed windows go.
void turn() {
    // Outside a running event loop processEvents leaves deferred deletions waiting, so they are
    // sent by name. The first pass lets pending work ask for deletions, and the last handles what
    // the deletions themselves posted.
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

TEST(KolvaneMacApp, AWindowClosedAndOpenedInOneTurnStaysOpen) {
    relvo_mac::test::Folder empty;
    AppOnFakes f;
    const auto app = f.make(empty / "relvo.sock", nowhere(empty.path()));
    auto& scenes = app->scenes();
    for (const auto* id : {"setup", "group", "request"}) {
        SCOPED_TRACE(id);
        scenes.open(id);
        turn();
        // The QPointer turns null when its window is destroyed, which tells a new window under the
        // same id from the old one kept alive.
        const QPointer<QWidget> first = scenes.window(id);
        ASSERT_TRUE(first);
        scenes.close(id);
        // No turn between close and open: the old window's deletion is still to come, and it must
        // not take the new window with it.
        scenes.open(id);
        turn();
        EXPECT_FALSE(first);
        ASSERT_TRUE(scenes.window(id));
        EXPECT_TRUE(scenes.window(id)->isVisible());
        scenes.close(id);
        turn();
        EXPECT_FALSE(scenes.window(id));
    }

    // One read gone and the next offered in the same turn: the next one's
    // window shows.
    app->panel().set_request(read(1));
    turn();
    app->panel().set_request(std::nullopt);
    app->panel().set_request(read(2));
    turn();
    ASSERT_TRUE(scenes.window("request"));
    EXPECT_TRUE(scenes.window("request")->isVisible());
}

TEST(KolvaneMacApp, WindowsStopObservingThePanelModelWhenTheyGo) {
    relvo_mac::test::Folder empty;
    AppOnFakes f;
    const auto app = f.make(empty / "relvo.sock", nowhere(empty.path()));
    turn();
    // The baseline is taken with the launch's setup window still open, so its observers are
    // counted in it.
    const auto observers = app->panel().observers();
    // A hundred rounds make a leak plain: one observer left behind by each request window would
    // end at the baseline plus 100.
    for (int i = 0; i < 100; ++i) {
        app->panel().set_request(read(i));
        turn();
        ASSERT_TRUE(app->scenes().window("request"));
        app->panel().set_request(std::nullopt);
        turn();
    }
    EXPECT_EQ(app->panel().observers(), observers);
    for (const auto* id : {"group", "setup"}) {
        app->scenes().open(id);
        turn();
        app->scenes().close(id);
        turn();
    }
    // The setup window, open at launch, went too.
    EXPECT_LT(app->panel().observers(), observers);
    EXPECT_FALSE(app->scenes().window("setup"));
}

// The helper's side of the panel service: the first view after the
// hello, then every frame's kind until a disarm, or 10 s.
std::vector<std::uint8_t> play_helper(const HelperListener& listener) {
    std::vector<std::uint8_t> kinds;
    auto connection = listener.accept();
    const std::string_view view = brevant_app::test::kFreshView;
    const crypto::Bytes json(view.begin(), view.end());
    const std::vector<crypto::ByteView> parts{json};
    const auto frame = *brevant_app::helper::frames::frame(relvo_mac::panel::kView, parts);
    bool viewed = false;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        // Waiting in steps of 100 ms brings the loop back to its deadline even when no frame
        // comes.
        pollfd p{connection.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        crypto::Bytes length(4);
        if (!relvo_mac::io::read_exact(connection.get(), length)) break;
        // The length is big-endian: bytes 0, 0, 1, 2 give 258. The first byte is widened before
        // its shift, since a value of 128 or more moved up 24 bits would not fit an int.
        const std::size_t n = (std::size_t{length[0]} << 24) | (length[1] << 16) | (length[2] << 8) | length[3];
        crypto::Bytes body(n);
        if (n > 0 && !relvo_mac::io::read_exact(connection.get(), body)) break;
        // An empty frame has no kind byte, so body[0] must not be read.
        if (n == 0) continue;
        kinds.push_back(body[0]);
        // The view goes out once, in answer to the first frame that has a body.
        if (!viewed) {
            viewed = true;
            brevant_app::helper::frames::write_message(connection.get(), frame);
        }
        if (body[0] == relvo_mac::panel::kDisarm) break;
    }
    return kinds;
}

TEST(KolvaneMacApp, QuittingFromThePanelDisarmsTheHelperFirst) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a listener the peer check trusts";
    for (const bool by_key : {false, true}) {
        SCOPED_TRACE(by_key ? "Ctrl+Q" : "Quit Brevant");
        HelperListener listener{HelperListener::Trusted{}};
        relvo_mac::test::Folder empty;
        // Written by the helper thread and read here only after the join below, so it needs no
        // lock. It is declared before the thread so that it outlives it.
        std::vector<std::uint8_t> kinds;
        std::jthread helper([&] { kinds = play_helper(listener); });
        AppOnFakes f;
        auto app = f.make(empty / "relvo.sock", brevant_app::helper::PanelConnection::create(
                                                    brevant_app::helper::socket_panel_transport(
                                                        listener.path, listener.requirement)));
        bool ran_before_end = false;
        f.termination.add([&] { ran_before_end = true; });
        // Once the helper's view is in, the person quits from the panel.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!app->panel().view()) return;
            // Stopped before the menu opens, so that a later tick can't quit a second time.
            poll.stop();
            app->menu().pop_up({}, QPoint(100, 100));
            test::pause();
            if (by_key)
                QTest::keyClick(&app->menu(), Qt::Key_Q, Qt::ControlModifier);
            else
                app->menu().row("Quit Brevant")->click();
        });
        poll.start(10);
        // The test's own deadline, gone with it.
        QTimer deadline;
        deadline.setSingleShot(true);
        // If the quit never ends the loop, this makes exec return 1, so the test fails after 20 s
        // instead of hanging.
        QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        deadline.start(20s);
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_TRUE(ran_before_end);
        // Nothing of the quit outlives the loop: the next one (a dialog's)
        // runs until it is left.
        turn();
        QEventLoop next;
        // A quit still pending would end this loop early with another code; 7 comes back only if
        // the loop ran until its own exit.
        QTimer::singleShot(0, &next, [&] { next.exit(7); });
        EXPECT_EQ(next.exec(), 7);
        // Joins the helper thread, which ends at the disarm, at a closed connection or at its
        // deadline; only then is the list of kinds complete.
        helper = {};
        ASSERT_FALSE(kinds.empty());
        EXPECT_EQ(kinds.front(), relvo_mac::panel::kHello);
        EXPECT_EQ(kinds.back(), relvo_mac::panel::kDisarm);
    }
}

}  // namespace
}  // namespace brevant
