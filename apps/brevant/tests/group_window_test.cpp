// The group window drawn offscreen over a panel model on fakes: what it
// shows, its keys and its rename prompt, with every frame read back by the
// helper's own reader.
#include <gtest/gtest.h>
#include <time.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>
#include <cstdlib>

#include "brevant_app/keys/approval_key.hpp"
#include "fakes.hpp"
#include "frame/frame.hpp"
#include "group_window/group_window.hpp"
#include "pairing/pairing.hpp"
#include "pages/group_window_fixture.hpp"
#include "relvo_core/host/panel_messages.hpp"
#include "theme/components.hpp"

namespace brevant::group_window {
namespace {

namespace model_ns = brevant_app::pages::group_window;
using model_ns::test::ask_of;
using model_ns::test::key_hex;
using model_ns::test::named;
namespace view = brevant_app::view;
namespace event = relvo_core::host::event;
using brevant_app::view::GroupView;




class GroupWindowWidgetTest : public model_ns::test::GroupWindowTest {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        GroupWindowTest::SetUp();
        brevant_app::keys::ApprovalKey(keys, authenticator).make().value();
        window = std::make_unique<GroupWindow>(context(), motion);
        window->resize(900, 600);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        settle();
        mark();
    }
    void TearDown() override { window.reset(); }

    // The model's posted work and the window's redraws, all of them.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            loop.run_posted();
            QCoreApplication::processEvents();
        }
    }
    void put(GroupView v) {
        show(std::move(v));
        settle();
    }

    static GroupView group(bool key = true) {
        GroupView v = model_ns::test::with_screen(
            {named('1', "kim-mac", view::Status::UpToDate, true), named('2', "Pat's phone")});
        v.screen->threshold = 2;
        v.screen->total = 2;
        v.approval_key = key;
        return v;
    }

    // The window's widgets of one class (the app's own widgets carry no
    // meta-object of their own, so findChildren alone can't tell them).
    template <class W>
    std::vector<W*> of_type() {
        std::vector<W*> out;
        for (auto* w : window->findChildren<QWidget*>())
            if (auto* typed = dynamic_cast<W*>(w)) out.push_back(typed);
        return out;
    }
    QAbstractButton* button(const QString& text) {
        for (auto* b : window->findChildren<QAbstractButton*>())
            if (b->text() == text && b->isVisible()) return b;
        return nullptr;
    }
    std::vector<QString> texts() {
        std::vector<QString> out;
        for (auto* label : window->findChildren<QLabel*>())
            if (label->isVisible()) out.push_back(label->text());
        return out;
    }
    bool shows(const QString& text) {
        const auto t = texts();
        return std::find(t.begin(), t.end(), text) != t.end();
    }
    void key(Qt::Key k) {
        QTest::keyClick(window.get(), k);
        settle();
    }

    brevant_app::pages::Motion& motion = brevant::test::motion();
    std::unique_ptr<GroupWindow> window;
};

TEST_F(GroupWindowWidgetTest, SidebarAndFoot) {
    put(group());
    EXPECT_TRUE(shows("This Mac"));
    EXPECT_FALSE(shows("kim-mac"));
    EXPECT_EQ(window->frame().foot().text(),
              "Both devices approve each request and each change to your group.");
}

TEST_F(GroupWindowWidgetTest, NoticeShowsMarkupLiterallyAndOkClearsOnlyTheProblem) {
    auto v = group();
    v.notice = "<b>x</b>";
    put(v);
    EXPECT_TRUE(shows("<b>x</b>"));

    // The app's own problem, from a signing that failed, goes first.
    v.screen->approve = view::Approval{view::DeviceKind::Approver, "<img src=x>", key_hex('9'), {}, 2, 2, 3};
    v.asks = {ask_of(1, "approveChange")};
    put(v);
    authenticator.answer_next(std::unexpected(brevant_app::keys::AuthError::failed("<img src=x>")));
    key(Qt::Key_Return);
    ASSERT_TRUE(model->problem());
    mark();
    EXPECT_TRUE(shows(QString::fromStdString(*model->problem())));
    EXPECT_FALSE(shows("<b>x</b>"));
    for (auto* label : window->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);

    QTest::mouseClick(button("OK"), Qt::LeftButton);
    settle();
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(model->problem());
    EXPECT_TRUE(shows("<b>x</b>"));

    QTest::mouseClick(button("OK"), Qt::LeftButton);
    settle();
    const auto events = heard();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0] && std::holds_alternative<event::Close>(*events[0]));
}

