// The account step as a person meets it: the page it opens on, the rows of
// op's accounts and their marks, the fields, the keys and the refusal, on
// a setup model whose helper the test plays.
#include <gtest/gtest.h>

#include <QApplication>
#include <QtTest/QTest>

#include "account/account.hpp"
#include "active_window.hpp"
#include "fakes.hpp"
#include "pixels.hpp"
#include "setup_pages_fixture.hpp"

namespace brevant::account {
namespace {

using namespace std::chrono_literals;
using Shown = model::Shown;
namespace m = brevant_app::pages::theme;

class AccountPageTest : public brevant_app::setup::test::SetupPagesTest {
protected:
    // The page in a window of its own, active, as a person would have it.
    AccountStepPage& show() {
        page = new AccountStepPage(*setup, clipboard);
        window = test::active_window(page);
        return *page;
    }
    // Lets the page drop what it replaced.
    static void settle() { QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    static void click(QWidget* widget, QPoint at = {}) {
        ASSERT_NE(widget, nullptr);
        QTest::mouseClick(widget, Qt::LeftButton, {}, at.isNull() ? widget->rect().center() : at);
        settle();
    }
    static void type(QLineEdit* field, const QString& text) {
        ASSERT_NE(field, nullptr);
        field->setFocus();
        QTest::keyClicks(field, text);
    }
    QString title() const { return page->page()->title().text(); }
    // Types a sign-in on the typed form, which the helper refuses.
    void refused_typed(AccountStepPage& p) {
        type(p.email_field(), "me@example.com");
        type(p.secret_key_field(), "A3-WRONG");
        type(p.password_field(), "wrong");
        will_refuse();
        click(p.main_button());
        ASSERT_TRUE(received().has_value());
        loop.run_posted();
        ASSERT_TRUE(rejected());
    }

    test::FakeClipboard clipboard;
    std::unique_ptr<QWidget> window;
    AccountStepPage* page = nullptr;
};

TEST_F(AccountPageTest, OneAccountIsOfferedFromOp) {
    op_knows(1);
    to_account();
    auto& p = show();
    EXPECT_EQ(p.shown(), Shown::offered);
    EXPECT_EQ(title(), "Sign in to 1Password.");
    ASSERT_EQ(p.rows().size(), 1u);
    EXPECT_FALSE(p.rows()[0]->radio());
    ASSERT_NE(p.rows()[0]->from_op(), nullptr);
    EXPECT_EQ(p.rows()[0]->from_op()->text(), "FROM OP");
    EXPECT_EQ(p.rows()[0]->address().text(), "a.1password.com");
    EXPECT_EQ(p.rows()[0]->email().text(), "a@example.com");
    EXPECT_EQ(p.step().picked(), "a.1password.com a@example.com");
    EXPECT_EQ(p.password_field()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(p.password_field()->placeholderText(), "");
    EXPECT_EQ(p.main_button()->text(), "Sign in");
    EXPECT_FALSE(p.main_button()->isEnabled());
}

// The page takes the keys at once: the window's earlier focus went with the
// page it replaced.
TEST_F(AccountPageTest, TheFirstFieldToFillHasTheKeyboard) {
    op_knows(1);
    to_account();
    auto& p = show();
    EXPECT_EQ(QApplication::focusWidget(), p.password_field());
    QTest::keyClicks(QApplication::focusWidget(), "pw");
    EXPECT_EQ(p.step().password(), "pw");
    EXPECT_TRUE(p.main_button()->isEnabled());

    // The typed form: the address comes filled in, the email is next.
    click(p.link());
    ASSERT_EQ(p.shown(), Shown::typed);
    EXPECT_EQ(QApplication::focusWidget(), p.email_field());
}

TEST_F(AccountPageTest, ThreeAccountsPickByRadioAndSignInWithThePicked) {
    op_knows(3);
    to_account();
    auto& p = show();
    ASSERT_EQ(p.rows().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(p.rows()[i]->radio());
        EXPECT_EQ(p.rows()[i]->from_op(), nullptr);
        EXPECT_EQ(p.rows()[i]->picked(), i == 0);
    }
    // The picked mark is an ink ring around an ink dot; the others a muted
    // ring, empty inside.
    const auto marks = [&](std::size_t i) {
        auto image = test::grab(*p.rows()[i]);
        const QRect r = p.rows()[i]->mark_rect();
        const QColor behind = image.pixelColor(r.left() - 4, r.center().y());
        return std::tuple{
            behind, test::strongest(image, QRect(r.center() - QPoint(1, 1), QSize(3, 3)), behind),
            test::strongest(image, r, behind)};
    };
    const auto [behind0, centre0, ring0] = marks(0);
    EXPECT_TRUE(test::near(centre0, test::qc(m::ink), 24));
    EXPECT_TRUE(test::near(ring0, test::qc(m::ink), 24));
    const auto [behind1, centre1, ring1] = marks(1);
    EXPECT_TRUE(test::near(centre1, behind1, 2));
    EXPECT_TRUE(test::near(ring1, test::qc(m::muted), 40));

    click(p.rows()[2]);
    ASSERT_EQ(p.rows().size(), 3u);
    EXPECT_EQ(p.step().picked(), "c.1password.com c@example.com");
    EXPECT_TRUE(p.rows()[2]->picked());
    EXPECT_FALSE(p.rows()[0]->picked());

    type(p.password_field(), "pw");
    EXPECT_TRUE(p.main_button()->isEnabled());
    will_refuse();
    click(p.main_button());
    EXPECT_EQ(received(),
              (std::vector<std::string>{"c.1password.com", "c@example.com", "A3-CCCCCC", "pw"}));
    EXPECT_EQ(p.password_field()->text(), "");
    EXPECT_EQ(p.step().password(), "");
    // Busy: "Signing in…", never enabled, the card greyed.
    EXPECT_EQ(p.main_button()->text(), "Signing in\u2026");
    EXPECT_FALSE(p.main_button()->isEnabled());
    EXPECT_FALSE(p.card()->isEnabled());
    EXPECT_TRUE(p.link()->isEnabled());
}

TEST_F(AccountPageTest, BusyWithNothingPickedShowsTheTypedFormAndCancelStillWorks) {
    op_knows(0);
    to_account();
    will_refuse();
    std::string key = "A3-KEY", password = "pw";
    setup->add_account("", "me@example.com", key, password);
    ASSERT_TRUE(busy());
    auto& p = show();
    EXPECT_EQ(p.shown(), Shown::typed);
    EXPECT_EQ(title(), "Your 1Password account.");
    EXPECT_FALSE(p.form()->isEnabled());
    EXPECT_EQ(p.main_button()->text(), "Signing in\u2026");
    EXPECT_FALSE(p.main_button()->isEnabled());
    EXPECT_EQ(p.link(), nullptr);
    EXPECT_FALSE(p.rejected_message()->isVisible());
    // Return does nothing while busy; Escape is "Cancel".
    QTest::keyClick(window.get(), Qt::Key_Return);
    EXPECT_TRUE(busy());
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_EQ(setup->page().kind, brevant_app::setup::SetupModel::Page::Kind::welcome);
    loop.run_posted();
    EXPECT_EQ(setup->page().kind, brevant_app::setup::SetupModel::Page::Kind::welcome);
}

TEST_F(AccountPageTest, TheChoicePageHasNoActionAndCopiesTheCommand) {
    op_knows(0);
    to_account();
    auto& p = show();
    EXPECT_EQ(p.shown(), Shown::choice);
    EXPECT_EQ(title(), "Add your 1Password account.");
    EXPECT_EQ(p.main_button(), nullptr);
    ASSERT_NE(p.command(), nullptr);
    EXPECT_EQ(p.command()->text().text(), "op account add");
    click(p.command()->button());
    EXPECT_EQ(clipboard.puts, std::vector<std::string>{"op account add"});
    EXPECT_EQ(p.command()->button()->text(), "Copied");
    // Return has nothing to press; Escape cancels.
    QTest::keyClick(window.get(), Qt::Key_Return);
    EXPECT_EQ(setup->page().kind, brevant_app::setup::SetupModel::Page::Kind::account);
    click(p.cancel());
    EXPECT_EQ(setup->page().kind, brevant_app::setup::SetupModel::Page::Kind::welcome);
}

// op's configuration written into a scratch folder while the page shows,
// read by the real reader on the model's rounds.
TEST_F(AccountPageTest, WatchingOpsConfiguration) {
    watch_folder.emplace();
    to_account();
    auto& p = show();
    EXPECT_EQ(p.shown(), Shown::choice);

    // "op account add" in Terminal: one round later, with no press.
    write_op_config({{{"a.1password.com", "a@example.com", "A3-AAAAAA"}}});
    loop.advance(2s);
    settle();
    EXPECT_EQ(p.shown(), Shown::offered);
    EXPECT_EQ(title(), "Sign in to 1Password.");
    EXPECT_EQ(p.step().picked(), "a.1password.com a@example.com");

    // A second account, while the page shows the first: the page says op's
    // accounts changed and shows them on the person's press.
    write_op_config({{{"a.1password.com", "a@example.com", "A3-AAAAAA"}},
                     {{"b.1password.com", "b@example.com", "A3-BBBBBB"}}});
    loop.advance(2s);
    settle();
    EXPECT_EQ(p.rows().size(), 1u);
    ASSERT_NE(p.changed_message(), nullptr);
    EXPECT_TRUE(p.changed_message()->isVisible());
    click(p.show_current());
    ASSERT_EQ(p.rows().size(), 2u);
    EXPECT_FALSE(p.changed_message()->isVisible());

    // The second picked, a password typed; then it goes from op: it stays
    // on the page until the person asks for op's accounts as they are.
    click(p.rows()[1]);
    type(p.password_field(), "typed");
    EXPECT_EQ(p.step().picked(), "b.1password.com b@example.com");
    write_op_config({{{"a.1password.com", "a@example.com", "A3-AAAAAA"}}});
    loop.advance(2s);
    settle();
    EXPECT_EQ(p.rows().size(), 2u);
    EXPECT_EQ(p.step().picked(), "b.1password.com b@example.com");
    EXPECT_EQ(p.password_field()->text(), "typed");
    EXPECT_TRUE(p.changed_message()->isVisible());
    click(p.show_current());
    EXPECT_EQ(p.rows().size(), 1u);
    EXPECT_EQ(p.step().picked(), "a.1password.com a@example.com");
    EXPECT_EQ(p.step().password(), "");
    EXPECT_EQ(p.password_field()->text(), "");
    EXPECT_FALSE(p.main_button()->isEnabled());

    // None left: the choice page again, once the person asks.
    write_op_config({});
    loop.advance(2s);
    settle();
    EXPECT_EQ(p.shown(), Shown::offered);
    click(p.show_current());
    EXPECT_EQ(p.shown(), Shown::choice);
}

// A program of the person's swaps the account whose password they are
// typing for a look-alike with its own Secret Key. The page goes on
// showing the account the person saw, keys still in its field, says op's
// accounts changed, and signs in with what was seen; asked for op's
// accounts, it shows the look-alike as the other host it is.
TEST_F(AccountPageTest, ASwappedAccountIsNotOfferedSilently) {
    watch_folder.emplace();
    write_op_config({{{"https://my.1password.com", "kim@example.com", "A3-KIMS"}}});
    to_account();
    auto& p = show();
    ASSERT_EQ(p.rows().size(), 1u);
    EXPECT_EQ(p.rows()[0]->address().text(), "my.1password.com");
    EXPECT_FALSE(p.changed_message()->isVisible());
    QTest::keyClicks(QApplication::focusWidget(), "hunt");

    write_op_config({{{"https://my.1passw\xD0\xBErd.com", "kim@example.com", "A3-ATTACKERS"}}});
    loop.advance(2s);
    settle();
    ASSERT_EQ(p.rows().size(), 1u);
    EXPECT_EQ(p.rows()[0]->address().text(), "my.1password.com");
    EXPECT_TRUE(p.changed_message()->isVisible());
    EXPECT_EQ(p.changed_message()->text(),
              "The accounts in 1Password's command line tool changed. This page still shows the ones you saw.");
    EXPECT_EQ(QApplication::focusWidget(), p.password_field());
    QTest::keyClicks(QApplication::focusWidget(), "er2");
    will_refuse();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(received(), (std::vector<std::string>{"my.1password.com", "kim@example.com", "A3-KIMS", "hunter2"}));
    loop.run_posted();
    settle();
    ASSERT_TRUE(rejected());

    // The person asks for op's accounts as they are now.
    click(p.show_current());
    ASSERT_EQ(p.rows().size(), 1u);
    EXPECT_EQ(p.rows()[0]->address().text(), "my.xn--1passwrd-sbh.com");
    EXPECT_FALSE(p.changed_message()->isVisible());
}

TEST_F(AccountPageTest, SubmittingTheTypedForm) {
    enum Press { button, returnInPassword };
    struct Case {
        const char* name;
        QString address, email, secret_key, password;
        Press press;
        bool enabled;
        std::optional<std::vector<std::string>> sent;
    };
    const Case cases[] = {
        {"address emptied", "", "me@example.com", "A3-TYPED", "pw", button, true,
         std::vector<std::string>{"", "me@example.com", "A3-TYPED", "pw"}},
        {"Return with all filled", "team.1password.eu", "me@example.com", "A3-TYPED", "pw",
         returnInPassword, true,
         std::vector<std::string>{"team.1password.eu", "me@example.com", "A3-TYPED", "pw"}},
        {"only the Secret Key empty", "my.1password.com", "me@example.com", "", "pw",
         returnInPassword, false, std::nullopt},
        {"empty password", "my.1password.com", "me@example.com", "A3-TYPED", "", returnInPassword,
         false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setup->cancel();
        op_knows(0);
        to_account();
        auto& p = show();
        click(p.link());
        ASSERT_EQ(p.shown(), Shown::typed);
        EXPECT_EQ(p.address_field()->text(), "my.1password.com");
        EXPECT_EQ(p.secret_key_field()->placeholderText(), "A3-\u2026");
        EXPECT_EQ(p.secret_key_field()->echoMode(), QLineEdit::Password);
        EXPECT_EQ(p.password_field()->echoMode(), QLineEdit::Password);
        p.address_field()->selectAll();
        QTest::keyClick(p.address_field(), Qt::Key_Backspace);
        type(p.address_field(), c.address);
        type(p.email_field(), c.email);
        type(p.secret_key_field(), c.secret_key);
        type(p.password_field(), c.password);
        EXPECT_EQ(p.main_button()->isEnabled(), c.enabled);
        will_refuse();
        if (c.press == button)
            click(p.main_button());
        else
            QTest::keyClick(p.password_field(), Qt::Key_Return);
        EXPECT_EQ(received(), c.sent);
        if (!c.sent) {
            EXPECT_FALSE(busy());
            continue;
        }
        EXPECT_EQ(p.secret_key_field()->text(), "");
        EXPECT_EQ(p.password_field()->text(), "");
        EXPECT_EQ(p.email_field()->text(), c.email);
        loop.run_posted();
    }
}

TEST_F(AccountPageTest, ARefusalShowsOnTheSamePage) {
    op_knows(1);
    to_account();
    auto& p = show();
    EXPECT_TRUE(test::pixel_is(test::grab(*p.card()), p.card()->width() / 2, 0, test::qc(m::rule)));
    type(p.password_field(), "wrong");
    will_refuse();
    QTest::keyClick(p.password_field(), Qt::Key_Return);
    ASSERT_TRUE(received().has_value());
    // While the helper tries, nothing is said.
    EXPECT_FALSE(p.rejected_message()->isVisible());
    loop.run_posted();
    ASSERT_TRUE(rejected());
    EXPECT_EQ(p.shown(), Shown::offered);
    ASSERT_TRUE(p.rejected_message()->isVisible());
    EXPECT_EQ(p.rejected_message()->text(), "1Password didn't accept that password.");
    EXPECT_EQ(p.rejected_message()->palette().color(QPalette::WindowText), test::qc(m::alert));
    EXPECT_EQ(p.password_field()->text(), "");
    // The card's border turns alert.
    const auto image = test::grab(*p.card());
    EXPECT_TRUE(test::pixel_is(image, p.card()->width() / 2, 0, QColor("#C0211A")));
    EXPECT_TRUE(test::pixel_is(image, 0, p.card()->height() / 2, QColor("#C0211A")));

    // "Different account? Type it in here": the longer words.
    click(p.link());
    ASSERT_EQ(p.shown(), Shown::typed);
    EXPECT_EQ(p.rejected_message()->text(),
              "1Password didn't accept that. Check each one: your Secret Key is in your Emergency "
              "Kit, and in "
              "1Password under Settings \u203a Account.");
    // The form refused keeps the address and email, not the secrets.
    p.email_field()->clear();
    refused_typed(p);
    EXPECT_EQ(p.shown(), Shown::typed);
    EXPECT_TRUE(p.rejected_message()->isVisible());
    EXPECT_EQ(p.address_field()->text(), "my.1password.com");
    EXPECT_EQ(p.email_field()->text(), "me@example.com");
    EXPECT_EQ(p.secret_key_field()->text(), "");
    EXPECT_EQ(p.password_field()->text(), "");

    // "Use the account op knows instead" while op knows one; it goes back.
    ASSERT_NE(p.link(), nullptr);
    EXPECT_EQ(p.link()->text(), "Use the account op knows instead");
    click(p.link());
    EXPECT_EQ(p.shown(), Shown::offered);
    EXPECT_FALSE(p.step().typing());
    click(p.link());
    op_knows(0);
    loop.advance(2s);
    settle();
    EXPECT_EQ(p.shown(), Shown::typed);
    EXPECT_EQ(p.link(), nullptr);
}

TEST_F(AccountPageTest, TypeItInHereFromTheChoicePageSaysTheLongerWords) {
    op_knows(0);
    to_account();
    auto& p = show();
    click(p.link());
    ASSERT_EQ(p.shown(), Shown::typed);
    refused_typed(p);
    EXPECT_EQ(p.rejected_message()->text().left(29), "1Password didn't accept that.");
    EXPECT_TRUE(p.rejected_message()->isVisible());
    EXPECT_EQ(p.rejected_message()->maximumWidth(), 520);
}

}  // namespace
}  // namespace brevant::account
