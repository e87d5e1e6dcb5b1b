// The setup window's rows, pages and controls over the setup model and the
// panel model on their fakes.
#include "brevant_app/pages/setup_window/setup_window.hpp"

#include <gtest/gtest.h>

#include "brevant_app/pages/fake_windows.hpp"
#include "brevant_app/pages/frame/frame.hpp"
#include "brevant_app/pages/pairing/pages.hpp"
#include "relvo_core/host/panel_messages.hpp"
#include "relvo_mac/panel/panel.hpp"
#include "page_fakes.hpp"
#include "setup_model_fixture.hpp"

namespace brevant_app::pages::setup_window {
namespace {

using setup::PageKind;
using theme::TagKind;
using Page = setup::SetupModel::Page;

using RecordingClipboard = test::FakeClipboard;
using RecordingBrowser = test::FakeBrowser;

// The page alone settles the tags except on the failure page, where the step picks the row that
// stopped. The account rows show it: they pass step 1 and still expect the first row done and the
// second one now.
TEST(SetupRows, TagsByPageAndFailedStep) {
    constexpr auto N = std::nullopt;
    const auto now = TagKind::Now, done = TagKind::Done, stop = TagKind::Stopped;
    // An empty tag is a row whose turn hasn't come. Failure at step 2 reads done, stopped, empty:
    // what came before keeps its tag and what comes after stays blank.
    const struct {
        PageKind page;
        int step;
        std::array<std::optional<TagKind>, 3> tags;
    } cases[] = {
        {PageKind::welcome, 1, {now, N, N}},        {PageKind::installing, 1, {now, N, N}},
        {PageKind::needsOP, 1, {now, N, N}},        {PageKind::background, 1, {now, N, N}},
        {PageKind::account, 1, {done, now, N}},     {PageKind::addingAccount, 1, {done, now, N}},
        {PageKind::connecting, 1, {done, now, N}},  {PageKind::pairing, 1, {done, done, now}},
        {PageKind::done, 1, {done, done, done}},    {PageKind::approvalsOn, 1, {done, done, done}},
        {PageKind::failure, 1, {stop, N, N}},       {PageKind::failure, 2, {done, stop, N}},
        {PageKind::failure, 3, {done, done, stop}},
    };
    for (const auto& c : cases) {
        const auto rows = step_rows(c.page, c.step);
        for (std::size_t i = 0; i < 3; ++i) {
            // The checks share their lines across the cases, so the trace is what tells which
            // page, step and row went wrong.
            SCOPED_TRACE(testing::Message() << "page " << static_cast<int>(c.page) << " step " << c.step << " row " << i);
            EXPECT_EQ(rows[i].tag, c.tags[i]);
            // An empty optional equals neither kind, so a blank row is expected without ink, the
            // same as a done one.
            EXPECT_EQ(rows[i].ink(), c.tags[i] == now || c.tags[i] == stop);
        }
    }
    // Numbers, titles and the caption aren't in the table above, so they are read once, from the
    // welcome page's rows.
    const auto rows = step_rows(PageKind::welcome, 1);
    EXPECT_EQ(rows[0].number, "01");
    EXPECT_EQ(rows[2].number, "03");
    EXPECT_EQ(rows[0].title, "Install the helper");
    EXPECT_EQ(rows[1].title, "1Password account");
    EXPECT_EQ(rows[2].title, "Pair your iPhone");
    EXPECT_EQ(frame::MacWindow::caption(kSection), "BV-2 / setup");
}

// Adds a shortcut from a page kind to what the window shows for it. The page is handed over
// directly, so a test can look at any kind without first driving the setup model there.
class SetupPagesTest : public setup::SetupModelTest {
protected:
    // The two flags stand here in the opposite order to shown_for's, which takes rejected before
    // biometrics. Both are bool, so the compiler wouldn't notice a swap.
    Shown shown(PageKind kind, bool biometrics = false, bool rejected = false) {
        // Only the failure page carries a failure; the emoji mismatch serves as the sample, and
        // the other kinds get none.
        return shown_for(Page{kind, kind == PageKind::failure ? std::optional(setup::SetupFailure::of(
                                                                    setup::SetupFailure::Kind::emojiMismatch))
                                                              : std::nullopt},
                         *model, rejected, biometrics);
    }
};

// The table holds one row for a page kind, with addingAccount left to the busy check further down.
// Rows for account and failure expect empty texts and no controls, since the content value alone
// says what fills those pages.
TEST_F(SetupPagesTest, EveryPageByTheTable) {
    // An empty control means the page has no button in that place, so comparing with it also
    // catches a button that shouldn't be there.
    const std::optional<Control> none;
    const Control cancel{"Cancel", Does::cancel};
    const struct {
        PageKind page;
        Tag tag;
        int step;
        std::string title, text;
        Content content;
        std::optional<Control> leading, action;
    } cases[] = {
        {PageKind::welcome, Tag::step, 1, "Set up Brevant.",
         "Brevant asks your iPhone before any agent on this Mac gets a 1Password item.", Content::checklist, none,
         Control{"Install", Does::begin}},
        {PageKind::installing, Tag::step, 1, "Approve the macOS prompt.",
         "macOS asks for your password once, so Brevant can put its helper where only it can change it.",
         Content::mac_prompt, cancel, none},
        {PageKind::needsOP, Tag::step, 1, "Install 1Password's command line tool.",
         "Brevant runs 1Password's own op for each read you approve. Install it, then try again.", Content::brew, none,
         Control{"Try again", Does::begin}},
        {PageKind::background, Tag::step, 1, "Let Brevant run in the background.",
         "Brevant's helper waits for your agents' requests, even with this window closed. macOS keeps it switched off "
         "until you allow it in Login Items.",
         Content::login_items, cancel, Control{"Open Login Items", Does::open_login_items}},
        {PageKind::connecting, Tag::step, 2, "Getting ready.", "Brevant's helper is checking its 1Password account.",
         Content::waiting, cancel, none},
        // No pairing stage in the view yet.
        {PageKind::pairing, Tag::step, 3, "Getting ready.", "Brevant's helper is making a code for your iPhone to scan.",
         Content::none, cancel, none},
        {PageKind::done, Tag::two_checks, 0, "Your Mac is paired.",
         "From now on, an agent that asks for a 1Password item waits for your iPhone. Put Brevant's op first on your "
         "agents' PATH:",
         Content::path_line, none, Control{"Done", Does::close}},
        {PageKind::approvalsOn, Tag::on, 0, "Approvals are on.",
         "Approve changes to your group from this Mac's panel with your Mac's password.", Content::none, none,
         Control{"Close", Does::close}},
        {PageKind::account, Tag::none, 0, "", "", Content::account, none, none},
        {PageKind::failure, Tag::none, 0, "", "", Content::failure, none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.page));
        const auto s = shown(c.page);
        EXPECT_EQ(s.page, c.page);
        EXPECT_EQ(s.tag, c.tag);
        // The step line is compared only under a step tag. The 0 in the other rows is filler that
        // no check reads; a row with step 2 expects "STEP 2 OF 3".
        if (c.tag == Tag::step) {
            EXPECT_EQ(s.step_text(), "STEP " + std::to_string(c.step) + " OF 3");
        }
        EXPECT_EQ(s.title, c.title);
        // The page keeps its text as runs, so the table compares the plain wording and the styling
        // of single runs is checked after the loop.
        EXPECT_EQ(s.plain_text(), c.text);
        EXPECT_EQ(s.content, c.content);
        EXPECT_EQ(s.leading, c.leading);
        EXPECT_EQ(s.action, c.action);
    }

