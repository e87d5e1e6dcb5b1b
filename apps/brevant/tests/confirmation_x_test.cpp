// Arming's confirmation coming up by itself on a real X server (Xvfb of
// the test's own, no window manager), while the person types in another
// program's window (xev's): it takes none of those keys, and answers only
// once the person has come to it with a click. Skipped without Xvfb, xev
// or xdotool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/pam_dialog.hpp"
#include "processes.hpp"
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

TEST(ConfirmationOnX, OneThatCameUpByItselfTakesNoKeyTypedIntoAnotherWindow) {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xev", "/usr/bin/xdotool"})
        if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is missing";
    const test::XServer x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb didn't come up";
    ::setenv("DISPLAY", x.display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    char name[] = "brevant_tray_tests";
    char* argv[] = {name, nullptr};
    int argc = 1;
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    // The person's terminal: another program's window, which has the
    // keyboard; what reaches it, it writes down.
    const relvo_mac::test::TempFolder folder;
    const auto typed_there = folder.path() / "xev";
    const int xev_out = ::open(typed_there.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(xev_out, 0);
    // Line by line, so that each key is in the file as it comes.
    Started xev{relvo_mac::test::spawn({"/usr/bin/stdbuf", "-oL", "/usr/bin/xev", "-geometry", "300x200+400+300", "-event", "keyboard"}, -1,
                                       xev_out, 2)};
    ::close(xev_out);
    std::string terminal;
    ASSERT_EQ(run_to_end({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "Event Tester"}, &terminal), 0);
    terminal = terminal.substr(0, terminal.find('\n'));
    ASSERT_EQ(run_to_end({"/usr/bin/xdotool", "windowfocus", "--sync", terminal}), 0);

    // Arming asks, from PAM's thread, with none of the app's windows
    // active; the person acts from within the dialog's own loop.
    DialogConversation conversation;
    std::atomic<bool> done = false;
    Reply reply;
    std::jthread pam([&] {
        reply = conversation.ask("keep your Mac ready while you're away", "Password: ", false);
        conversation.end();
        done = true;
    });
    bool acted = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto& dialog = *conversation.dialog();
        if (acted || !dialog.isVisible() || !dialog.field()->isVisible() || !dialog.windowHandle()->isExposed()) return;
        acted = true;
        // The person goes on typing in the terminal, past the gate's wait.
        turn(800ms);
        ASSERT_EQ(run_to_end({"/usr/bin/xdotool", "type", "--delay", "40", "hunter2"}), 0);
        ASSERT_EQ(run_to_end({"/usr/bin/xdotool", "key", "Return"}), 0);
        turn(500ms);
        EXPECT_FALSE(done);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_TRUE(dialog.field()->text().isEmpty());
        EXPECT_NE(QApplication::activeWindow(), &dialog);
        // Every key went where the person typed.
        const auto there = file_text(typed_there);
        for (const char* key : {"(keysym 0x68, h)", "(keysym 0x32, 2)", "(keysym 0xff0d, Return)"})
            EXPECT_NE(there.find(key), std::string::npos) << key;

        // They come to it: a click on it, the keyboard given to it (as a
        // window manager would), a look, and their password.
        ASSERT_EQ(run_to_end({"/usr/bin/xdotool", "mousemove", "--window", std::to_string(dialog.winId()), "--sync", "8",
                       "8", "click", "1"}),
                  0);
        ASSERT_TRUE(wait_until([&] { return !dialog.gate().held(); }));
        ASSERT_EQ(run_to_end({"/usr/bin/xdotool", "windowfocus", "--sync", std::to_string(dialog.winId())}), 0);
        turn(800ms);
        ASSERT_EQ(run_to_end({"/usr/bin/xdotool", "type", "--delay", "40", "correct horse"}), 0);
        ASSERT_EQ(run_to_end({"/usr/bin/xdotool", "key", "Return"}), 0);
    });
    poll.start(10);
    ASSERT_TRUE(wait_until([&] { return done.load(); }, 30s));
    pam.join();
    EXPECT_TRUE(acted);
    EXPECT_EQ(reply.kind, Reply::Kind::answered);
    EXPECT_EQ(std::string(reply.text.view().begin(), reply.text.view().end()), "correct horse");
}

}  // namespace
}  // namespace brevant::platform
