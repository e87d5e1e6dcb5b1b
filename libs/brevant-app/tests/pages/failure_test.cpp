// The failure page: its words for every kind, word for word, and what each
// control does to the clipboard, the browser, Login Items and the flow.
#include "brevant_app/pages/failure/failure.hpp"

#include <gtest/gtest.h>

#include "setup_pages_fixture.hpp"

namespace brevant_app::pages::failure {
namespace {

using Kind = setup::SetupFailure::Kind;

TEST(FailureWords, EveryRowWordForWord) {
    // Most kinds differ only in title and text. Rows that carry a command or another button label
    // are written out in full.
    const auto again = [](std::string_view title, std::string_view text) {
        return Words{title, text, std::nullopt, "Start again"};
    };
    // The reason matters to pairingRefused alone, which therefore has two rows; the other kinds
    // leave it empty.
    const struct {
        Kind kind;
        std::string_view reason;
        Words words;
    } rows[] = {
        {Kind::pairingRefused, "alreadyInGroup",
         again("This Mac is already in a group.",
               "An iPhone that's in a group can't add it. Scan the code with an iPhone that isn't "
               "in a group.")},
        {Kind::pairingRefused, "declined",
         again("Your iPhone stopped the pairing.",
               "Nothing was paired. Start again for a new code.")},
        {Kind::damagedApp,
         "",
         {"This copy of Brevant looks damaged.",
          "One of the files inside Brevant isn't signed the way we signed it, so Brevant won't "
          "install it. "
          "Download Brevant again, replace the copy in Applications, and open it.",
          std::nullopt, "Download again"}},
        {Kind::opNotSigned,
         "",
         {"That op isn't 1Password's.",
          "Brevant only runs 1Password's own op, signed by 1Password. Reinstall it with Homebrew, "
          "then start again.",
          "brew reinstall --cask 1password-cli", "Start again"}},
        {Kind::unsafeFolder, "",
         again("A folder Brevant needs isn't safe.",
               "Brevant installs its helper where only an administrator can change it, and one of "
               "those folders "
               "can be changed by someone else. Details say which.")},
        {Kind::helperDidntStart, "",
         again("Brevant's helper didn't start.",
               "It installed, but macOS hasn't let it run. Check that Brevant is switched on in "
               "Login Items, then "
               "start again.")},
        {Kind::expired, "",
         again("Setup timed out.",
               "For safety, a setup lasts ten minutes. Start again, and macOS asks for your "
               "password once more.")},
        {Kind::accountNotAccepted, "",
         again("1Password didn't accept that sign-in.",
               "Brevant tried five times. Check your account in 1Password, then start again.")},
        {Kind::emojiMismatch, "",
         again("The emoji didn't match.",
               "Nothing was paired, so anyone else trying to pair got nothing. Start again for a "
               "new code.")},
        {Kind::pairingFailed, "",
         again("Pairing didn't finish.", "Nothing was paired. Start again for a new code.")},
        {Kind::other, "",
         again("Setup didn't finish.", "Something unexpected stopped it. Details say what.")},
    };
    for (const auto& row : rows) {
        // Names the reason as well as the kind, since two rows share pairingRefused.
        SCOPED_TRACE(std::string(setup::to_string(row.kind)) + " " + std::string(row.reason));
        EXPECT_EQ(words(row.kind, row.reason), row.words);
        // The overload taking a whole failure must agree with the one above, and its details must
        // not leak into the words.
        EXPECT_EQ(words(setup::SetupFailure{row.kind, std::string(row.reason), "details"}),
                  row.words);
    }
    // Only the exact reason has its own row.
    for (const std::string_view reason : {"", "notInGroup", "alreadyingroup", "alreadyInGroup "})
        EXPECT_EQ(words(Kind::pairingRefused, reason).title, "Your iPhone stopped the pairing.")
            << reason;
}

// Builds pages over a flow that has failed, with fakes that outlive each page, so a test can read
// what a control did and must clear the records between rounds.
class FailurePageTest : public setup::test::SetupPagesTest {
protected:
    // The kind shown comes from the argument and not from the flow, so one to_failed() serves for
    // any kind. Closing only adds to `closed`; empty details give a page without a details box.
    FailurePage page(Kind kind, std::string details = {}) {
        return FailurePage(*setup, setup::SetupFailure::of(kind, std::move(details)),
                           [this] { ++closed; }, {clipboard, browser, login_items});
    }
    // Asks the flow and not the page, to tell a control that leaves the setup alone from one that
    // starts it again.
    bool failed() const {
        return std::holds_alternative<setup::SetupFlow::Failed>(setup->flow().value);
    }

