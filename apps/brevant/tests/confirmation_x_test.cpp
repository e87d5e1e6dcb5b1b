// The app's windows and its confirmation on a real X server (Xvfb of the
// test's own, no window manager), while the person types in another
// program's window (xev's): what came up by itself takes none of those
// keys and doesn't come forward; a key held from before a window came up,
// and a key a client sent, act on nothing; and the gate's reading of the
// server's clock survives its connection being ended and the server
// stalling. Skipped without Xvfb, xev, xdotool or xkill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "brevant_app/pages/menu/menu.hpp"
#include "frame/frame.hpp"
#include "frame/input_gate.hpp"
#include "frame/server_clock.hpp"
#include "platform/pam_dialog.hpp"
#include "abstract_relay.hpp"
#include "processes.hpp"
#include "scenes/scenes.hpp"
#include "temp_folder.hpp"
#include "x_server.hpp"

namespace brevant::platform {
namespace {

using namespace std::chrono_literals;
using Reply = brevant_app::keys::Conversation::Reply;

using test::Started;
using test::wait_until;
using test::run_to_end;

// Turns Qt's loop for `time`.
void turn(std::chrono::milliseconds time) {
    wait_until([] { return false; }, time);
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    return run_to_end(args) == 0;
}

// An X server of the test's own, Qt on it, and the person's terminal:
// another program's window (xev's), which has the keyboard; what reaches
// it, it writes down.
class OnX : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    // With `more` of Xvfb's arguments.
    void start(const std::vector<std::string>& more) {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xev", "/usr/bin/xdotool", "/usr/bin/xkill"})
            if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is missing";
        x_ = std::make_unique<test::XServer>(more);
        ASSERT_FALSE(x_->display.empty()) << "Xvfb didn't come up";
        ::setenv("DISPLAY", x_->display.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        app_ = std::make_unique<QApplication>(argc_, argv_);
        QApplication::setQuitOnLastWindowClosed(false);

        typed_there_ = folder_.path() / "xev";
        const int xev_out = ::open(typed_there_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(xev_out, 0);
        // Line by line, so that each key is in the file as it comes.
        xev_ = std::make_unique<Started>();
        xev_->pid = relvo_mac::test::spawn({"/usr/bin/stdbuf", "-oL", "/usr/bin/xev", "-geometry", "300x200+400+300",
                                          "-event", "keyboard"},
                                         -1, xev_out, 2);
        ::close(xev_out);
        ASSERT_EQ(run_to_end({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "Event Tester"},
                             &terminal_),
                  0);
        terminal_ = terminal_.substr(0, terminal_.find('\n'));
        ASSERT_TRUE(xdotool({"windowfocus", "--sync", terminal_}));
    }
    void TearDown() override {
        scenes_.reset();
        app_.reset();
        xev_.reset();
        x_.reset();
    }

    // The windows "group" and "request" of the scenes: a page with a
    // field, which has the focus, and a main button (Return: "Approve",
    // "Decline") that counts its presses, under the window's gate.
    scenes::Scenes& scenes() {
        if (!scenes_) {
            const auto none = [] { return static_cast<QWidget*>(nullptr); };
            const auto page = [this](const char* action) {
                return [this, action] {
                    auto* window = new QWidget;
                    auto* column = new QVBoxLayout(window);
                    column->setContentsMargins(40, 40, 40, 40);
                    field_ = new QLineEdit(window);
                    column->addWidget(field_);
                    ok_ = new frame::Primary(QString::fromLatin1(action), true, [this] { ++pressed_; }, window);
                    column->addWidget(ok_);
                    field_->setFocus();
                    new frame::InputGate(*window);
                    return static_cast<QWidget*>(window);
                };
            };
            scenes_ = std::make_unique<scenes::Scenes>(none, page("Approve"), page("Decline"));
        }
        return *scenes_;
    }
    QWidget* group() const { return scenes_ ? scenes_->window(brevant_app::pages::window::group) : nullptr; }
    frame::InputGate& gate() const { return *frame::gate_of(*group()); }
    // Opened the way a press on a menu row opens it, and looked at.
    void open_as_pressed() {
        scenes().open(brevant_app::pages::window::group);
        scenes().activate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(group()));
        turn(800ms);
    }
    // A click on the window's main button, by the person (XTEST).
    bool click_ok() const {
        const QPoint at = ok_->mapTo(group(), ok_->rect().center());
        return xdotool({"mousemove", "--window", std::to_string(group()->winId()), std::to_string(at.x()),
                        std::to_string(at.y()), "click", "1"});
    }
    std::string typed_there() const { return file_text(typed_there_); }
    // The X server's time now, read on a connection of the test's own.
    std::uint32_t server_time() const {
        xcb_connection_t* c = xcb_connect(x_->display.c_str(), nullptr);
        const auto root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const xcb_window_t w = xcb_generate_id(c);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        xcb_change_property(c, XCB_PROP_MODE_APPEND, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(c);
        std::uint32_t time = 0;
        while (auto* event = xcb_wait_for_event(c)) {
            const bool notice = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
            if (notice) time = reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
            std::free(event);
            if (notice) break;
        }
        xcb_disconnect(c);
        return time;
    }
    // Return pressed and let go, sent to `window` by a client, stamped
    // `stamp`.
    void send_return(xcb_window_t window, std::uint32_t stamp) const {
        xcb_connection_t* c = xcb_connect(x_->display.c_str(), nullptr);
        const auto root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        for (const auto type : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) {
            xcb_key_press_event_t key{};
            key.response_type = type;
            key.detail = 36;  // Return
            key.time = stamp;
            key.root = root;
            key.event = window;
            key.same_screen = 1;
            key.event_x = key.event_y = 10;
            xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&key));
        }
        xcb_flush(c);
        xcb_disconnect(c);
    }
    pid_t server_pid() const { return x_->pid(); }

