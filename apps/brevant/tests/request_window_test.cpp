// The request window offscreen: its parts for an open and a settled read,
// where it is first placed, that it never takes the focus as it shows,
// and the decline as the person gives it with Return.
#include <gtest/gtest.h>

#include "panel_model_fixture.hpp"
#include "relvo_core/host/panel_messages.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include "frame/frame.hpp"
#include "brevant_app/pages/request_window/request_window.hpp"
#include "fakes.hpp"
#include "request_window/request_window.hpp"
#include "scenes/scenes.hpp"
#include "theme/components.hpp"
#include "theme/shortened.hpp"

namespace brevant::request_window {
namespace {

namespace host = relvo_core::host;

const crypto::ByteArray<16> kReceipt = [] {
    crypto::ByteArray<16> r{};
    r.fill(0x42);
    return r;
}();

crypto::ByteArray<32> digest() {
    crypto::ByteArray<32> d{};
    d.fill(0x07);
    return d;
}

class RequestWindowTest : public brevant_app::panel::test::PanelModelTest {
protected:
    void SetUp() override {
        PanelModelTest::SetUp();
        const auto made = brevant_app::keys::ApprovalKey(keys, authenticator).make().value();
        public_key.assign(made.begin(), made.end());
    }
    brevant_app::local::LocalReads::Shown read(std::string decline, bool over = false) const {
        brevant_app::local::LocalReads::Shown s;
        s.read.receipt = crypto::to_hex(kReceipt);
        s.read.program = "/home/kim/bin/evil\u202Egnp.sh";
        s.read.folder = "/home/kim/work";
        s.read.read.reference = "op://Private/Login/password";
        s.read.decline = std::move(decline);
        s.over = over;
        return s;
    }
    std::string decline_hex() const { return crypto::to_hex(host::local_decline_message(kReceipt, digest())); }
    void settle() {
        loop.run_posted();
        QApplication::processEvents();
    }
    // The window over an open read, shown as the person's focus, with
    // nothing sent yet.
    std::unique_ptr<RequestWindow> focused(std::string decline) {
        model->set_request(read(std::move(decline)));
        auto window = std::make_unique<RequestWindow>(*model, "/home/kim");
        window->show();
        window->activateWindow();
        QApplication::processEvents();
        test::pause();
        mark();
        return window;
    }
    crypto::Bytes public_key;
};

TEST_F(RequestWindowTest, OpenAndOverReadAsTheyShould) {
    model->set_request(read(decline_hex()));
    RequestWindow window(*model, "/home/kim");
    window.show();
    ASSERT_NE(window.title(), nullptr);
    EXPECT_EQ(window.width(), 360);
    EXPECT_NE(window.tag(), nullptr);
    EXPECT_EQ(window.title()->text(), "An agent wants an item.");
    // Each part another party chose in an isolate of its own.
    EXPECT_EQ(window.program()->text(), QString::fromUtf8("\u2066evil\uFFFDgnp.sh\u2069"));
    EXPECT_EQ(window.folder()->text(), QString::fromUtf8("\u2066~\u2069/\u2066work\u2069"));
    EXPECT_EQ(window.item()->text(),
              QString::fromUtf8("\u2066op:\u2069//\u2066Private\u2069/\u2066Login\u2069/\u2066password\u2069"));
    ASSERT_NE(window.decline(), nullptr);
    EXPECT_TRUE(window.decline()->isEnabled());

    model->set_request(read(decline_hex(), true));
    settle();
    EXPECT_EQ(window.tag(), nullptr);
    EXPECT_EQ(window.decline(), nullptr);
    EXPECT_EQ(window.title()->text(), "This request is over.");
    EXPECT_EQ(window.text()->text(),
              "If 1Password is still asking, cancel it. Approving it now gives nothing to anyone.");

    model->set_request(std::nullopt);
    settle();
    EXPECT_EQ(window.title(), nullptr);
}

// A read with `--reveal` says so under its item; one without doesn't.
TEST_F(RequestWindowTest, SaysWhenTheReadRevealsConcealedFields) {
    for (const bool reveal : {true, false}) {
        SCOPED_TRACE(reveal);
        auto s = read(decline_hex());
        s.read.read.reference.reset();
        s.read.read.item = "Login";
        s.read.read.fields = std::vector<std::string>{"password"};
        s.read.read.reveal = reveal;
        model->set_request(s);
        RequestWindow window(*model, "/home/kim");
        window.show();
        QApplication::processEvents();
        EXPECT_EQ(window.item()->text(), QString::fromUtf8("\u201C\u2066password\u2069\u201D of \u201C\u2066Login\u2069\u201D"));
        if (reveal) {
            ASSERT_NE(window.reveals(), nullptr);
            EXPECT_TRUE(window.reveals()->isVisible());
            EXPECT_EQ(window.reveals()->text(), "The agent gets concealed fields, such as passwords, in full.");
        } else {
            EXPECT_EQ(window.reveals(), nullptr);
        }
    }
}

TEST_F(RequestWindowTest, ReturnDeclinesOnceWithTheApprovalKey) {
    const auto shown = focused(decline_hex());
    RequestWindow& window = *shown;
    // Signing stays under way until the loop runs the person's answer.
    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_TRUE(model->signing());
    QApplication::processEvents();
    ASSERT_NE(window.decline(), nullptr);
    EXPECT_FALSE(window.decline()->isEnabled());
    QTest::keyClick(&window, Qt::Key_Return);
    settle();
    EXPECT_EQ(authenticator.reasons(), std::vector<std::string>{"decline this request"});
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    const auto frame = *crypto::from_hex(frames[0]);
    const auto parts = brevant_app::helper::frames::read(frame);
    ASSERT_TRUE(parts);
    EXPECT_EQ(frame[0], 0x33);
    ASSERT_EQ(parts->parts.size(), 2u);
    EXPECT_EQ(crypto::to_hex(parts->parts[0]), crypto::to_hex(kReceipt));
    EXPECT_TRUE(host::signed_by(public_key, host::local_decline_message(kReceipt, digest()), parts->parts[1]));
}

TEST_F(RequestWindowTest, ACancelledConfirmationOrABadDeclineSendsNothing) {
    const auto shown = focused(decline_hex());
    RequestWindow& window = *shown;
    authenticator.answer_next(std::unexpected(brevant_app::keys::AuthError::cancelled()));
    QTest::keyClick(&window, Qt::Key_Return);
    settle();
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(model->problem());
    ASSERT_NE(window.decline(), nullptr);
    EXPECT_TRUE(window.decline()->isEnabled());

    model->set_request(read("zz"));
    settle();
    ASSERT_NE(window.decline(), nullptr);
    QTest::keyClick(&window, Qt::Key_Return);
    settle();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(authenticator.prompts(), 1u);
}

// Another read in the window's place is new to the person: a Return
// meant for the one before declines nothing until they have paused.
TEST_F(RequestWindowTest, AnotherReadTakesNoKeyInItsFirstInstant) {
    const auto shown = focused(decline_hex());
    crypto::ByteArray<16> receipt{};
    receipt.fill(0x43);
    auto next = read(crypto::to_hex(host::local_decline_message(receipt, digest())));
    next.read.receipt = crypto::to_hex(receipt);
    model->set_request(next);
    settle();
    QTest::keyClick(shown.get(), Qt::Key_Return);
    settle();
    EXPECT_EQ(authenticator.prompts(), 0u);
    test::pause();
    QTest::keyClick(shown.get(), Qt::Key_Return);
    settle();
    EXPECT_EQ(authenticator.prompts(), 1u);
}

TEST_F(RequestWindowTest, PlacedTopRightWithoutTakingTheFocus) {
    // Qt's offscreen screen: 800 wide at (0, 0).
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_EQ(area.topLeft(), QPoint(0, 0));
    ASSERT_EQ(area.width(), 800);
    model->set_request(read(decline_hex()));
    scenes::Scenes scenes([] { return nullptr; }, [] { return nullptr; },
                          [this] { return new RequestWindow(*model, "/home/kim"); });
    scenes.open(brevant_app::pages::window::request);
    QApplication::processEvents();
    QWidget* window = scenes.window(brevant_app::pages::window::request);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Brevant request");
    EXPECT_EQ(window->geometry().topLeft(), QPoint(428, 12));
    EXPECT_EQ(window->width(), 360);
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    // Qt's offscreen platform activates every window it shows; that it
    // keeps the focus where it was is seen under X in the tray's test.
    EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));

