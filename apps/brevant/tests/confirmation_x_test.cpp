// The app's windows and its confirmation on a real X server (Xvfb of the
// test's own, no window manager), while the person types in another
// program's window (xev's): what came up by itself takes none of those
// keys and doesn't come forward; a key held from before a window came up,
// and a key a client sent, act on nothing; every click is judged by the
// server's clock from when the window was on screen, whatever another
// client does to the window or however busy the app's thread is. Skipped
// without Xvfb, xev or xdotool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QLineEdit>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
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
#include "platform/pam_dialog.hpp"
#include "platform/x_peer.hpp"
#include "abstract_relay.hpp"
#include "other_client.hpp"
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

constexpr auto kWait = brevant_app::pages::frame::InputGate::kWait;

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
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xev", "/usr/bin/xdotool"})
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
    void hide_and_show_group() {
        group()->hide();
        ASSERT_TRUE(wait_until([&] { return !group()->windowHandle()->isExposed(); }));
        group()->show();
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
    const std::string& display() const { return x_->display; }
    // Turns the loop until the gate has the server's reading for what the
    // window shows: from then on it is on screen, as drawn.
    static void on_screen(const frame::InputGate& gate) {
        ASSERT_TRUE(wait_until([&] { return gate.window().windowHandle()->isExposed() && !gate.waiting(); }));
    }
    // Turns the loop until the gate is open: what another client did
    // before is handled, its reading came, and the server's time is past
    // the wait.
    static void opened(const frame::InputGate& gate) {
        turn(100ms);
        ASSERT_TRUE(wait_until([&] { return gate.open(); }));
    }
    // Where the middle of `widget` is on the screen.
    static QPoint centre_of(const QWidget& widget) { return widget.mapToGlobal(widget.rect().center()); }

    std::unique_ptr<scenes::Scenes> scenes_;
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

// The connections this process holds to the X server `server`.
int connections_to(pid_t server) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        if (platform::socket_peer(fd) == server) ++count;
    }
    return count;
}

// Busy for `time` as `window` next comes on screen (laying out a long
// text as it draws, say).
class BusyDrawing final : public QObject {
public:
    BusyDrawing(QWindow& window, std::chrono::milliseconds time) : window_(window), time_(time) {
        window.installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (armed && watched == &window_ && event->type() == QEvent::Expose && window_.isExposed()) {
            armed = false;
            std::this_thread::sleep_for(time_);
        }
        return false;
    }
    bool armed = false;

private:
    QWindow& window_;
    std::chrono::milliseconds time_;
};

// The clock is Qt's own connection: there is no other to end (ending that
// one ends the app). The request window, shown again, is clicked 50 ms
// after the server mapped it, while the app's thread is busy for 0.7 s as
// it comes on screen: by the time the app takes the click from the
// connection its own clock is past the wait, but the reading of the
// server's clock for what the window shows hasn't come (it is asked once
// the window drew). So the click is held before Qt sees it: it acts on
// nothing and doesn't give the window the keyboard (Qt would, for any
// click it sees), and the window says it waits; once the reading came, a
// click 0.7 s later acts. The same for a server that stalls as a page
// changes.
TEST_F(OnX, WithNoReadingOfTheServersClockNothingActs) {
    namespace window = brevant_app::pages::window;
    scenes().open(window::request);
    QWidget& shown = *scenes().window(window::request);
    auto& gate = *frame::gate_of(shown);
    on_screen(gate);
    turn(800ms);
    EXPECT_EQ(connections_to(server_pid()), 1);

    test::OtherClient other(display());
    ASSERT_TRUE(other.ok());
    other.pointer(centre_of(*ok_).x(), centre_of(*ok_).y());
    shown.hide();
    ASSERT_TRUE(wait_until([&] { return !shown.windowHandle()->isExposed(); }));
    other.watch_maps();
    other.sync();
    const auto id = static_cast<xcb_window_t>(shown.winId());
    std::jthread person([&] {
        if (!other.mapped(id)) return;
        std::this_thread::sleep_for(50ms);
        other.click();
        other.sync();
    });
    BusyDrawing busy(*shown.windowHandle(), 700ms);
    busy.armed = true;
    shown.show();
    ASSERT_TRUE(wait_until([&] { return !busy.armed; }));
    person.join();
    turn(500ms);
    EXPECT_EQ(pressed_, 0);
    // Taken from the connection: Qt never saw it, so it didn't give the
    // window the keyboard.
    EXPECT_NE(QApplication::activeWindow(), &shown) << "the click reached Qt";
    EXPECT_NE(gate.waiting_note(), nullptr);
    on_screen(gate);
    EXPECT_FALSE(gate.waiting_note()->isVisible());
    turn(700ms);
    other.click();
    EXPECT_TRUE(wait_until([&] { return pressed_ == 1; }));

    // The server stops as the page changes, and comes back after well over
    // the wait (the app's thread may wait on it meanwhile): nothing with no
    // stamp of its own acts until the reading came.
    ::kill(server_pid(), SIGSTOP);
    gate.shut();
    EXPECT_TRUE(gate.waiting());
    EXPECT_FALSE(gate.open());
    std::jthread server([this] {
        std::this_thread::sleep_for(700ms);
        ::kill(server_pid(), SIGCONT);
    });
    turn(300ms);
    EXPECT_FALSE(gate.open());
    server.join();
    on_screen(gate);
    EXPECT_FALSE(gate.waiting_note()->isVisible());
    turn(800ms);
    other.click();
    EXPECT_TRUE(wait_until([&] { return pressed_ == 2; }));
}