    // Moves the gates' clock and turns the loop for as long: the two clocks
    // the gates judge by (theirs, and the server's stamps) agree.
    void pass(std::chrono::milliseconds time) {
        now_ += time;
        turn(time);
    }
    // On the gates' clock: by then the click was judged, held or not.
    void judged(const frame::InputGate& gate) {
        ASSERT_TRUE(wait_until(
            [&] { return gate.judge().opens_at() == now_ + brevant_app::pages::frame::InputGate::kWait || gate.chosen(); }));
    }

    std::unique_ptr<scenes::Scenes> scenes_;
    std::chrono::milliseconds now_{3'600'000};
    frame::Primary* ok_ = nullptr;
    QLineEdit* field_ = nullptr;
    int pressed_ = 0;
    std::string terminal_;

private:
    char name_[19] = "brevant_tray_tests";
    char* argv_[2] = {name_, nullptr};
    int argc_ = 1;
    std::unique_ptr<test::XServer> x_;
    std::unique_ptr<QApplication> app_;
    relvo_mac::test::TempFolder folder_;
    std::filesystem::path typed_there_;
    std::unique_ptr<Started> xev_;
};

// Every key typed went to the terminal.
void reached_terminal(const std::string& there) {
    for (const char* key : {"(keysym 0x68, h)", "(keysym 0x32, 2)", "(keysym 0xff0d, Return)"})
        EXPECT_NE(there.find(key), std::string::npos) << key;
}

TEST_F(OnX, ARequestArrivingWhileThePersonTypesElsewhereTakesNoKeyAndDoesntComeForward) {
    // An ask comes while the person types "sudo ls", Return, and their
    // password in the terminal.
    brevant_app::pages::menu::Watches watches(scenes(), std::nullopt, std::nullopt);
    std::jthread person([] {
        xdotool({"type", "--delay", "40", "sudo ls"});
        xdotool({"key", "Return"});
        xdotool({"type", "--delay", "40", "hunter2"});
        std::this_thread::sleep_for(700ms);
        xdotool({"key", "Return"});
    });
    turn(200ms);
    watches.answering_changed("aa");
    ASSERT_NE(group(), nullptr);
    ASSERT_TRUE(wait_until([&] { return group()->windowHandle()->isExposed(); }));
    person.join();
    turn(300ms);
    EXPECT_EQ(pressed_, 0);
    EXPECT_EQ(QApplication::activeWindow(), nullptr);
    reached_terminal(typed_there());
    std::string focus;
    ASSERT_EQ(run_to_end({"/usr/bin/xdotool", "getwindowfocus"}, &focus), 0);
    EXPECT_EQ(focus.substr(0, focus.find('\n')), terminal_);

    // Given the keyboard all the same (as a window manager may give a new
    // window), it takes no key until the person clicks it.
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(group()->winId())}));
    turn(800ms);
    ASSERT_TRUE(xdotool({"key", "Return"}));
    turn(300ms);
    EXPECT_EQ(pressed_, 0);
    EXPECT_FALSE(gate().chosen());
    ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(group()->winId()), "4", "4", "click", "1"}));
    ASSERT_TRUE(wait_until([&] { return gate().chosen() && !gate().held(); }));
    turn(800ms);
    ASSERT_TRUE(xdotool({"key", "Return"}));
    EXPECT_TRUE(wait_until([&] { return pressed_ == 1; }));
}

