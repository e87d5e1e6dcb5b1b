// The window frame, the page layout and the controls of a page's bottom
// row, drawn and driven as a person would: pixels, keys and clicks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QSlider>
#include <QWheelEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest/QTest>
#include <optional>

#include "fakes.hpp"
#include "frame/frame.hpp"
#include "frame/input_gate.hpp"
#include "pixels.hpp"

namespace brevant::frame {
namespace {

namespace m = brevant_app::pages::theme;
using test::pixel_is;

TEST(Frame, MacWindowIsFixedAndLightUnderADarkSystem) {
    // The application palette is shared by the whole process, so it is kept here and put back once
    // the window is gone; otherwise later tests would draw with the dark colours.
    const QPalette before = QApplication::palette();
    QPalette dark(QColor("#ffffff"), QColor("#202020"));
    dark.setColor(QPalette::Window, QColor("#202020"));
    dark.setColor(QPalette::WindowText, QColor("#ffffff"));
    QApplication::setPalette(dark);
    {
        // Built while the dark palette is in force, so the light pixels and ink text checked below
        // can only come from colours the window sets for itself.
        MacWindow window("Setup", "Your Mac and your iPhone approve together.",
                         {new theme::SectionLabel("Steps")}, new QWidget);
        window.show();
        EXPECT_EQ(window.minimumSize(), QSize(900, 600));
        EXPECT_EQ(window.maximumSize(), QSize(900, 600));
        EXPECT_EQ(window.size(), QSize(900, 600));
        const auto image = test::grab(window);
        // The three probes cross the window from the right part (x 600) to the left part (x 10)
        // and the line between them (x 312). A change to the left part's width moves that line and
        // needs new positions here.
        EXPECT_TRUE(pixel_is(image, 600, 590, test::qc(m::paper), 0));
        EXPECT_TRUE(pixel_is(image, 10, 590, test::qc(m::card), 0));
        EXPECT_TRUE(pixel_is(image, 312, 300, test::qc(m::rule), 0));
        EXPECT_EQ(window.palette().color(QPalette::WindowText), test::qc(m::ink));
    }
    QApplication::setPalette(before);

    // The caption is the section's name in lower case after a fixed prefix: "Your devices" gives
    // "BV-2 / your devices". Only the first pair names its type, since the list's element type is
    // deduced from it.
    for (const auto& [section, caption] :
         {std::pair{"Setup", "BV-2 / setup"}, {"Your devices", "BV-2 / your devices"}}) {
        MacWindow window(section, "", {}, nullptr);
        EXPECT_EQ(window.caption().text(), caption);
    }
}

TEST(Frame, PageKeepsLeadingAtItsEndAndTheBottomRowAtTheBottom) {
    // The sentence with its space is 33 characters, so 61 of them make 2013, just enough to cut to
    // exactly 2000.
    const QString long_text = QString("Brevant asks your devices first. ").repeated(61).left(2000);
    auto* leading = new QuietLink("Cancel", [] {});
    Page page(new StepTag("STEP 1 OF 3"), "Set up",
              brevant_app::text::shown(long_text.toStdString()), nullptr, leading, {});
    page.setPalette(theme::light_palette());
    // Tall enough for the whole wrapped text with room to spare, so the bottom row's place comes
    // from the layout and not from the text pushing it down.
    page.resize(800, 2200);
    page.show();
    EXPECT_EQ(leading->x(), 0);
    EXPECT_EQ(page.text().textFormat(), Qt::PlainText);
    EXPECT_LE(page.text().width(), 520);
    // Ten lines or more within 520 pixels show that the text wraps and is given its full height
    // instead of being cut.
    EXPECT_GE(page.text().height(), 10 * page.text().fontMetrics().lineSpacing());
    const auto& bottom = page.bottom_row();
    EXPECT_GE(bottom.height(), 38);
    // QRect::bottom() is the last row inside the rectangle, so a row that ends with the 2200 pixel
    // page has its bottom at 2199.
    EXPECT_EQ(bottom.geometry().bottom(), page.height() - 1);
    EXPECT_GE(bottom.y() - page.text().geometry().bottom(), 16);
}

// One page in a window of its own, active, as a person would have it.
struct OnePage {
    // Declared before the window so that they outlive its widgets, whose callbacks count into them
    // through this object.
    int primary_runs = 0, quiet_runs = 0;
    QWidget window;
    Primary* primary;

