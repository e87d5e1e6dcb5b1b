/*
 * Checks the frame's caption, main button and code line by their return values and by counting
 * callback runs, with no window or loop.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brevant_app/pages/frame/frame.hpp"

namespace brevant_app::pages::frame {
namespace {

TEST(Frame, WindowCaptionIsTheSectionInLowerCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"Setup", "BV-2 / setup"},
        {"Your devices", "BV-2 / your devices"},
        {"", "BV-2 / "},
    };
    for (const auto& [section, caption] : cases) EXPECT_EQ(MacWindow::caption(section), caption);
}

TEST(Frame, PrimaryRunsOnlyWhileEnabled) {
    int ran = 0;
    // Both buttons share one counter, so a final 1 shows that the disabled one ran nothing.
    Primary on{"Continue", true, [&] { ++ran; }};
    Primary off{"Continue", false, [&] { ++ran; }};
    on.press();
    off.press();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(on.opacity(), 1.0);
    EXPECT_EQ(off.opacity(), 0.4);
}

TEST(Frame, CodeLineCopiesEachPressAndStaysCopied) {
    std::vector<std::string> copies;
    CodeLine line("export PATH=/usr/local/libexec/relvo/bin:$PATH", [&] { copies.push_back("x"); });
    EXPECT_TRUE(line.has_button());
    EXPECT_EQ(line.button_label(), "Copy");
    line.press();
    EXPECT_EQ(line.button_label(), "Copied");
    line.press();
    EXPECT_EQ(copies.size(), 2u);
    EXPECT_EQ(line.button_label(), "Copied");

    // Without a callback the line has no button, and a press must neither fail nor mark it copied.
    CodeLine plain("relvo-helper status");
    EXPECT_FALSE(plain.has_button());
    plain.press();
    EXPECT_FALSE(plain.copied());
}

}  // namespace
}  // namespace brevant_app::pages::frame