// The confirmation `ask` asks for from PAM's thread, acted on by `act` from
// within the dialog's own loop once it shows; its reply.
Reply confirmed(const std::function<void(PamDialog&)>& act) {
    DialogConversation conversation;
    std::atomic<bool> done = false;
    Reply reply;
    std::jthread pam([&] {
        reply = conversation.ask("approve adding Pat's iPad to your group", "Password: ", false);
        conversation.end();
        done = true;
    });
    bool acted = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto& dialog = *conversation.dialog();
        if (acted || !dialog.isVisible() || !dialog.field()->isVisible() || !dialog.windowHandle()->isExposed()) return;
        acted = true;
        act(dialog);
    });
    poll.start(10);
    EXPECT_TRUE(wait_until([&] { return done.load(); }, 30s));
    pam.join();
    EXPECT_TRUE(acted);
    return reply;
}

// The person comes to the dialog: a click on it, the keyboard given to it
// (as a window manager would), a look, and their password.
void come_to_and_answer(PamDialog& dialog, const char* password) {
    ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(dialog.winId()), "8", "8", "click", "1"}));
    ASSERT_TRUE(wait_until([&] { return !dialog.gate().held(); }));
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(dialog.winId())}));
    turn(800ms);
    ASSERT_TRUE(xdotool({"type", "--delay", "40", password}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
}

// The person goes on typing where the keyboard is, past the gate's wait:
// the dialog, which came up by itself, takes none of it.
void typing_elsewhere_reaches_nothing(PamDialog& dialog) {
    turn(800ms);
    ASSERT_TRUE(xdotool({"type", "--delay", "40", "hunter2"}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    turn(500ms);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(dialog.field()->text().isEmpty());
    EXPECT_NE(QApplication::activeWindow(), &dialog);
}

TEST_F(OnX, AConfirmationThatCameUpByItselfTakesNoKeyTypedIntoAnotherWindow) {
    // Arming asks with none of the app's windows active.
    const auto reply = confirmed([&](PamDialog& dialog) {
        typing_elsewhere_reaches_nothing(dialog);
        reached_terminal(typed_there());
        come_to_and_answer(dialog, "correct horse");
    });
    EXPECT_EQ(reply.kind, Reply::Kind::answered);
    EXPECT_EQ(std::string(reply.text.view().begin(), reply.text.view().end()), "correct horse");
}

TEST_F(OnX, AConfirmationAfterAWindowNobodyBroughtForwardTakesNoTypedPassword) {
    // The group window came up by itself, and took the keyboard (as a
    // window manager may give it to a new window); something asks for a
    // confirmation from it.
    scenes().open(brevant_app::pages::window::group);
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(group()->winId())}));
    ASSERT_TRUE(QTest::qWaitForWindowActive(group()));
    const auto reply = confirmed([&](PamDialog& dialog) {
        typing_elsewhere_reaches_nothing(dialog);
        come_to_and_answer(dialog, "correct horse");
    });
    EXPECT_EQ(reply.kind, Reply::Kind::answered);
    EXPECT_EQ(std::string(reply.text.view().begin(), reply.text.view().end()), "correct horse");
}

TEST_F(OnX, AConfirmationFromAWindowThePersonBroughtForwardTakesTheKeyboard) {
    open_as_pressed();
    const auto reply = confirmed([&](PamDialog& dialog) {
        EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
        turn(800ms);
        ASSERT_TRUE(xdotool({"type", "--delay", "40", "correct horse"}));
        ASSERT_TRUE(xdotool({"key", "Return"}));
    });
    EXPECT_EQ(reply.kind, Reply::Kind::answered);
    EXPECT_EQ(std::string(reply.text.view().begin(), reply.text.view().end()), "correct horse");
}