    // Over: the content shrinks, the corner stays.
    const int tall = window->height();
    model->set_request(read(decline_hex(), true));
    settle();
    EXPECT_LT(window->height(), tall);
    EXPECT_EQ(window->geometry().topLeft(), QPoint(428, 12));

    scenes.close(brevant_app::pages::window::request);
    QApplication::processEvents();
    EXPECT_EQ(scenes.window(brevant_app::pages::window::request), nullptr);
}

// What the details show as U+FFFD, against Qt's own character tables for
// every character Qt knows: exactly the controls, the format characters
// and the line and paragraph separators.
TEST(Printable, AgreesWithQtsCharacterTables) {
    for (char32_t c = 0; c <= 0x10ffff; ++c) {
        if ((c >= 0xd800 && c <= 0xdfff) || c == 0xfffd) continue;
        const auto category = QChar::category(c);
        if (category == QChar::Other_NotAssigned) continue;
        const bool format = category == QChar::Other_Control || category == QChar::Other_Format ||
                            category == QChar::Separator_Line || category == QChar::Separator_Paragraph;
        // QString::fromUcs4 would drop a U+FEFF as a byte-order mark.
        const std::string one = "a" + QStringView(QChar::fromUcs4(c)).toString().toStdString() + "b";
        const bool marked = brevant_app::pages::request_window::printable(one) == "a\uFFFDb";
        // Every control, format character and separator is marked; besides
        // them only default-ignorable marks and fillers (variation
        // selectors, U+034F, U+17B4, U+17B5, the Hangul fillers) and the
        // two symbols the app's fonts draw as nothing (U+2800, U+FFFC).
        if (format) {
            ASSERT_TRUE(marked) << std::hex << static_cast<std::uint32_t>(c);
        } else if (marked) {
            ASSERT_TRUE(category == QChar::Mark_NonSpacing || category == QChar::Letter_Other || c == 0x2800 ||
                        c == 0xfffc)
                << std::hex << static_cast<std::uint32_t>(c);
        }
    }
}

}  // namespace
}  // namespace brevant::request_window
