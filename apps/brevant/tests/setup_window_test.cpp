// The setup window and the pairing pieces, offscreen, over the setup and
// panel models on their fakes.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include "brevant_app/pages/fake_windows.hpp"
#include "failure/failure.hpp"
#include "fakes.hpp"
#include "pairing/pairing.hpp"
#include "pixels.hpp"
#include "relvo_core/device/codes/codes.hpp"
#include "setup_model_fixture.hpp"
#include "setup_window/setup_window.hpp"

namespace brevant::setup_window {
namespace {

using brevant_app::pages::RecordingWindows;
using brevant_app::setup::PageKind;
namespace app_view = brevant_app::view;

// Every visible label's text under `root`.
std::vector<std::string> texts(const QWidget& root) {
    std::vector<std::string> out;
    // isVisibleTo looks only at hidden flags between the label and `root`, so this works even if
    // `root` itself isn't on screen. Labels of a page that has been hidden are left out.
    for (const auto* label : root.findChildren<QLabel*>())
        if (label->isVisibleTo(&root)) out.push_back(label->text().toStdString());
    return out;
}

// A match has to lie within one label: a sentence split over two labels isn't found. text() gives
// a label's source, so in a rich-text label the markup counts as part of the text.
bool shows(const QWidget& root, const std::string& text) {
    for (const auto& t : texts(root))
        if (t.find(text) != std::string::npos) return true;
    return false;
}

// The app's widgets carry no meta-object of their own, so they are told
// apart by their C++ type.
template <class W>
std::vector<W*> visible(const QWidget& root) {
    std::vector<W*> out;
    // The search asks for plain QWidgets and lets dynamic_cast pick out the type. The pointers
    // belong to the window and last only as long as its widgets, so callers search again after a
    // page change.
    for (auto* w : root.findChildren<QWidget*>())
        if (auto* as = dynamic_cast<W*>(w); as && w->isVisibleTo(&root)) out.push_back(as);
    return out;
}

// The tags of the sidebar's step rows, in order.
std::vector<theme::Tag*> row_tags(const SetupWindow& window) {
    std::vector<theme::Tag*> out;
    for (auto* tag : visible<theme::Tag>(window.frame()))
        if (!window.page()->isAncestorOf(tag)) out.push_back(tag);
    return out;
}

// The base fixture holds the setup and panel models and the loop their work is posted to. This one
// adds fakes for what the window reaches outside itself, and helpers that open it, press keys and
// feed it stages. A test moves on by changing a model or pressing a key and then calling settle().
class SetupWindowTest : public brevant_app::setup::SetupModelTest {
protected:
    // Replaces the installer with a function that counts its runs. It reads no_op and
    // installer_output when it runs, not when it is set, so a test can change the outcome between
    // two installs on one model.
    void adjust(brevant_app::setup::SetupServices& services) override {
        services.install = [this]() -> brevant_app::setup::InstallResult {
            ++installs;
            // Checked before the output, so while no_op is set installer_output has no effect and
            // setup lands on needsOP.
            if (no_op) return std::unexpected(brevant_app::setup::InstallError::failed("no-op", ""));
            return brevant_app::setup::parse_installer_output(installer_output);
        };
    }

    std::unique_ptr<SetupWindow> open() {
        auto window = std::make_unique<SetupWindow>(
            setup, Services{windows, clipboard, browser, authenticator, login_items}, nullptr,
            [this](const std::optional<app_view::Stage>& stage) {
                // Recorded first, then passed on to the setup model, so a test can compare what
                // the window reported while the pages still follow as usual.
                followed.push_back(stage);
                setup->follow(stage);
            });
        window->show();
        window->activateWindow();
        // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
        // The wait matters because the tests go on to send key presses to this window.
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        settle();
        return window;
    }
    // Lets the window redraw what the models changed.
    void settle() {
        // The order matters: the posted work changes the models, then Qt's events let the window
        // react. The other way round, checks would look at a window one step behind. Tests that
        // want a page with its work still pending call processEvents alone.
        loop.run_posted();
        QCoreApplication::processEvents();
    }
    // A key pressed once the person has seen the page.
    void key(SetupWindow& window, Qt::Key key) {
        // A page that has just come up may ignore Return, as
        // TheEmojiTakeNoReturnInTheirFirstInstant shows, so an immediate press could be lost.
        // Tests about that instant call QTest::keyClick directly.
        test::pause();
        QTest::keyClick(&window, key);
        settle();
    }
    // Takes the view from holding() and swaps in this stage, or none for nullopt. It is applied
    // under the current connection number, as an update on the same connection.
    void stage(std::optional<app_view::Stage> stage) {
        app_view::GroupView v = holding();
        v.stage = std::move(stage);
        model->apply(v, model->connection_number());
        settle();
    }