    // With quiet false the page gets no leading control at all, which is how the Escape case
    // without anything to answer it is made.
    OnePage(bool enabled, bool quiet) {
        window.setPalette(theme::light_palette());
        primary = new Primary("Continue", enabled, [this] { ++primary_runs; });
        QWidget* leading = quiet ? new QuietLink("Cancel", [this] { ++quiet_runs; }) : nullptr;
        auto* page = new Page(nullptr, "Title", "Text", nullptr, leading, {primary});
        (new QVBoxLayout(&window))->addWidget(page);
        window.resize(600, 400);
        window.show();
        window.activateWindow();
        // Activation arrives asynchronously, so keys must wait for it. EXPECT is used because
        // ASSERT returns from the function, which a constructor doesn't allow.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
};

TEST(Frame, ReturnAndEscapeAnswerThePagesControls) {
    enum Act { Return, Enter, Click, Escape };
    struct Case {
        bool enabled, quiet;
        Act act;
        // How often each callback must have run after the one act: Escape with a quiet link gives
        // 0 and 1, and without one 0 and 0.
        int primary, quiet_runs;
    };
    const Case cases[] = {
        {true, true, Return, 1, 0},  {true, true, Enter, 1, 0},  {true, true, Click, 1, 0},
        {false, true, Return, 0, 0}, {false, true, Click, 0, 0}, {true, true, Escape, 0, 1},
        {true, false, Escape, 0, 0},
    };
    for (const auto& c : cases) {
        // The index comes from the address of c within the array, so c must stay a reference; a
        // copy would give a meaningless number.
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        // A new page for each case starts both counts at zero.
        OnePage page(c.enabled, c.quiet);
        switch (c.act) {
            case Return:
                // Sent to the window and not to the button, so the page itself has to bring the
                // key to its main control.
                QTest::keyClick(&page.window, Qt::Key_Return);
                break;
            case Enter:
                QTest::keyClick(&page.window, Qt::Key_Enter);
                break;
            case Escape:
                QTest::keyClick(&page.window, Qt::Key_Escape);
                break;
            case Click:
                QTest::mouseClick(page.primary, Qt::LeftButton, {}, page.primary->rect().center());
                break;
        }
        EXPECT_EQ(page.primary_runs, c.primary);
        EXPECT_EQ(page.quiet_runs, c.quiet_runs);
    }

    // Disabled, the whole button is drawn at 0.4 over the page.
    OnePage off(false, false);
    const auto image = test::grab(off.window);
    // The grab covers the whole window, so the point is mapped from the button's coordinates.
    // Twelve pixels in from the left at mid height is meant to hit the fill, not the edge or the
    // label.
    const QPoint inside = off.primary->mapTo(&off.window, QPoint(12, off.primary->height() / 2));
    EXPECT_TRUE(pixel_is(image, inside.x(), inside.y(), test::blend(m::ink, m::paper, 0.4)));
}

TEST(Frame, CompactButtonStyleAtRestAndPressed) {
    QWidget box;
    box.setPalette(theme::light_palette());
    auto* filled = new theme::CompactButton("Approve", true, &box);
    auto* outlined = new theme::CompactButton("Later", false, &box);
    outlined->move(0, 60);
    // No layout manages these two, so each is given its preferred size by hand.
    for (auto* b : {filled, outlined}) b->resize(b->sizeHint());
    box.resize(300, 120);
    box.show();
    // The 4 taken off is the focus ring's room, two pixels above and two below: a button 42 high
    // has 38 to press.
    EXPECT_GE(filled->height() - 4, 38);
    const int mid = filled->height() / 2;
    EXPECT_TRUE(pixel_is(test::grab(*filled), 12, mid, test::qc(m::ink)));
    // Pressed without a release, so the grab that follows catches the button while it is down.
    QTest::mousePress(filled, Qt::LeftButton, {}, filled->rect().center());
    EXPECT_TRUE(pixel_is(test::grab(*filled), 12, mid, test::blend(m::ink, m::paper, 0.7)));
    QTest::mouseRelease(filled, Qt::LeftButton, {}, filled->rect().center());
    EXPECT_TRUE(pixel_is(test::grab(*filled), 12, mid, test::qc(m::ink)));

    const auto o = test::grab(*outlined);
    // Two pixels of room for the focus ring, then the outline.
    EXPECT_TRUE(pixel_is(o, 2, mid, test::qc(m::rule), 4));
    EXPECT_TRUE(pixel_is(o, 12, mid, test::qc(m::paper)));
}

TEST(Frame, CodeLineCopiesAndStaysCopied) {
    test::FakeClipboard clipboard;
    const QString text = "export PATH=/usr/local/libexec/relvo/bin:$PATH";
    // The line is given the text to show and, separately, a callback that does the copying; the
    // callback puts the original string, not what the label holds.
    CodeLine line(brevant_app::text::shown(text.toStdString()),
                  [&] { clipboard.put(text.toStdString()); });
    line.show();
    ASSERT_NE(line.button(), nullptr);
    EXPECT_EQ(line.button()->text(), "Copy");
    EXPECT_EQ(line.text().text(), text);
    EXPECT_TRUE(line.text().textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_GE(line.text().width(), line.text().sizeHint().width());
    QTest::mouseClick(line.button(), Qt::LeftButton);
    EXPECT_EQ(clipboard.puts, std::vector<std::string>{text.toStdString()});
    EXPECT_EQ(line.button()->text(), "Copied");
    QTest::mouseClick(line.button(), Qt::LeftButton);
    EXPECT_EQ(clipboard.puts.size(), 2u);
    EXPECT_EQ(line.button()->text(), "Copied");
    // No timer anywhere below the line means none of its own is waiting to turn "Copied" back into
    // "Copy".
    EXPECT_TRUE(line.findChildren<QTimer*>().isEmpty());

    // Without a copy callback the line has no button, so button() is null and callers must check
    // it.
    CodeLine plain("relvo-helper status");
    EXPECT_EQ(plain.button(), nullptr);
    EXPECT_TRUE(plain.findChildren<QAbstractButton*>().isEmpty());
}

// The gate on a plain window: Space and Tab are held while it is shut, and
// a button that moved while the mouse was down takes no click.
TEST(InputGate, HoldsSpaceAndAClickOnAButtonThatMoved) {
    QWidget window;
    window.resize(300, 200);
    auto* button = new QPushButton("Approve", &window);
    button->setGeometry(10, 10, 100, 30);
    int clicks = 0;
    QObject::connect(button, &QAbstractButton::clicked, [&] { ++clicks; });
    auto* gate = new InputGate(window);
    window.show();
    test::pause();
    ASSERT_TRUE(gate->open());

    // The press lands at (15, 15) of the window and the release at (15, 65), yet both are (5, 5)
    // within the button. A plain QPushButton would count that as a click, so it is the gate that
    // stops it.
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(5, 5));
    button->move(10, 60);
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(clicks, 0);
    // The dropped click must not leave the button drawn as pressed.
    EXPECT_FALSE(button->isDown());
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(clicks, 1);

    gate->shut();
    QTest::keyClick(button, Qt::Key_Space);
    QTest::keyClick(&window, Qt::Key_Tab);
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(gate->open());
    test::pause();
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_EQ(clicks, 2);
}


// One rule for clicks and wheel turns: before the wait they change nothing
// (a wheel turn doesn't move a slider, a click doesn't bring a window that
// came up by itself forward) and start the wait again; after it they act,
// and a click brings the window forward (a wheel turn doesn't).
TEST(InputGate, AClickOrWheelTurnBeforeTheWaitChangesNothingAndWaitsAgain) {
    using namespace std::chrono_literals;
    QWidget window;
    window.resize(300, 200);
    auto* slider = new QSlider(Qt::Horizontal, &window);
    slider->setGeometry(10, 10, 200, 30);
    auto* gate = new InputGate(window);
    window.show();
    const auto turn = [&] {
        // An angle of 120 is one notch of an ordinary wheel. The event goes straight to the
        // slider, so the gate has to catch what is sent to the window's children too.
        QWheelEvent wheel(QPointF(20, 10), slider->mapToGlobal(QPointF(20, 10)), {}, QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(slider, &wheel);
    };
    const auto later = [](std::chrono::milliseconds time) { test::gate_time() += time; };

    later(300ms);
    turn();
    later(300ms);
    turn();
    EXPECT_EQ(slider->value(), 0);
    later(300ms);
    // 900 ms have passed since the window was shown but only 300 since the last turn, so the gate
    // is still shut because each early turn started the wait again.
    EXPECT_FALSE(gate->open());
    test::pause();
    turn();
    EXPECT_GT(slider->value(), 0);
    EXPECT_FALSE(gate->chosen());

    // As if it came up by itself again.
    gate->shut();
    gate->hold(true);
    later(300ms);
    // (250, 150) is bare window, clear of the slider, which ends at x 209 and y 39.
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(250, 150));
    EXPECT_TRUE(gate->held());
    EXPECT_FALSE(gate->chosen());
    later(300ms);
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(250, 150));
    EXPECT_TRUE(gate->held());
    // The slider already moved in the first half, so the check below compares with this value and
    // not with zero.
    const int value = slider->value();
    test::pause();
    // The wait is over but the window is still held, and a turn neither moves the slider nor ends
    // the hold.
    turn();
    EXPECT_EQ(slider->value(), value);
    EXPECT_TRUE(gate->held());
    // The clock hasn't moved since the pause, so this click counts only because the turn just
    // before didn't start the wait again.
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(250, 150));
    EXPECT_FALSE(gate->held());
    EXPECT_TRUE(gate->chosen());
}

}  // namespace
}  // namespace brevant::frame