// Held 80 ms before the window comes, as the person presses for it, and
// for two seconds after: well past the server's repeat delay. The keyboard
// repeats the key all the while; the main button (which takes no press the
// keyboard labels a repeat) and the field (which takes every one) take
// none of it.
TEST_F(OnX, AKeyHeldFromBeforeAWindowAppearsActsOnNothing) {
    for (const std::string key : {"Return", "a"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(xdotool({"keydown", key}));
        turn(80ms);
        scenes().open(brevant_app::pages::window::group);
        scenes().activate();
        turn(2s);
        ASSERT_TRUE(xdotool({"keyup", key}));
        turn(300ms);
        EXPECT_EQ(pressed_, 0);
        EXPECT_EQ(field_->text().toStdString(), "");
        scenes().close(brevant_app::pages::window::group);
        ASSERT_TRUE(wait_until([&] { return group() == nullptr; }));
        ASSERT_TRUE(xdotool({"windowfocus", "--sync", terminal_}));
    }
    // Pressed again, they act, once however long they are held.
    open_as_pressed();
    ASSERT_TRUE(xdotool({"key", "a"}));
    ASSERT_TRUE(xdotool({"keydown", "b"}));
    turn(1500ms);
    ASSERT_TRUE(xdotool({"keyup", "b"}));
    EXPECT_TRUE(wait_until([&] { return field_->text() == "ab"; })) << field_->text().toStdString();
    turn(300ms);
    EXPECT_EQ(field_->text().toStdString(), "ab");
    ASSERT_TRUE(xdotool({"key", "Return"}));
    EXPECT_TRUE(wait_until([&] { return pressed_ == 1; }));
}

TEST_F(OnX, AKeyAClientSentNeverActsAndNoStampOfOneDisablesTheWindow) {
    open_as_pressed();
    const auto window = static_cast<xcb_window_t>(group()->winId());
    // Stamped 10,000 s ahead, then stamped now, past the gate's wait.
    send_return(window, server_time() + 10'000'000);
    turn(300ms);
    send_return(window, server_time());
    turn(300ms);
    EXPECT_EQ(pressed_, 0);
    // The person's own click acts.
    ASSERT_TRUE(click_ok());
    EXPECT_TRUE(wait_until([&] { return pressed_ == 1; }));
}

// After the reading's own window (and with it its connection) is ended by
// another client, and after the server stalls as the gate reads: a click
// past the wait acts, and the gate reads the server's time as it is now.
TEST_F(OnX, TheGateReadsTheServersTimeAfterItsConnectionIsEndedAndAfterAStall) {
    auto& clock = frame::ServerClock::instance();
    open_as_pressed();
    for (const bool stall : {false, true}) {
        SCOPED_TRACE(stall ? "a stall" : "the window ended");
        ASSERT_TRUE(wait_until([&] { return clock.window() != 0; }));
        if (stall) {
            // The server stops as the page changes, and comes back after
            // well over the gate's wait.
            ::kill(server_pid(), SIGSTOP);
            gate().shut();
            turn(700ms);
            ::kill(server_pid(), SIGCONT);
            turn(2s);
        } else {
            const auto ended = clock.window();
            ASSERT_EQ(run_to_end({"/usr/bin/xkill", "-id", std::to_string(ended)}), 0);
            ASSERT_TRUE(wait_until([&] { return clock.window() != ended; }));
        }
        const int before = pressed_;
        gate().shut();
        const auto shut_at = server_time();
        turn(800ms);
        ASSERT_TRUE(click_ok());
        EXPECT_TRUE(wait_until([&] { return pressed_ == before + 1; }));
        const auto opens = gate().judge().stamp_opens_at();
        ASSERT_TRUE(opens.has_value());
        const auto since = static_cast<std::int32_t>(*opens - brevant_app::pages::frame::InputGate::kWait.count() -
                                                     shut_at);
        EXPECT_GE(since, -50);
        EXPECT_LE(since, 500);
    }
}


// The person was about to click in their terminal as a window came up
// under the pointer: the click lands on the window a moment after it
// appeared; then they type a command and Return, and 0.9 s later their
// password and Return. A click that soon brings the window nothing: it
// isn't chosen, doesn't take the keyboard, nothing is pressed (no
// confirmation comes up, none is answered), and every key reaches the
// terminal. The same click 0.7 s after the window appeared chooses it.
TEST_F(OnX, AClickLandingBeforeTheWaitBringsTheWindowNothing) {
    // The gates' clock moves as the test says (and the loop turns as long):
    // a click lands when the test says on that clock, however slow the
    // machine; the server's clock is read as each gate shuts.
    frame::use_gate_clock([this] { return now_; });
    frame::use_stamp_clock([this] { return std::optional(server_time()); });
    struct Restore {
        ~Restore() {
            frame::use_gate_clock({});
            frame::use_stamp_clock({});
        }
    } restore;
    // Clicked `after` the window appeared at `target`, then the typing.
    const auto click = [&](QWidget& shown, QWidget& target, std::chrono::milliseconds after) {
        const auto typed_before = typed_there().size();
        auto& gate = *frame::gate_of(shown);
        pass(after);
        const QPoint at = target.mapTo(&shown, target.rect().center());
        ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(shown.winId()), std::to_string(at.x()),
                             std::to_string(at.y()), "click", "1"}));
        judged(gate);
        if (after >= brevant_app::pages::frame::InputGate::kWait) {
            EXPECT_TRUE(gate.chosen());
            EXPECT_FALSE(gate.held());
            return;
        }
        EXPECT_FALSE(gate.chosen());
        ASSERT_TRUE(xdotool({"type", "--delay", "40", "sudo ls"}));
        pass(600ms);
        ASSERT_TRUE(xdotool({"key", "Return"}));
        pass(900ms);
        ASSERT_TRUE(xdotool({"type", "--delay", "40", "hunter2"}));
        ASSERT_TRUE(xdotool({"key", "Return"}));
        pass(300ms);
        EXPECT_FALSE(gate.chosen());
        EXPECT_EQ(pressed_, 0);
        EXPECT_NE(QApplication::activeWindow(), &shown);
        reached_terminal(typed_there().substr(typed_before));
    };
    namespace window = brevant_app::pages::window;
    for (const auto after : {150ms, 300ms, 700ms}) {
        for (const auto id : {window::group, window::request}) {
            SCOPED_TRACE(std::string(id) + " clicked after " + std::to_string(after.count()) + " ms");
            // Up by itself, the keyboard in the terminal.
            scenes().open(id);
            QWidget* shown = scenes().window(id);
            ASSERT_NE(shown, nullptr);
            ASSERT_TRUE(wait_until([&] { return shown->windowHandle()->isExposed(); }));
            click(*shown, *ok_, after);
            scenes().close(id);
            ASSERT_TRUE(wait_until([&] { return scenes().window(id) == nullptr; }));
            pressed_ = 0;
            ASSERT_TRUE(xdotool({"windowfocus", "--sync", terminal_}));
        }
        SCOPED_TRACE("the confirmation, clicked after " + std::to_string(after.count()) + " ms");
        const auto reply = confirmed([&](PamDialog& dialog) {
            click(dialog, *dialog.field(), after);
            if (after < brevant_app::pages::frame::InputGate::kWait)
                EXPECT_TRUE(dialog.field()->text().isEmpty());
            dialog.reject();
        });
        // Nothing was answered: the person cancelled.
        EXPECT_EQ(reply.kind, Reply::Kind::cancelled);
        ASSERT_TRUE(xdotool({"windowfocus", "--sync", terminal_}));
    }
}