TEST_F(GroupWindowWidgetTest, Keys) {
    // Return on the devices page with a key adds a device, once.
    put(group());
    EXPECT_TRUE(button("Rename"));
    EXPECT_TRUE(button("Replace"));
    key(Qt::Key_Return);
    auto events = heard();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0] && std::holds_alternative<event::Add>(*events[0]));

    // Escape on an adding page cancels.
    auto adding = group();
    adding.stage = view::stage::Adding{};
    put(adding);
    key(Qt::Key_Escape);
    events = heard();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0] && std::holds_alternative<event::Cancel>(*events[0]));

    // On either approval page Return starts one signing and Escape declines.
    auto change = group();
    change.screen->approve = view::Approval{view::DeviceKind::Approver, "Pat's iPad", key_hex('9'), {}, 2, 2, 3};
    change.asks = {ask_of(1, "approveChange")};
    auto request = group();
    request.asks = {ask_of(2, "approveRequest")};
    request.asks[0].request = view::AskRequest{{"/usr/bin/agent", "/tmp", {}}, view::AskRequest::Read{"op://a/b/c"},
                                               "r", 1'800'000'000};
    for (const auto& v : {change, request}) {
        put(v);
        const auto prompts = authenticator.prompts();
        QTest::keyClick(window.get(), Qt::Key_Return);
        QTest::keyClick(window.get(), Qt::Key_Return);
        settle();
        EXPECT_EQ(authenticator.prompts(), prompts + 1);
        events = heard();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(events[0] && std::holds_alternative<event::Approve>(*events[0]));
        key(Qt::Key_Escape);
        events = heard();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(events[0] && std::holds_alternative<event::Decline>(*events[0]));
    }
}

// The request approval says when the read reveals concealed fields: the
// signature covers it.
TEST_F(GroupWindowWidgetTest, RequestApprovalSaysWhenTheReadReveals) {
    for (const bool reveal : {true, false}) {
        SCOPED_TRACE(reveal);
        auto request = group();
        request.asks = {ask_of(2, "approveRequest")};
        request.asks[0].request = view::AskRequest{{"/usr/bin/agent", "/tmp", {}},
                                                   view::AskRequest::ItemGet{"Login", {"password"}, std::nullopt, reveal},
                                                   "r", 1'800'000'000};
        put(request);
        EXPECT_TRUE(shows("password of Login"));
        EXPECT_EQ(shows("The agent gets concealed fields, such as passwords, in full."), reveal);
    }
}

TEST_F(GroupWindowWidgetTest, AddingPagesDrawTheCodeAndTheEmoji) {
    auto v = group();
    v.stage = view::stage::Showing{"https://example.invalid/pair#abc"};
    put(v);
    EXPECT_EQ(of_type<pairing::CodeToScan>().size(), 1u);
    v.stage = view::stage::Emoji{{"🐶", "🐱"}};
    put(v);
    const auto grids = of_type<pairing::EmojiGrid>();
    ASSERT_EQ(grids.size(), 1u);
    EXPECT_EQ(grids[0]->count(), 2u);
    EXPECT_TRUE(button("One is different"));
}

TEST_F(GroupWindowWidgetTest, WithoutAKeyOnlyRenameAndTheTurnOnButton) {
    put(group(false));
    EXPECT_TRUE(button("Rename"));
    EXPECT_FALSE(button("Replace"));
    EXPECT_TRUE(button("Turn on approvals"));
    EXPECT_TRUE(shows("To add or replace a device from this Mac, turn on approvals."));
    key(Qt::Key_Return);
    EXPECT_TRUE(sent().empty());
}

TEST_F(GroupWindowWidgetTest, RenamePrompt) {
    put(group());
    QTest::mouseClick(button("Rename"), Qt::LeftButton);
    settle();
    auto* prompt = window->rename_prompt();
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(prompt->isModal());
    EXPECT_EQ(prompt->windowTitle(), "Rename Pat's phone");
    auto* field = prompt->findChild<QLineEdit*>("newName");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->text(), "Pat's phone");
    EXPECT_EQ(field->placeholderText(), "Name");
    QPushButton* rename = nullptr;
    for (auto* b : prompt->findChildren<QPushButton*>())
        if (b->text() == "Rename") rename = b;
    ASSERT_TRUE(rename);

    // A name the helper wouldn't keep: "Rename" is off and Return does
    // nothing.
    field->setText(QString("a") + QString(32, QChar(0xe9)));
    EXPECT_FALSE(rename->isEnabled());
    QTest::keyClick(field, Qt::Key_Return);
    settle();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(window->rename_prompt(), prompt);

    field->setText("  Pat's phone 2  ");
    EXPECT_TRUE(rename->isEnabled());
    QTest::keyClick(field, Qt::Key_Return);
    settle();
    const auto events = heard();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0]);
    EXPECT_EQ(std::get<event::Rename>(*events[0]).name, "  Pat's phone 2  ");
    EXPECT_FALSE(window->rename_prompt());

    // Escape closes a new prompt, sending nothing.
    QTest::mouseClick(button("Rename"), Qt::LeftButton);
    settle();
    ASSERT_TRUE(window->rename_prompt());
    QTest::keyClick(window->rename_prompt()->findChild<QLineEdit*>("newName"), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(window->rename_prompt());
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace brevant::group_window