    RecordingWindows windows;
    test::FakeClipboard clipboard;
    test::FakeBrowser browser;
    // Holds only what came through the callback set in open(). Stages a test gives straight to
    // setup->follow() don't appear here.
    std::vector<std::optional<app_view::Stage>> followed;
    int installs = 0;
    bool no_op = false;
};

// One window is walked through the pages from welcome to done, and each part starts from the page
// the part before left behind, so the parts can't be reordered freely.
TEST_F(SetupWindowTest, RowsCaptionAndKeys) {
    auto window = open();
    EXPECT_EQ(window->size(), QSize(900, 600));
    EXPECT_EQ(window->frame().caption().text().toStdString(), "BV-2 / setup");
    EXPECT_TRUE(shows(*window, "About two minutes."));
    EXPECT_TRUE(shows(*window, "Set up Brevant."));
    EXPECT_TRUE(shows(*window, "You'll need") || shows(*window, "YOU'LL NEED"));
    const auto tags = row_tags(*window);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0]->kind(), brevant_app::pages::theme::TagKind::Now);

    // Return on welcome: one install; its token, then a helper that isn't
    // running and needs allowing: background.
    installer_output = std::string(brevant_app::setup::kTokenHex) + "\nhelper-not-running\n";
    login_items.status = brevant_app::setup::kServiceRequiresApproval;
    test::pause();
    // Not key(), which settles: that would run the posted install and carry setup past the
    // installing page before the next line could see it.
    QTest::keyClick(window.get(), Qt::Key_Return);
    EXPECT_EQ(setup->page().kind, PageKind::installing);
    settle();
    EXPECT_EQ(installs, 1);
    ASSERT_EQ(setup->page().kind, PageKind::background);
    EXPECT_TRUE(shows(*window, "Let Brevant run in the background."));

    // Escape on background, installing: back to welcome.
    key(*window, Qt::Key_Escape);
    EXPECT_EQ(setup->page().kind, PageKind::welcome);
    setup->begin(false);
    // Only Qt's events are handled, so the install is still waiting in the loop and the window
    // draws the installing page. The Escape below then settles, which runs what is left in the
    // loop, and the page must still be welcome afterwards.
    QCoreApplication::processEvents();
    ASSERT_EQ(setup->page().kind, PageKind::installing);
    EXPECT_TRUE(shows(*window, "Approve the macOS prompt."));
    key(*window, Qt::Key_Escape);
    EXPECT_EQ(setup->page().kind, PageKind::welcome);

    // needsOP: Return tries again, once.
    no_op = true;
    // Read here and not assumed to be 1, since the cancelled attempt above may have run the
    // installer too. Only the difference counts: one run for Return on welcome, a second for
    // Return on needsOP.
    const int before = installs;
    key(*window, Qt::Key_Return);
    ASSERT_EQ(setup->page().kind, PageKind::needsOP);
    EXPECT_EQ(installs, before + 1);
    EXPECT_TRUE(shows(*window, "Install 1Password's command line tool."));
    key(*window, Qt::Key_Return);
    EXPECT_EQ(installs, before + 2);
    EXPECT_EQ(setup->page().kind, PageKind::needsOP);

    // The done page: Return closes the setup window.
    setup->cancel();
    // The done page takes two steps: a shown code arrives through the panel model and the window's
    // callback, then Paired is given to the setup model directly.
    stage(app_view::stage::Showing{"brevant://pair?room=0123456789abcdef0123456789abcdef"});
    setup->follow(app_view::stage::Paired{});
    settle();
    ASSERT_EQ(setup->page().kind, PageKind::done);
    EXPECT_EQ(row_tags(*window).size(), 3u);
    key(*window, Qt::Key_Return);
    // The whole list is compared, so this also proves that none of the earlier Escape and Return
    // presses asked for a window to be opened or closed.
    EXPECT_EQ(windows.calls, (std::vector<RecordingWindows::Entry>{{RecordingWindows::Call::Close, "setup"}}));
}