// A window manager (here another client standing in for one) maps the
// request window 0.7 s after the app showed it: the wait runs from the
// map, so a click 80 ms after it is held and one 0.7 s after it acts.
TEST_F(OnX, TheWaitRunsFromWhenTheServerMapsTheWindow) {
    namespace window = brevant_app::pages::window;
    for (const auto after : {80ms, 700ms}) {
        SCOPED_TRACE("clicked " + std::to_string(after.count()) + " ms after the map");
        test::OtherClient manager(display());
        ASSERT_TRUE(manager.ok());
        ASSERT_TRUE(manager.redirect());
        manager.watch_maps();
        manager.sync();
        std::atomic<bool> drawn = false;
        std::atomic<int> at_x = 0, at_y = 0;
        std::jthread person([&] {
            const auto asked = manager.map_requested();
            if (!asked) return;
            std::this_thread::sleep_for(700ms);
            manager.map(*asked);
            if (!manager.mapped(*asked)) return;
            // However long the app took to draw it, the click comes `after`
            // once it was on screen as drawn.
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (after > kWait && !drawn && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(after);
            manager.pointer(at_x, at_y);
            manager.click();
            manager.sync();
        });
        scenes().open(window::request);
        QWidget& shown = *scenes().window(window::request);
        at_x = centre_of(*ok_).x();
        at_y = centre_of(*ok_).y();
        auto& gate = *frame::gate_of(shown);
        ASSERT_TRUE(wait_until([&] {
            drawn = shown.windowHandle()->isExposed() && !gate.waiting();
            return drawn.load();
        }));
        person.join();
        turn(300ms);
        EXPECT_EQ(pressed_, after > kWait ? 1 : 0);
        scenes().close(window::request);
        ASSERT_TRUE(wait_until([&] { return scenes().window(window::request) == nullptr; }));
        pressed_ = 0;
    }
}

// The request window, on screen past the wait, is changed by another
// client 50 ms before a click: moved so that its button comes under the
// pointer, uncovered, or raised over a window that hid its button. The
// click is held; one 0.7 s later acts.
TEST_F(OnX, AWindowMovedUncoveredOrRaisedUnderThePointerTakesNoClickAtOnce) {
    namespace window = brevant_app::pages::window;
    scenes().open(window::request);
    QWidget& shown = *scenes().window(window::request);
    auto& gate = *frame::gate_of(shown);
    on_screen(gate);
    const auto id = static_cast<xcb_window_t>(shown.winId());
    test::OtherClient other(display());
    ASSERT_TRUE(other.ok());
    const QRect frame = shown.frameGeometry();
    // The button's middle on the screen with the window where it was.
    const QPoint button = frame.topLeft() + ok_->mapTo(&shown, ok_->rect().center());
    struct Case {
        const char* name;
        // Made ready, then done 50 ms before the click.
        std::function<void()> ready, change;
    };
    xcb_window_t cover = 0;
    const std::vector<Case> cases = {
        {"moved", [&] { other.pointer(button.x(), button.y() + frame.height() + 20); },
         [&] { other.move(id, frame.x(), frame.y() + frame.height() + 20); }},
        {"uncovered",
         [&] {
             other.move(id, frame.x(), frame.y());
             cover = other.cover(frame.x(), frame.y(), frame.width(), frame.height());
             other.pointer(button.x(), button.y());
         },
         [&] { other.unmap(cover); }},
        {"raised", [&] { other.map(cover); }, [&] { other.raise(id); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.ready();
        other.sync();
        turn(800ms);
        ASSERT_FALSE(gate.waiting());
        c.change();
        std::this_thread::sleep_for(50ms);
        other.click();
        other.sync();
        turn(300ms);
        EXPECT_EQ(pressed_, 0);
        on_screen(gate);
        turn(700ms);
        other.click();
        EXPECT_TRUE(wait_until([&] { return pressed_ == 1; }));
        pressed_ = 0;
    }
}

// Under a compositing manager (here the test's own client redirecting every
// window, as one does) a window uncovered hears nothing of it: the request
// window, on screen past the wait, with a window over its button that then
// goes (unmapped, lowered under it, moved away, or its shape emptied) 50 ms
// before a click, takes no click at once. One 0.7 s later acts.
TEST_F(OnX, UnderACompositorAWindowUncoveredTakesNoClickAtOnce) {
    namespace window = brevant_app::pages::window;
    test::OtherClient other(display());
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other.composite());
    scenes().open(window::request);
    QWidget& shown = *scenes().window(window::request);
    auto& gate = *frame::gate_of(shown);
    on_screen(gate);
    const QRect frame = shown.frameGeometry();
    const QPoint button = centre_of(*ok_);
    struct Case {
        const char* name;
        std::function<void(xcb_window_t)> uncover;
    };
    const std::vector<Case> cases = {
        {"unmapped", [&](xcb_window_t cover) { other.unmap(cover); }},
        {"lowered", [&](xcb_window_t cover) { other.lower(cover); }},
        {"moved away", [&](xcb_window_t cover) { other.move(cover, frame.right() + 10, frame.y()); }},
        {"its shape emptied", [&](xcb_window_t cover) { other.draws_on(cover, {}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const xcb_window_t cover = other.cover(frame.x(), frame.y(), frame.width(), frame.height());
        other.pointer(button.x(), button.y());
        other.sync();
        opened(gate);
        c.uncover(cover);
        other.sync();
        std::this_thread::sleep_for(50ms);
        other.click();
        other.sync();
        turn(300ms);
        EXPECT_EQ(pressed_, 0);
        opened(gate);
        other.click();
        EXPECT_TRUE(wait_until([&] { return pressed_ == 1; }));
        pressed_ = 0;
    }
}

// A window drawn over the button that lets every click through: a click
// there acts on nothing, however long both were on screen, composited or
// not (a compositing manager's overlay, over everything and letting clicks
// through, covers nothing). Where the window draws nothing (a hole in its
// shape) the click acts; so it does once the window went. A press let
// through, then a window drawn over it before it is let go, clicks
// nothing.
TEST_F(OnX, AClickThroughAWindowDrawnOverTheButtonActsOnNothing) {
    namespace window = brevant_app::pages::window;
    for (const bool composited : {false, true}) {
        SCOPED_TRACE(composited ? "composited" : "not composited");
        test::OtherClient other(display());
        ASSERT_TRUE(other.ok());
        if (composited) {
            ASSERT_TRUE(other.composite());
        }
        scenes().open(window::request);
        QWidget& shown = *scenes().window(window::request);
        auto& gate = *frame::gate_of(shown);
        on_screen(gate);
        const QPoint button = centre_of(*ok_);
        other.pointer(button.x(), button.y());
        const xcb_window_t cover = other.cover(button.x() - 30, button.y() - 10, 60, 20);
        other.takes_clicks_on(cover, {});
        other.sync();
        opened(gate);
        other.click();
        other.sync();
        turn(300ms);
        EXPECT_EQ(pressed_, 0) << "clicked through the window over it";

        // A hole where the pointer is.
        other.draws_on(cover, {{0, 0, 60, 5}, {0, 15, 60, 5}});
        other.sync();
        opened(gate);
        other.click();
        EXPECT_TRUE(wait_until([&] { return pressed_ == 1; })) << "clicked where nothing is drawn over it";

        other.unmap(cover);
        other.sync();
        opened(gate);
        other.press();
        other.sync();
        turn(100ms);
        other.map(cover);
        other.draws_on(cover, {{0, 0, 60, 20}});
        other.sync();
        turn(100ms);
        other.release();
        other.sync();
        turn(300ms);
        EXPECT_EQ(pressed_, 1) << "covered while pressed";
        other.unmap(cover);
        other.sync();
        opened(gate);
        other.click();
        EXPECT_TRUE(wait_until([&] { return pressed_ == 2; }));
        scenes().close(window::request);
        ASSERT_TRUE(wait_until([&] { return scenes().window(window::request) == nullptr; }));
        pressed_ = 0;
    }
}

// Another client makes 2,000 windows: 1,000 over the request window,
// lowered under it one by one, and 1,000 above it elsewhere on the screen.
// The gate's model follows every restack: the windows under it cover
// nothing, and a click on its button acts.
TEST_F(OnX, ThousandsOfWindowsRestackedUnderTheWindowCoverNothing) {
    namespace window = brevant_app::pages::window;
    scenes().open(window::request);
    QWidget& shown = *scenes().window(window::request);
    auto& gate = *frame::gate_of(shown);
    on_screen(gate);
    test::OtherClient other(display());
    ASSERT_TRUE(other.ok());
    other.move(static_cast<xcb_window_t>(shown.winId()), 400, 100);
    other.sync();
    ASSERT_TRUE(wait_until([&] { return shown.frameGeometry().topLeft() == QPoint(400, 100); }));
    const QRect frame = shown.frameGeometry();
    for (int i = 0; i < 1000; ++i) {
        const xcb_window_t under =
            other.cover(frame.x() + i % 40 * 8, frame.y() + i / 40 * 8, frame.width() / 2, frame.height() / 2);
        other.lower(under);
        // Elsewhere, in the screen's top-left corner.
        other.cover(i % 50 * 5, i / 50 * 5, 4, 4);
    }
    other.sync();
    opened(gate);
    const QPoint button = centre_of(*ok_);
    other.pointer(button.x(), button.y());
    other.sync();
    opened(gate);

    other.click();
    EXPECT_TRUE(wait_until([&] { return pressed_ == 1; }));
}

// Another client puts a window over the confirmation's reason, away from
// its button and its field, so that the person would read another reason
// while they answer: a click on "OK" and every key typed act on nothing
// while it is there, however long it was. Once it went, the person's
// password and Return answer.
TEST_F(OnX, AWindowOverTheConfirmationsReasonMakesEveryPressActOnNothing) {
    test::OtherClient other(display());
    ASSERT_TRUE(other.ok());
    const auto reply = confirmed([&](PamDialog& dialog) {
        turn(800ms);
        ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(dialog.winId()), "8", "8", "click", "1"}));
        ASSERT_TRUE(wait_until([&] { return !dialog.gate().held(); }));
        ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(dialog.winId())}));
        const QWidget& reason = *dialog.reason_area();
        const QPoint at = reason.mapToGlobal(QPoint(0, 0));
        const xcb_window_t cover = other.cover(at.x() + 20, at.y(), 120, std::min(20, reason.height()));
        other.sync();
        opened(dialog.gate());
        const QPoint ok = centre_of(*dialog.ok_button());
        other.pointer(ok.x(), ok.y());
        other.click();
        other.sync();
        turn(300ms);
        ASSERT_TRUE(dialog.isVisible()) << "OK acted under a covered reason";
        ASSERT_TRUE(xdotool({"type", "--delay", "40", "hunter2"}));
        ASSERT_TRUE(xdotool({"key", "Return"}));
        turn(300ms);
        ASSERT_TRUE(dialog.isVisible()) << "Return acted under a covered reason";
        EXPECT_TRUE(dialog.field()->text().isEmpty());

        other.unmap(cover);
        other.sync();
        opened(dialog.gate());
        ASSERT_TRUE(xdotool({"type", "--delay", "40", "correct horse"}));
        ASSERT_TRUE(xdotool({"key", "Return"}));
    });
    EXPECT_EQ(reply.kind, Reply::Kind::answered);
    EXPECT_EQ(std::string(reply.text.view().begin(), reply.text.view().end()), "correct horse");
}