    const auto welcome = shown(PageKind::welcome);
    EXPECT_EQ(welcome.title2, "You'll need");
    EXPECT_EQ(welcome.items, (std::vector<std::string>{
                                 "Your Mac's administrator password, once",
                                 "Your 1Password sign-in, or your account added to 1Password's command line tool",
                                 "Your iPhone, with Brevant on it"}));
    // The tool's name is set apart.
    EXPECT_EQ(shown(PageKind::needsOP).text[1], (setup_window::Run{"op", true}));
    EXPECT_EQ(shown(PageKind::done).text[1], (setup_window::Run{"op", true}));
    EXPECT_EQ(shown(PageKind::background).waiting, "Brevant moves on as soon as it's on.");
    EXPECT_EQ(shown(PageKind::connecting).waiting, "Starting");
    EXPECT_EQ(shown(PageKind::connecting).waiting_size, 15);

    // The third argument is rejected: the account page comes back with the rejection marked and
    // ready for another try, so it must not be busy. Busy belongs to the addingAccount page.
    const auto account = shown(PageKind::account, false, true);
    EXPECT_TRUE(account.rejected);
    EXPECT_FALSE(account.busy);
    EXPECT_TRUE(shown(PageKind::addingAccount).busy);
    EXPECT_EQ(shown(PageKind::failure).failure, setup::SetupFailure::of(setup::SetupFailure::Kind::emojiMismatch));
}

// The wording depends on whether the authenticator can evaluate biometrics. The fixture's own
// authenticator stands for the password case and a second one, given a Touch ID value, for the
// other.
TEST_F(SetupPagesTest, ApprovalsWordingFollowsTheAuthenticator) {
    RecordingWindows windows;
    RecordingClipboard clipboard;
    RecordingBrowser browser;
    keys::FakeAuthenticator touch;
    touch.set_touch_id(crypto::Bytes{1, 2, 3});
    const struct {
        keys::Authenticator* authenticator;
        std::string title, text;
    } cases[] = {
        {&authenticator, "Approvals are on.", "Approve changes to your group from this Mac's panel with your Mac's password."},
        {&touch, "Touch ID approvals are on.", "Approve changes to your group from this Mac's panel with Touch ID."},
    };
    for (const auto& c : cases) {
        // The flag is asked of the authenticator instead of being written in the table, so the
        // test ties the wording to what the authenticator reports.
        const bool biometrics = c.authenticator->can_evaluate_biometrics();
        const auto s = shown(PageKind::approvalsOn, biometrics);
        EXPECT_EQ(s.title, c.title);
        EXPECT_EQ(s.plain_text(), c.text);
        EXPECT_EQ(s.tag, Tag::on);
        // Close: the setup window goes.
        SetupView view(*setup, {windows, clipboard, browser, *c.authenticator, login_items});
        // Runs the control the page itself offers, so the button's meaning and the view's handling
        // of it are checked together.
        view.run(s.action->does);
    }
    // Both cases share one recorder that is not cleared between them, so two closes are expected,
    // one from each view.
    EXPECT_EQ(windows.calls, (std::vector<RecordingWindows::Entry>{{RecordingWindows::Call::Close, "setup"},
                                                                    {RecordingWindows::Call::Close, "setup"}}));
}

// Gives the view tests recorders in place of the platform and a log of the stages the view
// follows. The recorders and the log belong to the fixture, so a test can read them after the view
// has acted, or after it is gone.
class SetupViewTest : public SetupPagesTest {
protected:
    // Views from one test write to the same recorders and the same log. A test that makes a second
    // view has to clear the log first if it wants to count from zero.
    SetupView make_view() {
        return SetupView(*setup, {windows, clipboard, browser, authenticator, login_items},
                         [this](const std::optional<view::Stage>& stage) {
                             // Logged first and then passed on to the setup model, so a test can
                             // check both how often the view followed and which page that led to.
                             followed.push_back(stage);
                             setup->follow(stage);
                         });
    }