TEST_F(SetupWindowTest, AFailureStopsItsStep) {
    // An install whose token opens at once, on a setup socket that refuses:
    // failed at step 2.
    auto window = open();
    setup->begin(false);
    settle();
    ASSERT_EQ(setup->page().kind, PageKind::failure);
    const auto tags = row_tags(*window);
    // The sidebar shows a row only once its step is reached: one on welcome, two here, three on
    // the done page. The third must not appear after a stop at step 2.
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0]->kind(), brevant_app::pages::theme::TagKind::Done);
    EXPECT_EQ(tags[1]->kind(), brevant_app::pages::theme::TagKind::Stopped);
    // The failure page; its "Close" closes the setup window.
    auto* page = dynamic_cast<failure::FailurePage*>(window->page());
    // An ASSERT, since the lines below dereference the page. The cast fails if setup shows the
    // failure with some other page type.
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->leading().text().toStdString(), "Close");
    page->leading().click();
    EXPECT_EQ(windows.calls, (std::vector<RecordingWindows::Entry>{{RecordingWindows::Call::Close, "setup"}}));
}

// Handed over by the copy that ran the installer: connecting at once.
class ResumedSetupWindowTest : public SetupWindowTest {
protected:
    // The handover has to be in place before the base SetUp runs, so that the model starts from
    // it. The test then finds setup on connecting without having called begin().
    void SetUp() override {
        brevant_app::setup::Resume r;
        crypto::ByteArray<32> token{};
        r.token = crypto::SecretArray<32>(token);
        resumed = std::move(r);
        SetupWindowTest::SetUp();
    }
};

TEST_F(ResumedSetupWindowTest, EscapeOnConnectingCancels) {
    // Built by hand because open() settles, and running the posted work could take setup off the
    // connecting page before Escape is pressed. For the same reason only Qt's events are handled
    // below.
    auto window = std::make_unique<SetupWindow>(setup, Services{windows, clipboard, browser, authenticator, login_items});
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QCoreApplication::processEvents();
    ASSERT_EQ(setup->page().kind, PageKind::connecting);
    EXPECT_TRUE(shows(*window, "Brevant's helper is checking its 1Password account."));
    test::pause();
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_EQ(setup->page().kind, PageKind::welcome);
}

TEST_F(SetupWindowTest, OpenLoginItemsShowsTheStartCommandWhenNothingOpens) {
    installer_output = std::string(brevant_app::setup::kTokenHex) + "\nhelper-not-running\n";
    login_items.status = brevant_app::setup::kServiceRequiresApproval;
    auto window = open();
    // Both cases use the same window. Cancelling and beginning again brings up the background page
    // afresh, so the second case doesn't depend on what the first left there.
    for (const bool opens : {true, false}) {
        setup->cancel();
        setup->begin(false);
        settle();
        ASSERT_EQ(setup->page().kind, PageKind::background);
        login_items.opens = opens;
        // The count carries over from the first case to the second, so each compares with its own
        // starting value.
        const int before = login_items.opened;
        key(*window, Qt::Key_Return);
        EXPECT_EQ(login_items.opened, before + 1);
        EXPECT_EQ(setup->page().kind, PageKind::background);
        const auto lines = visible<frame::CodeLine>(*window);
        if (opens) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // Return asked for the settings in both cases, but only when that reports failure does the
        // command appear as a fallback. This part runs once, which is why the clipboard must hold
        // exactly one entry.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]->text().text().toStdString(), "systemctl enable --now relvo-helper.service");
        lines[0]->button()->click();
        EXPECT_EQ(clipboard.puts, std::vector<std::string>{"systemctl enable --now relvo-helper.service"});
    }
}

// Where `w` sits in `root`.
QRect in(const QWidget& root, const QWidget* w) { return QRect(w->mapTo(&root, QPoint(0, 0)), w->size()); }