// Another client writes the property the gates read the clock through,
// with a value of another type and format, as the page changes: the next
// reading comes all the same, and a click past the wait acts. Notices a
// client sends the window (exposed, configured), one every 150 ms, start
// no wait again: the person's click 0.7 s after the window came on screen
// acts.
TEST_F(OnX, NoOtherClientsPropertyOrSentNoticeKeepsTheWaitGoing) {
    namespace window = brevant_app::pages::window;
    scenes().open(window::request);
    QWidget& shown = *scenes().window(window::request);
    auto& gate = *frame::gate_of(shown);
    on_screen(gate);
    const auto id = static_cast<xcb_window_t>(shown.winId());
    test::OtherClient other(display());
    ASSERT_TRUE(other.ok());
    other.pointer(centre_of(*ok_).x(), centre_of(*ok_).y());
    other.set_atom(id, "_BREVANT_GATE_CLOCK");
    other.sync();
    gate.shut();
    on_screen(gate);
    opened(gate);
    other.click();
    EXPECT_TRUE(wait_until([&] { return pressed_ == 1; }));

    const QRect place = shown.geometry();
    std::atomic<bool> sending = true;
    std::jthread sender([&] {
        test::OtherClient client(display());
        while (sending) {
            client.send_shown(id, place.x(), place.y(), place.width(), place.height());
            client.sync();
            std::this_thread::sleep_for(150ms);
        }
    });
    gate.shut();
    on_screen(gate);
    turn(700ms);
    other.click();
    EXPECT_TRUE(wait_until([&] { return pressed_ == 2; }, 3s));
    sending = false;
}