    RecordingWindows windows;
    RecordingClipboard clipboard;
    RecordingBrowser browser;
    // An entry without a value is a call that followed no stage, which is different from no call
    // at all.
    std::vector<std::optional<view::Stage>> followed;
};

// Goes through the view's ways out: controls that move the setup model, texts for the clipboard,
// an address for the browser, and the Login Items call.
TEST_F(SetupViewTest, ControlsReachTheModelAndThePlatform) {
    auto view = make_view();
    view.run(Does::begin);
    EXPECT_EQ(setup->page().kind, PageKind::installing);
    view.run(Does::cancel);
    EXPECT_EQ(setup->page().kind, PageKind::welcome);

    // The constants go in and literal texts are expected back, so a change to either command shows
    // up here.
    view.copy(kBrewCommand);
    view.copy(kPathLine);
    EXPECT_EQ(clipboard.puts, (std::vector<std::string>{"brew install 1password-cli",
                                                         "export PATH=/usr/local/libexec/relvo/bin:$PATH"}));
    view.open_get_started();
    EXPECT_EQ(browser.opened, std::vector<std::string>{"https://developer.1password.com/docs/cli/get-started/"});

    // The fake refuses first and opens second; the view has to hand back the platform's answer
    // both times.
    for (const bool opens : {false, true}) {
        login_items.opens = opens;
        EXPECT_EQ(view.open_login_items(), opens);
    }
    // The refused try counts too: the view asked the platform twice, once for each turn of the
    // loop.
    EXPECT_EQ(login_items.opened, 2);
    EXPECT_EQ(setup::LoginItems::start_command(), "systemctl enable --now relvo-helper.service");
}

// Appearing follows the current stage once, even when there is none. After that a changed view is
// followed only if its stage differs from the last one followed.
TEST_F(SetupViewTest, FollowsTheStageOnAppearingAndOnEachChange) {
    const view::Stage showing = view::stage::Showing{"brevant://pair?room=0123456789abcdef0123456789abcdef"};
    const view::Stage emoji = view::stage::Emoji{{"🐶", "🍎"}};
    {
        // No stage yet: followed once, with none.
        auto view = make_view();
        view.appeared();
        EXPECT_EQ(followed, (std::vector<std::optional<view::Stage>>{std::nullopt}));
    }
    // The log is shared with the view of the first block, whose single empty entry would otherwise
    // spoil the counts below.
    followed.clear();
    // The stage is in the model before the view appears, so appearing has to pick it up without
    // waiting for a change.
    pairing_view(showing);
    auto view = make_view();
    view.appeared();
    EXPECT_EQ(followed, (std::vector<std::optional<view::Stage>>{showing}));
    EXPECT_EQ(setup->page().kind, PageKind::pairing);
    // A new view with the same stage: nothing; another stage: once more.
    view::GroupView renamed = holding();
    // Only the notice differs from what was followed before, so this is a new group view with an
    // old stage.
    renamed.stage = showing;
    renamed.notice = "x";
    model->apply(renamed, model->connection_number());
    // The loop runs what was posted before the view is told of the change, so the view looks at a
    // settled model.
    loop.run_posted();
    view.view_changed();
    EXPECT_EQ(followed.size(), 1u);
    pairing_view(emoji);
    view.view_changed();
    // The second call brings no new stage and must add nothing: the log ends with two entries
    // after three reports of a change.
    view.view_changed();
    EXPECT_EQ(followed, (std::vector<std::optional<view::Stage>>{showing, emoji}));
}

// The pairing page, as the panel model's view goes.
TEST_F(SetupViewTest, PairingVariants) {
    view::StepProgress joining;
    joining.work = view::StepProgress::Work::Joining;
    // An empty action means no second button. Waiting{true} is the one row that has one, and it
    // shows neither code nor progress.
    const struct {
        std::optional<view::Stage> stage;
        std::string title;
        Content content;
        std::optional<std::string> action;
    } cases[] = {
        {view::stage::Showing{"brevant://deliver?room=fedcba9876543210fedcba9876543210"}, "Finish adding this Mac.",
         Content::code, {}},
        {view::stage::Showing{"brevant://pair?room=0123456789abcdef0123456789abcdef"}, "Scan this with your iPhone.",
         Content::code, {}},
        {view::stage::Waiting{false}, "Finish on your iPhone.", Content::progress, {}},
        {view::stage::Waiting{true}, "Your group hasn't finished adding this Mac.", Content::none, "Show code again"},
        {view::stage::Working{}, "Finish on your iPhone.", Content::progress, {}},
        {view::stage::Unlock{}, "Finish on your iPhone.", Content::progress, {}},
        {view::stage::Connecting{}, "Getting ready.", Content::none, {}},
        {std::nullopt, "Getting ready.", Content::none, {}},
    };
    for (const auto& c : cases) {
        pairing_view(c.stage);
        // The page is built from the panel model alone, so no setup view is needed here.
        const auto s = pairing::pairing_page(*model);
        SCOPED_TRACE(c.title);
        EXPECT_EQ(s.step_text(), "STEP 3 OF 3");
        EXPECT_EQ(s.leading, (Control{"Cancel", Does::cancel}));
        EXPECT_EQ(s.title, c.title);
        EXPECT_EQ(s.content, c.content);
        // Reduced to the title, so the table can say "no button" and "this button" with one
        // optional string.
        EXPECT_EQ(s.action ? std::optional(s.action->title) : std::nullopt, c.action);
        if (c.content == Content::progress) {
            EXPECT_EQ(s.waiting, "Waiting for your iPhone");
            EXPECT_EQ(s.waiting_size, 17);
        }
    }
    // The code's label goes by the kind of address: deliver speaks of an iPhone already in the
    // group, pair of your iPhone.
    pairing_view(view::stage::Showing{"brevant://deliver?room=fedcba9876543210fedcba9876543210"});
    EXPECT_EQ(pairing::pairing_page(*model).code->label, "Code to scan with Brevant on an iPhone in your group");
    pairing_view(view::stage::Showing{"brevant://pair?room=0123456789abcdef0123456789abcdef"});
    EXPECT_EQ(pairing::pairing_page(*model).code->label, "Pairing code to scan with Brevant on your iPhone");
    EXPECT_EQ(pairing::pairing_page(*model).code->waiting, "Waiting for your iPhone");

    // A view with a group screen is not a pairing.
    view::GroupView grouped = holding();
    // The screen outranks the stage: a code is set to show as well, and the page still falls back
    // to "Getting ready."
    grouped.screen = view::Screen{};
    grouped.stage = view::stage::Showing{"brevant://pair?room=0123456789abcdef0123456789abcdef"};
    model->apply(grouped, model->connection_number());
    loop.run_posted();
    EXPECT_EQ(pairing::pairing_page(*model).title, "Getting ready.");
    // With the progress: the view's own.
    view::GroupView working = holding();
    // The same stage as a row of the table, now with progress in the view, which the page must
    // pass on unchanged.
    working.stage = view::stage::Working{};
    working.progress = joining;
    model->apply(working, model->connection_number());
    loop.run_posted();
    EXPECT_EQ(pairing::pairing_page(*model).progress, joining);
}

// Presses are neither merged nor held back: three presses with no answer in between give three
// frames.
TEST_F(SetupViewTest, ShowCodeAgainSendsOneFramePerPress) {
    auto view = make_view();
    pairing_view(view::stage::Waiting{true});
    // Marks the point from which sent() counts, so frames from setting up the view stay out of the
    // comparison.
    mark();
    for (int i = 0; i < 3; ++i) view.run(Does::show_again);
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 3u);
    for (const auto& frame : frames) {
        EXPECT_EQ(frame, "1b");
        const auto bytes = crypto::from_hex(frame);
        // Reading the byte back through the panel's own parser ties it to the event it has to
        // become, beyond the bare hex value.
        const auto input = relvo_mac::panel::input(*bytes);
        ASSERT_TRUE(input.has_value());
        EXPECT_TRUE(std::holds_alternative<relvo_core::host::event::ShowAgain>(*input));
    }
}