TEST_F(SetupWindowTest, PageMeasures) {
    // The word "op" set apart in the mono face at 17 pixels, as Qt lays
    // the text out.
    const auto op_size = [](const frame::Page& page) {
        // Lays the label's rich text out again with the label's own font as the default, so that
        // sizes given relative to it come out the same. A fragment is a run of text in one format,
        // and QFontInfo gives the size of the font really used, not the one asked for.
        QTextDocument document;
        document.setDefaultFont(page.text().font());
        document.setHtml(page.text().text());
        for (auto block = document.begin(); block != document.end(); block = block.next())
            for (auto it = block.begin(); !it.atEnd(); ++it)
                if (it.fragment().text() == "op") return QFontInfo(it.fragment().charFormat().font()).pixelSize();
        // No run reads exactly "op", for example because it is no longer set apart from its
        // sentence. Zero then fails the comparison with 17.
        return 0;
    };
    no_op = true;
    auto window = open();
    key(*window, Qt::Key_Return);
    ASSERT_EQ(setup->page().kind, PageKind::needsOP);
    auto pages = visible<frame::Page>(*window);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(op_size(*pages[0]), 17);
    setup->cancel();
    stage(app_view::stage::Showing{"brevant://pair?room=0123456789abcdef0123456789abcdef"});
    setup->follow(app_view::stage::Paired{});
    settle();
    ASSERT_EQ(setup->page().kind, PageKind::done);
    // Searched again because the page has changed: the earlier pointer was to the needsOP page.
    pages = visible<frame::Page>(*window);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(op_size(*pages[0]), 17);

    // The prompt drawing starts at the page's edge, as its title does.
    setup->cancel();
    no_op = false;
    setup->begin(false);
    QCoreApplication::processEvents();
    ASSERT_EQ(setup->page().kind, PageKind::installing);
    QCoreApplication::processEvents();
    const auto prompts = visible<MacPrompt>(*window);
    ASSERT_EQ(prompts.size(), 1u);
    pages = visible<frame::Page>(*window);
    ASSERT_EQ(pages.size(), 1u);
    // card() is in the prompt's own coordinates, so adding the prompt's position gives the drawn
    // card's place in the window. The widget's edge alone wouldn't do where the card is drawn
    // inset.
    EXPECT_EQ(in(*window, prompts[0]).left() + prompts[0]->card().left(), in(*window, &pages[0]->title()).left());
    // QRect::bottom() is the last row inside the rectangle, hence the 1: a text at 100 with a
    // height of 40 has its bottom at 139, and the space below it starts at 140.
    EXPECT_EQ(in(*window, prompts[0]).top() + prompts[0]->card().top(),
              in(*window, &pages[0]->text()).bottom() + 1 + static_cast<int>(brevant_app::pages::frame::Page::spacing));
}

TEST_F(SetupWindowTest, TheBackgroundPageKeeps18BetweenDrawingAndWaiting) {
    installer_output = std::string(brevant_app::setup::kTokenHex) + "\nhelper-not-running\n";
    login_items.status = brevant_app::setup::kServiceRequiresApproval;
    auto window = open();
    key(*window, Qt::Key_Return);
    ASSERT_EQ(setup->page().kind, PageKind::background);
    const auto gap = [&](const QWidget* above, const QWidget* below) {
        // Counts the free rows between two widgets. With the upper one at 100 and 40 high, its
        // bottom is 139; a lower one at 158 gives 158 - 140 = 18.
        return in(*window, below).top() - (in(*window, above).bottom() + 1);
    };
    const auto drawings = visible<LoginItemsDrawing>(*window);
    const auto waitings = visible<theme::Waiting>(*window);
    ASSERT_EQ(drawings.size(), 1u);
    ASSERT_EQ(waitings.size(), 1u);
    EXPECT_TRUE(visible<frame::CodeLine>(*window).empty());
    EXPECT_EQ(gap(drawings[0], waitings[0]), 18);

    // Nothing opened: the start command shows 12 below the drawing, and
    // the waiting line 18 below it.
    login_items.opens = false;
    key(*window, Qt::Key_Return);
    settle();
    const auto lines = visible<frame::CodeLine>(*window);
    ASSERT_EQ(lines.size(), 1u);
    // The drawing and the waiting line are the widgets found before the key press, so the page
    // must add the command in place and not rebuild itself. For a command line h high, the space
    // between the two grows from 18 to 12 + h + 18.
    EXPECT_EQ(gap(drawings[0], lines[0]), 12);
    EXPECT_EQ(gap(lines[0], waitings[0]), 18);
}