// The person was about to click in their terminal as a window came up
// under the pointer: the click lands on the window a moment after it
// appeared; then they type a command and Return, and 0.9 s later their
// password and Return. A click that soon brings the window nothing: it
// isn't chosen, doesn't take the keyboard, nothing is pressed (no
// confirmation comes up, none is answered), and every key reaches the
// terminal. The same click 0.7 s after the window appeared chooses it.
TEST_F(OnX, AClickLandingBeforeTheWaitBringsTheWindowNothing) {
    test::OtherClient person(display());
    ASSERT_TRUE(person.ok());
    // Clicked `after` the window was on screen at `target`, then the typing.
    const auto click = [&](QWidget& shown, QWidget& target, std::chrono::milliseconds after) {
        const auto typed_before = typed_there().size();
        auto& gate = *frame::gate_of(shown);
        on_screen(gate);
        const auto opens = gate.judge().stamp_opens_at();
        const QPoint at = centre_of(target);
        person.pointer(at.x(), at.y());
        person.sync();
        turn(after);
        person.click();
        person.sync();
        // Judged: chosen, or held (the wait starts again from it).
        ASSERT_TRUE(wait_until([&] { return gate.chosen() || gate.judge().stamp_opens_at() != opens; }));
        if (after >= kWait) {
            EXPECT_TRUE(gate.chosen());
            EXPECT_FALSE(gate.held());
            return;
        }
        EXPECT_FALSE(gate.chosen());
        ASSERT_TRUE(xdotool({"type", "--delay", "40", "sudo ls"}));
        turn(600ms);
        ASSERT_TRUE(xdotool({"key", "Return"}));
        turn(900ms);
        ASSERT_TRUE(xdotool({"type", "--delay", "40", "hunter2"}));
        ASSERT_TRUE(xdotool({"key", "Return"}));
        turn(300ms);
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
            click(*shown, *ok_, after);
            scenes().close(id);
            ASSERT_TRUE(wait_until([&] { return scenes().window(id) == nullptr; }));
            pressed_ = 0;
            ASSERT_TRUE(xdotool({"windowfocus", "--sync", terminal_}));
        }
        SCOPED_TRACE("the confirmation, clicked after " + std::to_string(after.count()) + " ms");
        const auto reply = confirmed([&](PamDialog& dialog) {
            click(dialog, *dialog.field(), after);
            if (after < kWait) EXPECT_TRUE(dialog.field()->text().isEmpty());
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

// A program of the person's takes the display's abstract name once the app
// is up: the app makes no connection after Qt's (its gates read the
// server's clock through Qt's), so the program gets none, and a click past
// the wait after the page changed acts.
TEST_F(OnPathOnlyX, AProgramOnTheDisplaysAbstractNameGetsNoConnectionOfTheApps) {
    open_as_pressed();
    // The person's devices, connected while the name was free.
    test::OtherClient person(display());
    ASSERT_TRUE(person.ok());
    ASSERT_TRUE(relay_.bind());
    relay_.start();
    gate().shut();
    hide_and_show_group();
    on_screen(gate());
    turn(800ms);
    person.pointer(centre_of(*ok_).x(), centre_of(*ok_).y());
    person.click();
    EXPECT_TRUE(wait_until([&] { return pressed_ == 1; }));
    EXPECT_EQ(relay_.connections.load(), 0);
}

}  // namespace
}  // namespace brevant::platform