TEST_F(SetupViewTest, ShowCodeAgainSendsNothingWhileTheHelperIsAway) {
    auto view = make_view();
    pairing_view(view::stage::Waiting{true});
    // The interruption comes after the stage that offers the button, so the press is one the page
    // still allowed a moment before.
    fake.deliver(helper::PanelEvent::Kind::interrupted);
    // The model learns of the interruption through the loop; it has to run before the press for
    // the press to find the helper away.
    loop.run_posted();
    mark();
    view.run(Does::show_again);
    EXPECT_TRUE(sent().empty());
}

// Uses a second model whose key store fails, since the fixture's model has a working one.
TEST_F(SetupViewTest, AKeyProblemStandsInForGettingReady) {
    keys::FakeKeyStore broken;
    broken.fail_with(keys::Status{keys::kIOError, "Input/output error"});
    auto other = make_with(broken, authenticator, settings);
    view::GroupView v;
    v.arming = panel::test::report(std::nullopt, std::nullopt, true, true);
    // The first view brings the report that meets the failing store; the second call takes the
    // view away again. The problem has to outlast the view that led to it.
    other->apply(v, 1);
    other->apply(std::nullopt, 1);
    // Without a view there is no stage to show, so the title below can only come from the key
    // problem.
    ASSERT_FALSE(other->view());
    const auto s = pairing::pairing_page(*other);
    EXPECT_EQ(s.title, "Brevant can't pair this Mac yet.");
    EXPECT_EQ(s.plain_text(),
              "Brevant couldn't make the key that keeps your Mac's part of your group safe. Quit Brevant and open it "
              "again.");
    EXPECT_EQ(s.content, Content::none);
    EXPECT_EQ(s.leading, (Control{"Cancel", Does::cancel}));
    EXPECT_FALSE(s.action);
}

