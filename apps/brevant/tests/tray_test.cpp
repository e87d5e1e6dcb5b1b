// The icon in a real tray: an X server of the test's own (Xvfb) with no
// tray, then with trayer's XEmbed tray; a click on the icon drops the
// panel below it and Escape closes it. Skipped without Xvfb, trayer or
// xdotool.
#include <gtest/gtest.h>
#include "pages/menu_fixture.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWindow>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "brevant_app/pages/frame/input_gate.hpp"
#include "menu/menu_bar_icon.hpp"
#include "menu/menu_panel.hpp"
#include "request_window/request_window.hpp"
#include "scenes/scenes.hpp"
#include "pages/menu_fixture.hpp"
#include "processes.hpp"
#include "x_server.hpp"

namespace brevant::menu {
namespace {

using namespace std::chrono_literals;

using test::Started;
using test::wait_until;
using test::run_to_end;

class TrayTest : public brevant_app::pages::test::MenuFixture {};

TEST_F(TrayTest, AClickOnTheIconInTrayersTrayDropsThePanel) {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/trayer", "/usr/bin/xdotool"})
        if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is missing";

    const test::XServer x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb didn't come up";
    const std::string display = x.display;
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // No session bus: the XEmbed tray is the one there is.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    char name[] = "brevant_tray_tests";
    char* argv[] = {name, nullptr};
    int argc = 1;
    QApplication app(argc, argv);
    EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());

    MenuPanel menu(*setup_model, windows, clipboard, authenticator, [] {});
    {
        MenuBarIcon icon(*model, windows, loop, menu);
        Started trayer{relvo_mac::test::spawn({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--height",
                                               "24", "--widthtype", "request", "--SetDockType", "true"},
                                              -1, 1, 2)};
        ASSERT_TRUE(wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
        // Embedded once the tray has taken it into its window at the
        // screen's top right and mapped it there: before that its place is
        // the root window's corner, and a click there lands on nothing.
        const auto embedded = [&] {
            if (icon.tray().geometry().left() < 400) return false;
            for (auto* widget : QApplication::topLevelWidgets())
                if (qstrcmp(widget->metaObject()->className(), "QSystemTrayIconSys") == 0 &&
                    widget->windowHandle() != nullptr && widget->windowHandle()->isExposed())
                    return true;
            return false;
        };
        ASSERT_TRUE(wait_until(embedded));
        const QRect at = icon.tray().geometry();
        EXPECT_EQ(at.size(), QSize(22, 22));

        // Another window of the app's has the keyboard (a field, say) as
        // the person clicks the icon: the panel takes the keys from then.
        QLineEdit typing;
        typing.resize(200, 40);
        typing.move(50, 300);
        typing.show();
        typing.activateWindow();
        ASSERT_TRUE(wait_until([&] { return QApplication::activeWindow() == &typing; }));
        int activated = 0;
        QObject::connect(&icon.tray(), &QSystemTrayIcon::activated, [&] { ++activated; });
        const auto x = std::to_string(at.center().x()), y = std::to_string(at.center().y());
        ASSERT_EQ(run_to_end({"/usr/bin/xdotool", "mousemove", x, y, "click", "1"}), 0);
        ASSERT_TRUE(wait_until([&] { return activated > 0; })) << at.x() << "," << at.y();
        ASSERT_TRUE(wait_until([&] { return menu.isVisible(); }));
        EXPECT_EQ(menu.width(), 300);
        EXPECT_GE(menu.geometry().top(), at.bottom());
        ASSERT_TRUE(wait_until([&] { return QApplication::activePopupWidget() == &menu; }));
        // The person has seen the panel before pressing: its keys are held
        // in the first instant after it shows.
        QTest::qWait(static_cast<int>(brevant_app::pages::frame::InputGate::kWait.count()) + 200);
        ASSERT_EQ(run_to_end({"/usr/bin/xdotool", "key", "x"}), 0);
        QTest::qWait(300);
        EXPECT_TRUE(typing.text().isEmpty()) << "a key typed in the panel reached the window beneath";
        ASSERT_EQ(run_to_end({"/usr/bin/xdotool", "key", "Escape"}), 0);
        EXPECT_TRUE(wait_until([&] { return !menu.isVisible(); }));
    }

    // The request window, on a screen of 800 by 600: at the top right, and
    // the window the person works in keeps the focus.
    QWidget other;
    other.setWindowTitle("other");
    other.resize(200, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(wait_until([&] { return QApplication::activeWindow() == &other; }));
    brevant_app::local::LocalReads::Shown shown;
    shown.read.receipt = std::string(32, 'a');
    shown.read.program = "/usr/bin/agent";
    model->set_request(shown);
    scenes::Scenes scenes([] { return nullptr; }, [] { return nullptr; },
                          [this] { return new request_window::RequestWindow(*model, "/home/kim"); });
    scenes.open(brevant_app::pages::window::request);
    QWidget* request = scenes.window(brevant_app::pages::window::request);
    ASSERT_NE(request, nullptr);
    ASSERT_TRUE(wait_until([&] { return request->windowHandle() != nullptr && request->windowHandle()->isExposed(); }));
    EXPECT_EQ(request->geometry().topLeft(), QPoint(428, 12));
    EXPECT_EQ(QApplication::activeWindow(), &other);
}

}  // namespace
}  // namespace brevant::menu