// The display's server listens on its path alone; the app connected by it.
class OnPathOnlyX : public OnX {
protected:
    void SetUp() override {
        ASSERT_TRUE(relay_.listening);
        // The name free while the app connects.
        relay_.unbind();
        start({relay_.display, "-nolisten", "local"});
    }
    test::AbstractRelay relay_;
};

// A program of the person's takes the display's abstract name and ends the
// gates' clock's connection (its window, with xkill): the clock's next
// connection reaches that program, which could then choose every time and
// key the gates read. It is dropped unread; the gates judge by their own
// clock.
TEST_F(OnPathOnlyX, TheGatesClockDropsAConnectionToAProgramOnTheDisplaysAbstractName) {
    auto& clock = frame::ServerClock::instance();
    open_as_pressed();
    ASSERT_TRUE(wait_until([&] { return clock.window() != 0; }));
    ASSERT_TRUE(relay_.bind());
    relay_.start();
    const auto ended = clock.window();
    ASSERT_EQ(run_to_end({"/usr/bin/xkill", "-id", std::to_string(ended)}), 0);
    ASSERT_TRUE(wait_until([&] { return clock.window() != ended; }));
    // The page changes: the clock connects again, to the program, and
    // hangs up.
    gate().shut();
    ASSERT_TRUE(wait_until([&] { return relay_.ends.load() > 0; }));
    EXPECT_EQ(clock.window(), 0u);
    const int before = pressed_;
    turn(800ms);
    ASSERT_TRUE(click_ok());
    EXPECT_TRUE(wait_until([&] { return pressed_ == before + 1; }));
    EXPECT_EQ(clock.window(), 0u);
}

}  // namespace
}  // namespace brevant::platform