TEST_F(SetupWindowTest, FollowsTheStageFromAppearingOn) {
    const app_view::Stage showing = app_view::stage::Showing{"brevant://pair?room=0123456789abcdef0123456789abcdef"};
    // Applied before the window exists, so the first report has to come from the window reading
    // the current view as it appears, not from a change.
    stage(showing);
    auto window = open();
    EXPECT_EQ(followed, (std::vector<std::optional<app_view::Stage>>{showing}));
    EXPECT_TRUE(shows(*window, "Scan this with your iPhone."));
    ASSERT_EQ(visible<pairing::CodeToScan>(*window).size(), 1u);

    // The same stage in a new view: nothing; the emoji: once more.
    app_view::GroupView renamed = holding();
    renamed.stage = showing;
    renamed.notice = "another";
    // The view differs in its notice but not in its stage. The window must compare stages, or each
    // unrelated update would be followed again.
    model->apply(renamed, model->connection_number());
    settle();
    EXPECT_EQ(followed.size(), 1u);
    const app_view::Stage emoji = app_view::stage::Emoji{{"🐶", "🍎", "🚲", "🌵", "🎈", "🦊", "🍋", "⚓"}};
    stage(emoji);
    EXPECT_EQ(followed, (std::vector<std::optional<app_view::Stage>>{showing, emoji}));
    EXPECT_TRUE(shows(*window, "Do these match your iPhone?"));
    ASSERT_EQ(visible<pairing::EmojiGrid>(*window).size(), 1u);
}

TEST_F(SetupWindowTest, WorkingShowsTheMeterOnlyForJoining) {
    stage(app_view::stage::Working{});
    auto window = open();
    ASSERT_EQ(setup->page().kind, PageKind::pairing);
    // The last case leaves the view's progress unset altogether, while Adding sets it to work that
    // has no meter. Both must fall back to the waiting line.
    const struct {
        std::optional<app_view::StepProgress::Work> work;
        bool meter;
    } cases[] = {{app_view::StepProgress::Work::Joining, true},
                 {app_view::StepProgress::Work::Adding, false},
                 {std::nullopt, false}};
    for (const auto& c : cases) {
        app_view::GroupView v = holding();
        v.stage = app_view::stage::Working{};
        if (c.work) {
            app_view::StepProgress progress;
            progress.work = *c.work;
            v.progress = progress;
        }
        model->apply(v, model->connection_number());
        settle();
        EXPECT_TRUE(shows(*window, "Finish on your iPhone."));
        const auto shown = visible<meter::ProgressOrWaiting>(*window);
        ASSERT_EQ(shown.size(), 1u);
        // The widget shows one of two things, and meter() is null while it shows the waiting line.
        EXPECT_EQ(shown[0]->meter() != nullptr, c.meter);
        if (!c.meter) {
            ASSERT_NE(shown[0]->waiting(), nullptr);
            EXPECT_EQ(shown[0]->waiting()->label().text(), "Waiting for your iPhone");
            EXPECT_EQ(shown[0]->waiting()->size(), 15);
        }
    }
}

TEST_F(SetupWindowTest, FollowsNoneWithoutAView) {
    model->apply(std::nullopt, model->connection_number());
    settle();
    auto window = open();
    // Having no view is reported as one nullopt. An empty list would mean the window had said
    // nothing.
    EXPECT_EQ(followed, (std::vector<std::optional<app_view::Stage>>{std::nullopt}));
}