    test::FakeClipboard clipboard;
    test::FakeBrowser browser;
    int closed = 0;
};

// Presses the controls of each kind in turn: the command's copy, then the leading button, then the
// main one. The main button comes last because it may take the flow out of Failed.
TEST_F(FailurePageTest, ControlsOfEachKind) {
    for (const auto kind :
         {Kind::pairingRefused, Kind::damagedApp, Kind::opNotSigned, Kind::unsafeFolder,
          Kind::helperDidntStart, Kind::expired, Kind::accountNotAccepted, Kind::emojiMismatch,
          Kind::pairingFailed, Kind::other}) {
        SCOPED_TRACE(setup::to_string(kind));
        // Needed on every round, as the round before ended by cancelling the setup.
        to_failed();
        clipboard.puts.clear();
        browser.opened.clear();
        closed = 0;
        auto shown = page(kind);

        // Only op's row has a command, and its copy puts exactly it.
        if (kind == Kind::opNotSigned) {
            EXPECT_EQ(shown.command_line(), "brew reinstall --cask 1password-cli");
            shown.copy_command();
            EXPECT_EQ(clipboard.puts,
                      std::vector<std::string>{"brew reinstall --cask 1password-cli"});
        } else {
            EXPECT_EQ(shown.command_line(), std::nullopt);
        }
        EXPECT_FALSE(shown.has_details());

        const auto leading = shown.leading();
        // Its leading button goes to Login Items and is pressed in the next test; here only the
        // title is checked.
        if (kind == Kind::helperDidntStart) {
            EXPECT_EQ(leading.title, "Open Login Items");
        } else {
            EXPECT_EQ(leading.title, "Close");
            leading.press();
            EXPECT_EQ(closed, 1);
        }
        // Closing the page must not end the failed flow, or the main button below would have
        // nothing to start again from.
        EXPECT_TRUE(failed());

        const auto button = shown.main_button();
        EXPECT_TRUE(button.enabled);
        button.press();
        // A new attempt with a damaged copy is not offered: the button opens the download page and
        // the flow stays failed. Every other kind starts again and leaves the browser alone.
        if (kind == Kind::damagedApp) {
            EXPECT_EQ(button.title, "Download again");
            EXPECT_EQ(browser.opened, std::vector<std::string>{std::string(kAppPage)});
            EXPECT_TRUE(failed());
        } else {
            EXPECT_EQ(button.title, "Start again");
            EXPECT_TRUE(browser.opened.empty());
            // A new attempt: the installer runs again.
            EXPECT_EQ(setup->page().kind, setup::SetupModel::Page::Kind::installing);
            // Runs what the new attempt posted before cancel(), so none of it is left for the next
            // kind's round.
            loop.run_posted();
        }
        setup->cancel();
    }
}

TEST_F(FailurePageTest, OpenLoginItemsShowsTheStartCommandWhereThereIsNoPane) {
    to_failed();
    // One to_failed() is enough for both rounds, since opening Login Items leaves the flow failed.
    // `opens` is the answer the fake gives: false stands for a system without such a pane.
    for (const bool answer : {false, true}) {
        SCOPED_TRACE(answer);
        login_items.opens = answer;
        login_items.opened = 0;
        auto shown = page(Kind::helperDidntStart);
        // The command is a fallback: it appears only once an attempt to open the pane has failed,
        // never beforehand.
        EXPECT_EQ(shown.command_line(), std::nullopt);
        // The outcome is kept in `shown`, so the same page object has to be asked for its command
        // afterwards.
        shown.leading().press();
        EXPECT_EQ(login_items.opened, 1);
        EXPECT_TRUE(failed());
        if (answer) {
            EXPECT_EQ(shown.command_line(), std::nullopt);
            // With the pane open there is no command, hence nothing to copy.
            continue;
        }
        EXPECT_EQ(shown.command_line(), "systemctl enable --now relvo-helper.service");
        clipboard.puts.clear();
        shown.copy_command();
        EXPECT_EQ(clipboard.puts,
                  std::vector<std::string>{"systemctl enable --now relvo-helper.service"});
        // Built anew, it shows no command until asked again.
        EXPECT_EQ(page(Kind::helperDidntStart).command_line(), std::nullopt);
    }
}

TEST_F(FailurePageTest, DetailsCopyEachTimeAndStayCopied) {
    const std::string text =
        "couldn't ask for an administrator's password: Error creating textual authentication agent";
    const auto shown = page(Kind::other, text);
    ASSERT_TRUE(shown.has_details());
    // The box keeps its own copied state, apart from the page, which is const here. Presses must
    // go to this one object for the label to change.
    auto details = shown.details();
    EXPECT_EQ(details.text(), text);
    EXPECT_EQ(details.button_label(), "Copy");
    details.press();
    EXPECT_EQ(details.button_label(), "Copied");
    details.press();
    EXPECT_EQ(details.button_label(), "Copied");
    // Two presses give two entries: the label stays at "Copied", but the button goes on copying
    // the full text.
    EXPECT_EQ(clipboard.puts, (std::vector<std::string>{text, text}));
    // A box built anew reads "Copy" again.
    EXPECT_FALSE(shown.details().copied());
}

}  // namespace
}  // namespace brevant_app::pages::failure
