// The group window drawn offscreen over a panel model on fakes: what it
// shows, its keys and its rename prompt, with every frame read back by the
// helper's own reader.
#include <gtest/gtest.h>
#include <time.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>
#include <cmath>
#include <cstdlib>

#include "brevant_app/keys/approval_key.hpp"
#include "fakes.hpp"
#include "frame/frame.hpp"
#include "group_window/group_window.hpp"
#include "pairing/pairing.hpp"
#include "pages/group_window_fixture.hpp"
#include "relvo_core/host/panel_messages.hpp"
#include "theme/components.hpp"
#include "theme/shortened.hpp"

namespace brevant::group_window {
namespace {

namespace model_ns = brevant_app::pages::group_window;
using model_ns::test::ask_of;
using model_ns::test::key_hex;
using model_ns::test::named;
namespace view = brevant_app::view;
namespace event = relvo_core::host::event;
using brevant_app::view::GroupView;
using std::chrono::milliseconds;
constexpr auto kKeysWait = brevant_app::pages::frame::InputGate::kWait;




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
    // A page new to the person takes its keys once they have seen it.
    void see(GroupView v) {
        put(std::move(v));
        loop.advance(kKeysWait);
        test::pause();
        settle();
    }
    // Time passes for the person and the models alike.
    void wait(std::chrono::milliseconds by) {
        loop.advance(by);
        test::gate_time() += by;
        settle();
    }
    // A held key: one press, then the repeats of a key held down.
    void hold(Qt::Key k, int repeats) {
        const QString text = k == Qt::Key_Escape ? QString(QChar(27)) : QString("\r");
        QTest::simulateEvent(window.get(), true, k, Qt::NoModifier, text, false);
        for (int i = 0; i < repeats; ++i) QTest::simulateEvent(window.get(), true, k, Qt::NoModifier, text, true);
        QTest::simulateEvent(window.get(), false, k, Qt::NoModifier, text, false);
        settle();
    }
    // A widget's rectangle in the window's coordinates.
    QRect in_window(const QWidget* w) const { return QRect(w->mapTo(window.get(), QPoint(0, 0)), w->size()); }