TEST_F(SetupWindowTest, TheDonePageAndTheBrewPageCopy) {
    no_op = true;
    auto window = open();
    key(*window, Qt::Key_Return);
    ASSERT_EQ(setup->page().kind, PageKind::needsOP);
    auto lines = visible<frame::CodeLine>(*window);
    ASSERT_EQ(lines.size(), 1u);
    lines[0]->button()->click();
    EXPECT_EQ(clipboard.puts, std::vector<std::string>{"brew install 1password-cli"});
    std::vector<theme::TextButton*> links;
    for (auto* b : visible<theme::TextButton>(*window))
        if (b->text() == "No Homebrew? Get it from 1Password") links.push_back(b);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_TRUE(links[0]->font().underline());
    links[0]->click();
    EXPECT_EQ(browser.opened, std::vector<std::string>{"https://developer.1password.com/docs/cli/get-started/"});

    setup->cancel();
    stage(app_view::stage::Showing{"brevant://pair?room=0123456789abcdef0123456789abcdef"});
    setup->follow(app_view::stage::Paired{});
    settle();
    ASSERT_EQ(setup->page().kind, PageKind::done);
    // Forgets the brew command copied above, so that the comparison below sees only this page's
    // copies.
    clipboard.puts.clear();
    lines = visible<frame::CodeLine>(*window);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]->text().text().toStdString(), "export PATH=/usr/local/libexec/relvo/bin:$PATH");
    // Clicked twice because the first click changes the button's text to "Copied": the button must
    // still copy in that state. The second click uses the same pointer after a settle, which needs
    // the page not to have been rebuilt.
    for (int i = 0; i < 2; ++i) {
        lines[0]->button()->click();
        settle();
    }
    EXPECT_EQ(clipboard.puts, (std::vector<std::string>(2, "export PATH=/usr/local/libexec/relvo/bin:$PATH")));
    // The page stayed: still the same line, reading "Copied".
    ASSERT_EQ(visible<frame::CodeLine>(*window).size(), 1u);
    EXPECT_EQ(visible<frame::CodeLine>(*window)[0], lines[0]);
    EXPECT_EQ(lines[0]->button()->text().toStdString(), "Copied");
}

TEST_F(SetupWindowTest, TheEmojiCheckFollowsSigningAndProblems) {
    ASSERT_TRUE(brevant_app::keys::ApprovalKey(keys, authenticator).make().has_value());
    model->apply(emoji_check(), model->connection_number());
    auto window = open();
    ASSERT_EQ(setup->page().kind, PageKind::pairing);
    // Looks the button up afresh on each call, so the checks see what the window shows now and not
    // a widget it may have replaced. Returns null when there is none, which the ASSERT below
    // catches before anything is dereferenced.
    const auto primary = [&] {
        auto buttons = visible<frame::Primary>(*window);
        EXPECT_EQ(buttons.size(), 1u);
        return buttons.empty() ? nullptr : buttons[0];
    };
    ASSERT_TRUE(primary());
    EXPECT_TRUE(primary()->isEnabled());
    authenticator.answer_next(std::unexpected(brevant_app::keys::AuthError::failed("Touch ID didn't match.")));
    primary()->click();
    // The loop isn't run yet, so the refusal hasn't reached the model and the button is disabled
    // while the answer is pending. The settle that follows delivers it, and the button must come
    // back so the person can try again.
    QCoreApplication::processEvents();
    EXPECT_FALSE(primary()->isEnabled());
    settle();
    EXPECT_TRUE(primary()->isEnabled());
    ASSERT_TRUE(model->problem());
    std::vector<theme::PlainLabel*> problems;
    for (auto* label : visible<theme::PlainLabel>(*window))
        if (label->text().toStdString() == *model->problem()) problems.push_back(label);
    // Exactly one label may carry the problem's text: none would hide it, two would say it twice.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0]->palette().color(QPalette::WindowText), theme::palette().alert);

    // One is different: failed at step 3.
    mark();
    // Escape has another meaning here than on the installing page: it doesn't return to welcome
    // but reports a mismatch, which ends in the failure page and sends one message.
    key(*window, Qt::Key_Escape);
    ASSERT_EQ(setup->page().kind, PageKind::failure);
    EXPECT_EQ(sent(), std::vector<std::string>{"16"});
}

// The other end of the pairing decides when the emoji come up: a Return
// pressed in that instant (meant for the code page, or typed through)
// confirms nothing; once the person has looked, it does.
TEST_F(SetupWindowTest, TheEmojiTakeNoReturnInTheirFirstInstant) {
    ASSERT_TRUE(brevant_app::keys::ApprovalKey(keys, authenticator).make().has_value());
    stage(app_view::stage::Showing{"brevant://pair?room=0123456789abcdef0123456789abcdef"});
    auto window = open();
    // Lets the code page get past its own first instant, so that the refused Return below can only
    // be due to the emoji having just come up.
    test::pause();
    ASSERT_TRUE(shows(*window, "Scan this with your iPhone."));

    model->apply(emoji_check(), model->connection_number());
    settle();
    ASSERT_TRUE(shows(*window, "Do these match your iPhone?"));
    mark();
    const auto prompts = authenticator.prompts();
    // Sent without the pause that key() makes, as that pause is what this test is about. Neither a
    // prompt nor a message may follow.
    QTest::keyClick(window.get(), Qt::Key_Return);
    settle();
    EXPECT_EQ(authenticator.prompts(), prompts);
    EXPECT_TRUE(sent().empty());

    // The same key after a pause: exactly one prompt and one message, which also shows that the
    // first Return wasn't held back and acted on late.
    key(*window, Qt::Key_Return);
    ASSERT_EQ(authenticator.prompts(), prompts + 1);
    EXPECT_EQ(authenticator.reasons().back(), "confirm the emoji match");
    EXPECT_EQ(sent().size(), 1u);
}

