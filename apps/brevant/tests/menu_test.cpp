// The menu-bar icon's image, its panel and the panel's rows, offscreen:
// what a click, the pointer and the keys do, and what the panel reads
// each time it comes back.
#include <gtest/gtest.h>

#include "pages/menu_fixture.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QTest>

#include "menu/menu_bar_icon.hpp"
#include "menu/menu_panel.hpp"
#include "menu/menu_row.hpp"
#include "fakes.hpp"
#include "pixels.hpp"
#include "theme/components.hpp"

namespace brevant::menu {
namespace {

namespace theme_model = brevant_app::pages::theme;
using Calls = std::vector<std::string>;
using brevant_app::pages::test::said;

TEST(MenuBarIconImage, TwoBlackChecksDrawnOnceAtScaleTwo) {
    const QIcon icon = icon_image();
    EXPECT_EQ(icon.cacheKey(), icon_image().cacheKey());
    EXPECT_TRUE(icon.isMask());
    const auto sizes = icon.availableSizes();
    ASSERT_EQ(sizes.size(), 1);
    const QPixmap pixmap = icon.pixmap(QSize(kIconWidth, kIconHeight), 2.0);
    EXPECT_EQ(pixmap.devicePixelRatio(), 2.0);
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(44, 36));
    // Opaque black in each half, and nothing but black anywhere.
    int left = 0, right = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() == 0) continue;
            EXPECT_EQ(c.red() + c.green() + c.blue(), 0) << x << "," << y;
            if (c.alpha() == 255) ++(x < 22 ? left : right);
        }
    EXPECT_GT(left, 20);
    EXPECT_GT(right, 20);
}

TEST(MenuRowWidget, ADisabledRowIgnoresClicksAndShowsNoWash) {
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        int runs = 0;
        QWidget panel;
        panel.setPalette(theme::light_palette());
        panel.setAutoFillBackground(true);
        panel.resize(300, 60);
        MenuRow row(model::MenuRow{"Your devices…", [&] { ++runs; }, false, enabled}, &panel);
        row.setGeometry(0, 10, 300, row.sizeHint().height());
        panel.show();
        QEnterEvent enter(QPointF(150, 5), QPointF(150, 15), QPointF(150, 15));
        QApplication::sendEvent(&row, &enter);
        EXPECT_TRUE(row.hovering());
        QTest::mouseClick(&row, Qt::LeftButton, {}, QPoint(280, 5));
        EXPECT_EQ(runs, enabled ? 1 : 0);
        const QImage image = test::grab(panel);
        // Away from the text, in the row's middle.
        const QColor at = image.pixelColor(290, 10 + row.height() / 2);
        const QColor paper = theme::colour(theme_model::paper);
        if (enabled) {
            // The wash is faint: within a step of white at 0.08, and not paper.
            EXPECT_TRUE(test::near(at, test::blend(theme_model::white, theme_model::paper, 0.08), 1));
            EXPECT_NE(at.rgb(), paper.rgb());
        } else {
            EXPECT_EQ(at.rgb(), paper.rgb()) << test::hex(at);
        }
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&row, &leave);
        EXPECT_FALSE(row.hovering());
    }
}

class MenuPanelWidgetTest : public brevant_app::pages::test::MenuFixture {
protected:
    std::unique_ptr<MenuPanel> panel() {
        return std::make_unique<MenuPanel>(*setup_model, windows, clipboard, authenticator, [this] { ++quits; });
    }
    void settle() {
        loop.run_posted();
        QApplication::processEvents();
        QApplication::processEvents();
    }
    // The panel comes up under the icon and the person looks at it.
    void open(MenuPanel& menu) {
        menu.pop_up({}, QPoint(100, 100));
        settle();
        test::pause();
    }
    QString focused(const MenuPanel& menu) const {
        auto* row = dynamic_cast<MenuRow*>(menu.focusWidget());
        return row != nullptr ? row->text() : QString();
    }
    int quits = 0;
};