    static GroupView request_approval(std::uint64_t id, std::uint64_t expires, std::string item = "op://a/b/c") {
        auto v = group();
        v.asks = {ask_of(id, "approveRequest")};
        v.asks[0].request = view::AskRequest{{"/usr/bin/agent", "/tmp", {}}, view::AskRequest::Read{std::move(item)},
                                             "r", expires};
        return v;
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
    // The texts shown, as a person reads them: without the isolates that
    // keep each name's direction to itself.
    std::vector<QString> texts() {
        const auto readable = [](QString text) { return text.remove(QChar(0x2066)).remove(QChar(0x2069)); };
        std::vector<QString> out;
        for (auto* label : window->findChildren<QLabel*>())
            if (label->isVisible()) out.push_back(readable(label->text()));
        for (auto* value : of_type<theme::Shortened>())
            if (value->isVisible()) out.push_back(readable(value->text()));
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
    see(v);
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
    EXPECT_TRUE(heard_one<event::Close>());
}

TEST_F(GroupWindowWidgetTest, Keys) {
    // Return on the devices page with a key adds a device, once.
    see(group());
    EXPECT_TRUE(button("Rename"));
    EXPECT_TRUE(button("Replace"));
    key(Qt::Key_Return);
    EXPECT_TRUE(heard_one<event::Add>());

    // Escape on an adding page cancels.
    auto adding = group();
    adding.stage = view::stage::Adding{};
    see(adding);
    key(Qt::Key_Escape);
    EXPECT_TRUE(heard_one<event::Cancel>());

    // On either approval page Return starts one signing and Escape declines.
    auto change = group();
    change.screen->approve = view::Approval{view::DeviceKind::Approver, "Pat's iPad", key_hex('9'), {}, 2, 2, 3};
    change.asks = {ask_of(1, "approveChange")};
    for (const auto& v : {change, request_approval(2, 1'800'000'000)}) {
        see(v);
        const auto prompts = authenticator.prompts();
        QTest::keyClick(window.get(), Qt::Key_Return);
        QTest::keyClick(window.get(), Qt::Key_Return);
        settle();
        EXPECT_EQ(authenticator.prompts(), prompts + 1);
        EXPECT_TRUE(heard_one<event::Approve>());
        key(Qt::Key_Escape);
        EXPECT_TRUE(heard_one<event::Decline>());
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
        EXPECT_TRUE(shows("\u201Cpassword\u201D of \u201CLogin\u201D"));
        EXPECT_EQ(shows("The agent gets concealed fields, such as passwords, in full."), reveal);
    }
}

TEST_F(GroupWindowWidgetTest, KeysWaitUntilThePersonPaused) {
    // A page new in the window: keys do nothing until the person pauses,
    // and each key pressed meanwhile starts the wait again.
    put(group());
    key(Qt::Key_Return);
    wait(kKeysWait - milliseconds(1));
    key(Qt::Key_Return);
    wait(kKeysWait - milliseconds(1));
    key(Qt::Key_Return);
    EXPECT_TRUE(sent().empty());
    wait(kKeysWait);
    key(Qt::Key_Return);
    ASSERT_EQ(heard().size(), 1u);

    // The same kind of page for another ask is another page: a request
    // approval replaced by the next one, or by the devices page when its
    // time is up.
    see(request_approval(2, 1'700'000'000));
    put(request_approval(3, 1'700'000'000));
    key(Qt::Key_Escape);
    EXPECT_TRUE(sent().empty());
    wait(kKeysWait);
    const auto expires = milliseconds(1'700'000'000'000) - (wall + loop.now());
    ASSERT_GT(expires.count(), 0);
    loop.advance(expires);
    settle();
    EXPECT_TRUE(button("Add a device"));
    key(Qt::Key_Return);
    EXPECT_TRUE(sent().empty());

    // The window coming forward again: the page it shows waits too.
    wait(kKeysWait);
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    settle();
    key(Qt::Key_Return);
    EXPECT_TRUE(sent().empty());
    wait(kKeysWait);
    key(Qt::Key_Return);
    EXPECT_EQ(heard().size(), 1u);
}

// The person types into another window, a key every 60 ms, while another
// device's request brings the group window forward; the Return that ends
// their line, and the Tab and Space on the way, press nothing.
TEST_F(GroupWindowWidgetTest, TypingThroughTheWindowComingForwardActsOnNothing) {
    see(request_approval(2, 1'800'000'000));
    QWidget other;
    auto* line = new QLineEdit(&other);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    line->setFocus();
    wait(kKeysWait);
    const auto typed = [&](Qt::Key k) {
        QWidget* to = QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow();
        ASSERT_NE(to, nullptr);
        QTest::keyClick(to, k);
        wait(milliseconds(60));
    };
    for (const auto k : {Qt::Key_A, Qt::Key_P, Qt::Key_T, Qt::Key_Space}) typed(k);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    settle();
    for (const auto k : {Qt::Key_U, Qt::Key_P, Qt::Key_G, Qt::Key_R, Qt::Key_A, Qt::Key_D, Qt::Key_E, Qt::Key_Tab,
                         Qt::Key_Space, Qt::Key_Tab, Qt::Key_Space})
        typed(k);
    typed(Qt::Key_Return);
    EXPECT_EQ(authenticator.prompts(), 0u);
    EXPECT_TRUE(sent().empty());

    // Once the person has stopped and looked, Return approves.
    wait(kKeysWait);
    key(Qt::Key_Return);
    EXPECT_EQ(authenticator.prompts(), 1u);
}

// A click aimed at request 2's "Approve" lands on request 3's, which took
// its place at the same spot: it approves nothing, and neither does a click
// whose press began on request 2's button. Once the person has seen request
// 3, a click approves it, and the confirmation names it.
TEST_F(GroupWindowWidgetTest, AClickOnARequestThatTookAnothersPlaceApprovesNothing) {
    see(request_approval(2, 1'800'000'000, "op://Private/Bank/password"));
    auto* first = button("Approve");
    ASSERT_TRUE(first);
    const QPoint at = in_window(first).center();
    // The mouse at the spot, on whatever "Approve" is there now.
    const auto mouse = [&](QTest::MouseAction action) {
        auto* b = dynamic_cast<QAbstractButton*>(window->childAt(at));
        ASSERT_TRUE(b && b->text() == "Approve");
        QTest::mouseEvent(action, b, Qt::LeftButton, {}, b->mapFrom(window.get(), at));
        settle();
    };
    put(request_approval(3, 1'800'000'000, "op://Private/Mail/password"));
    mouse(QTest::MouseClick);
    EXPECT_EQ(authenticator.prompts(), 0u);

    wait(kKeysWait);
    mouse(QTest::MousePress);
    put(request_approval(4, 1'800'000'000, "op://Private/Code/password"));
    mouse(QTest::MouseRelease);
    EXPECT_EQ(authenticator.prompts(), 0u);

    wait(kKeysWait);
    mouse(QTest::MouseClick);
    EXPECT_EQ(authenticator.reasons(),
              std::vector<std::string>{"approve \u201C\u2066/\u2066usr\u2069/\u2066bin\u2069/\u2066agent\u2069\u2069\u201D in "
                                       "\u201C\u2066/\u2066tmp\u2069\u2069\u201D reading \u201C\u2066\u2066op:\u2069//"
                                       "\u2066Private\u2069/\u2066Code\u2069/\u2066password\u2069\u2069\u201D"});
    EXPECT_TRUE(heard_one<event::Approve>());
}

TEST_F(GroupWindowWidgetTest, AHeldKeyActsOnce) {
    see(group());
    hold(Qt::Key_Return, 4);
    EXPECT_TRUE(heard_one<event::Add>());

    auto adding = group();
    adding.stage = view::stage::Adding{};
    see(adding);
    hold(Qt::Key_Escape, 4);
    EXPECT_TRUE(heard_one<event::Cancel>());

    auto change = group();
    change.screen->approve = view::Approval{view::DeviceKind::Approver, "Pat's iPad", key_hex('9'), {}, 2, 2, 3};
    change.asks = {ask_of(1, "approveChange")};
    see(change);
    const auto prompts = authenticator.prompts();
    hold(Qt::Key_Return, 4);
    EXPECT_EQ(authenticator.prompts(), prompts + 1);
    EXPECT_EQ(heard().size(), 1u);
}

// A name as long as the helper keeps one: 64 bytes, no space in it.
const std::string kLongName = "Pats-second-phone-with-a-name-as-long-as-the-helper-keeps-one-64";
// A device's name as its row lays it out.
QString laid(const std::string& name) { return theme::qtext(brevant_app::text::field(name)); }
// As long, with nowhere a line could break between words.
const std::string kUnbrokenName = "PatsSecondPhoneWithANameAsLongAsTheHelperKeepsOneAndNoBreakInIt4";

TEST_F(GroupWindowWidgetTest, TheSidebarLeaderFillsToTheTagOnTheNamesBaseline) {
    ASSERT_EQ(kLongName.size(), 64u);
    auto v = group();
    v.screen->devices.push_back(named('3', kLongName, view::Status::NotOnline));
    put(v);
    std::vector<theme::OneLine*> names;
    for (auto* name : of_type<theme::OneLine>())
        if (name->objectName() == "rowName") names.push_back(name);
    ASSERT_EQ(names.size(), 3u);
    const int spacing = static_cast<int>(model_ns::SidebarRow::spacing);
    // The sidebar's leaders and tags, row by row.
    const auto in_sidebar = [&](auto found) {
        std::erase_if(found, [&](QWidget* w) { return window->frame().page()->isAncestorOf(w); });
        return found;
    };
    const auto leaders = in_sidebar(of_type<theme::Leader>());
    const auto tags = in_sidebar(of_type<theme::Tag>());
    ASSERT_EQ(leaders.size(), 3u);
    ASSERT_EQ(tags.size(), 3u);
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto* name = names[i];
        SCOPED_TRACE(name->text().toStdString());
        const QRect n = in_window(name), l = in_window(leaders[i]), t = in_window(tags[i]);
        EXPECT_EQ(l.left(), n.left() + n.width() + spacing);
        EXPECT_EQ(t.left(), l.left() + l.width() + spacing);
        // The tag ends where the sidebar's room does.
        EXPECT_EQ(t.left() + t.width(), 312 - 28);
        const int baseline = n.top() + name->baseline();
        EXPECT_EQ(l.top() + l.height(), baseline);
        EXPECT_EQ(t.top() + tags[i]->baseline(), baseline);
        EXPECT_GE(l.width(), 14);
    }
    // A short name leaves the leader the room; a long one is cut with
    // "…" and leaves it its least, the whole name told to accessibility.
    // Each name in an isolate of its own.
    EXPECT_EQ(names[1]->shown(), theme::qtext(brevant_app::text::field("Pat's phone")));
    EXPECT_GT(leaders[1]->width(), 40);
    const auto cut = names[2]->shown();
    EXPECT_TRUE(cut.endsWith(QChar(0x2026))) << cut.toStdString();
    EXPECT_TRUE(cut.startsWith(QChar(0x2066)) && cut.chopped(1).endsWith(QChar(0x2069))) << cut.toStdString();
    EXPECT_TRUE(QString::fromStdString(kLongName).startsWith(cut.chopped(2).mid(1)));
    EXPECT_LE(QFontMetrics(names[2]->font()).horizontalAdvance(cut), names[2]->width());
    EXPECT_EQ(names[2]->accessibleDescription(), laid(kLongName));
    EXPECT_EQ(leaders[2]->width(), 14);
}

TEST_F(GroupWindowWidgetTest, LongNamesStayInsideTheWindow) {
    // On the devices page the name gives way to the leader and the buttons.
    auto v = group();
    v.screen->devices.push_back(named('3', kLongName));
    see(v);
    // Wider than its room, it is drawn cut with "…", never clipped.
    QLabel* label = nullptr;
    for (auto* l : window->findChildren<QLabel*>())
        if (l->text() == laid(kLongName) && window->frame().page()->isAncestorOf(l)) label = l;
    ASSERT_TRUE(label);
    ASSERT_GT(QFontMetrics(label->font()).horizontalAdvance(label->text()), label->contentsRect().width());
    auto* name = dynamic_cast<theme::OneLine*>(label);
    ASSERT_TRUE(name) << "a plain label clips the name";
    EXPECT_TRUE(name->shown().endsWith(QChar(0x2026))) << name->shown().toStdString();
    EXPECT_LE(QFontMetrics(name->font()).horizontalAdvance(name->shown()), name->contentsRect().width());
    EXPECT_EQ(name->accessibleDescription(), laid(kLongName));
    for (auto* replace : window->findChildren<QAbstractButton*>())
        if (replace->text() == "Replace") {
            EXPECT_LE(in_window(replace).right(), 900 - 48);
        }

    // A joining name in a title breaks where the line ends, between words
    // or, where there are none, inside one.
    ASSERT_EQ(kUnbrokenName.size(), 64u);
    for (const auto& joining_name : {kLongName, kUnbrokenName}) {
        SCOPED_TRACE(joining_name);
        auto joining = group();
        joining.stage = view::stage::Newcomer{view::DeviceKind::Approver, joining_name, {key_hex('2')}};
        put(joining);
        const auto pages = of_type<frame::Page>();
        ASSERT_EQ(pages.size(), 1u);
        auto& title = pages[0]->title();
        EXPECT_EQ(title.text(), theme::qtext(brevant_app::text::Shown("Add ") + brevant_app::text::name(joining_name) + "."));
        const QRect t = in_window(&title);
        EXPECT_LE(t.right(), 900 - 48);
        // Each line holds at most its width of the text: the title is as
        // high as the lines the whole of it needs.
        const QFontMetricsF metrics(title.font());
        const int lines = static_cast<int>(std::ceil(metrics.horizontalAdvance(title.text()) / title.contentsRect().width()));
        EXPECT_GE(lines, 2);
        EXPECT_GE(title.contentsRect().height(), lines * metrics.height());
    }
}

TEST_F(GroupWindowWidgetTest, TheNoticeAndItsOkStandOnOneBaseline) {
    auto v = group();
    v.notice = "Pat's phone was replaced.";
    put(v);
    auto* ok = button("OK");
    ASSERT_TRUE(ok);
    QLabel* text = nullptr;
    for (auto* label : window->findChildren<QLabel*>())
        if (label->text() == "Pat's phone was replaced.") text = label;
    ASSERT_TRUE(text);
    // Each draws its first line from its top.
    EXPECT_EQ(in_window(text).top() + text->contentsMargins().top() + QFontMetrics(text->font()).ascent(),
              in_window(ok).top() + QFontMetrics(ok->font()).ascent());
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
    see(group(false));
    EXPECT_TRUE(button("Rename"));
    EXPECT_FALSE(button("Replace"));
    EXPECT_TRUE(button("Turn on approvals"));
    EXPECT_TRUE(shows("To add or replace a device from this Mac, turn on approvals."));
    key(Qt::Key_Return);
    EXPECT_TRUE(sent().empty());
}

TEST_F(GroupWindowWidgetTest, RenamePrompt) {
    see(group());
    QTest::mouseClick(button("Rename"), Qt::LeftButton);
    settle();
    auto* prompt = window->rename_prompt();
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(prompt->isModal());
    EXPECT_EQ(prompt->windowTitle(), "Rename \u201C\u2066Pat's phone\u2069\u201D");
    auto* field = prompt->findChild<QLineEdit*>("newName");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->text(), "Pat's phone");
    EXPECT_EQ(field->placeholderText(), "Name");
    QPushButton* rename = nullptr;
    for (auto* b : prompt->findChildren<QPushButton*>())
        if (b->text() == "Rename") rename = b;
    ASSERT_TRUE(rename);

    // In its first instant, an "x" and a Return meant for the page rename
    // nothing; the person then looks at it.
    QTest::keyClick(field, Qt::Key_X);
    QTest::keyClick(field, Qt::Key_Return);
    settle();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(window->rename_prompt(), prompt);
    EXPECT_EQ(field->text(), "Pat's phone");
    test::pause();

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
    test::pause();
    QTest::mouseClick(button("Rename"), Qt::LeftButton);
    settle();
    ASSERT_TRUE(window->rename_prompt());
    test::pause();
    QTest::keyClick(window->rename_prompt()->findChild<QLineEdit*>("newName"), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(window->rename_prompt());
    EXPECT_TRUE(sent().empty());
}

// A device listed above Pat's phone as the person clicks its "Replace":
// the click lands on the new row's "Replace" and replaces nothing. Once
// they have seen the new list, a click replaces the device under it.
TEST_F(GroupWindowWidgetTest, ARowInsertedUnderTheClickReplacesNothing) {
    see(group());
    auto* pats = button("Replace");
    ASSERT_TRUE(pats);
    const QPoint at = in_window(pats).center();
    auto more = group();
    more.screen->devices.insert(more.screen->devices.begin() + 1, named('3', "Old laptop"));
    put(more);
    const auto click = [&] {
        auto* b = dynamic_cast<QAbstractButton*>(window->childAt(at));
        ASSERT_TRUE(b && b->text() == "Replace");
        QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
        settle();
    };
    click();
    EXPECT_TRUE(sent().empty());

    wait(kKeysWait);
    click();
    EXPECT_TRUE(heard_one<event::Replace>());
}

// "Press" through accessibility is a press: with the gate shut (a page new
// to the person) it does nothing, once they have looked it acts.
TEST_F(GroupWindowWidgetTest, AnAccessiblePressWaitsForTheGateAsAClickDoes) {
    see(group());
    auto adding = group();
    adding.stage = view::stage::Adding{};
    put(adding);
    put(group());
    auto* add = button("Add a device");
    ASSERT_TRUE(add);
    auto* face = QAccessible::queryAccessibleInterface(add);
    ASSERT_TRUE(face && face->actionInterface());
    EXPECT_EQ(face->text(QAccessible::Name), "Add a device");
    ASSERT_TRUE(face->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // Qt's own press clicks a tenth of a second later.
    QTest::qWait(200);
    settle();
    EXPECT_TRUE(sent().empty());

    wait(kKeysWait);
    face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QTest::qWait(200);
    settle();
    EXPECT_TRUE(heard_one<event::Add>());
}

}  // namespace
}  // namespace brevant::group_window
