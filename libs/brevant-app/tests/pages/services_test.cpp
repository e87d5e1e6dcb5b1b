// The browser as the installed app starts it: the opener gets the address
// as its one argument and runs as the person, without the app's group.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "brevant_app/loop/fake_loop.hpp"
#include "brevant_app/loop/poll_loop.hpp"
#include "brevant_app/pages/services.hpp"
#include "installed_app.hpp"

namespace brevant_app::pages {
namespace {

using namespace std::chrono_literals;

// Spaces, quotes and a shell's substitution: all of it one argument.
constexpr const char* kAddress = "https://example.com/a b?c=$(id)&d='x'";

TEST(XdgBrowser, RefusesWhatWouldReadAsAnOptionAndReportsAMissingOpener) {
    loop::FakeLoop loop;
    XdgBrowser missing(loop, "/nonexistent/xdg-open");
    for (const char* address : {"", "-h", "--manual"}) {
        const auto opened = missing.open(address);
        ASSERT_FALSE(opened) << address;
        EXPECT_EQ(opened.error().to_string(), "the address isn't one a browser opens");
    }
    const auto opened = missing.open("https://example.com");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().os_code(), ENOENT);
    EXPECT_EQ(missing.running(), 0u);
}

TEST(InstalledApp, BrowserStartsTheOpenerAsThePerson) {
    SKIP_UNLESS_APP_INSTALLS();
    brevant_app::test::InstalledApp app;
    const auto out = app.scratch.folder("out", 0700);
    ASSERT_EQ(::chown(out.c_str(), app.owner_uid, app.owner_gid), 0);
    // Reports its arguments and its own groups, whole or not at all.
    const auto opener = app.scratch.file(
        "xdg-open",
        "#!/bin/sh\n"
        "{ echo \"$#\"; printf '%s\\n' \"$1\"; grep '^Gid:' /proc/$$/status; } > " +
            out + "/part && mv " + out + "/part " + out + "/report\n",
        0755);
    EXPECT_TRUE(brevant_app::test::passed_inside(
        app.run("BrowserOpensAsThePerson", {"BREVANT_INSIDE_OPENER=" + opener})));
    const auto g = std::to_string(app.owner_gid);
    EXPECT_EQ(
        relvo_mac::test::read_file(out + "/report"),
        std::string("1\n") + kAddress + "\nGid:\t" + g + "\t" + g + "\t" + g + "\t" + g + "\n");
}

TEST(DISABLED_InsideApp, BrowserOpensAsThePerson) {
    loop::PollLoop loop;
    XdgBrowser browser(loop, brevant_app::test::inside("BREVANT_INSIDE_OPENER"));
    const auto opened = browser.open(kAddress);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(browser.running(), 1u);
    // The opener is reaped once it ends, on the loop.
    loop.after(20s, [&] {
        ADD_FAILURE() << "the opener wasn't reaped";
        loop.quit();
    });
    std::function<void()> check = [&] {
        if (browser.running() == 0)
            loop.quit();
        else
            loop.after(10ms, [&] { check(); });
    };
    loop.post([&] { check(); });
    loop.run();
}

}  // namespace
}  // namespace brevant_app::pages