TEST_F(MenuPanelWidgetTest, CopiedUntilThePanelComesBack) {
    auto menu = panel();
    menu->pop_up(QRect(400, 0, 22, 22), {});
    settle();
    test::pause();
    EXPECT_EQ(menu->width(), 300);
    EXPECT_EQ(menu->pos(), QPoint(400, 22));
    EXPECT_EQ(menu->tag()->kind(), theme_model::TagKind::Paired);
    EXPECT_EQ(menu->status_line()->text(), "Your iPhone says yes or no.");
    const int queries = status_queries;
    ASSERT_NE(menu->row("Copy the agent PATH line"), nullptr);
    QTest::mouseClick(menu->row("Copy the agent PATH line"), Qt::LeftButton);
    settle();
    EXPECT_EQ(clipboard.puts, Calls{"export PATH=/usr/local/libexec/relvo/bin:$PATH"});
    EXPECT_NE(menu->row("Copied"), nullptr);
    EXPECT_TRUE(menu->isVisible());

    menu->close();
    settle();
    menu->pop_up(QRect(400, 0, 22, 22), {});
    settle();
    EXPECT_NE(menu->row("Copy the agent PATH line"), nullptr);
    EXPECT_EQ(status_queries, queries + 1);
}

TEST_F(MenuPanelWidgetTest, KeysMoveBetweenEnabledRowsChooseAndClose) {
    status = brevant_app::helper::HelperStatus::Kind::notInstalled;
    setup_model->refresh_status();
    auto menu = panel();
    open(*menu);
    EXPECT_EQ(menu->status_line()->text(), "Set up Brevant to start.");
    // "Your devices…" and the copy row are disabled: the focus starts on
    // "Set up…" and Down skips to "Quit Brevant".
    ASSERT_NE(menu->focusWidget(), nullptr);
    EXPECT_EQ(static_cast<MenuRow*>(menu->focusWidget())->text(), "Set up…");
    QTest::keyClick(menu.get(), Qt::Key_Down);
    EXPECT_EQ(static_cast<MenuRow*>(menu->focusWidget())->text(), "Quit Brevant");
    QTest::keyClick(menu.get(), Qt::Key_Up);
    QTest::keyClick(menu.get(), Qt::Key_Return);
    settle();
    EXPECT_EQ(said(windows), (Calls{"open(setup)", "activate()"}));
    EXPECT_FALSE(menu->isVisible());

    open(*menu);
    QTest::keyClick(menu.get(), Qt::Key_Escape);
    EXPECT_FALSE(menu->isVisible());
    EXPECT_EQ(quits, 0);
    open(*menu);
    QTest::keyClick(menu.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
}

// A row above the one the person is on goes away as they press Return:
// the focus stays on their row, and the Return waits for them to look
// again; then it does what that row does, and never quits.
TEST_F(MenuPanelWidgetTest, ReturnStaysOnItsRowWhenTheRowsChange) {
    authenticator.set_touch_id(crypto::Bytes{1});
    auto menu = panel();
    open(*menu);
    ASSERT_NE(menu->row("Only fingers enrolled now: Off"), nullptr);
    for (int i = 0; i < 3; ++i) QTest::keyClick(menu.get(), Qt::Key_Down);
    ASSERT_EQ(focused(*menu), "Copy the agent PATH line");

    authenticator.set_no_biometrics();
    menu->refresh();
    settle();
    ASSERT_EQ(menu->row("Only fingers enrolled now: Off"), nullptr);
    EXPECT_EQ(focused(*menu), "Copy the agent PATH line");
    QTest::keyClick(menu.get(), Qt::Key_Return);
    settle();
    EXPECT_TRUE(clipboard.puts.empty());
    test::pause();
    QTest::keyClick(menu.get(), Qt::Key_Return);
    settle();
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(clipboard.puts, Calls{"export PATH=/usr/local/libexec/relvo/bin:$PATH"});
}

// Return and Ctrl+Q held down as the panel shows: their repeats, well
// past the gate's wait, neither open a window nor quit; a fresh press acts.
TEST_F(MenuPanelWidgetTest, AutoRepeatedKeysActOnNothing) {
    auto menu = panel();
    open(*menu);
    const auto before = said(windows);
    QTest::simulateEvent(menu.get(), true, Qt::Key_Return, Qt::NoModifier, "\r", true);
    QTest::simulateEvent(menu.get(), true, Qt::Key_Q, Qt::ControlModifier, "\x11", true);
    settle();
    EXPECT_EQ(said(windows), before);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(quits, 0);
    QTest::keyClick(menu.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace brevant::menu