// Follows one check through a good signature, a failed one and a mismatch. The order matters,
// because the mismatch ends the setup flow.
TEST_F(SetupViewTest, TheEmojiCheck) {
    // The approval key has to exist in the same store and authenticator before the match is
    // confirmed, since confirming signs with it.
    ASSERT_TRUE(keys::ApprovalKey(keys, authenticator).make().has_value());
    const auto v = emoji_check();
    const auto& emoji = kEmoji;
    model->apply(v, model->connection_number());
    loop.run_posted();
    auto view = make_view();
    // Appearing makes the view follow the emoji stage, which brings the setup model to the pairing
    // page that shown() then describes.
    view.appeared();
    ASSERT_EQ(setup->page().kind, PageKind::pairing);

    auto s = view.shown();
    EXPECT_EQ(s.title, "Do these match your iPhone?");
    EXPECT_EQ(s.step_text(), "STEP 3 OF 3");
    EXPECT_EQ(s.items, emoji);
    EXPECT_EQ(s.leading, (Control{"One is different", Does::emoji_differ}));
    EXPECT_EQ(s.action, (Control{"They match", Does::confirm_emoji, true}));
    EXPECT_FALSE(s.problem);

    mark();
    view.run(Does::confirm_emoji);
    // Signing runs in the background: the button waits for it.
    EXPECT_FALSE(view.shown().action->enabled);
    // The result of the signing arrives through the loop. Until it runs the button stays off, so a
    // second press can't start another signature.
    loop.run_posted();
    EXPECT_TRUE(view.shown().action->enabled);
    // One entry means the person was asked once, with this wording as the reason.
    EXPECT_EQ(authenticator.reasons(), std::vector<std::string>{"confirm the emoji match"});
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    const auto input = relvo_mac::panel::input(*crypto::from_hex(frames[0]));
    ASSERT_TRUE(input.has_value());
    const auto* confirm = std::get_if<relvo_core::host::event::Confirm>(&*input);
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(crypto::to_hex(confirm->reference.to_bytes()), v.confirm->receipt);
    // The frame opens with 2 hex digits for its kind, 8 for a length and 66 for the receipt. The
    // length 0x21 is 33 bytes, and 33 bytes are 66 digits. What follows the receipt isn't compared
    // here.
    EXPECT_EQ(frames[0].substr(0, 2 + 8 + 66), "13" "00000021" + v.confirm->receipt);

    // A failed signature shows under the grid.
    authenticator.answer_next(std::unexpected(keys::AuthError::failed("no")));
    view.run(Does::confirm_emoji);
    loop.run_posted();
    ASSERT_TRUE(model->problem());
    EXPECT_EQ(view.shown().problem, model->problem());
    // The button comes back on after a failure, so the person can try again without leaving the
    // page.
    EXPECT_TRUE(view.shown().action->enabled);

    // Leaves the frames of the confirmations behind, so that the mismatch alone accounts for what
    // is sent next.
    mark();
    view.run(Does::emoji_differ);
    // The mismatch fails the flow at step 3, which is why the third row is the one tagged as
    // stopped below.
    EXPECT_EQ(std::get<setup::Flow::Failed>(setup->flow().value),
              (setup::Flow::Failed{setup::SetupFailure::of(setup::SetupFailure::Kind::emojiMismatch), 3}));
    EXPECT_EQ(sent(), std::vector<std::string>{"16"});
    EXPECT_EQ(view.rows()[2].tag, TagKind::Stopped);
}

}  // namespace
}  // namespace brevant_app::pages::setup_window