// The code to scan, read back by a scanner.
TEST(CodeToScan, ScansBackAsTheLinkInBlackAndWhite) {
    const bool zbar = QFileInfo::exists("/usr/bin/zbarimg");
    // A machine without the scanner fails this test and doesn't skip it.
    ASSERT_TRUE(zbar) << "zbarimg (zbar-tools) is needed";
    QTemporaryDir dir;
    for (const std::string link : {"brevant://pair?room=0123456789abcdef0123456789abcdef",
                                   "brevant://deliver?room=fedcba9876543210fedcba9876543210"}) {
        pairing::CodeToScan code(link, "Code to scan", "Waiting for your iPhone");
        code.resize(code.sizeHint());
        ASSERT_NE(code.code(), nullptr);
        EXPECT_EQ(code.code()->accessibleName(), "Code to scan");
        EXPECT_EQ(code.code()->size(), QSize(208, 208));
        const auto image = test::grab(*code.code());
        // The 184-point square: black or white only.
        int others = 0;
        // The drawing is 208 wide with an equal margin on both sides: (208 - 184) / 2 = 12, so the
        // square covers pixels 12 to 195. The margin isn't checked, and this relies on one image
        // pixel per point.
        for (int y = 12; y < 196; ++y)
            for (int x = 12; x < 196; ++x) {
                // Drops the alpha byte, so opaque black compares equal to 0 and white to 0xFFFFFF.
                const QRgb p = image.pixel(x, y) & 0xFFFFFF;
                if (p != 0 && p != 0xFFFFFF) ++others;
            }
        EXPECT_EQ(others, 0) << link;
        const QString path = dir.filePath("code.png");
        ASSERT_TRUE(image.save(path));
        QProcess zbarimg;
        zbarimg.start("/usr/bin/zbarimg", {"--raw", "-q", path});
        ASSERT_TRUE(zbarimg.waitForFinished(30000));
        // With --raw the scanner prints the bare content and a line break, so the comparison is
        // exact: a second code found in the image would fail it too.
        EXPECT_EQ(zbarimg.readAllStandardOutput().toStdString(), link + "\n");
    }
    // Beyond what a code holds: the waiting line alone.
    pairing::CodeToScan none(std::string(3000, 'a'), "Code", "Waiting for your iPhone");
    EXPECT_EQ(none.code(), nullptr);
    EXPECT_EQ(none.waiting().label().text(), "Waiting for your iPhone");
    EXPECT_EQ(none.waiting().size(), 15);
}

TEST(EmojiGrid, FourToARowNumberedInOrder) {
    // Eight fills two rows of four exactly; nine puts a single emoji on a third, which catches a
    // row count that is rounded down.
    for (const std::size_t count : {8u, 9u}) {
        std::vector<std::string> emoji(count, "🐶");
        pairing::EmojiGrid grid(emoji);
        grid.resize(grid.sizeHint());
        grid.show();
        QCoreApplication::processEvents();
        std::set<int> rows;
        for (std::size_t i = 0; i < count; ++i) {
            // Two digits and a closing zero: index 0 gives "01" and index 8 gives "09". This holds
            // up to 99.
            char expected[3] = {static_cast<char>('0' + (i + 1) / 10), static_cast<char>('0' + (i + 1) % 10), 0};
            EXPECT_EQ(grid.position(i).text().toStdString(), expected);
            // The position label sits inside its emoji's cell, so the cell is what is measured.
            // Cells of one row share a y, and the set keeps one entry for each row.
            rows.insert(grid.position(i).parentWidget()->y());
            // Columns are 76 apart and start again after four: index 3 sits at 228, index 4 at 0
            // and index 5 at 76.
            EXPECT_EQ(grid.position(i).parentWidget()->x(), static_cast<int>(76 * (i % 4)));
        }
        EXPECT_EQ(rows.size(), count == 8 ? 2u : 3u);
    }
}

TEST(EmojiGrid, DrawsTheCoreEmojiInColour) {
    const QFont font = pairing::EmojiGrid::emoji_font();
    ASSERT_FALSE(font.families().isEmpty());
    EXPECT_EQ(font.families().front(), "Noto Color Emoji");
    // Pixels, as every other size: 38, not 38 points (51 pixels at 96 DPI).
    EXPECT_EQ(font.pixelSize(), 38);
    EXPECT_EQ(QFontMetrics(font).height(), QFontMetrics(pairing::EmojiGrid::emoji_font()).height());
    QFont noto("Noto Color Emoji");
    const QFontMetrics metrics(noto);
    for (const auto entry : relvo_core::device::codes::emoji_table()) {
        // The length is passed because an entry is a view with its own size and needn't end in a
        // zero.
        const QString text = QString::fromUtf8(entry.data(), static_cast<qsizetype>(entry.size()));
        // Only the first code point is looked up, so a variation selector after it isn't checked.
        // The question goes to the emoji font alone, so a glyph borrowed from another font
        // wouldn't count.
        EXPECT_TRUE(metrics.inFontUcs4(text.toUcs4().front())) << entry;
    }
    // The heart in colour with the grid's font, not with the system's alone.
    const auto coloured = [](const QFont& f) {
        QImage image(80, 80, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter p(&image);
        p.setFont(f);
        p.setPen(Qt::black);
        // U+2764 also exists as a plain text symbol; U+FE0F after it asks for the emoji form. That
        // makes the heart a good probe for which font was really picked.
        p.drawText(QRect(0, 0, 80, 80), Qt::AlignCenter, QString::fromUtf8("\u2764\uFE0F"));
        p.end();
        int count = 0;
        for (int y = 0; y < 80; ++y)
            for (int x = 0; x < 80; ++x) {
                const QColor c = image.pixelColor(x, y);
                // Grey has equal channels and a spread of 0, so black text with soft edges on
                // white doesn't count. A red such as 220, 40, 40 has a spread of 180, well over
                // the 40 asked for.
                const int spread = std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()});
                if (spread > 40) ++count;
            }
        return count;
    };
    EXPECT_GT(coloured(font), 0);
    QFont system = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // The same pixel size as the grid's font, so that the two drawings differ by font and not by
    // size.
    system.setPixelSize(38);
    // The counterpart to the check above: it shows that the colour comes from the grid's choice of
    // font. It depends on the system font of the machine that runs the test.
    EXPECT_EQ(coloured(system), 0);
}

TEST(SetupDrawings, AccessibilityAndColours) {
    LoginItemsDrawing drawing;
    EXPECT_EQ(drawing.accessibleName().toStdString(),
              "In System Settings, Login Items, switch Brevant on under Allow in the Background.");
    EXPECT_EQ(drawing.width(), 440);
    MacPrompt prompt;
    // The prompt is given no accessible name, unlike the login items drawing, whose name spells
    // out the instruction it pictures.
    EXPECT_TRUE(prompt.accessibleName().isEmpty());

    const auto image = test::grab(drawing);
    const QRectF toggle = drawing.toggle();
    // Samples the toggle 7 in from its left edge at half height, where the track's green must
    // show, meaning the switch is drawn as on. The comparison leaves some room for colour
    // rounding.
    EXPECT_TRUE(test::near(image.pixelColor(static_cast<int>(toggle.left() + 7), static_cast<int>(toggle.center().y())),
                           QColor::fromRgbF(0.2f, 0.78f, 0.35f)));
    const QRectF row = drawing.app_row();
    // Taken at the row's left edge, at half height, where the highlight must be in the theme's
    // accent colour.
    EXPECT_TRUE(test::near(image.pixelColor(static_cast<int>(row.left()), static_cast<int>(row.center().y())),
                           theme::palette().accent));
}

}  // namespace
}  // namespace brevant::setup_window
